#include "qeldispatch/model/setup.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/registry.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace qeldispatch::model {

namespace fs = std::filesystem;

namespace {

// The four counters in the order of the setup form, with the tables that hold their numbers.
struct Counter {
    Field<long long> field;
    const char* numbered_table;
};
constexpr std::array<Counter, 4> COUNTERS = {{
    {state::order_num_counter, "Order"},
    {state::taxdocument_num_counter, "TaxDocument"},
    {state::pumporder_num_counter, "PumpOrder"},
    {state::materialsale_num_counter, "MaterialSale"},
}};

// One cached record per table and database.
class SingletonCache {
public:
    Record get(const Model& model) {
        db::Database& database = db::database();
        const std::lock_guard lock(mutex_);
        if (record_ && serial_ == database.serial()) {
            return *record_;
        }
        std::optional<Record> stored = model.select().order_by(ID).first();
        Record record = stored ? std::move(*stored) : model.new_record();
        // Inside a transaction the row may still be rolled back: read it, keep nothing.
        if (!database.in_transaction()) {
            record_ = record;
            serial_ = database.serial();
        }
        return record;
    }

    // Replaces the cached record once the save that stored it is committed.
    void replace_after_commit(const Record& record) {
        db::Database& database = db::database();
        const std::uint64_t serial = database.serial();
        database.after_commit([this, record, serial] {
            const std::lock_guard lock(mutex_);
            record_ = record;
            serial_ = serial;
        });
    }

private:
    std::mutex mutex_;
    std::optional<Record> record_;
    std::uint64_t serial_ = 0;
};

SingletonCache& setup_cache() {
    static SingletonCache cache;
    return cache;
}

SingletonCache& state_cache() {
    static SingletonCache cache;
    return cache;
}

std::string counter_key(const Counter& counter) {
    return std::string("_") + counter.field.name;
}

// A counter value of the setup form: 0 when empty or absent.
long long form_integer(const Value& data, const std::string& key) {
    const Value value = data.is_object() ? data.value(key, Value(nullptr)) : Value(nullptr);
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return 0;
    }
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
        return static_cast<long long>(value.get<double>());
    }
    if (value.is_string()) {
        if (auto number = qel::text::parse_integer(value.get_ref<const std::string&>())) {
            return *number;
        }
    }
    throw ValueError("invalid literal for int() with base 10: " + literal(value));
}

void add_counters(Value& item, const Record& state) {
    for (const Counter& counter : COUNTERS) {
        const long long value = state.get(counter.field).value_or(0);
        item[counter_key(counter)] = value;
        item[counter_key(counter) + "_orig"] = value;
    }
}

// The highest number stored in a numbered table; null when it has none or is not in this build.
Value highest_number(const char* table) {
    const Model* model = find_model(table);
    if (model == nullptr || !model->table().field_index("number")) {
        return nullptr;
    }
    return db::database().scalar("SELECT MAX(" + sql_identifier("number") + ") FROM " +
                                 model->table().sql_name());
}

// The file names of a folder, sorted, that `keep` accepts.
template <class Keep>
std::vector<std::string> file_names(const fs::path& folder, Keep keep) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind_error;
        const std::string name = entry->path().filename().string();
        if (entry->is_regular_file(kind_error) && keep(name)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Printout templates whose names begin with `prefix`; the title drops the extension and
// "<prefix>_".
Value template_options(const std::string& prefix) {
    Value options = Value::array();
    const auto names =
        file_names(fs::path(template_folder()) / "printouts",
                   [&](const std::string& name) { return name.starts_with(prefix); });
    for (const std::string& name : names) {
        std::string title = fs::path(name).stem().string();
        if (title.starts_with(prefix + "_")) {
            title.erase(0, prefix.size() + 1);
        }
        options.push_back({{"id", name}, {"title", title}});
    }
    return options;
}

Value logo_options() {
    static const std::set<std::string> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".gif",
                                                           ".svg", ".bmp",  ".webp"};
    Value options = Value::array();
    const auto names = file_names(
        fs::path(static_folder()) / "delivery_sheet" / "logo", [](const std::string& name) {
            std::string extension = fs::path(name).extension().string();
            std::transform(
                extension.begin(), extension.end(), extension.begin(),
                [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
            return IMAGE_EXTENSIONS.contains(extension);
        });
    for (const std::string& name : names) {
        options.push_back({{"id", name}, {"title", name}});
    }
    return options;
}

Value datetime_options() {
    Value options = Value::array();
    for (const char* pattern : DATETIME_FORMATS) {
        options.push_back({{"id", pattern}, {"title", datetime_placeholder_tran_string(pattern)}});
    }
    return options;
}

// ---- field records of the setup form ----

Value header(const char* title) {
    return {{"_header", true}, {"title", title}, {"full_width", true}};
}
Value text(const char* key, const char* title) {
    return {{"k", key}, {"title", title}};
}
Value integer(const char* key, const char* title) {
    return {{"k", key}, {"title", title}, {"integer", true}};
}
Value number(const char* key, const char* title) {
    return {{"k", key}, {"title", title}, {"number", true}};
}
Value read_only(const char* key, const char* title) {
    return {
        {"k", key}, {"title", title}, {"_read_only", true}, {"_italic", true}, {"_small", true}};
}
Value checkbox(const char* key, const char* label) {
    return {{"k", key}, {"label", label}, {"_bool", true}};
}
Value choice(const char* key, const char* title, Value options) {
    return {{"k", key}, {"title", title}, {"options", std::move(options)}};
}
Value stretched(const char* key, const char* title, bool multiline) {
    Value field = {{"k", key}, {"title", title}};
    if (multiline) {
        field["_multiline"] = true;
    }
    field["stretch"] = true;
    return field;
}
Value with_hint(Value field, const char* hint) {
    field["hint"] = hint;
    return field;
}

bool switch_on(const char* key) {
    return is_switch_on(glo::setup, key);
}

} // namespace

// ---- Setup ----

SetupModel::SetupModel()
    : Model(TableSpec(
          "Setup", 0,
          {
              text_field(setup::company_name.name),
              text_field("company_phone").set_nullable(),
              text_field("company_email").set_nullable(),
              text_field("company_address").set_nullable(),
              text_field("company_zip").set_nullable(),
              text_field("company_city").set_nullable(),
              text_field("company_idnum").set_nullable(),
              text_field("company_vat_idnum").set_nullable(),
              text_field("company_legal").set_nullable(),
              text_field("customer_consent").set_nullable(),
              text_field("customer_consent_pump").set_nullable(),
              text_field("facility_name").set_nullable(),
              text_field("facility_phone").set_nullable(),
              text_field("facility_email").set_nullable(),
              text_field("facility_address").set_nullable(),
              text_field("facility_city").set_nullable(),
              text_field("facility_zip").set_nullable(),
              text_field(setup::facility_code.name).set_nullable(),
              text_field("certification_text").set_nullable(),
              text_field(setup::currency_symbol.name).set_nullable(),
              integer_field(setup::vat_rate.name).set_nullable(),
              int_enum_field(setup::taxdocument_rounding_policy.name,
                             tax_rounding_policy_enumeration())
                  .set_default(static_cast<long long>(TaxRoundingPolicy::NEVER)),
              text_enum_field(setup::datetime_format.name,
                              {DATETIME_FORMATS.begin(), DATETIME_FORMATS.end()})
                  .set_nullable()
                  .set_default(DEFAULT_DATETIME_FORMAT),
              boolean_field(setup::count_distance_doubled.name).set_default(true),
              text_field(setup::delivery_sheet_fn.name).set_default("delivery_sheet.html"),
              text_field(setup::taxdocument_fn.name).set_default("taxdocument.html"),
              text_field(setup::logo_fn.name).set_default("logo.jpg"),
              integer_field(setup::repeated_print_count.name).set_default(1),
              integer_field(setup::repeated_print_count_pump.name).set_default(1),
              boolean_field(setup::decimal_comma.name).set_default(true),
              text_field(setup::delivery_sheet_number_prefix.name).set_default(""),
              text_field(setup::taxdocument_number_prefix.name).set_default(""),
              boolean_field(setup::create_taxdocument.name).set_default(true),
              text_field(setup::pumporder_number_prefix.name).set_default(""),
              text_field(setup::materialsale_number_prefix.name).set_default(""),
              boolean_field(setup::enable_auto_print.name).set_default(true),
              int_enum_field(setup::auto_print_to_printer_event.name, print_event_enumeration())
                  .set_default(static_cast<long long>(PrintEvent::ORDER_CREATED)),
              int_enum_field(
                  setup::auto_print_to_printer_event_continuous.name,
                  std::vector<long long>{static_cast<long long>(PrintEvent::NEVER),
                                         static_cast<long long>(PrintEvent::BATCH_COMPLETED)})
                  .set_default(static_cast<long long>(PrintEvent::BATCH_COMPLETED)),
              boolean_field(setup::auto_print_to_pdf.name).set_default(false),
          })) {}

Record SetupModel::singleton() const {
    return setup_cache().get(*this);
}

int SetupModel::get_distance_factor() const {
    return singleton().get(setup::count_distance_doubled).value_or(false) ? 2 : 1;
}

void SetupModel::saved(const Record& record) const {
    setup_cache().replace_after_commit(record);
}

void SetupModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    db::database().with_transaction([&] {
        Record stored_state = state_model().stored_or_new();
        bool state_changed = false;
        for (const Counter& counter : COUNTERS) {
            const long long submitted = form_integer(data, counter_key(counter));
            const long long opened = form_integer(data, counter_key(counter) + "_orig");
            if (submitted == opened) {
                continue;
            }
            if (stored_state.get(counter.field).value_or(0) != opened) {
                throw UserInputError("{numeric_series_changed_while_editing}");
            }
            stored_state.set(counter.field.name, submitted);
            state_changed = true;
        }
        if (state_changed) {
            state_model().save(stored_state);
        }
        // The one Setup record, whatever record the caller started from.
        std::optional<Record> stored = select().order_by(ID).first();
        Record target = stored ? std::move(*stored) : new_record();
        if (data.is_object()) {
            data.erase(ID);
        }
        Model::from_enhanced_dict(target, std::move(data), create);
        record = std::move(target);
    });
}

Value SetupModel::get_default_item() const {
    Value item = as_enhanced_dict(singleton());
    add_counters(item, state_model().singleton());
    return item;
}

Value SetupModel::get_item_by_id(long long id) const {
    Value item = Model::get_item_by_id(id);
    add_counters(item, state_model().singleton());
    return item;
}

FormAndData SetupModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    if (!item.is_object()) {
        item = Value::object();
    }
    for (const Counter& counter : COUNTERS) {
        item[counter_key(counter) + "_max"] = highest_number(counter.numbered_table);
    }
    const bool prices = switch_on("module_prices");
    const bool pumps = switch_on("module_pumps");
    const bool sheets = switch_on("module_delivery_sheets");
    const bool auto_print =
        sheets && item.value(setup::enable_auto_print.name, Value(nullptr)) == true;

    Value fields = Value::array();
    const auto add = [&](bool present, Value field) {
        if (present) {
            fields.push_back(std::move(field));
        }
    };
    add(true, header("{Company contact details}"));
    add(true, {{"k", setup::company_name.name}, {"title", "{Company name}"}, {"required", true}});
    add(true, text("company_phone", "{phone}"));
    add(true, text("company_email", "{email}"));
    add(true, text("company_address", "{Street and no}"));
    add(true, text("company_city", "{city}"));
    add(true, text("company_zip", "{zip}"));
    add(true, text("company_idnum", "{company_idnum}"));
    add(true, text("company_vat_idnum", "{Vat ID}"));
    add(true, header("{Facility contact details}"));
    add(true, text("facility_name", "{Facility name}"));
    add(true, text("facility_phone", "{phone}"));
    add(true, text("facility_email", "{email}"));
    add(true, text("facility_address", "{Street and no}"));
    add(true, text("facility_city", "{city}"));
    add(true, text("facility_zip", "{zip}"));
    add(true, text(setup::facility_code.name, "{Facility code}"));
    add(prices, header("{Prices}"));
    add(prices, text(setup::currency_symbol.name, "{currency_symbol}"));
    add(prices, with_hint(integer(setup::vat_rate.name, "{vat_rate}"), "{vat_rate_hint}"));
    add(prices,
        with_hint(choice(setup::taxdocument_rounding_policy.name, "{taxdocument_rounding_policy}",
                         tax_rounding_policy_enumeration().form_options()),
                  "{taxdocument_rounding_policy_hint}"));
    add(true, header("{Numeric series}"));
    add(true, text(setup::delivery_sheet_number_prefix.name, "{delivery_sheet_number_prefix}"));
    add(true, number("_order_num_counter", "{Order numeric series}"));
    add(true, read_only("_order_num_counter_max", "{highest_used_in_db}"));
    add(prices, text(setup::taxdocument_number_prefix.name, "{taxdocument_number_prefix}"));
    add(prices, number("_taxdocument_num_counter", "{taxdocument_numeric_series}"));
    add(prices, read_only("_taxdocument_num_counter_max", "{highest_used_in_db}"));
    add(pumps, text(setup::pumporder_number_prefix.name, "{pumporder_number_prefix}"));
    add(pumps, number("_pumporder_num_counter", "{pumporder_numeric_series}"));
    add(pumps, read_only("_pumporder_num_counter_max", "{highest_used_in_db}"));
    add(prices, text(setup::materialsale_number_prefix.name, "{materialsale_number_prefix}"));
    add(prices, number("_materialsale_num_counter", "{materialsale_numeric_series}"));
    add(prices, read_only("_materialsale_num_counter_max", "{highest_used_in_db}"));
    add(true, header("{Other}"));
    add(true, checkbox(setup::decimal_comma.name, "{decimal_comma}"));
    add(true, choice(setup::datetime_format.name, "{datetime_format_string}", datetime_options()));
    add(true, with_hint(checkbox(setup::count_distance_doubled.name, "{count_distance_doubled}"),
                        "{count_distance_doubled_hint}"));
    add(true, header("{Printing}"));
    add(sheets, integer(setup::repeated_print_count.name, "{repeated_print_count}"));
    add(sheets, choice(setup::delivery_sheet_fn.name, "{DeliverySheet}",
                       template_options("delivery_sheet")));
    add(pumps, integer(setup::repeated_print_count_pump.name, "{repeated_print_count_pump}"));
    add(prices, choice(setup::taxdocument_fn.name, "{taxdocument_template}",
                       template_options("taxdocument")));
    add(prices, checkbox(setup::create_taxdocument.name, "{create_taxdocument}"));
    add(true, choice(setup::logo_fn.name, "Logo", logo_options()));
    add(sheets, checkbox(setup::enable_auto_print.name, "{enable_auto_print}"));
    add(auto_print, choice(setup::auto_print_to_printer_event.name, "{auto_print_to_printer_event}",
                           print_event_enumeration().form_options(
                               std::vector<long long>{0, 1, 2, 3, 4, 5, 6})));
    add(auto_print && switch_on("continuous_mode_enabled"),
        choice(setup::auto_print_to_printer_event_continuous.name,
               "{auto_print_to_printer_event_continuous}",
               print_event_enumeration().form_options(
                   std::vector<long long>{static_cast<long long>(PrintEvent::NEVER),
                                          static_cast<long long>(PrintEvent::BATCH_COMPLETED)})));
    add(auto_print, checkbox(setup::auto_print_to_pdf.name, "{auto_print_to_pdf}"));
    add(true, header("{texts_for_printouts}"));
    add(true, stretched("company_legal", "{Legal info}", false));
    add(true, stretched("certification_text", "{Certification info}", true));
    add(sheets, stretched("customer_consent", "{customer_affirmation}", true));
    add(pumps, stretched("customer_consent_pump", "{customer_consent_pump}", true));
    result.form["fields"] = std::move(fields);
    return result;
}

Value SetupModel::list_columns() const {
    return Value::array({{{"k", setup::company_name.name}, {"title", "{Company name}"}},
                         {{"k", "facility_name"}, {"title", "{Facility name}"}}});
}

// ---- State ----

StateModel::StateModel()
    : Model(TableSpec(
          "State", 0,
          {
              integer_field(state::order_num_counter.name).set_default(0),
              integer_field(state::taxdocument_num_counter.name).set_default(0),
              integer_field(state::pumporder_num_counter.name).set_default(0),
              integer_field(state::materialsale_num_counter.name).set_default(0),
              real_field(state::temperature_air_by_user.name).set_nullable(),
              real_field(state::temperature_concrete_by_user.name).set_nullable(),
              int_enum_field(state::weather_by_user.name, weather_enumeration()).set_nullable(),
              boolean_field(state::without_water_by_user.name).set_default(false),
          })) {}

Record StateModel::singleton() const {
    return state_cache().get(*this);
}

Record StateModel::stored_or_new() const {
    std::optional<Record> stored = select().order_by(ID).first();
    return stored ? std::move(*stored) : new_record();
}

void StateModel::saved(const Record& record) const {
    state_cache().replace_after_commit(record);
}

const SetupModel& setup_model() {
    static const SetupModel model;
    return model;
}

const StateModel& state_model() {
    static const StateModel model;
    return model;
}

long long raise_counter(Field<long long> counter) {
    if (!db::database().in_transaction()) {
        throw std::logic_error(std::string("raising ") + counter.name +
                               " needs the transaction that stores the numbered record");
    }
    Record stored = state_model().stored_or_new();
    const long long next = stored.get(counter).value_or(0) + 1;
    stored.set(counter.name, next);
    state_model().save(stored);
    return next;
}

// ---- prices ----

std::optional<double> vat(std::optional<double> price) {
    const auto rate = setup_model().singleton().get(setup::vat_rate);
    if (!price || !rate) {
        return std::nullopt;
    }
    return *price * static_cast<double>(*rate) / 100.0;
}

std::optional<double> with_vat(std::optional<double> price) {
    if (!price) {
        return std::nullopt;
    }
    return *price + vat(price).value_or(0.0);
}

std::string with_currency(const Value& amount) {
    const std::string symbol =
        setup_model().singleton().get(setup::currency_symbol).value_or("\u00a4");
    std::string text;
    if (amount.is_null()) {
        text = "?";
    } else if (amount.is_number_integer()) {
        text = std::to_string(amount.get<long long>());
    } else if (amount.is_number()) {
        const double value = amount.get<double>();
        text = std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15
                   ? std::to_string(static_cast<long long>(value))
                   : qel::text::real_text(value);
    } else if (amount.is_string()) {
        text = amount.get<std::string>();
    } else {
        text = amount.dump();
    }
    return text + " " + symbol;
}

// ---- the legacy state file ----

namespace {

// The keys taken from the file, in this order.
constexpr std::array<const char*, 7> LEGACY_KEYS = {
    "order_num_counter",       "taxdocument_num_counter",      "pumporder_num_counter",
    "temperature_air_by_user", "temperature_concrete_by_user", "weather_by_user",
    "without_water_by_user"};

// A value of the file as the State field takes it: counters and the weather as whole numbers
// (the integer part of a number, the integer of a numeric text), temperatures as reals, the
// choice by its truth.
Value legacy_value(const std::string& key, const Value& value) {
    if (key == state::without_water_by_user.name) {
        if (value.is_boolean()) {
            return value;
        }
        if (value.is_number()) {
            return value.get<double>() != 0.0;
        }
        if (value.is_string() || value.is_array() || value.is_object()) {
            return !value.empty() && !(value.is_string() && value.get<std::string>().empty());
        }
        return false;
    }
    const bool real = key.starts_with("temperature_");
    if (value.is_number_integer()) {
        return real ? Value(value.get<double>()) : value;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (real || !std::isfinite(number)) {
            return value;
        }
        return static_cast<long long>(number);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (real) {
            if (auto number = qel::text::parse_real(text)) {
                return *number;
            }
            throw ValueError("could not convert string to float: " + literal(value));
        }
        if (auto number = qel::text::parse_integer(text)) {
            return *number;
        }
        throw ValueError("invalid literal for int() with base 10: " + literal(value));
    }
    throw ValueError(std::string(real ? "a real number" : "an integer") + " expected, got " +
                     literal(value));
}

} // namespace

void import_legacy_state(const std::string& path) {
    std::error_code exists_error;
    if (!fs::exists(path, exists_error)) {
        return;
    }
    Value content;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open the file");
        }
        std::ostringstream text;
        text << in.rdbuf();
        content = Value::parse(text.str());
    } catch (const std::exception& error) {
        spdlog::warn("could not parse legacy state file {}: {}", path, error.what());
        return;
    }
    if (!content.is_object()) {
        spdlog::warn("legacy state file {} is not a JSON object, ignoring", path);
        return;
    }
    if (content.contains("invoice_num_counter") && !content.contains("taxdocument_num_counter")) {
        content["taxdocument_num_counter"] = content["invoice_num_counter"];
    }
    const std::string backup = path + ".bak";
    bool renamed = false;
    try {
        // The file moves aside inside the transaction, so that its values are taken exactly
        // once: a failed commit puts it back for the next start.
        db::database().with_transaction([&] {
            Record stored = state_model().stored_or_new();
            for (const char* key : LEGACY_KEYS) {
                const auto found = content.find(key);
                if (found == content.end() || found->is_null()) {
                    continue;
                }
                try {
                    stored.set(key, legacy_value(key, *found));
                } catch (const ValueError& error) {
                    spdlog::warn("legacy state value for '{}'={} rejected: {}", key, found->dump(),
                                 error.what());
                }
            }
            state_model().save(stored);
            fs::rename(path, backup);
            renamed = true;
        });
    } catch (const std::exception& error) {
        if (renamed) {
            std::error_code back_error;
            fs::rename(backup, path, back_error);
        }
        spdlog::error("legacy state file {} not imported: {}", path, error.what());
        return;
    }
    spdlog::info("imported legacy state JSON {} into State table; renamed to {}", path, backup);
}

void install_setup_rules() {
    set_datetime_format_source([]() -> std::optional<std::string> {
        return setup_model().singleton().get(setup::datetime_format);
    });
}

} // namespace qeldispatch::model
