#include "qeldispatch/model/customer.hpp"

#include "common/text/trim.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/record/registry.hpp"
#include "qeldispatch/model/registers.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/vehicle.hpp"

namespace qeldispatch::model {

namespace {

constexpr const char* PRICELIST_NAME = "_pricelist_name";
constexpr const char* DISTANCE_NOTE = "_distance_note";
constexpr const char* CUSTOMER_NAME = "_customer_name";
constexpr const char* SITE_NAME = "_construction_site_name";
constexpr const char* RECIPE_NAME = "_recipe_name";
constexpr const char* VEHICLE_REGISTRATION_NUMBER = "_vehicle_registration_number";
constexpr const char* PRODUCED_VOLUME = "_produced_volume_so_far";

bool switch_on(const char* key) {
    return is_switch_on(glo::setup, key);
}

Value column(const char* key, const char* title, bool orderable = true) {
    Value entry = {{"k", key}, {"title", title}};
    if (orderable) {
        entry["order_by"] = key;
    }
    return entry;
}

// A column titled with its key in braces.
Value key_column(const char* key) {
    return column(key, ("{" + std::string(key) + "}").c_str());
}

Value text_field_row(const char* key, const char* title) {
    return {{"k", key}, {"title", title}};
}

Value number_field_row(const char* key, const char* title) {
    return {{"k", key}, {"title", title}, {"number", true}};
}

Value comment_row(const char* key) {
    return {{"k", key}, {"title", "{comment}"}, {"stretch", true}};
}

Value checkbox_row(const char* key, const char* label) {
    return {{"k", key}, {"label", label}, {"_bool", true}};
}

// A text field of a related row, or empty text.
std::string related_text(const std::optional<Record>& row, const char* field) {
    if (!row) {
        return {};
    }
    const Value& value = row->get(field);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<double> number_of(const Value& value) {
    const Value parsed = parse_maybe_number(value);
    if (parsed.is_number()) {
        return parsed.get<double>();
    }
    return std::nullopt;
}

// A fixed-point text with trailing zeros and a trailing point removed.
std::string without_trailing_zeros(std::string text) {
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

bool has_company_idnum(const Value& data) {
    const Value idnum = data.value(customer::company_idnum.name, Value(nullptr));
    return (idnum.is_string() && !qel::text::trim_blanks(idnum.get<std::string>()).empty()) ||
           idnum.is_number();
}

Value lookup_button(const char* action, const char* label, bool disabled) {
    return {
        {"_button", true}, {"_action", action}, {"button_label", label}, {"disabled", disabled}};
}

} // namespace

// ---- Customer ----

CustomerModel::CustomerModel()
    : Model(TableSpec(
          "Customer", HIDEABLE | SEARCHABLE,
          {
              text_field(customer::name.name),
              text_field(customer::company_idnum.name).set_nullable(),
              text_field(customer::vat_idnum.name).set_nullable(),
              text_field(customer::address.name).set_nullable(),
              text_field(customer::city.name).set_nullable(),
              text_field(customer::zip.name).set_nullable(),
              text_field(customer::phone.name).set_nullable(),
              text_field(customer::fax.name).set_nullable(),
              text_field(customer::email.name).set_nullable(),
              int_enum_field(customer::payment_type.name, payment_type_enumeration())
                  .set_nullable()
                  .set_default(static_cast<long long>(PaymentType::CASH)),
              nullable_foreign_key(customer::pricelist.name, "Pricelist", OnDelete::SET_NULL),
              text_field(customer::comment.name).set_nullable(),
          },
          {{customer::name.name, customer::company_idnum.name}})) {}

Value CustomerModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[PRICELIST_NAME] =
        related_text(related(record, customer::pricelist.name), pricelist::name.name);
    return mapping;
}

FormAndData CustomerModel::get_form(Value data) const {
    Value boxes = Value::array();
    if (data.is_object()) {
        for (Value box : {process_ares_action(data), process_rpo_action(data)}) {
            if (!box.is_null()) {
                boxes.push_back(std::move(box));
            }
        }
    }
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    const bool no_idnum = !item.is_object() || !has_company_idnum(item);

    Value fields = Value::array({
        {{"k", customer::name.name}, {"title", "{name}"}, {"required", true}},
        text_field_row(customer::company_idnum.name, "{company_idnum}"),
    });
    Value buttons = Value::array();
    if (!switch_on("ares_disabled")) {
        buttons.push_back(lookup_button("ares", "{Get company data from ARES}", no_idnum));
    }
    if (!switch_on("rpo_disabled")) {
        buttons.push_back(lookup_button("rpo", "{Get company data from RPO}", no_idnum));
    }
    if (buttons.size() == 1) {
        fields.push_back(buttons[0]);
    } else if (buttons.size() > 1) {
        fields.push_back({{"group", std::move(buttons)}});
    }
    for (const auto& [key, title] : {std::pair{customer::vat_idnum.name, "{Vat ID}"},
                                     {customer::address.name, "{Street and no}"},
                                     {customer::city.name, "{city}"},
                                     {customer::zip.name, "{zip}"},
                                     {customer::phone.name, "{phone}"},
                                     {customer::fax.name, "{fax}"},
                                     {customer::email.name, "{email}"}}) {
        fields.push_back(text_field_row(key, title));
    }
    if (switch_on("module_prices")) {
        Value field = text_field_row(customer::pricelist.name, "{Pricelist}");
        field["options"] = get_form_options(pricelist_model().select(), true, "{DefaultPricelist}");
        fields.push_back(std::move(field));
    }
    Value payment = text_field_row(customer::payment_type.name, "{Payment}");
    payment["options"] = payment_type_enumeration().form_options();
    fields.push_back(std::move(payment));
    fields.push_back(comment_row(customer::comment.name));
    for (auto& box : boxes) {
        fields.push_back(std::move(box));
    }
    result.form["fields"] = std::move(fields);
    return result;
}

Value CustomerModel::list_columns() const {
    Value columns = Value::array();
    for (const char* key :
         {customer::name.name, customer::company_idnum.name, customer::address.name,
          customer::city.name, customer::zip.name, customer::phone.name, customer::email.name}) {
        columns.push_back(key_column(key));
    }
    if (switch_on("module_prices")) {
        columns.push_back(column(PRICELIST_NAME, "{Pricelist}", false));
    }
    return columns;
}

Value CustomerModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    form["order_by_default"] = customer::name.name;
    return form;
}

// ---- ConstructionSite ----

std::string distance_note(std::optional<double> distance) {
    const double there_and_back = 2.0 * distance.value_or(0.0);
    return "{distance_driven_info}" +
           without_trailing_zeros(*safe_round(there_and_back, get_distance_rounding_precision())) +
           " km";
}

ConstructionSiteModel::ConstructionSiteModel()
    : Model(TableSpec("ConstructionSite", HIDEABLE | SEARCHABLE,
                      {
                          text_field(construction_site::name.name).set_unique(),
                          text_field(construction_site::number.name).set_nullable().set_unique(),
                          text_field(construction_site::address.name).set_nullable(),
                          text_field(construction_site::city.name).set_nullable(),
                          text_field(construction_site::zip.name).set_nullable(),
                          text_field(construction_site::email.name).set_nullable(),
                          real_field(construction_site::distance.name).set_nullable(),
                          text_field(construction_site::comment.name).set_nullable(),
                      })) {}

void ConstructionSiteModel::validate(Record& record) const {
    const auto distance = record.get(construction_site::distance);
    if (distance && *distance < 0.0) {
        throw ValueError(name() + "." + construction_site::distance.name + "=" +
                         literal(record.get(construction_site::distance.name)) +
                         ": Negative distance not allowed");
    }
}

Value ConstructionSiteModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[DISTANCE_NOTE] = distance_note(record.get(construction_site::distance));
    return mapping;
}

Value ConstructionSiteModel::as_form_option(const Record& record,
                                            const std::string& option_key) const {
    Value option = Model::as_form_option(record, option_key);
    const std::string title = option["title"].get<std::string>();
    const auto distance = record.get(construction_site::distance);
    if (!title.empty() && distance && *distance != 0.0) {
        option["title"] =
            title + " (" + *safe_round(*distance, get_distance_rounding_precision()) + " km)";
    }
    return option;
}

FormAndData ConstructionSiteModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    if (item.is_object() &&
        (item.contains(construction_site::distance.name) || !item.contains(DISTANCE_NOTE))) {
        item[DISTANCE_NOTE] =
            distance_note(number_of(item.value(construction_site::distance.name, Value())));
    }
    result.form["fields"] = Value::array({
        {{"k", construction_site::name.name}, {"title", "{name}"}, {"required", true}},
        text_field_row(construction_site::number.name, "{number}"),
        text_field_row(construction_site::address.name, "{Street and no}"),
        text_field_row(construction_site::city.name, "{city}"),
        text_field_row(construction_site::zip.name, "{zip}"),
        text_field_row(construction_site::email.name, "{email}"),
        number_field_row(construction_site::distance.name, "{distance}"),
        comment_row(construction_site::comment.name),
        {{"k", DISTANCE_NOTE}, {"_read_only", true}, {"_italic", true}},
    });
    return result;
}

Value ConstructionSiteModel::list_columns() const {
    Value columns = Value::array();
    for (const char* key : {construction_site::name.name, construction_site::number.name,
                            construction_site::address.name, construction_site::city.name,
                            construction_site::zip.name, construction_site::email.name,
                            construction_site::distance.name, construction_site::comment.name}) {
        columns.push_back(key_column(key));
    }
    return columns;
}

Value ConstructionSiteModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    form["order_by_default"] = construction_site::name.name;
    return form;
}

// ---- Contract ----

ContractModel::ContractModel()
    : Model(TableSpec(
          "Contract", HIDEABLE | SEARCHABLE,
          {
              text_field(contract::name.name),
              foreign_key(contract::customer.name, "Customer", OnDelete::RESTRICT),
              foreign_key(contract::construction_site.name, "ConstructionSite", OnDelete::RESTRICT),
              nullable_foreign_key(contract::recipe.name, "Recipe", OnDelete::RESTRICT),
              nullable_foreign_key(contract::vehicle.name, "Car", OnDelete::RESTRICT),
              real_field(contract::default_volume.name).set_nullable(),
              real_field(contract::total_volume_to_produce.name).set_nullable(),
              boolean_field(contract::continuous_mode.name).set_default(false),
              text_field(contract::comment.name).set_nullable(),
              boolean_field(contract::create_taxdocument.name).set_default(true),
          })) {}

Value ContractModel::get_default_item() const {
    return {{contract::create_taxdocument.name,
             setup_model().singleton().get(setup::create_taxdocument).value_or(true)}};
}

Value ContractModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[CUSTOMER_NAME] = related_text(related(record, contract::customer.name), "name");
    mapping[SITE_NAME] = related_text(related(record, contract::construction_site.name), "name");
    mapping[RECIPE_NAME] = related_text(related(record, contract::recipe.name), "name");
    mapping[VEHICLE_REGISTRATION_NUMBER] =
        related_text(related(record, contract::vehicle.name), vehicle::registration_number.name);
    const auto produced = get_produced_volume_so_far(record);
    mapping[PRODUCED_VOLUME] = produced ? Value(*produced) : Value(nullptr);
    return mapping;
}

std::vector<std::string> ContractModel::get_keys_excluded_from_search() const {
    return {PRODUCED_VOLUME};
}

Value ContractModel::as_form_option(const Record& record, const std::string& option_key) const {
    Value option = Model::as_form_option(record, option_key);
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
    // The orders arrive with their own table; until then nothing was produced under a contract.
    const Model* orders = find_model("Order");
    if (!id || orders == nullptr) {
        return std::nullopt;
    }
    const Value sum = db::database().scalar("SELECT sum(" + sql_identifier("volume") + ") FROM " +
                                                orders->table().sql_name() + " WHERE " +
                                                sql_identifier("contract") + " = ? AND " +
                                                sql_identifier("status") + " = ?",
                                            {*id, static_cast<long long>(OrderStatus::FINISHED)});
    if (!sum.is_number()) {
        return std::nullopt;
    }
    return std::stod(*safe_round(sum.get<double>(), get_volume_rounding_precision()));
}

FormAndData ContractModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value& item = result.data;
    if (item.is_object() && !item.contains(PRODUCED_VOLUME)) {
        item[PRODUCED_VOLUME] = nullptr;
    }
    Value fields = Value::array({
        {{"k", contract::name.name}, {"title", "{name}"}, {"required", true}},
        make_smart_field(customer_model().select(), contract::customer.name, true),
        make_smart_field(construction_site_model().select(), contract::construction_site.name,
                         true),
        make_smart_field(recipe_model().select(), contract::recipe.name),
        make_smart_field(car_model().select(), contract::vehicle.name),
        number_field_row(contract::default_volume.name, "{default_volume} (m³)"),
        number_field_row(contract::total_volume_to_produce.name, "{total_volume_to_produce} (m³)"),
        {{"k", PRODUCED_VOLUME}, {"title", "{produced_volume_so_far} (m³)"}, {"_read_only", true}},
    });
    if (switch_on("continuous_mode_enabled")) {
        fields.push_back(checkbox_row(contract::continuous_mode.name, "{continuous_mode}"));
    }
    fields.push_back(comment_row(contract::comment.name));
    if (switch_on("module_prices")) {
        fields.push_back(checkbox_row(contract::create_taxdocument.name, "{create_taxdocument}"));
    }
    result.form["fields"] = std::move(fields);
    return result;
}

Value ContractModel::list_columns() const {
    return Value::array({
        key_column(contract::name.name),
        column(CUSTOMER_NAME, "{Customer}", false),
        column(SITE_NAME, "{ConstructionSite}", false),
        column(RECIPE_NAME, "{Recipe}", false),
        column(contract::total_volume_to_produce.name, "{total_volume_to_produce} (m³)"),
        column(PRODUCED_VOLUME, "{produced_volume_so_far} (m³)", false),
        column(VEHICLE_REGISTRATION_NUMBER, "{vehicle_registration_number}", false),
        column(contract::default_volume.name, "{default_volume} (m³)"),
        key_column(contract::comment.name),
    });
}

Value ContractModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    form["order_by_default"] = contract::name.name;
    return form;
}

const CustomerModel& customer_model() {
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
