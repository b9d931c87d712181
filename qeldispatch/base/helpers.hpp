// Shared formatting helpers that give numbers, prices, dates and times the same look everywhere:
// the rounding precisions of the configuration, weight units, number and price texts, values
// that may be numbers, clamping, the date-time patterns of the plant's time zone
// (Europe/Prague), calendar ranges, the outdoor temperature, random tokens and the lists of
// printout templates.
#pragma once

#include "common/text/number_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qeldispatch {

// Decimal places used when the configuration gives none.
inline constexpr int DEFAULT_CURRENCY_ROUNDING_PRECISION = 2;
inline constexpr int DEFAULT_TONNES_ROUNDING_PRECISION = 2;
inline constexpr int DEFAULT_VOLUME_ROUNDING_PRECISION = 2;
inline constexpr int DEFAULT_DISTANCE_ROUNDING_PRECISION = 0;
inline constexpr int DEFAULT_MATERIAL_WEIGHT_ROUNDING_PRECISION = 3; // kilograms
inline constexpr int DEFAULT_TEMPERATURE_ROUNDING_PRECISION = 1;

inline constexpr const char* DEFAULT_DATETIME_FORMAT = "YYYY-MM-DD HH:mm:ss";

// ---- Precisions and units

// The configuration key's value in `glo::setup` (currency_rounding_precision, falling back to
// the older rounding_precision; tonnes_, volume_, distance_rounding_precision): an integer as it
// is, a real cut to its integer part, a text that reads as an integer; the default above when
// the key is absent or holds anything else.
int get_currency_rounding_precision();
int get_tonnes_rounding_precision();
int get_volume_rounding_precision();
int get_distance_rounding_precision();

enum class WeightUnit { KILOGRAMS, TONNES };

// A weight in kilograms shown in the unit: divided by 1000 for tonnes; null stays null.
std::optional<double> convert_material_weight(std::optional<double> kilograms, WeightUnit unit);

// The tonnes precision for tonnes, else DEFAULT_MATERIAL_WEIGHT_ROUNDING_PRECISION.
int get_material_weight_rounding_precision(WeightUnit unit);

// True when any of the switches module_cars, module_login, module_samples, module_contracts is
// on: the order forms then show the full price breakdown with surcharge lines.
bool is_corvanel();

// ---- Numbers to text

enum class DecimalMark { POINT, COMMA };

// Fixed point with exactly `decimals` digits (default: the currency precision; a negative count
// counts as 0), rounded from the exact binary value with exact ties to the even digit (2.675 ->
// "2.67", 0.125 -> "0.12"), "-0.00" kept; a comma instead of the point when asked; a non-empty
// suffix follows after a no-break space ("12,50\u00A0m³"). Null gives null.
std::optional<std::string> safe_round(std::optional<double> value,
                                      std::optional<int> decimals = std::nullopt,
                                      DecimalMark mark = DecimalMark::POINT,
                                      std::string_view suffix = {});

// A price for people: the value (null as 0) with the currency precision and a decimal comma,
// then a blank and the symbol ("0,00 Kč"; "0,00" without a symbol).
std::string format_price(std::optional<double> value, std::string_view currency_symbol = {});

// The value beside an editable field: empty for null; a whole real as an integer ("100" for
// 100.0), another real in its plain text form ("12.5", "1e-05"), an integer in decimal, a text
// as it is (anything else as JSON); then a blank and the symbol, blanks trimmed at both ends.
std::string format_value_display(const nlohmann::ordered_json& value, std::string_view symbol = {});

// For each field record of `form_fields` (an array; nested arrays are rows and are skipped)
// that carries `_value_modifier`: `_value_str` becomes `format_value_display` of the data value
// under the field's `original_k`, and, when the field is `_read_only` and has a `k`,
// `_modified_value_str` that of the value under `k`; the symbol is the field's `_symbol`, else
// the currency symbol. Throws std::invalid_argument when `form_fields` is not an array.
void enrich_value_modifier_fields(nlohmann::ordered_json& form_fields,
                                  const nlohmann::ordered_json& data,
                                  std::string_view currency_symbol);

// The value rounded to the currency precision by the rule of `safe_round`; a value that is not
// finite stays as it is.
double round_default(double value);
// The same for a value that may be a number: a real is rounded, an integer stays an integer,
// anything that is not a number is returned unchanged.
nlohmann::ordered_json round_default(const nlohmann::ordered_json& value);

// ---- Comparing and cleaning

// A text that reads as a finite real (blanks around allowed, no decimal comma; "nan" in any case
// never) becomes that real; a real with a whole value becomes an integer (when it fits 64
// bits); anything else is returned unchanged.
nlohmann::ordered_json parse_maybe_number(const nlohmann::ordered_json& value);

// Whether the two values are equal after `parse_maybe_number`, numbers and texts compared by
// their text forms: the text "5", the integer 5, the real 5.0 and the text "5.0" are all equal;
// the text "5,0" equals only itself; "nan" equals "nan". Other values (null, booleans, arrays,
// objects) equal only the same value.
bool compare_maybe_numbers(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The value raised to `low` and lowered to `high`, either bound may be absent. Both given with
// low greater than high throws std::invalid_argument "Invalid number range: ({low}, {high})".
template <class Number>
requires std::is_arithmetic_v<Number>
    Number in_range(Number value, std::type_identity_t<std::optional<Number>> low,
                    std::type_identity_t<std::optional<Number>> high) {
    if (low && high && *low > *high) {
        const auto text = [](Number bound) {
            if constexpr (std::is_floating_point_v<Number>) {
                return qel::text::real_text(static_cast<double>(bound));
            } else {
                return std::to_string(bound);
            }
        };
        throw std::invalid_argument("Invalid number range: (" + text(*low) + ", " + text(*high) +
                                    ")");
    }
    if (low && value < *low) {
        return *low;
    }
    if (high && value > *high) {
        return *high;
    }
    return value;
}

// Inserts the items before position `index`, counted like a list slice: a negative index counts
// from the end, one past either end is clamped to it.
void extend_at_index(nlohmann::ordered_json& list, std::ptrdiff_t index,
                     const nlohmann::ordered_json& items);

template <class Item>
void extend_at_index(std::vector<Item>& list, std::ptrdiff_t index,
                     const std::vector<Item>& items) {
    const auto size = static_cast<std::ptrdiff_t>(list.size());
    if (index < 0) {
        index = std::max<std::ptrdiff_t>(0, size + index);
    }
    index = std::min(index, size);
    list.insert(list.begin() + index, items.begin(), items.end());
}

// ---- Times (Unix seconds, shown and read in Europe/Prague)

// Where `get_format_string` finds the Setup record's `datetime_format`. Until a source is set
// (and after setting an empty function) there is none. Safe to set while other threads read.
using DatetimeFormatSource = std::function<std::optional<std::string>()>;
void set_datetime_format_source(DatetimeFormatSource source);

// The pattern when given and not empty, else the Setup's `datetime_format` when set and not
// empty, else DEFAULT_DATETIME_FORMAT.
std::string get_format_string(std::optional<std::string_view> pattern = std::nullopt);

// The pattern with each run of letters, digits or underscores replaced by the caption key
// "{datetime_" + run + "}": "D.M.YYYY" -> "{datetime_D}.{datetime_M}.{datetime_YYYY}".
std::string datetime_placeholder_tran_string(std::string_view pattern);

// The instant in Europe/Prague written with `get_format_string(pattern)`; empty for null.
std::string to_human_datetime(std::optional<double> instant,
                              std::optional<std::string_view> pattern = std::nullopt);
// With "YYYY-MM-DD" / "HH:mm:ss".
std::string human_date(std::optional<double> instant);
std::string human_time(std::optional<double> instant);

// The instant of a local date-time text; null gives null. With a pattern (not empty) the text
// is read with it; without, with each of DATETIME_FORMATS in turn, then, after a WARNING in the
// log, as ISO 8601 (an offset honoured, none meaning local time). Times that the clocks skip or
// repeat at the summer-time changes read as `qel::time::TimeZone::to_unix` says. A text that
// fits none throws qel::time::DateTimeParseError.
std::optional<double> from_human_datetime(std::optional<std::string_view> text,
                                          std::optional<std::string_view> pattern = std::nullopt);

// The first and the last second of the day, week (Monday to Sunday), month or year ("day",
// "week", "month", "year") that contains the present moment shifted by "last" (-1), "this" (0)
// or "next" (+1) of the unit, as `to_human_datetime` texts without a pattern (so the end shows
// as 23:59:59). `now` in Unix seconds, the clock when absent. An unknown unit or shift throws
// std::invalid_argument.
std::pair<std::string, std::string> date_time_range(std::string_view unit,
                                                    std::string_view which = "this",
                                                    std::optional<double> now = std::nullopt);

// ---- Environment

// The current outdoor temperature in degrees Celsius left by the installation's thermometer
// program, or null, with the log lines of each outcome: the configuration file names the
// measurement file (OutFile in section General), which holds Date (ISO 8601) and Celsius in
// section Temperature; a measurement older than TEMPERATURE_AGE_THRESHOLD seconds is ignored.
// `now` in Unix seconds, the clock when absent. A file that is not valid INI is logged as a
// WARNING and gives null.
std::optional<double> read_temperature(const std::string& file,
                                       std::optional<double> now = std::nullopt);
// From the installation's THERMOMETER_INI_FILE.
std::optional<double> read_temperature();

// The lowercase hexadecimal SHA-256 digest (64 characters) of the text of a fresh random UUID,
// cut to the first `length` characters when given.
std::string random_string(std::optional<std::size_t> length = std::nullopt);

// A random (version 4) UUID from the system's cryptographic generator, as lowercase text
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Throws std::runtime_error when the generator fails.
std::string new_uuid4_text();

// A yes/no parameter: true exactly for "1", "t" or "true" in any letter case; the default
// when absent.
bool bool_from_param(const std::optional<std::string>& text, bool default_value = false);

// The lowercase hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

// {"message": text}, the answer of GUI actions.
nlohmann::ordered_json message_response(std::string_view text);

// Names of the files in "<template folder>/printouts" beginning with "delivery_sheet" /
// "taxdocument", sorted by name.
std::vector<std::string> get_delivery_sheet_templates();
std::vector<std::string> get_taxdocument_templates();

// Names of the files in the folder that begin with the prefix, sorted by name; none when the
// folder does not exist.
std::vector<std::string> list_templates(const std::filesystem::path& folder,
                                        std::string_view prefix);

} // namespace qeldispatch
