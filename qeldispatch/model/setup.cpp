/*
 * Defines the Setup and State tables, which each hold one settings record, and the helpers built
 * on them: cached reads of their single records, the raising of document counters, VAT and
 * currency text, and the import of an older JSON state file. Reads go through a SingletonCache per
 * table, which hands out the cached record while the database serial still matches and otherwise
 * reads the first row by ID again. Saves refresh the cache only after the commit, through the
 * models' `saved` hooks. The setup form carries the four State counters as extra keys. Submitting
 * it writes changed counters into State within the same transaction that updates the Setup record.
 */
#include "qeldispatch/model/setup.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/installation.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/registry.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

namespace qeldispatch::model {

namespace fs = std::filesystem;

namespace {

// The four counters in the order of the setup form, with the tables that hold their numbers.
struct Counter {
    // The State field that holds the counter's last used number.
    Field<long long> field;
    // The name of the table whose "number" column gives the form's highest-used reading.
    // highest_number gives null when no model of that name is registered.
    const char* numbered_table;
};
// Setup_declaration takes these entries by index (0 to 3) for its form rows, so their order
// decides which title and switch go with which counter.
constexpr std::array<Counter, 4> COUNTERS = {{
    {state::order_num_counter, "Order"},
    {state::taxdocument_num_counter, "TaxDocument"},
    {state::pumporder_num_counter, "PumpOrder"},
    {state::materialsale_num_counter, "MaterialSale"},
}};

// One cached record per table and database.
class SingletonCache {
public:
    // Returns a copy of the cached or freshly read record, never a reference into the cache.
    Record get(const Model& model) {
        return read(model, [](const Record& record) { return record; });
    }

    // One value of the record, without a copy of the whole record.
    Value value(const Model& model, std::string_view field) {
        // The string_view is only used during this call, so it need only stay valid until the call
        // returns.
        return read(model, [field](const Record& record) { return record.get(field); });
    }

    // Replaces the cached record once the save that stored it is committed.
    void replace_after_commit(const Record& record) {
        db::Database& database = db::database();
        // The serial is read when the save runs. The callback stores it with the record, and any
        // later read under a different serial goes back to the database.
        const std::uint64_t serial = database.serial();
        // The callback captures `this`. Both caches are function-local statics, so they live as
        // long as the process.
        database.after_commit([this, record, serial] {
            const std::lock_guard lock(mutex_);
            record_ = record;
            serial_ = serial;
        });
    }

private:
    // What `take` makes of the record, from the cache while it holds the stored record.
    template <class Take>
    auto read(const Model& model, Take take) -> decltype(take(std::declval<const Record&>())) {
        db::Database& database = db::database();
        // A transaction that wrote the row reads its own, uncommitted version and keeps
        // nothing of it: the write may still be rolled back.
        const bool written = database.written_in_transaction(model.name());
        // The lock is held across the database select as well, so reads of one table's cache run
        // one at a time.
        const std::lock_guard lock(mutex_);
        // Use the cache only when this transaction has not written the table, a record is cached,
        // and the database serial is unchanged since it was stored.
        if (!written && record_ && serial_ == database.serial()) {
            return take(*record_);
        }
        // With no stored row, a new record with the declared defaults stands in. It is also
        // cached, so settings read as defaults until a row exists.
        std::optional<Record> stored = model.select().order_by(ID).first();
        Record record = stored ? std::move(*stored) : model.new_record();
        // Read outside a transaction, or inside one that has not written the table (which then
        // sees the latest commit), the row is the committed one.
        if (!written) {
            record_ = record;
            serial_ = database.serial();
        }
        return take(record);
    }

    // Guards record_ and serial_, which read() and the after-commit callback both change.
    std::mutex mutex_;
    std::optional<Record> record_;
    // It starts empty with serial 0, so the first read always selects from the database.
    std::uint64_t serial_ = 0;
};

// Each table has its own cache, created on first use.
SingletonCache& setup_cache() {
    static SingletonCache cache;
    return cache;
}

SingletonCache& state_cache() {
    static SingletonCache cache;
    return cache;
}

// The form key of a counter: "_" before the field name. For a field named "x" the form uses "_x",
// "_x_orig" and "_x_max".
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

// It writes the same value under the key and its "_orig" copy. An untouched form then submits an
// equal pair, which from_enhanced_dict skips. A null counter shows as 0.
void add_counters(Value& item, const Record& state) {
    for (const Counter& counter : COUNTERS) {
        const long long value = state.get(counter.field).value_or(0);
        item[counter_key(counter)] = value;
        item[counter_key(counter) + "_orig"] = value;
    }
}

// The highest number stored in a numbered table; null when it has none or is not in this build.
Value highest_number(const char* table) {
    // A table lacking a "number" column also gives null, as does an unregistered one.
    const Model* model = find_model(table);
    if (model == nullptr || !model->table().field_index("number")) {
        return nullptr;
    }
    // The column name is passed through sql_identifier. On an empty table, SQL MAX yields NULL.
    return db::database().scalar("SELECT MAX(" + sql_identifier("number") + ") FROM " +
                                 model->table().sql_name());
}

// The file names of a folder, sorted, that `keep` accepts.
template <class Keep>
std::vector<std::string> file_names(const fs::path& folder, Keep keep) {
    std::vector<std::string> names;
    // Errors are not thrown. An iteration error ends the loop and returns the names found so far,
    // and a missing folder gives an empty list.
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // If the entry's kind cannot be read, is_regular_file yields false and the name is left
        // out.
        std::error_code kind_error;
        const std::string name = entry->path().filename().string();
        if (entry->is_regular_file(kind_error) && keep(name)) {
            names.push_back(name);
        }
    }
    // Sorted, so the options keep the same order whatever order the folder lists them in.
    std::sort(names.begin(), names.end());
    return names;
}

// Printout templates whose names begin with `prefix`; the title drops the extension and
// "<prefix>_".
Value template_options(const std::string& prefix) {
    // Example with prefix "taxdocument": "taxdocument_en.html" gets the title "en", while
    // "taxdocument.html" keeps the title "taxdocument" because its stem lacks the "_".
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
            // The extension is lowercased before the lookup, so "LOGO.PNG" is accepted like
            // "logo.png". Each option uses the file name as both id and title.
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
    // One option per entry of DATETIME_FORMATS, titled with the placeholder text of its pattern.
    for (const char* pattern : DATETIME_FORMATS) {
        options.push_back({{"id", pattern}, {"title", datetime_placeholder_tran_string(pattern)}});
    }
    return options;
}

// Whether the form's data has automatic printing on (the rows of the print events).
bool auto_print_on(const Value& item) {
    // A non-object item, or one without the key, counts as off. The value must compare equal to
    // true.
    return item.is_object() && item.value(setup::enable_auto_print.name, Value(nullptr)) == true;
}

Value print_events(std::vector<long long> members) {
    return print_event_enumeration().form_options(std::move(members));
}

// The form rows of one counter: its value and the highest number used.
std::vector<FormRow> counter_rows(const Counter& counter, const char* title, Switch gate) {
    const std::string key = counter_key(counter);
    // Two rows per counter, both behind the same switch: the editable "_<field>" number and the
    // read-only "_<field>_max", which get_form fills.
    return {form_row(key.c_str()).as(Widget::NUMBER).with_title(title).when(gate),
            form_row((key + "_max").c_str())
                .as(Widget::READ_ONLY)
                .with_title("{highest_used_in_db}")
                .when(gate)};
}

TableDeclaration setup_declaration() {
    // Text fields made through this helper are nullable. Company_name is built with text_field
    // directly and marked required instead.
    const auto text = [](Field<std::string> field) { return text_field(field).set_nullable(); };
    const long long never = static_cast<long long>(PrintEvent::NEVER);
    const long long batch_completed = static_cast<long long>(PrintEvent::BATCH_COMPLETED);
    std::vector<FormRow> form = {
        form_header("{Company contact details}"),
        form_row(setup::company_name),
        form_row(setup::company_phone),
        form_row(setup::company_email),
        form_row(setup::company_address),
        form_row(setup::company_city),
        form_row(setup::company_zip),
        form_row(setup::company_idnum),
        form_row(setup::company_vat_idnum),
        form_header("{Facility contact details}"),
        form_row(setup::facility_name),
        form_row(setup::facility_phone),
        form_row(setup::facility_email),
        form_row(setup::facility_address),
        form_row(setup::facility_city),
        form_row(setup::facility_zip),
        form_row(setup::facility_code),
        form_header("{Prices}").when(Switch::MODULE_PRICES),
        form_row(setup::currency_symbol).when(Switch::MODULE_PRICES),
        form_row(setup::vat_rate).with_hint("{vat_rate_hint}").when(Switch::MODULE_PRICES),
        form_row(setup::taxdocument_rounding_policy)
            .with_hint("{taxdocument_rounding_policy_hint}")
            .when(Switch::MODULE_PRICES),
        form_header("{Numeric series}"),
        form_row(setup::delivery_sheet_number_prefix),
    };
    // Appends a group of rows. It lets each counter's two rows sit right after the prefix row of
    // its own series.
    const auto add = [&](std::vector<FormRow> rows) {
        form.insert(form.end(), rows.begin(), rows.end());
    };
    // The order counter has Switch::NONE; the other three counters sit behind the switch of their
    // module.
    add(counter_rows(COUNTERS[0], "{Order numeric series}", Switch::NONE));
    form.push_back(form_row(setup::taxdocument_number_prefix).when(Switch::MODULE_PRICES));
    add(counter_rows(COUNTERS[1], "{taxdocument_numeric_series}", Switch::MODULE_PRICES));
    form.push_back(form_row(setup::pumporder_number_prefix).when(Switch::MODULE_PUMPS));
    add(counter_rows(COUNTERS[2], "{pumporder_numeric_series}", Switch::MODULE_PUMPS));
    form.push_back(form_row(setup::materialsale_number_prefix).when(Switch::MODULE_PRICES));
    add(counter_rows(COUNTERS[3], "{materialsale_numeric_series}", Switch::MODULE_PRICES));
    add({
        form_header("{Other}"),
        form_row(setup::decimal_comma),
        form_row(setup::datetime_format).with_options(datetime_options),
        form_row(setup::count_distance_doubled).with_hint("{count_distance_doubled_hint}"),
        form_header("{Printing}"),
        form_row(setup::repeated_print_count).when(Switch::MODULE_DELIVERY_SHEETS),
        form_row(setup::delivery_sheet_fn)
            .with_options([] { return template_options("delivery_sheet"); })
            .when(Switch::MODULE_DELIVERY_SHEETS),
        form_row(setup::repeated_print_count_pump).when(Switch::MODULE_PUMPS),
        form_row(setup::taxdocument_fn)
            .with_options([] { return template_options("taxdocument"); })
            .when(Switch::MODULE_PRICES),
        form_row(setup::create_taxdocument).when(Switch::MODULE_PRICES),
        form_row(setup::logo_fn).with_options(logo_options),
        form_row(setup::enable_auto_print).when(Switch::MODULE_DELIVERY_SHEETS),
        form_row(setup::auto_print_to_printer_event)
            .with_options([] {
                return print_events({0, 1, 2, 3, 4, 5, 6});
            })
            .when(Switch::MODULE_DELIVERY_SHEETS)
            .only_if(auto_print_on),
        form_row(setup::auto_print_to_printer_event_continuous)
            .with_options([never, batch_completed] {
                // The continuous event offers only these two values, matching the two values its
                // enum field below accepts.
                return print_events({never, batch_completed});
            })
            .when(Switch::MODULE_DELIVERY_SHEETS)
            .only_if([](const Value& item) {
                // This row is shown only when automatic printing is on and continuous mode is
                // enabled.
                return auto_print_on(item) && is_on(Switch::CONTINUOUS_MODE_ENABLED);
            }),
        form_row(setup::auto_print_to_pdf)
            .when(Switch::MODULE_DELIVERY_SHEETS)
            .only_if(auto_print_on),
        form_header("{texts_for_printouts}"),
        form_row(setup::company_legal),
        form_row(setup::certification_text),
        form_row(setup::customer_consent).when(Switch::MODULE_DELIVERY_SHEETS),
        form_row(setup::customer_consent_pump).when(Switch::MODULE_PUMPS),
    });
    return {
        TableSpec("Setup", PLAIN,
                  {
                      text_field(setup::company_name).set_caption("{Company name}").set_required(),
                      text(setup::company_phone).set_caption("{phone}"),
                      text(setup::company_email).set_caption("{email}"),
                      text(setup::company_address).set_caption("{Street and no}"),
                      text(setup::company_zip).set_caption("{zip}"),
                      text(setup::company_city).set_caption("{city}"),
                      text(setup::company_idnum),
                      text(setup::company_vat_idnum).set_caption("{Vat ID}"),
                      text(setup::company_legal)
                          .set_caption("{Legal info}")
                          .set_widget(Widget::STRETCHED),
                      text(setup::customer_consent)
                          .set_caption("{customer_affirmation}")
                          .set_widget(Widget::MULTILINE),
                      text(setup::customer_consent_pump).set_widget(Widget::MULTILINE),
                      text(setup::facility_name).set_caption("{Facility name}"),
                      text(setup::facility_phone).set_caption("{phone}"),
                      text(setup::facility_email).set_caption("{email}"),
                      text(setup::facility_address).set_caption("{Street and no}"),
                      text(setup::facility_city).set_caption("{city}"),
                      text(setup::facility_zip).set_caption("{zip}"),
                      text(setup::facility_code).set_caption("{Facility code}"),
                      text(setup::certification_text)
                          .set_caption("{Certification info}")
                          .set_widget(Widget::MULTILINE),
                      text(setup::currency_symbol),
                      integer_field(setup::vat_rate).set_nullable(),
                      int_enum_field(setup::taxdocument_rounding_policy,
                                     tax_rounding_policy_enumeration())
                          .set_default(static_cast<long long>(TaxRoundingPolicy::NEVER)),
                      text_enum_field(setup::datetime_format,
                                      {DATETIME_FORMATS.begin(), DATETIME_FORMATS.end()})
                          .set_nullable()
                          .set_default(DEFAULT_DATETIME_FORMAT)
                          .set_caption("{datetime_format_string}"),
                      boolean_field(setup::count_distance_doubled).set_default(true),
                      text_field(setup::delivery_sheet_fn)
                          .set_default("delivery_sheet.html")
                          .set_caption("{DeliverySheet}"),
                      text_field(setup::taxdocument_fn)
                          .set_default("taxdocument.html")
                          .set_caption("{taxdocument_template}"),
                      text_field(setup::logo_fn).set_default("logo.jpg").set_caption("Logo"),
                      integer_field(setup::repeated_print_count).set_default(1),
                      integer_field(setup::repeated_print_count_pump).set_default(1),
                      boolean_field(setup::decimal_comma).set_default(true),
                      text_field(setup::delivery_sheet_number_prefix).set_default(""),
                      text_field(setup::taxdocument_number_prefix).set_default(""),
                      boolean_field(setup::create_taxdocument).set_default(true),
                      text_field(setup::pumporder_number_prefix).set_default(""),
                      text_field(setup::materialsale_number_prefix).set_default(""),
                      boolean_field(setup::enable_auto_print).set_default(true),
                      int_enum_field(setup::auto_print_to_printer_event, print_event_enumeration())
                          .set_default(static_cast<long long>(PrintEvent::ORDER_CREATED)),
                      int_enum_field(setup::auto_print_to_printer_event_continuous,
                                     std::vector<long long>{never, batch_completed})
                          .set_default(batch_completed),
                      boolean_field(setup::auto_print_to_pdf).set_default(false),
                  }),
        TableFacts{.position = 1, .routes = SELECT_DETAIL | ADD_UPDATE},
        std::move(form),
        {
            list_column(setup::company_name).unordered(),
            list_column(setup::facility_name).unordered(),
        },
    };
}

// Every counter defaults to 0, so the first raise_counter on a fresh record gives 1. The table has
// no form rows and no list columns.
TableDeclaration state_declaration() {
    return {
        TableSpec("State", PLAIN,
                  {
                      integer_field(state::order_num_counter).set_default(0),
                      integer_field(state::taxdocument_num_counter).set_default(0),
                      integer_field(state::pumporder_num_counter).set_default(0),
                      integer_field(state::materialsale_num_counter).set_default(0),
                      real_field(state::temperature_air_by_user).set_nullable(),
                      real_field(state::temperature_concrete_by_user).set_nullable(),
                      int_enum_field(state::weather_by_user, weather_enumeration()).set_nullable(),
                      boolean_field(state::without_water_by_user).set_default(false),
                  }),
        TableFacts{.position = 2},
        {},
        {},
    };
}

} // namespace

// ---- Setup ----

SetupModel::SetupModel() : Model(setup_declaration()) {}

// Served from the setup cache, so repeated calls do not read the database while the serial is
// unchanged.
Record SetupModel::singleton() const {
    return setup_cache().get(*this);
}

Value SetupModel::setting(std::string_view field) const {
    return setup_cache().value(*this, field);
}

// A null setting counts as false, giving 1.
int SetupModel::get_distance_factor() const {
    return setting(setup::count_distance_doubled).value_or(false) ? 2 : 1;
}

// Only the two template names are checked, and only when changed. The comparison is with the
// stored value, or with the built-in default for a record not yet stored. A stored name that has
// left the folder therefore stays accepted until it is changed.
void SetupModel::validate(Record& record) const {
    const std::optional<Record> stored =
        record.is_stored() ? stored_row(*record.id()) : std::nullopt;
    const std::tuple<Field<std::string>, const char*, std::vector<std::string> (*)()> choices[] = {
        {setup::delivery_sheet_fn, "delivery_sheet.html", get_delivery_sheet_templates},
        {setup::taxdocument_fn, "taxdocument.html", get_taxdocument_templates},
    };
    for (const auto& [field, default_name, listed] : choices) {
        const auto name = record.get(field);
        const auto before = stored ? stored->get(field) : std::optional<std::string>(default_name);
        if (!name || name == before) {
            continue;
        }
        // Refuses empty, "." and "..", and any name with '/', '\\' or a NUL byte. The explicit
        // length 3 keeps the NUL in the search set. Example: "../x.html" fails here.
        const bool plain = !name->empty() && *name != "." && *name != ".." &&
                           name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
        // A plain name must also be one of the listed templates, so a plain "custom.html" is
        // refused unless it is on the list.
        const auto names = listed();
        if (!plain || std::find(names.begin(), names.end(), *name) == names.end()) {
            throw UserInputError("{template_not_available} " + *name);
        }
    }
}

// The cache changes only after the commit, so a rolled-back save never shows up in later reads.
void SetupModel::saved(const Record& record) const {
    setup_cache().replace_after_commit(record);
}

void SetupModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // The State counters and the Setup record are handled in one transaction, so a refused counter
    // change also rolls back the State save done before it.
    db::database().with_transaction([&] {
        Record stored_state = state_model().stored_or_new();
        bool state_changed = false;
        for (const Counter& counter : COUNTERS) {
            const long long submitted = form_integer(data, counter_key(counter));
            const long long opened = form_integer(data, counter_key(counter) + "_orig");
            if (submitted == opened) {
                continue;
            }
            // Example: the form opened at 100 and submits 150. If another transaction has
            // meanwhile moved the stored counter to 103, the change is refused; at 100 the counter
            // becomes 150.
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
        // On return, the caller's record is the Setup row that was filled.
        record = std::move(target);
    });
}

Value SetupModel::get_default_item() const {
    // Adds the counter keys and their "_orig" copies to the singleton's form data.
    Value item = as_enhanced_dict(singleton());
    add_counters(item, state_model().singleton());
    return item;
}

Value SetupModel::get_item_by_id(long long id) const {
    // Adds the same counter keys to the item fetched by id, so the form works whichever way it was
    // opened.
    Value item = Model::get_item_by_id(id);
    add_counters(item, state_model().singleton());
    return item;
}

FormAndData SetupModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    // Non-object form data is replaced by an empty object so the "_max" keys can be added.
    if (!item.is_object()) {
        item = Value::object();
    }
    for (const Counter& counter : COUNTERS) {
        item[counter_key(counter) + "_max"] = highest_number(counter.numbered_table);
    }
    return result;
}

// ---- State ----

StateModel::StateModel() : Model(state_declaration()) {}

// Served from the State cache. Writers use stored_or_new instead.
Record StateModel::singleton() const {
    return state_cache().get(*this);
}

// Bypasses the cache and reads the row through the current connection. Inside a transaction it
// sees that transaction's own writes, which raise_counter and the import need.
Record StateModel::stored_or_new() const {
    std::optional<Record> stored = select().order_by(ID).first();
    return stored ? std::move(*stored) : new_record();
}

// Updates the cached State record only after the commit, as Setup does.
void StateModel::saved(const Record& record) const {
    state_cache().replace_after_commit(record);
}

// Each model is built once, on first call.
const SetupModel& setup_model() {
    static const SetupModel model;
    return model;
}

const StateModel& state_model() {
    static const StateModel model;
    return model;
}

// The transaction rule makes the raised counter and the record that takes the number commit or
// roll back together. Example: a stored 41 is saved as 42 and 42 is returned, and a null counter
// gives 1.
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
    // Example: price 100 at rate 21 gives 21.0. A null price or a null rate gives nullopt.
    const auto rate = setup_model().setting(setup::vat_rate);
    if (!price || !rate) {
        return std::nullopt;
    }
    return *price * static_cast<double>(*rate) / 100.0;
}

std::optional<double> with_vat(std::optional<double> price) {
    // With no VAT rate set, the price comes back unchanged.
    if (!price) {
        return std::nullopt;
    }
    return *price + vat(price).value_or(0.0);
}

std::string with_currency(const Value& amount) {
    // With no symbol set, the generic currency sign is used.
    const std::string symbol = setup_model().setting(setup::currency_symbol).value_or("\u00a4");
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
    // The water choice: a boolean is kept and a number is true when nonzero. A string is true when
    // its text is non-empty, an array or object when it has members. Anything else is false.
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
    // Temperature keys take reals. The counters and the weather take whole numbers.
    const bool real = key.starts_with("temperature_");
    if (value.is_number_integer()) {
        return real ? Value(value.get<double>()) : value;
    }
    // Example: 7.9 becomes 7 for a counter. A non-finite float is passed through unchanged.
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
    // A boolean, array or object here throws ValueError. The import logs it and leaves that key's
    // stored value in place.
    throw ValueError(std::string(real ? "a real number" : "an integer") + " expected, got " +
                     literal(value));
}

} // namespace

void import_legacy_state(const std::string& path) {
    std::error_code exists_error;
    // A missing file, or one whose existence cannot be checked, means nothing to import.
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
        // An unreadable or invalid file is only logged. It stays in place, so the next start tries
        // it again.
        spdlog::warn("could not parse legacy state file {}: {}", path, error.what());
        return;
    }
    if (!content.is_object()) {
        spdlog::warn("legacy state file {} is not a JSON object, ignoring", path);
        return;
    }
    // The older key "invoice_num_counter" supplies the tax document counter only when the newer
    // key is absent.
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
                // Missing or null keys keep the value already stored in State.
                if (found == content.end() || found->is_null()) {
                    continue;
                }
                // A rejected value skips only its own key. The other keys are still imported.
                try {
                    stored.set(key, legacy_value(key, *found));
                } catch (const ValueError& error) {
                    spdlog::warn("legacy state value for '{}'={} rejected: {}", key, found->dump(),
                                 error.what());
                }
            }
            state_model().save(stored);
            // The throwing overload of rename is used. A failed rename aborts the transaction and
            // leaves the file in place.
            fs::rename(path, backup);
            renamed = true;
        });
    } catch (const std::exception& error) {
        // When the rename succeeded but the transaction still failed, the file is moved back so
        // the next start imports it again.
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
    // The format is read through the cached setting on every call, so a saved change takes effect
    // after its commit.
    set_datetime_format_source([]() -> std::optional<std::string> {
        return setup_model().setting(setup::datetime_format);
    });
}

} // namespace qeldispatch::model
