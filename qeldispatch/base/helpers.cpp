/*
 * Shared helpers for the dispatch program: rounding precisions read from the global setup, number
 * and price text, loose comparison of JSON values, date-time formatting and parsing in the local
 * zone, the thermometer reading, random tokens and template listing. Most of them read
 * process-wide state. Precisions come from glo::setup, module switches come through is_switch_on,
 * and the date-time pattern comes from a callback installed by set_datetime_format_source behind a
 * mutex. to_human_datetime and date_time_range take their pattern from get_format_string, where a
 * non-empty explicit pattern wins over the installed one.
 */
#include "qeldispatch/base/helpers.hpp"

#include "common/ini/ini.hpp"
#include "common/text/trim.hpp"
#include "common/time/date_time.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/installation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

namespace qeldispatch {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qel::text::trim_blanks;

namespace {

std::optional<int> precision_value(const Json& value) {
    constexpr auto int_min = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto int_max = static_cast<double>(std::numeric_limits<int>::max());
    if (value.is_number()) {
        const double number = std::trunc(value.get<double>());
        if (std::isfinite(number) && number >= int_min && number <= int_max) {
            return static_cast<int>(number);
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto number = qel::text::parse_integer(value.get_ref<const std::string&>());
        if (number && *number >= std::numeric_limits<int>::min() &&
            *number <= std::numeric_limits<int>::max()) {
            return static_cast<int>(*number);
        }
    }
    return std::nullopt;
}

// The first key present in the setup decides, even when its value is unusable. With
// currency_rounding_precision "abc" and rounding_precision 3, the result is the fallback, not 3.
int precision_setting(std::initializer_list<const char*> keys, int fallback) {
    for (const char* key : keys) {
        const auto found = glo::setup.find(key);
        if (found != glo::setup.end()) {
            return precision_value(*found).value_or(fallback);
        }
    }
    return fallback;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The text form that numbers and texts are compared by; nothing for other values.
std::optional<std::string> comparison_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_float()) {
        return qel::text::real_text(value.get<double>());
    }
    // nlohmann's is_number_integer is also true for unsigned values. Unsigned must therefore be
    // tested first, so values above the int64 range keep their digits.
    if (value.is_number_unsigned()) {
        return std::to_string(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return std::to_string(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Word characters are letters, the underscore and ICU's decimal, letter and other number
// categories. They decide where placeholder runs begin and end.
bool is_word_character(UChar32 code_point) {
    if (code_point == '_' || u_isalpha(code_point)) {
        return true;
    }
    const auto type = static_cast<UCharCategory>(u_charType(code_point));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The mutex guards only the swap and copy of the pointer. The callback runs outside the lock from
// a copied shared_ptr, so replacing the source while another thread is calling it keeps the old
// one alive until that call ends.
std::mutex datetime_format_mutex;
std::shared_ptr<const DatetimeFormatSource> datetime_format_source;

} // namespace

// ---- Precisions and units

int get_currency_rounding_precision() {
    // The older key rounding_precision is read only when the newer one is absent from the setup.
    return precision_setting({"currency_rounding_precision", "rounding_precision"},
                             DEFAULT_CURRENCY_ROUNDING_PRECISION);
}

int get_tonnes_rounding_precision() {
    return precision_setting({"tonnes_rounding_precision"}, DEFAULT_TONNES_ROUNDING_PRECISION);
}

int get_volume_rounding_precision() {
    return precision_setting({"volume_rounding_precision"}, DEFAULT_VOLUME_ROUNDING_PRECISION);
}

int get_distance_rounding_precision() {
    return precision_setting({"distance_rounding_precision"}, DEFAULT_DISTANCE_ROUNDING_PRECISION);
}

// Weights are held in kilograms and tonnes divide by 1000, so 1500 kg gives 1.5. A missing weight
// stays missing.
std::optional<double> convert_material_weight(std::optional<double> kilograms, WeightUnit unit) {
    if (kilograms && unit == WeightUnit::TONNES) {
        return *kilograms / 1000;
    }
    return kilograms;
}

// Only tonnes follow the setup. Any other unit uses the fixed material default.
int get_material_weight_rounding_precision(WeightUnit unit) {
    return unit == WeightUnit::TONNES ? get_tonnes_rounding_precision()
                                      : DEFAULT_MATERIAL_WEIGHT_ROUNDING_PRECISION;
}

// True when any of the four module switches is on in the setup.
bool is_corvanel() {
    constexpr std::array<const char*, 4> larger_edition_modules = {
        "module_cars", "module_login", "module_samples", "module_contracts"};
    return std::ranges::any_of(larger_edition_modules,
                               [](const char* key) { return is_switch_on(glo::setup, key); });
}

// ---- Numbers to text

std::optional<std::string> safe_round(std::optional<double> value, std::optional<int> decimals,
                                      DecimalMark mark, std::string_view suffix) {
    // A missing value stays missing. A missing decimals count falls back to the currency precision
    // read at call time.
    if (!value) {
        return std::nullopt;
    }
    std::string text =
        qel::text::fixed_text(*value, decimals.value_or(get_currency_rounding_precision()));
    // Every point in the fixed text becomes a comma, so "12.50" becomes "12,50".
    if (mark == DecimalMark::COMMA) {
        std::replace(text.begin(), text.end(), '.', ',');
    }
    if (!suffix.empty()) {
        // A no-break space joins the number and the unit, so the two are not split across lines.
        text += "\u00A0";
        text += suffix;
    }
    return text;
}

std::string format_price(std::optional<double> value, std::string_view currency_symbol) {
    // A missing price shows as zero. The dereference holds because safe_round returns text for any
    // present value.
    const std::string amount =
        *safe_round(value.value_or(0.0), get_currency_rounding_precision(), DecimalMark::COMMA);
    // Trimming drops the trailing blank when the currency symbol is empty.
    return std::string(trim_blanks(amount + " " + std::string(currency_symbol)));
}

std::string format_value_display(const Json& value, std::string_view symbol) {
    if (value.is_null()) {
        return "";
    }
    std::string text;
    // Finite floats with no fraction drop their decimals, so 12.0 shows as "12". Other floats use
    // real_text.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number) {
            // Adding 0.0 turns -0.0 into 0.0, so a negative zero shows as "0".
            text = fmt::format("{:.0f}", number + 0.0);
        } else {
            text = qel::text::real_text(number);
        }
    } else if (value.is_number()) {
        // Integers and unsigned values always have a comparison text, so the dereference holds.
        text = *comparison_text(value);
    } else if (value.is_string()) {
        text = value.get<std::string>();
    } else {
        // Booleans, lists and objects show as their JSON text.
        text = value.dump();
    }
    return std::string(trim_blanks(text + " " + std::string(symbol)));
}

// For every object field whose _value_modifier switch is on, adds display text. _value_str comes
// from the data value named by the field's original_k. Read-only fields that have a k key also get
// _modified_value_str from the value named by k. Entries that are not objects are skipped.
void enrich_value_modifier_fields(Json& form_fields, const Json& data,
                                  std::string_view currency_symbol) {
    if (!form_fields.is_array()) {
        throw std::invalid_argument("enrich_value_modifier_fields: the form fields are not a list");
    }
    // A missing or non-text key name, or data that is not an object, gives null, which displays as
    // an empty string.
    const auto data_value = [&data](const Json& field, const char* key_name) {
        const auto key = field.find(key_name);
        if (key == field.end() || !key->is_string() || !data.is_object()) {
            return Json();
        }
        return data.value(key->get<std::string>(), Json());
    };
    for (Json& field : form_fields) {
        if (!field.is_object() || !is_switch_on(field, "_value_modifier")) {
            continue;
        }
        const auto own_symbol = field.find("_symbol");
        // A non-empty _symbol on the field overrides the currency symbol passed in.
        const std::string symbol =
            own_symbol != field.end() && own_symbol->is_string() && !own_symbol->empty()
                ? own_symbol->get<std::string>()
                : std::string(currency_symbol);
        field["_value_str"] = format_value_display(data_value(field, "original_k"), symbol);
        if (is_switch_on(field, "_read_only") && field.contains("k")) {
            field["_modified_value_str"] = format_value_display(data_value(field, "k"), symbol);
        }
    }
}

// Rounds by formatting to the currency precision and parsing the text back. NaN and infinities
// skip this step, and a text that fails to parse keeps the input.
double round_default(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    const std::string text = qel::text::fixed_text(value, get_currency_rounding_precision());
    return qel::text::parse_real(text).value_or(value);
}

Json round_default(const Json& value) {
    // Only floats are rounded. Integers, strings and other kinds come back unchanged.
    if (value.is_number_float()) {
        return round_default(value.get<double>());
    }
    return value;
}

// ---- Comparing and cleaning

Json parse_maybe_number(const Json& value) {
    // Turns numeric text into a number and floats with no fraction into int64. For example "3.0"
    // and 3.0 both become 3, so the later comparison by text treats them alike.
    Json result = value;
    if (value.is_string()) {
        // parse_real never reads "nan" or "inf", in any letter case.
        if (const auto number = qel::text::parse_real(value.get_ref<const std::string&>())) {
            result = *number;
        }
    }
    if (result.is_number_float()) {
        const double number = result.get<double>();
        // 2^63 itself does not fit in int64, so the upper bound is exclusive while -2^63 is
        // allowed.
        constexpr double two_to_63 = 9223372036854775808.0;
        if (std::trunc(number) == number && number >= -two_to_63 && number < two_to_63) {
            result = static_cast<std::int64_t>(number);
        }
    }
    return result;
}

bool compare_maybe_numbers(const Json& a, const Json& b) {
    const Json parsed_a = parse_maybe_number(a);
    const Json parsed_b = parse_maybe_number(b);
    const auto text_a = comparison_text(parsed_a);
    const auto text_b = comparison_text(parsed_b);
    // If either side has a text form, both must have the same one. "007" and 7 both give "7" and
    // match, while "abc" against null fails. Only when neither side is text or a number, e.g. two
    // lists, does JSON equality decide.
    if (text_a || text_b) {
        return text_a == text_b;
    }
    return parsed_a == parsed_b;
}

void extend_at_index(Json& list, std::ptrdiff_t index, const Json& items) {
    if (!list.is_array() || !items.is_array()) {
        throw std::invalid_argument("extend_at_index: both the list and the items must be lists");
    }
    const auto size = static_cast<std::ptrdiff_t>(list.size());
    // A negative index counts from the end and is clamped at 0, and an index past the end appends.
    // For a list of 3, -1 inserts before the last item, -10 inserts at the front and 9 inserts at
    // the end.
    if (index < 0) {
        index = std::max<std::ptrdiff_t>(0, size + index);
    }
    index = std::min(index, size);
    list.insert(list.begin() + index, items.begin(), items.end());
}

// ---- Times

void set_datetime_format_source(DatetimeFormatSource source) {
    // An empty function is stored as no source, so get_format_string falls back to the default
    // pattern.
    auto shared =
        source ? std::make_shared<const DatetimeFormatSource>(std::move(source)) : nullptr;
    const std::lock_guard lock(datetime_format_mutex);
    datetime_format_source = std::move(shared);
}

std::string get_format_string(std::optional<std::string_view> pattern) {
    if (pattern && !pattern->empty()) {
        return std::string(*pattern);
    }
    // The pointer is copied under the lock, and the callback is called only after the lock is
    // released.
    std::shared_ptr<const DatetimeFormatSource> source;
    {
        const std::lock_guard lock(datetime_format_mutex);
        source = datetime_format_source;
    }
    if (source) {
        // An empty pattern from the source counts as none.
        if (auto setup_pattern = (*source)(); setup_pattern && !setup_pattern->empty()) {
            return std::move(*setup_pattern);
        }
    }
    return DEFAULT_DATETIME_FORMAT;
}

// Wraps each run of word characters in braces with a datetime_ prefix and copies everything else.
// For example "DD.MM. HH:mm" becomes "{datetime_DD}.{datetime_MM}. {datetime_HH}:{datetime_mm}".
std::string datetime_placeholder_tran_string(std::string_view pattern) {
    std::string result;
    std::string run;
    const char* const bytes = pattern.data();
    const auto length = static_cast<int32_t>(pattern.size());
    for (int32_t offset = 0; offset < length;) {
        const int32_t start = offset;
        UChar32 code_point = 0;
        // U8_NEXT moves offset past one UTF-8 character and sets a negative code point for an
        // ill-formed sequence, so such bytes are copied as separators.
        U8_NEXT(bytes, offset, length, code_point);
        const std::string_view character =
            pattern.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start));
        if (code_point >= 0 && is_word_character(code_point)) {
            run += character;
            continue;
        }
        if (!run.empty()) {
            result += "{datetime_" + run + "}";
            run.clear();
        }
        result += character;
    }
    // A run that reaches the end of the pattern is flushed here.
    if (!run.empty()) {
        result += "{datetime_" + run + "}";
    }
    return result;
}

std::string to_human_datetime(std::optional<double> instant,
                              std::optional<std::string_view> pattern) {
    // A missing instant formats as an empty string.
    if (!instant) {
        return "";
    }
    return qel::time::TimeZone::local().format(*instant, get_format_string(pattern));
}

std::string human_date(std::optional<double> instant) {
    return to_human_datetime(instant, "YYYY-MM-DD");
}

std::string human_time(std::optional<double> instant) {
    return to_human_datetime(instant, "HH:mm:ss");
}

std::optional<double> from_human_datetime(std::optional<std::string_view> text,
                                          std::optional<std::string_view> pattern) {
    if (!text) {
        return std::nullopt;
    }
    const auto& zone = qel::time::TimeZone::local();
    // An explicit pattern is used on its own, with no fallback formats.
    if (pattern && !pattern->empty()) {
        return static_cast<double>(zone.parse(*text, *pattern));
    }
    // Formats are tried in the order of DATETIME_FORMATS, and the first one that parses wins.
    for (const char* format : DATETIME_FORMATS) {
        if (const auto local = qel::time::try_parse_local(*text, format)) {
            return static_cast<double>(zone.to_unix(*local));
        }
    }
    // Only when no format fits is the text read as ISO 8601, after a warning.
    spdlog::warn("'{}' fits none of the date-time formats '{}', reading it as ISO 8601", *text,
                 fmt::join(DATETIME_FORMATS, "', '"));
    return zone.parse_iso8601(*text);
}

std::pair<std::string, std::string> date_time_range(std::string_view unit, std::string_view which,
                                                    std::optional<double> now) {
    qel::time::RangeUnit range_unit{};
    // Unit and shift names must match exactly, case included. Anything else raises
    // invalid_argument.
    if (unit == "day") {
        range_unit = qel::time::RangeUnit::DAY;
    } else if (unit == "week") {
        range_unit = qel::time::RangeUnit::WEEK;
    } else if (unit == "month") {
        range_unit = qel::time::RangeUnit::MONTH;
    } else if (unit == "year") {
        range_unit = qel::time::RangeUnit::YEAR;
    } else {
        throw std::invalid_argument(fmt::format("Invalid date range unit: '{}'", unit));
    }
    qel::time::RangeShift shift{};
    if (which == "last") {
        shift = qel::time::RangeShift::LAST;
    } else if (which == "this") {
        shift = qel::time::RangeShift::THIS;
    } else if (which == "next") {
        shift = qel::time::RangeShift::NEXT;
    } else {
        throw std::invalid_argument(fmt::format("Invalid date range shift: '{}'", which));
    }
    const auto& zone = qel::time::TimeZone::local();
    // Without a now value, the range is built around the current time, converted to local time
    // first.
    const auto range =
        qel::time::unit_range(zone.to_local(now.value_or(now_seconds())), range_unit, shift);
    // Midnight and 23:59:59 exist on every day in Prague (the clocks change at 02:00 and 03:00),
    // so the readings are written as they are.
    const std::string pattern = get_format_string();
    return {qel::time::format_local(range.first, pattern),
            qel::time::format_local(range.last, pattern)};
}

// ---- Environment

std::optional<double> read_temperature(const std::string& file, std::optional<double> now) {
    std::error_code ignored;
    // A missing file is only logged here. Reading continues, and any IniError is caught at the
    // end.
    if (!fs::exists(file, ignored)) {
        spdlog::warn("{} does not exists", file);
    }
    try {
        const qel::ini::QelConfigParser config(file);
        // The thermometer INI names, under General and OutFile, the file that holds the
        // measurement.
        const auto measurement_file = config.find("General", "OutFile");
        if (!measurement_file || measurement_file->empty()) {
            spdlog::warn("Current temperature file not found");
            return std::nullopt;
        }
        if (!fs::exists(*measurement_file, ignored)) {
            spdlog::warn("{} (as specified in {}) does not exists", *measurement_file, file);
        }
        const qel::ini::QelConfigParser measurement(*measurement_file);
        std::optional<double> measured_at;
        if (const auto date = measurement.find("Temperature", "Date")) {
            // A Date that does not parse counts as missing.
            try {
                measured_at = qel::time::TimeZone::local().parse_iso8601(*date);
            } catch (const qel::time::DateTimeParseError&) {
            }
        }
        if (!measured_at) {
            spdlog::warn("Temperature information in {} was not found", *measurement_file);
            return std::nullopt;
        }
        // The age is in seconds. A measurement at 1000 with now at 1900 gives 900, which is
        // dropped if it is above TEMPERATURE_AGE_THRESHOLD.
        const double age = now.value_or(now_seconds()) - *measured_at;
        if (age > TEMPERATURE_AGE_THRESHOLD) {
            spdlog::warn("Temperature age {} sec is older than threshold {} sec, ignoring it",
                         static_cast<long long>(age), TEMPERATURE_AGE_THRESHOLD);
            return std::nullopt;
        }
        const auto celsius_text = measurement.find("Temperature", "Celsius");
        if (!celsius_text) {
            spdlog::warn("Temperature value not found in {}, ignoring it", *measurement_file);
            return std::nullopt;
        }
        // A Celsius text that does not parse as a real is dropped with a warning.
        const auto celsius = qel::text::parse_real(*celsius_text);
        if (!celsius) {
            spdlog::warn("Temperature value '{}' can't be converted to float, ignoring it",
                         *celsius_text);
            return std::nullopt;
        }
        spdlog::info("Temperature is {} (information {} seconds old), read from file {}",
                     qel::text::real_text(*celsius), qel::text::real_text(age), *measurement_file);
        return celsius;
    } catch (const qel::ini::IniError& error) {
        spdlog::warn("Temperature not read: {}", error.what());
        return std::nullopt;
    }
}

std::optional<double> read_temperature() {
    // Reads from the thermometer INI named by the installation.
    return read_temperature(installation().thermometer_ini_file);
}

bool bool_from_param(const std::optional<std::string>& text, bool default_value) {
    if (!text) {
        return default_value;
    }
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    // The match ignores case. "1", "t" and "true" give true, and any other present text, including
    // "yes" or "", gives false.
    return lower == "1" || lower == "t" || lower == "true";
}

// Hashes the bytes with OpenSSL and returns the digest as lowercase hex, 64 characters for
// SHA-256. A failed fetch or digest throws.
std::string sha256_hex(std::string_view bytes) {
    // Fetched once: a digest named by EVP_sha256() is looked up in the providers at every call.
    static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> sha256(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (!sha256 || EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_length,
                              sha256.get(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(static_cast<size_t>(digest_length) * 2, '0');
    for (unsigned int index = 0; index < digest_length; ++index) {
        // The high nibble comes first, so a byte 0xa7 becomes "a7".
        hex[2 * index] = DIGITS[digest[index] >> 4U];
        hex[2 * index + 1] = DIGITS[digest[index] & 0x0fU];
    }
    return hex;
}

std::string new_uuid4_text() {
    std::array<unsigned char, 16> bytes{};
    // The bytes come from OpenSSL's random generator, and a failure throws.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (size_t index = 0; index < bytes.size(); ++index) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        fmt::format_to(std::back_inserter(text), "{:02x}", bytes[index]);
    }
    return text;
}

std::string random_string(std::optional<std::size_t> length) {
    // Hashing a fresh random UUID gives 64 hex characters. A shorter requested length truncates
    // them, and a longer or missing length keeps all 64.
    std::string digest = sha256_hex(new_uuid4_text());
    if (length && *length < digest.size()) {
        digest.resize(*length);
    }
    return digest;
}

Json message_response(std::string_view text) {
    return Json{{"message", std::string(text)}};
}

std::vector<std::string> list_templates(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // A folder that is missing or cannot be read gives an empty list.
    if (error) {
        return names;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Keeps only regular files whose names start with the prefix. The list is sorted
        // afterwards for a stable order.
        if (name.starts_with(prefix) && entry.is_regular_file(error)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> get_delivery_sheet_templates() {
    // Both listings look in the printouts folder under the template folder and differ only in the
    // prefix.
    return list_templates(fs::path(template_folder()) / "printouts", "delivery_sheet");
}

std::vector<std::string> get_taxdocument_templates() {
    return list_templates(fs::path(template_folder()) / "printouts", "taxdocument");
}

} // namespace qeldispatch
