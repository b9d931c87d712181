/*
 * Declares the customer, construction-site and contract tables and their three models, each
 * reached through one function-local static instance. Each model builds on the generic Model.
 * as_enhanced_dict adds the underscore-keyed values that the lists show, such as related names,
 * the distance note and the produced volume. get_form edits the generic form. The customer form
 * gets register look-up buttons after the company number, plus information boxes at the end. The
 * site form gets a read-only distance note. In the contract form the references become smart
 * fields and the produced volume is a plain read-only value. The produced volume is summed in SQL
 * over the contract's finished orders.
 */
#include "qeldispatch/model/customer.hpp"

#include "common/text/trim.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/registers.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/vehicle.hpp"

namespace qeldispatch::model {

namespace {

// Keys of derived values that are not columns of any TableSpec here. as_enhanced_dict or get_form
// fill them, and list columns and form rows refer to them by these keys.
constexpr const char* PRICELIST_NAME = "_pricelist_name";
constexpr const char* DISTANCE_NOTE = "_distance_note";
constexpr const char* CUSTOMER_NAME = "_customer_name";
constexpr const char* SITE_NAME = "_construction_site_name";
constexpr const char* RECIPE_NAME = "_recipe_name";
constexpr const char* VEHICLE_REGISTRATION_NUMBER = "_vehicle_registration_number";
constexpr const char* PRODUCED_VOLUME = "_produced_volume_so_far";

// The record of a form field in `fields` by its key, or nullptr.
Value* field_of(Value& fields, const char* key) {
    // A linear search in which the first match wins. Entries that are not objects are skipped, and
    // so are objects without a "k", such as button or group rows. The returned pointer points into
    // `fields` and is only good until that array is changed in size.
    for (Value& field : fields) {
        if (field.is_object() && field.value("k", Value(nullptr)) == key) {
            return &field;
        }
    }
    return nullptr;
}

// A text field of a related row, or empty text.
std::string related_text(const std::optional<Record>& row, const char* field) {
    if (!row) {
        return {};
    }
    // A null or non-text value (a number, for instance) gives empty text just as a missing row
    // does.
    const Value& value = row->get(field);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<double> number_of(const Value& value) {
    // Typed form text is accepted as well as numbers: the test's "7.5" becomes 7.5. Anything that
    // does not parse to a number gives nullopt.
    const Value parsed = parse_maybe_number(value);
    if (parsed.is_number()) {
        return parsed.get<double>();
    }
    return std::nullopt;
}

// A fixed-point text with trailing zeros and a trailing point removed.
std::string without_trailing_zeros(std::string text) {
    // Trimming happens only when there is a point, so "20" keeps its zero. "24.50" becomes "24.5",
    // and "0.00" becomes "0." and then "0".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

// A company number counts when it is non-blank text or any number. Text of only blanks, null or a
// missing key mean no number, which disables the look-up buttons.
bool has_company_idnum(const Value& data) {
    const Value idnum = data.value(customer::company_idnum.name, Value(nullptr));
    return (idnum.is_string() && !qel::text::trim_blanks(idnum.get<std::string>()).empty()) ||
           idnum.is_number();
}

// The shape of one look-up button row. It has no "k", so field_of and the company_idnum search
// skip it.
Value lookup_button(const char* action, const char* label, bool disabled) {
    return {
        {"_button", true}, {"_action", action}, {"button_label", label}, {"disabled", disabled}};
}

TableDeclaration customer_declaration() {
    TableFacts facts{
        .position = 18,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = customer::name.name,
        .lists_menu = {{"/customers", "{Customers}", 9, Switch::MODULE_CONTRACTS, true}},
        .rest = {"customers", REST_ALL, {}},
    };
    // The last argument makes name and company number unique as a pair. The test shows that
    // customers of one name without a company number are still all accepted, and only a repeated
    // name and number pair is refused.
    return {
        TableSpec("Customer", HIDEABLE | SEARCHABLE,
                  {
                      text_field(customer::name).set_required(),
                      text_field(customer::company_idnum).set_nullable(),
                      text_field(customer::vat_idnum).set_nullable().set_caption("{Vat ID}"),
                      text_field(customer::address).set_nullable().set_caption("{Street and no}"),
                      text_field(customer::city).set_nullable(),
                      text_field(customer::zip).set_nullable(),
                      text_field(customer::phone).set_nullable(),
                      text_field(customer::fax).set_nullable(),
                      text_field(customer::email).set_nullable(),
                      int_enum_field(customer::payment_type, payment_type_enumeration())
                          .set_nullable()
                          .set_default(static_cast<long long>(PaymentType::CASH))
                          .set_caption("{Payment}"),
                      nullable_foreign_key(customer::pricelist, "Pricelist", OnDelete::SET_NULL)
                          .set_caption("{Pricelist}"),
                      text_field(customer::comment).set_nullable().set_widget(Widget::STRETCHED),
                  },
                  {{customer::name.name, customer::company_idnum.name}}),
        std::move(facts),
        {
            form_row(customer::name),
            // The look-up buttons follow the identification number (CustomerModel::get_form).
            form_row(customer::company_idnum),
            form_row(customer::vat_idnum),
            form_row(customer::address),
            form_row(customer::city),
            form_row(customer::zip),
            form_row(customer::phone),
            form_row(customer::fax),
            form_row(customer::email),
            form_row(customer::pricelist).when(Switch::MODULE_PRICES).with_options([] {
                // The options are computed when the form is built, so a price list saved after the
                // model was created still appears. A leading null entry titled
                // "{DefaultPricelist}" stands for no price list.
                return get_form_options(pricelist_model().select(), true, "{DefaultPricelist}");
            }),
            form_row(customer::payment_type),
            form_row(customer::comment),
        },
        {
            list_column(customer::name),
            list_column(customer::company_idnum),
            list_column(customer::address).with_title("{address}"),
            list_column(customer::city),
            list_column(customer::zip),
            list_column(customer::phone),
            list_column(customer::email),
            list_column(PRICELIST_NAME).with_title("{Pricelist}").when(Switch::MODULE_PRICES),
        },
    };
}

TableDeclaration construction_site_declaration() {
    TableFacts facts{
        .position = 13,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = construction_site::name.name,
        .lists_menu = {{"/construction_sites", "{ConstructionSites}", 8, Switch::MODULE_CONTRACTS,
                        true}},
        .rest = {"construction-sites", REST_ALL, {}},
    };
    return {
        TableSpec(
            "ConstructionSite", HIDEABLE | SEARCHABLE,
            {
                text_field(construction_site::name).set_unique().set_required(),
                text_field(construction_site::number).set_nullable().set_unique(),
                text_field(construction_site::address).set_nullable(),
                text_field(construction_site::city).set_nullable(),
                text_field(construction_site::zip).set_nullable(),
                text_field(construction_site::email).set_nullable(),
                real_field(construction_site::distance).set_nullable(),
                text_field(construction_site::comment).set_nullable().set_widget(Widget::STRETCHED),
            }),
        std::move(facts),
        {
            form_row(construction_site::name), form_row(construction_site::number),
            form_row(construction_site::address).with_title("{Street and no}"),
            form_row(construction_site::city), form_row(construction_site::zip),
            form_row(construction_site::email), form_row(construction_site::distance),
            form_row(construction_site::comment),
            // The distance note follows (ConstructionSiteModel::get_form).
        },
        {
            list_column(construction_site::name),
            list_column(construction_site::number),
            list_column(construction_site::address),
            list_column(construction_site::city),
            list_column(construction_site::zip),
            list_column(construction_site::email),
            list_column(construction_site::distance),
            list_column(construction_site::comment),
        },
    };
}

TableDeclaration contract_declaration() {
    TableFacts facts{
        .position = 3,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = contract::name.name,
        .lists_menu = {{"/contracts", "{Contracts}", 10, Switch::MODULE_CONTRACTS, true}},
        .rest = {"contracts", REST_ALL, {Switch::MODULE_CONTRACTS}},
    };
    return {
        TableSpec(
            "Contract", HIDEABLE | SEARCHABLE,
            {
                text_field(contract::name).set_required(),
                foreign_key(contract::customer, "Customer", OnDelete::RESTRICT),
                foreign_key(contract::construction_site, "ConstructionSite", OnDelete::RESTRICT),
                nullable_foreign_key(contract::recipe, "Recipe", OnDelete::RESTRICT),
                nullable_foreign_key(contract::vehicle, "Car", OnDelete::RESTRICT),
                real_field(contract::default_volume)
                    .set_nullable()
                    .set_caption("{default_volume} (m³)"),
                real_field(contract::total_volume_to_produce)
                    .set_nullable()
                    .set_caption("{total_volume_to_produce} (m³)"),
                boolean_field(contract::continuous_mode).set_default(false),
                text_field(contract::comment).set_nullable().set_widget(Widget::STRETCHED),
                boolean_field(contract::create_taxdocument).set_default(true),
            }),
        std::move(facts),
        {
            form_row(contract::name),
            // The four references are smart fields (ContractModel::get_form).
            form_row(contract::customer),
            form_row(contract::construction_site),
            form_row(contract::recipe),
            form_row(contract::vehicle),
            form_row(contract::default_volume),
            form_row(contract::total_volume_to_produce),
            form_row(PRODUCED_VOLUME).with_title("{produced_volume_so_far} (m³)"),
            form_row(contract::continuous_mode).when(Switch::CONTINUOUS_MODE_ENABLED),
            form_row(contract::comment),
            form_row(contract::create_taxdocument).when(Switch::MODULE_PRICES),
        },
        {
            list_column(contract::name),
            list_column(CUSTOMER_NAME).with_title("{Customer}"),
            list_column(SITE_NAME).with_title("{ConstructionSite}"),
            list_column(RECIPE_NAME).with_title("{Recipe}"),
            list_column(contract::total_volume_to_produce),
            // Changes with the orders, not with the contract: not searched.
            list_column(PRODUCED_VOLUME).with_title("{produced_volume_so_far} (m³)").not_searched(),
            list_column(VEHICLE_REGISTRATION_NUMBER).with_title("{vehicle_registration_number}"),
            list_column(contract::default_volume),
            list_column(contract::comment),
        },
    };
}

} // namespace

// ---- Customer ----

CustomerModel::CustomerModel() : Model(customer_declaration()) {}

Value CustomerModel::as_enhanced_dict(const Record& record) const {
    // Without a price list related_text gets no row and the value is empty text, never null, as
    // the test expects.
    Value mapping = Model::as_enhanced_dict(record);
    mapping[PRICELIST_NAME] =
        related_text(related(record, customer::pricelist.name), pricelist::name.name);
    return mapping;
}

FormAndData CustomerModel::get_form(Value data) const {
    Value boxes = Value::array();
    // The register actions are processed before the generic form is built. Their boxes, in ares
    // then rpo order, are kept aside and appended only after the buttons are placed, so they end
    // the field list. A call that has nothing to show returns null and is dropped.
    if (data.is_object()) {
        for (Value box : {process_ares_action(data), process_rpo_action(data)}) {
            if (!box.is_null()) {
                boxes.push_back(std::move(box));
            }
        }
    }
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    // The buttons read the data after Model::get_form, so a company number typed into the form
    // enables them (the test's "123"), and data that is not an object disables them.
    const bool no_idnum = !item.is_object() || !has_company_idnum(item);

    Value& fields = result.form["fields"];
    Value buttons = Value::array();
    if (!is_on(Switch::ARES_DISABLED)) {
        buttons.push_back(lookup_button("ares", "{Get company data from ARES}", no_idnum));
    }
    if (!is_on(Switch::RPO_DISABLED)) {
        buttons.push_back(lookup_button("rpo", "{Get company data from RPO}", no_idnum));
    }
    // One enabled register is a single button row, two become one "group" row, and none add no row
    // at all.
    Value row = buttons.size() == 1  ? buttons[0]
                : buttons.size() > 1 ? Value{{"group", std::move(buttons)}}
                                     : Value(nullptr);
    if (!row.is_null()) {
        // The row goes right after the company number row. If that row is not among the fields,
        // `place` ends at the end and the row is appended there instead.
        auto place = fields.begin();
        while (place != fields.end() &&
               place->value("k", Value(nullptr)) != customer::company_idnum.name) {
            ++place;
        }
        fields.insert(place == fields.end() ? place : place + 1, std::move(row));
    }
    for (auto& box : boxes) {
        fields.push_back(std::move(box));
    }
    return result;
}

// ---- ConstructionSite ----

std::string distance_note(std::optional<double> distance) {
    // The one-way distance is doubled, and a missing distance counts as 0. Example: 12.3 at
    // precision 0 gives 24.6, rounded to "25". 10.0 at precision 2 gives 20, and any decimals the
    // rounding keeps are trimmed, so it ends as "20 km".
    const double there_and_back = 2.0 * distance.value_or(0.0);
    return "{distance_driven_info}" +
           without_trailing_zeros(*safe_round(there_and_back, get_distance_rounding_precision())) +
           " km";
}

ConstructionSiteModel::ConstructionSiteModel() : Model(construction_site_declaration()) {}

void ConstructionSiteModel::validate(Record& record) const {
    const auto distance = record.get(construction_site::distance);
    // Null and zero both pass. Only a negative value throws, with a message naming the table, the
    // field and the stored value, so the record is not saved.
    if (distance && *distance < 0.0) {
        throw ValueError(name() + "." + construction_site::distance.name + "=" +
                         literal(record.get(construction_site::distance.name)) +
                         ": Negative distance not allowed");
    }
}

Value ConstructionSiteModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    // The note is added for every site, including "…0 km" for a site with no distance.
    mapping[DISTANCE_NOTE] = distance_note(record.get(construction_site::distance));
    return mapping;
}

Value ConstructionSiteModel::as_form_option(const Record& record,
                                            const std::string& option_key) const {
    Value option = Model::as_form_option(record, option_key);
    const std::string title = option["title"].get<std::string>();
    const auto distance = record.get(construction_site::distance);
    // An empty title, a null distance or a zero distance leave the title unchanged. Unlike
    // distance_note, the rounded text here is not trimmed of trailing zeros. Example: "Dam (Brno)"
    // with 12.3 at precision 0 becomes "Dam (Brno) (12 km)".
    if (!title.empty() && distance && *distance != 0.0) {
        option["title"] =
            title + " (" + *safe_round(*distance, get_distance_rounding_precision()) + " km)";
    }
    return option;
}

FormAndData ConstructionSiteModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    // A distance key in the data, even a null one, recomputes the note, so a stale note never
    // survives a typed distance. A note the data already carries is kept only when no distance key
    // is present. Data with neither key gets a freshly computed note.
    if (item.is_object() &&
        (item.contains(construction_site::distance.name) || !item.contains(DISTANCE_NOTE))) {
        item[DISTANCE_NOTE] =
            distance_note(number_of(item.value(construction_site::distance.name, Value())));
    }
    // Whether or not the data was touched, the read-only italic note row is always appended after
    // all the declared rows.
    result.form["fields"].push_back(
        {{"k", DISTANCE_NOTE}, {"_read_only", true}, {"_italic", true}});
    return result;
}

// ---- Contract ----

ContractModel::ContractModel() : Model(contract_declaration()) {}

Value ContractModel::get_default_item() const {
    // When the Setup has no value for the setting, the default is true.
    return {{contract::create_taxdocument.name,
             setup_model().setting(setup::create_taxdocument).value_or(true)}};
}

Value ContractModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[CUSTOMER_NAME] = related_text(related(record, contract::customer.name), "name");
    mapping[SITE_NAME] = related_text(related(record, contract::construction_site.name), "name");
    mapping[RECIPE_NAME] = related_text(related(record, contract::recipe.name), "name");
    mapping[VEHICLE_REGISTRATION_NUMBER] =
        related_text(related(record, contract::vehicle.name), vehicle::registration_number.name);
    const auto produced = get_produced_volume_so_far(record);
    // The value is null for an unsaved contract and for a contract with no summable finished
    // orders.
    mapping[PRODUCED_VOLUME] = produced ? Value(*produced) : Value(nullptr);
    return mapping;
}

Value ContractModel::as_form_option(const Record& record, const std::string& option_key) const {
    Value option = Model::as_form_option(record, option_key);
    // Empty texts are skipped, so missing names leave no stray commas. If all of them are empty,
    // the base title stays without the ": " suffix. Example: "Contract 3: Stavby a.s., Most, C
    // 25/30, R7".
    std::vector<std::string> parts;
    const auto add = [&](const std::string& text) {
        if (!text.empty()) {
            parts.push_back(text);
        }
    };
    add(related_text(related(record, contract::customer.name), "name"));
    add(related_text(related(record, contract::construction_site.name), "name"));
    if (const auto recipe = related(record, contract::recipe.name)) {
        add(related_text(recipe, recipe::name.name));
        add(related_text(recipe, recipe::number.name));
    }
    if (!parts.empty()) {
        std::string title = option["title"].get<std::string>() + ": ";
        for (size_t index = 0; index < parts.size(); ++index) {
            title += (index == 0 ? "" : ", ") + parts[index];
        }
        option["title"] = title;
    }
    return option;
}

std::optional<double> ContractModel::get_produced_volume_so_far(const Record& record) const {
    const auto id = record.id();
    // An unsaved record has no id and no orders, so it returns null without a query.
    if (!id) {
        return std::nullopt;
    }
    const Model& orders = order_model();
    // Column and table names go through sql_identifier, and the contract id and status are bound
    // as parameters. SQL sum skips null volumes and gives NULL when no row matches, which becomes
    // nullopt below.
    const Value sum = db::database().scalar("SELECT sum(" + sql_identifier(order::volume.name) +
                                                ") FROM " + orders.table().sql_name() + " WHERE " +
                                                sql_identifier(order::contract.name) + " = ? AND " +
                                                sql_identifier(order::status.name) + " = ?",
                                            {*id, static_cast<long long>(OrderStatus::FINISHED)});
    if (!sum.is_number()) {
        return std::nullopt;
    }
    // The sum is rounded through text and parsed back: the test's 8.004 and 4.0 sum to 12.004 and
    // come back as 12.0.
    return std::stod(*safe_round(sum.get<double>(), get_volume_rounding_precision()));
}

FormAndData ContractModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    // The key is added as null so that the produced-volume row always has a value to show, even in
    // a new contract's form.
    if (item.is_object() && !item.contains(PRODUCED_VOLUME)) {
        item[PRODUCED_VOLUME] = nullptr;
    }
    Value& fields = result.form["fields"];
    // The lambda replaces only rows present in the form; a missing row is left out rather than
    // added. The references are swapped in place, so the row order declared above is kept.
    const auto smart = [&](const char* key, Value field) {
        if (Value* record = field_of(fields, key)) {
            *record = std::move(field);
        }
    };
    smart(contract::customer.name,
          make_smart_field(customer_model().select(), contract::customer.name, true));
    smart(contract::construction_site.name,
          make_smart_field(construction_site_model().select(), contract::construction_site.name,
                           true));
    smart(contract::recipe.name, make_smart_field(recipe_model().select(), contract::recipe.name));
    smart(contract::vehicle.name, make_smart_field(car_model().select(), contract::vehicle.name));
    // Shown as a plain read-only value, not as a small note.
    smart(
        PRODUCED_VOLUME,
        {{"k", PRODUCED_VOLUME}, {"title", "{produced_volume_so_far} (m³)"}, {"_read_only", true}});
    return result;
}

const CustomerModel& customer_model() {
    // The model is built on the first call and shared for the rest of the program; C++ makes this
    // first initialisation thread-safe.
    static const CustomerModel model;
    return model;
}

const ConstructionSiteModel& construction_site_model() {
    static const ConstructionSiteModel model;
    return model;
}

const ContractModel& contract_model() {
    static const ContractModel model;
    return model;
}

} // namespace qeldispatch::model
