/*
 * Declares the Order, Delivery, OrderMaterial, Batch and BatchMaterial tables and their models. An
 * order copies its recipe, customer, construction site and contract into its own columns, and a
 * delivery copies its car, driver and transport zone, so later edits of those rows leave orders
 * and deliveries as they were. Form posts go through from_enhanced_dict, which re-copies only a
 * reference the post changes, inside a transaction. List, search and printout mappings join the
 * stored row with its deliveries, batches, surcharges, tax document and OrderCalc prices. Status
 * moves pass get_allowed_change in change_status and validate; one mutex guards the recipe price
 * lookup.
 */
#include "qeldispatch/model/order.hpp"

#include "common/text/number_text.hpp"
#include "common/text/trim.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <utility>

namespace qeldispatch::model {

namespace {

// Keys the records add for the browser and the printouts.
constexpr const char* FULL_NUMBER = "_full_number";
constexpr const char* T_HUMAN = "_t_human";
constexpr const char* VOLUME_STR = "_volume_str";
constexpr const char* VOLUME_RETURNED_STR = "_volume_returned_str";
constexpr const char* VEHICLE_ID = "_vehicle_id";
constexpr const char* TAXDOCUMENT_NUMBER = "_taxdocument_number";
constexpr const char* STATUS_NAME = "_status_name";
constexpr const char* SURCHARGES = "_surcharges";
constexpr const char* DELIVERIES = "_deliveries";
constexpr const char* PRICELIST_NAME = "_pricelist_name";
constexpr const char* UNIT_PRICE = "_unit_price";
constexpr const char* UNIT_PRICE_MODIFIED = "_unit_price_modified";
constexpr const char* TRUCK_SEQUENCE = "_truck_sequence";
constexpr const char* MINIMAL_VOLUME_NOTE = "_transport_zone_minimal_volume_note";
constexpr const char* PREFERRED_ZONE_ID = "_preferred_zone_id";
constexpr const char* MIXING_DURATION_STR = "_mixing_duration_str";
constexpr const char* CONSISTENCY_STR = "_consistency_str";
// A form post whose _action is load_fk_data asks get_form to rebuild the order from the rows its
// references name, without saving, before the form is built.
constexpr const char* ACTION = "_action";
constexpr const char* LOAD_FK_DATA = "load_fk_data";

// A delivery without batches: water meets cement this long after it was dispatched.
constexpr long long WATER_CEMENT_CONTACT_DELAY = 173;

// Placed between the status icon and its translated name, so the two do not wrap apart.
const char* const NBSP = "\u00a0";

// One mutex guards the lookup both while set_recipe calls it and while set_recipe_price_lookup
// replaces it; the lookup lives in a function-local static, so it exists from the first call on.
std::mutex recipe_price_mutex;
RecipePriceLookup& recipe_price_lookup() {
    static RecipePriceLookup lookup;
    return lookup;
}

// The recipe fields that the order copies, with the order's field for each.
struct RecipeCopy {
    const char* order_field;
    const char* recipe_field;
};
// set_recipe copies each pair in turn. A recipe field that is to be copied needs an entry here and
// a matching column in order_declaration, and the array size must stay equal to the number of
// entries.
constexpr std::array<RecipeCopy, 23> RECIPE_SNAPSHOT = {{
    {order::recipe_name.name, recipe::name.name},
    {order::recipe_number.name, recipe::number.name},
    {order::recipe_recipe_class.name, recipe::recipe_class.name},
    {order::recipe_description.name, recipe::description.name},
    {order::recipe_comment.name, recipe::comment.name},
    {order::recipe_consistency_class.name, recipe::consistency_class.name},
    {order::recipe_exposure_classes.name, recipe::exposure_classes.name},
    {order::recipe_batch_volume_limit.name, recipe::batch_volume_limit.name},
    {order::recipe_lift_pour_duration.name, recipe::lift_pour_duration.name},
    {order::recipe_lift_semi_pour_duration.name, recipe::lift_semi_pour_duration.name},
    {order::recipe_mixer_semi_opening_duration.name, recipe::mixer_semi_opening_duration.name},
    {order::recipe_mixer_semi_opening2_duration.name, recipe::mixer_semi_opening2_duration.name},
    {order::recipe_mixer_opening_duration.name, recipe::mixer_opening_duration.name},
    {order::recipe_mixing_duration.name, recipe::mixing_duration.name},
    {order::recipe_k_value.name, recipe::k_value.name},
    {order::recipe_k_ratio.name, recipe::k_ratio.name},
    {order::recipe_ufi_code.name, recipe::ufi_code.name},
    {order::recipe_d_max.name, recipe::d_max.name},
    {order::recipe_cl_content.name, recipe::cl_content.name},
    {order::recipe_air_content.name, recipe::air_content.name},
    {order::recipe_vc.name, recipe::vc.name},
    {order::recipe_cement_min.name, recipe::cement_min.name},
    {order::recipe_workability_time.name, recipe::workability_time.name},
}};

// ---- small helpers ----

// A posted reference as an id: null for null, 0 and empty text; the field's conversion
// otherwise (a value that is no id fails there).
std::optional<long long> posted_id(const Model& model, const std::string& field,
                                   const Value& value) {
    // Worked: null, 0, 0.0 and "" give no id; "12" or 12 goes through the field's conversion, and
    // a conversion that yields null also gives no id.
    if (value.is_null() || (value.is_number() && value.get<double>() == 0.0) ||
        (value.is_string() && value.get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    const Value id = convert_field_value(model.name(), model.table().field(field), value);
    return id.is_null() ? std::nullopt : std::optional<long long>(id.get<long long>());
}

// Whether a posted reference names another row than the stored one; empty names none.
bool names_another_row(const Model& model, const std::string& field, const Value& posted,
                       const Value& stored) {
    // A stored null counts as 0, so a stored null and a posted "" or 0 compare equal and are no
    // change; stored 5 against posted "5" is no change either, while posted 6 is.
    const long long before = stored.is_null() ? 0 : stored.get<long long>();
    return posted_id(model, field, posted).value_or(0) != before;
}

// The record that a value names: the row of that id, or nothing for null and for an id that
// names no row. A value that is not an id names nothing.
std::optional<Record> named_row(const Model& table, const Value& id) {
    // Only a value that parse_maybe_number turns into a non-zero integer is looked up; 0 and a
    // fraction name nothing, and table.find yields nothing for an id without a row.
    const Value parsed = parse_maybe_number(id);
    if (!parsed.is_number_integer() || parsed.get<long long>() == 0) {
        return std::nullopt;
    }
    return table.find(parsed.get<long long>());
}

DecimalMark decimal_mark() {
    // The Setup's decimal_comma setting decides the mark, and a missing setting counts as a comma.
    return setup_model().setting(setup::decimal_comma).value_or(true) ? DecimalMark::COMMA
                                                                      : DecimalMark::POINT;
}

// Text with `decimals` decimals, the decimal mark of the Setup, the unit after a no-break space.
Value number_text(std::optional<double> value, int decimals, std::string_view unit = {}) {
    // safe_round yields no text for a missing value, which becomes null in the mapping rather than
    // empty text.
    const auto text = safe_round(value, decimals, decimal_mark(), unit);
    return text ? Value(*text) : Value(nullptr);
}

// The same, always with a decimal point.
Value point_text(std::optional<double> value, int decimals, std::string_view unit = {}) {
    // Used for the delivery and batch list texts, which keep a point whatever the Setup says.
    const auto text = safe_round(value, decimals, DecimalMark::POINT, unit);
    return text ? Value(*text) : Value(nullptr);
}

std::optional<double> rounded(std::optional<double> value, int decimals) {
    if (!value) {
        return std::nullopt;
    }
    // Rounds by formatting with safe_round and parsing that text back with std::stod; a missing
    // value stays missing.
    return std::stod(*safe_round(value, decimals));
}

bool is_continuous(const Record& order) {
    // An order without a continuous_mode value counts as not continuous.
    return order.get(order::continuous_mode).value_or(false);
}

OrderStatus status_of(const Record& order) {
    // A missing status reads as 0 cast to OrderStatus.
    return static_cast<OrderStatus>(order.get(order::status).value_or(0));
}

const char* status_icon(OrderStatus status) {
    // The classes are appended to the status element built in as_enhanced_dict; every status not
    // listed here gets the ban icon.
    switch (status) {
    case OrderStatus::SENT:
        return ".fas.fa-hourglass-start.text-primary";
    case OrderStatus::PRODUCTION:
        return ".fas.fa-cogs.text-danger";
    case OrderStatus::FINISHED:
    case OrderStatus::FINISHED_WITHOUT_PRODUCTION:
        return ".fas.fa-thumbs-up.text-success";
    default:
        return ".fas.fa-ban.text-secondary";
    }
}

// The order's surcharge lines and their table, once that table is part of the build.
std::vector<Record> surcharges_of(const Model& orders, const Record& order,
                                  const Model*& surcharge_table) {
    // surcharge_table is set on every call, to null when no OrderSurcharge model is registered;
    // callers dereference it only inside their loop over the returned lines, which is empty in
    // that case.
    surcharge_table = find_model("OrderSurcharge");
    if (surcharge_table == nullptr) {
        return {};
    }
    return orders.referring(order, *surcharge_table, "order");
}

Value value_modifier(const char* key, const char* title, const char* original_key,
                     const char* symbol = nullptr) {
    // The field carries its own key and the original_key of the calculated value it overrides; a
    // null key leaves out "k", which get_form uses for the read-only concrete price.
    Value field = {{"_value_modifier", true}, {"title", title}, {"full_width", true}};
    if (key != nullptr) {
        field["k"] = key;
    }
    field["original_k"] = original_key;
    if (symbol != nullptr) {
        field["_symbol"] = symbol;
    }
    return field;
}

Value read_only_field(const std::string& key, const std::string& title) {
    return {{"k", key}, {"title", title}, {"_read_only", true}};
}

// ---- declarations ----

ListAction order_action(Value action, Switch gate = Switch::NONE) {
    // Wraps an order action together with the switch that gates it.
    return {std::move(action), gate, true};
}

TableDeclaration order_declaration() {
    // Orders sort by default on the t field written with a "!" prefix. The delivery sheet action
    // needs the delivery sheets module, and the tax document printout needs the prices module and
    // carries visible_if on the taxdocument field.
    TableFacts facts{
        .position = 25,
        .routes = SELECT_DETAIL | DELETE,
        .order_by_default = std::string("!") + order::t.name,
        .add_button = false,
        .row_actions = NO_ACTIONS,
        // The order's own actions, offered regardless of table locks.
        .extra_actions =
            {
                order_action({{"icon", "fa-edit"},
                              {"name", "{Edit record}"},
                              {"callback_name", "editOrder"}}),
                order_action({{"icon", "fa-copy"},
                              {"name", "{Duplicate}"},
                              {"callback_name", "duplicateOrder"}}),
                order_action({{"icon", "fa-info-circle"},
                              {"name", "{Order detail}"},
                              {"route", "Order.detail"}}),
                order_action({{"icon", "fa-file-alt text-success"},
                              {"name", "{DeliverySheet}"},
                              {"callback_name", "deliverySheet"}},
                             Switch::MODULE_DELIVERY_SHEETS),
                order_action({{"icon", "fa-file-invoice-dollar text-success"},
                              {"name", "{taxdocument_printout}"},
                              {"href", "print/taxdocument/:taxdocument?lang=:lang"},
                              {"visible_if", "taxdocument"}},
                             Switch::MODULE_PRICES),
                order_action({{"icon", "fa-file-powerpoint text-success"},
                              {"name", "{Batch protocol}"},
                              {"callback_name", "batchProtocol"}}),
                order_action({{"icon", "fa-window-close text-danger"},
                              {"name", "{Cancel}"},
                              {"callback_name", "cancelOrder"}}),
                order_action({{"icon", "fa-eye-slash"},
                              {"name", "{Hide record}"},
                              {"callback_name", "hide"}}),
            },
        .rest = {"orders", REST_LIST | REST_GET | REST_UPDATE, {}},
    };
    const auto optional_text = [](Field<std::string> field) {
        return text_field(field).set_nullable();
    };
    const auto optional_real = [](Field<double> field) { return real_field(field).set_nullable(); };
    const auto optional_integer = [](Field<long long> field) {
        return integer_field(field).set_nullable();
    };
    // The reference to a customer, site, contract, tax document, recipe or pricelist becomes null
    // when that row is deleted, while the copied name columns remain, so the order still shows
    // what it was made with. Unlike the other recipe copies, recipe_name is not nullable.
    return {
        TableSpec("Order", HIDEABLE | SEARCHABLE | AUDITED,
                  {
                      integer_field(order::number),
                      text_field(order::number_prefix).set_default(""),
                      timestamp_field(order::t),
                      int_enum_field(order::status, order_status_enumeration())
                          .set_default(static_cast<long long>(OrderStatus::SENT)),
                      boolean_field(order::continuous_mode).set_default(false),
                      optional_text(order::comment).set_widget(Widget::STRETCHED),
                      nullable_foreign_key(order::customer, "Customer", OnDelete::SET_NULL),
                      optional_text(order::customer_name),
                      nullable_foreign_key(order::construction_site, "ConstructionSite",
                                           OnDelete::SET_NULL),
                      optional_text(order::construction_site_name),
                      optional_text(order::construction_site_number),
                      optional_real(order::construction_site_distance),
                      nullable_foreign_key(order::contract, "Contract", OnDelete::SET_NULL),
                      optional_text(order::contract_name),
                      nullable_foreign_key(order::taxdocument, "TaxDocument", OnDelete::SET_NULL),
                      nullable_foreign_key(order::recipe, "Recipe", OnDelete::SET_NULL),
                      text_field(order::recipe_name),
                      optional_text(order::recipe_number),
                      optional_text(order::recipe_recipe_class),
                      optional_text(order::recipe_description),
                      optional_text(order::recipe_comment),
                      optional_text(order::recipe_consistency_class),
                      optional_text(order::recipe_exposure_classes),
                      optional_real(order::recipe_batch_volume_limit),
                      optional_real(order::recipe_lift_pour_duration),
                      optional_real(order::recipe_lift_semi_pour_duration),
                      optional_real(order::recipe_mixer_semi_opening_duration),
                      optional_real(order::recipe_mixer_semi_opening2_duration),
                      optional_real(order::recipe_mixer_opening_duration),
                      optional_real(order::recipe_mixing_duration),
                      optional_real(order::recipe_k_value),
                      optional_real(order::recipe_k_ratio),
                      optional_text(order::recipe_ufi_code),
                      optional_integer(order::recipe_d_max),
                      optional_real(order::recipe_cl_content),
                      optional_real(order::recipe_air_content),
                      optional_real(order::recipe_vc),
                      optional_real(order::recipe_cement_min),
                      optional_integer(order::recipe_workability_time),
                      optional_real(order::recipe_price),
                      optional_real(order::volume),
                      optional_real(order::volume_returned),
                      boolean_field(order::without_water).set_default(false),
                      optional_real(order::temperature_air),
                      optional_real(order::temperature_concrete),
                      int_enum_field(order::weather, weather_enumeration()).set_nullable(),
                      int_enum_field(order::auto_print_to_printer_event, print_event_enumeration())
                          .set_nullable(),
                      optional_real(order::distance_driven),
                      optional_real(order::distance_driven_modified),
                      optional_real(order::price_transport_modified),
                      optional_real(order::price_surcharges_modified),
                      nullable_foreign_key(order::pricelist, "Pricelist", OnDelete::SET_NULL),
                      optional_text(order::pricelist_name),
                      optional_real(order::best_price),
                      optional_text(order::best_price_modifier),
                      optional_text(order::best_price_note),
                  }),
        std::move(facts),
        {},
        {
            list_column(FULL_NUMBER).with_title("{number}").ordered_by(order::number),
            list_column(T_HUMAN).with_title("{t_human}").ordered_by(order::t),
            list_column(order::recipe_name).with_title("{Recipe}"),
            list_column(VOLUME_STR)
                .with_title("{volume}")
                .ordered_by(order::volume)
                .aligned("right"),
            list_column(VOLUME_RETURNED_STR)
                .with_title("{volume_returned}")
                .ordered_by(order::volume_returned)
                .aligned("right"),
            list_column(order::customer_name).with_title("{Customer}"),
            list_column(order::construction_site_name).with_title("{ConstructionSite}"),
            list_column(VEHICLE_ID).with_title("{vehicle_id}").unordered(),
            list_column(order::comment).with_title("{comment}"),
            list_column(order::continuous_mode)
                .with_title("{continuous_mode}")
                .when(Switch::CONTINUOUS_MODE_ENABLED),
            list_column(TAXDOCUMENT_NUMBER)
                .with_title("{taxdocument_printout_no}")
                .unordered()
                .when(Switch::MODULE_PRICES),
            // An element for the browser: not part of the search text.
            list_column(STATUS_NAME)
                .with_title("{status_name}")
                .ordered_by(order::status)
                .not_searched(),
        },
    };
}

// Deleting an order deletes its deliveries; a transport zone that a delivery references cannot be
// deleted (RESTRICT); car and driver references become null while their copied columns stay. The
// REST endpoint lists the cars module as its switch.
TableDeclaration delivery_declaration() {
    TableFacts facts{
        .position = 20,
        .routes = SELECT_DETAIL | ADD_UPDATE,
        .add_button = false,
        .row_actions = EDIT,
        .extra_actions =
            {
                {{{"icon", "fa-file-alt text-success"},
                  {"name", "{DeliverySheet}"},
                  {"href", "print/delivery_sheet/:id?lang=:lang"}},
                 Switch::MODULE_DELIVERY_SHEETS},
                {{{"icon", "fa-file-powerpoint text-success"},
                  {"name", "{Batch protocol}"},
                  {"href", "print/batch_protocol/:id?lang=:lang"}}},
            },
        .rest = {"deliveries", REST_LIST | REST_GET | REST_UPDATE, {Switch::MODULE_CARS}},
    };
    const auto optional_text = [](Field<std::string> field) {
        return text_field(field).set_nullable();
    };
    const auto optional_real = [](Field<double> field) { return real_field(field).set_nullable(); };
    const auto optional_time = [](Field<long long> field) {
        return timestamp_field(field).set_nullable();
    };
    return {
        TableSpec(
            "Delivery", SEARCHABLE,
            {
                foreign_key(delivery::order, "Order", OnDelete::CASCADE),
                timestamp_field(delivery::t),
                optional_time(delivery::construction_site_arrival_t),
                optional_time(delivery::unload_start_t),
                optional_time(delivery::unload_end_t),
                nullable_foreign_key(delivery::vehicle, "Car", OnDelete::SET_NULL),
                optional_text(delivery::car_registration_number),
                optional_text(delivery::car_operator),
                optional_text(delivery::car_car_type),
                optional_real(delivery::car_price_per_km),
                optional_real(delivery::price_per_km_modified),
                nullable_foreign_key(delivery::driver, "Driver", OnDelete::SET_NULL),
                optional_text(delivery::driver_name),
                optional_text(delivery::driver_contact),
                nullable_foreign_key(delivery::transport_zone, "TransportZone", OnDelete::RESTRICT),
                optional_real(delivery::transport_zone_price_per_m3),
                optional_real(delivery::transport_zone_price_is_per_m3),
                optional_real(delivery::transport_zone_minimal_volume),
            }),
        std::move(facts),
        {},
        {
            list_column(TRUCK_SEQUENCE).with_title("{Truck_Sequence}").unordered(),
            list_column(VOLUME_STR).with_title("{volume}").unordered().aligned("right"),
            list_column(delivery::car_registration_number).with_title("{registration_number}"),
            list_column(delivery::driver_name).with_title("{Driver}").when(Switch::MODULE_CARS),
            list_column(delivery::driver_contact)
                .with_title("{driver_contact}")
                .when(Switch::MODULE_CARS),
        },
    };
}

// The material reference becomes null when its Material row is deleted, leaving the copied type,
// name and measurements with the order.
TableDeclaration order_material_declaration() {
    TableFacts facts{.position = 26};
    return {
        TableSpec(
            "OrderMaterial", PLAIN,
            {
                foreign_key(order_material::order, "Order", OnDelete::CASCADE),
                nullable_foreign_key(order_material::material, "Material", OnDelete::SET_NULL),
                text_field(order_material::type),
                text_field(order_material::name),
                text_field(order_material::long_name).set_nullable(),
                text_field(order_material::name_for_print).set_nullable(),
                real_field(order_material::density).set_nullable(),
                real_field(order_material::internal_moisture).set_nullable(),
                text_field(order_material::comment).set_nullable(),
                real_field(order_material::weight),
                real_field(order_material::delay).set_nullable(),
                real_field(order_material::k_value).set_nullable(),
                real_field(order_material::k_ratio).set_nullable(),
            }),
        std::move(facts),
    };
}

// A batch belongs to one delivery and is deleted with it; its list shows the computed texts that
// add_batch_texts fills, each ordered by the stored field behind it.
TableDeclaration batch_declaration() {
    TableFacts facts{
        .position = 23,
        .routes = SELECT_DETAIL,
        .add_button = false,
        .row_actions = NO_ACTIONS,
        .rest = {"batches", REST_LIST | REST_GET, {}},
    };
    const auto optional_real = [](Field<double> field) { return real_field(field).set_nullable(); };
    const auto optional_time = [](Field<long long> field) {
        return timestamp_field(field).set_nullable();
    };
    return {
        TableSpec("Batch", SEARCHABLE,
                  {
                      foreign_key(batch::delivery, "Delivery", OnDelete::CASCADE),
                      integer_field(batch::batch_number).set_nullable(),
                      integer_field(batch::batch_count).set_nullable(),
                      text_field(batch::filename).set_nullable(),
                      optional_real(batch::volume),
                      optional_time(batch::production_start_t),
                      optional_time(batch::dosing_end_t),
                      optional_time(batch::production_end_t),
                      optional_real(batch::mixing_duration),
                      optional_real(batch::consistency),
                      optional_real(batch::additional_water),
                      optional_real(batch::water_correction_rq),
                      optional_real(batch::water_correction_e1),
                      optional_real(batch::water_temperature_calculated),
                      optional_real(batch::water_temperature),
                      optional_real(batch::moisture_rq),
                      optional_real(batch::moisture_e2),
                      text_field(batch::production_mode_e1).set_nullable(),
                      text_field(batch::production_mode_e2).set_nullable(),
                      optional_real(batch::cement_temperature),
                      integer_field(batch::continuous_mode).set_nullable(),
                  },
                  {{batch::delivery.name, batch::batch_number.name}}),
        std::move(facts),
        {},
        {
            list_column(batch::batch_number).with_title("{batch_number}"),
            list_column(batch::batch_count).with_title("{batch_count}"),
            list_column(VOLUME_STR).with_title("{volume}").ordered_by(batch::volume),
            list_column("_production_start_t_human")
                .with_title("{production_start_human}")
                .ordered_by(batch::production_start_t),
            list_column("_production_end_t_human")
                .with_title("{production_end_human}")
                .ordered_by(batch::production_end_t),
            list_column(MIXING_DURATION_STR)
                .with_title("{mixing_duration_s}")
                .ordered_by(batch::mixing_duration),
            list_column(CONSISTENCY_STR).with_title("{consistency}").ordered_by(batch::consistency),
            list_column(batch::additional_water).with_title("{additional_water}"),
        },
    };
}

// A dosed material references the order's own copy of the material (OrderMaterial), not Material,
// and is deleted together with either its batch or that copy.
TableDeclaration batch_material_declaration() {
    TableFacts facts{.position = 22};
    const auto optional_real = [](Field<double> field) { return real_field(field).set_nullable(); };
    const auto optional_integer = [](Field<long long> field) {
        return integer_field(field).set_nullable();
    };
    return {
        TableSpec("BatchMaterial", PLAIN,
                  {
                      foreign_key(batch_material::batch, "Batch", OnDelete::CASCADE),
                      foreign_key(batch_material::material, "OrderMaterial", OnDelete::CASCADE),
                      optional_real(batch_material::weight_recipe),
                      optional_real(batch_material::weight_rq),
                      optional_real(batch_material::weight_e1),
                      optional_integer(batch_material::silo_major_rq),
                      optional_integer(batch_material::silo_minor_rq),
                      optional_integer(batch_material::silo_major_e1),
                      optional_integer(batch_material::silo_minor_e1),
                      optional_real(batch_material::humidity_rq),
                      optional_real(batch_material::humidity_e1),
                      optional_real(batch_material::internal_humidity_rq),
                      optional_real(batch_material::density_rq),
                      optional_real(batch_material::temperature_rq),
                      optional_integer(batch_material::bin_rq),
                      optional_real(batch_material::delay_rq),
                  },
                  {{batch_material::batch.name, batch_material::material.name}}),
        std::move(facts),
    };
}

} // namespace

// ---- Order ----

OrderModel::OrderModel() : Model(order_declaration()) {}

// The best price note and modifier join the base exclusions, so the note's user name and the
// "=price" modifier text are not searched.
std::vector<std::string> OrderModel::get_keys_excluded_from_search() const {
    auto keys = Model::get_keys_excluded_from_search();
    keys.emplace_back(order::best_price_note.name);
    keys.emplace_back(order::best_price_modifier.name);
    return keys;
}

// Returns false only for the order reference of Delivery, OrderMaterial and OrderSurcharge rows,
// the rows that belong to an order, and true for every other reference.
bool OrderModel::reference_keeps_visible(const Model& table, const FieldSpec& field) const {
    const bool part =
        field.name == "order" && (table.name() == "Delivery" || table.name() == "OrderMaterial" ||
                                  table.name() == "OrderSurcharge");
    return !part;
}

std::vector<Record> OrderModel::deliveries(const Record& order) const {
    return referring(order, delivery_model(), delivery::order.name);
}

// The last delivery is the last one that referring returns; nothing when the order has no
// delivery.
std::optional<Record> OrderModel::get_last_delivery(const Record& order) const {
    auto found = deliveries(order);
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.back());
}

void OrderModel::set_recipe(Record& order, const Value& recipe_or_id) const {
    // A null, 0, non-id or unknown id fails with ValueError before the order is touched.
    const auto recipe = named_row(recipe_model(), recipe_or_id);
    if (!recipe) {
        throw ValueError("{Recipe must be specified}");
    }
    set_recipe(order, *recipe);
}

// The copy is built on a separate record and assigned at the end, so a throwing price lookup
// leaves the caller's order unchanged. The lookup sees the order with the new snapshot already
// copied; without a lookup the price becomes null, clearing any earlier one.
void OrderModel::set_recipe(Record& order, const Record& recipe) const {
    Record updated = order;
    updated.set(order::recipe.name, *recipe.id());
    for (const auto& [order_field, recipe_field] : RECIPE_SNAPSHOT) {
        updated.set(order_field, recipe.get(recipe_field));
    }
    std::optional<double> price;
    {
        // The lock is held during the lookup call, so the lookup cannot be replaced while it runs;
        // a lookup that itself called set_recipe or set_recipe_price_lookup would block on this
        // non-recursive mutex.
        const std::lock_guard lock(recipe_price_mutex);
        if (recipe_price_lookup()) {
            price = recipe_price_lookup()(updated, recipe);
        }
    }
    updated.set(order::recipe_price, price);
    order = std::move(updated);
}

void OrderModel::set_customer(Record& order, const std::optional<Record>& customer) const {
    // Without a customer both the id and the copied name become null.
    order.set(order::customer.name, customer ? Value(*customer->id()) : Value(nullptr));
    order.set(order::customer_name.name,
              customer ? customer->get(customer::name.name) : Value(nullptr));
}

void OrderModel::set_construction_site(Record& order, const std::optional<Record>& site) const {
    // Without a site all five site-derived fields, distance_driven included, are cleared.
    if (!site) {
        for (const char* field :
             {order::construction_site.name, order::construction_site_name.name,
              order::construction_site_distance.name, order::construction_site_number.name,
              order::distance_driven.name}) {
            order.set(field, nullptr);
        }
        return;
    }
    const auto distance = site->get(construction_site::distance);
    order.set(order::construction_site.name, *site->id());
    order.set(order::construction_site_name.name, site->get(construction_site::name.name));
    order.set(order::construction_site_distance.name, site->get(construction_site::distance.name));
    order.set(order::construction_site_number.name, site->get(construction_site::number.name));
    // The driven distance is the site's distance times the Setup's distance factor; a missing or
    // zero distance gives null. Worked: distance 12 with factor 2 gives 24.
    order.set(order::distance_driven,
              distance && *distance != 0.0
                  ? std::optional<double>(*distance * setup_model().get_distance_factor())
                  : std::nullopt);
}

void OrderModel::set_transport_zone(const Record& order, const Value& zone_id) const {
    // Without the transport zones switch the call changes nothing.
    if (!is_on(Switch::TRANSPORT_ZONES)) {
        return;
    }
    // All deliveries are changed and saved inside one database transaction. An id that names no
    // row gives null here, so every delivery's zone is cleared rather than the call failing.
    db::database().with_transaction([&] {
        const auto zone = named_row(transport_zone_model(), zone_id);
        const Value zone_value = zone ? Value(*zone->id()) : Value(nullptr);
        for (auto& load : deliveries(order)) {
            load.set_related_rows(nullptr);
            delivery_model().set_transport_zone(load, zone_value);
            delivery_model().save(load);
        }
    });
}

// Sums every batch volume of every delivery, adds the returned volume and sets the result on the
// record without saving it. Worked: batches of 3 and 4.5 with 0.5 returned give 8; a missing batch
// volume counts as 0.
void OrderModel::recalc_volume_from_produced_volume(Record& order) const {
    double produced = 0.0;
    for (const auto& load : deliveries(order)) {
        for (const auto& mixed : delivery_model().batches(load)) {
            produced += mixed.get(batch::volume).value_or(0.0);
        }
    }
    const double volume = produced + order.get(order::volume_returned).value_or(0.0);
    spdlog::debug("Order(id={}) volume recalculated from production: {} -> {}",
                  order.id() ? std::to_string(*order.id()) : "None",
                  literal(order.get(order::volume.name)), qel::text::real_text(volume));
    order.set(order::volume, std::optional<double>(volume));
}

// Setting the current status returns without a save; a move that get_allowed_change does not list
// throws StatusChangeError before anything is written.
void OrderModel::change_status(Record& order, OrderStatus status) const {
    const OrderStatus current = status_of(order);
    if (status == current) {
        return;
    }
    const auto allowed = get_allowed_change(current);
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
        const auto& statuses = order_status_enumeration();
        throw StatusChangeError("Order status change from '" +
                                statuses.tran(static_cast<long long>(current)) + "' to '" +
                                statuses.tran(static_cast<long long>(status)) + "' is not allowed");
    }
    Record updated = order;
    updated.set(order::status.name, static_cast<long long>(status));
    // For these four statuses a continuous order also drops its placeholder delivery. Worked: a
    // continuous order whose deliveries are A with two batches and B with none, moved to FINISHED,
    // loses B; had B a batch, both would stay.
    const bool final_status = status == OrderStatus::FINISHED ||
                              status == OrderStatus::ABORTED_BEFORE_PRODUCTION ||
                              status == OrderStatus::ABORTED_IN_PRODUCTION ||
                              status == OrderStatus::FINISHED_WITHOUT_PRODUCTION;
    if (is_continuous(updated) && final_status) {
        // The status save and the placeholder delete run inside one transaction.
        db::database().with_transaction([&] {
            save(updated);
            Record fresh = updated;
            fresh.set_related_rows(nullptr);
            // Only an empty delivery is the placeholder: a last delivery that holds a truck's
            // batch (a late report gave it one) is a delivery like the others and stays.
            const auto placeholder = get_last_delivery(fresh);
            if (placeholder && delivery_model().batches(*placeholder).empty()) {
                delivery_model().delete_instance(*placeholder);
                spdlog::info("Cleaning up placeholder Delivery(id={})", *placeholder->id());
            }
        });
    } else {
        // One save, which is whole by itself.
        save(updated);
    }
    // The caller's record is replaced only after the save returns, so a failed save leaves it with
    // its old status.
    updated.set_related_rows(nullptr);
    order = std::move(updated);
}

std::string OrderModel::comm_filename(const Record& order, std::string_view suffix,
                                      std::optional<double> now) const {
    // Without a time the current system time in seconds is used.
    if (!now) {
        now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    }
    // Worked: order number 42 and suffix "xml" give the formatted timestamp followed by "_42.xml";
    // an order without number gives "_0".
    return to_human_datetime(now, "YYYYMMDDHHmmss") + "_" +
           std::to_string(order.get(order::number).value_or(0)) + "." + std::string(suffix);
}

std::string OrderModel::get_payment_type_name(const Record& order) const {
    // "{not_set}" stands both for a missing tax document and for a document without payment type.
    const auto document = related(order, order::taxdocument.name);
    if (!document) {
        return "{not_set}";
    }
    const auto payment = document->get(taxdocument::payment_type);
    return payment ? payment_type_enumeration().tran(*payment) : "{not_set}";
}

void OrderModel::validate(Record& record) const {
    const auto volume = record.get(order::volume);
    const auto returned = record.get(order::volume_returned);
    // The returned-versus-volume check runs only when volume is set. Worked: volume 8 with
    // returned 9 is refused, and so is returned 0.5 on a continuous order.
    if (volume) {
        if (*volume < 0.0) {
            throw RuleViolation("{Volume must greater than 0}");
        }
        if (returned && *returned > *volume) {
            throw RuleViolation("{Returned Volume must not be bigger}");
        }
    }
    // Returned concrete is taken off what the plant makes: a negative one would make more.
    if (returned && *returned < 0.0) {
        throw RuleViolation("{Returned Volume must not be bigger}");
    }
    if (is_continuous(record) && returned && *returned != 0.0) {
        throw RuleViolation("Returned volume is disabled for continuous mode orders");
    }
    // The link to a tax document is made and undone only by the tax documents themselves.
    if (!record.is_stored()) {
        // A new record is checked against the link rule alone: it has no stored status to compare.
        enforce_link_freeze(*this, record);
        return;
    }
    // stored_row reads the row as saved; when it no longer exists only the link rule runs.
    const auto stored = stored_row(*record.id());
    enforce_link_freeze(record, stored);
    if (!stored) {
        return;
    }
    // Whatever path writes the order, its status moves only as the status machine allows.
    const OrderStatus before = status_of(*stored);
    const OrderStatus after = status_of(record);
    const auto allowed = get_allowed_change(before);
    // Worked: a stored SENT row posted as FINISHED passes only if FINISHED is among
    // get_allowed_change(SENT); an unchanged status always passes.
    if (after != before && std::find(allowed.begin(), allowed.end(), after) == allowed.end()) {
        const auto& statuses = order_status_enumeration();
        throw StatusChangeError("Order status change from '" +
                                statuses.tran(static_cast<long long>(before)) + "' to '" +
                                statuses.tran(static_cast<long long>(after)) + "' is not allowed");
    }
}

namespace {

// The registration number of the one truck of an order that is not continuous; nothing for a
// continuous order or for another number of deliveries.
Value vehicle_id_of(const Record& order, const std::vector<Record>& loads) {
    if (!is_continuous(order) && loads.size() == 1) {
        return loads.front().get(delivery::car_registration_number.name);
    }
    return nullptr;
}

Value taxdocument_number_of(const OrderModel& orders, const Record& order) {
    const auto document = orders.related(order, order::taxdocument.name);
    // The number comes from the tax document model's full_number; null when the order has no tax
    // document.
    return document ? Value(taxdocument_model().full_number(*document)) : Value(nullptr);
}

std::string full_number_of(const Record& order) {
    // Worked: prefix "B" and number 17 give "B17"; a missing number gives "0" after the prefix.
    return order.get(order::number_prefix).value_or("") +
           std::to_string(order.get(order::number).value_or(0));
}

} // namespace

Value OrderModel::search_dict(const Record& record) const {
    // The list columns' values alone: the deliveries are read only for the truck of an order
    // that is not continuous; no surcharges, delivery mappings or prices.
    Value mapping = list_values(record);
    mapping[VEHICLE_ID] =
        is_continuous(record) ? Value(nullptr) : vehicle_id_of(record, deliveries(record));
    mapping[TAXDOCUMENT_NUMBER] = taxdocument_number_of(*this, record);
    const int volume_precision = get_volume_rounding_precision();
    // The same volume texts as as_enhanced_dict, so the search text holds what the list columns
    // show.
    mapping[VOLUME_STR] = number_text(record.get(order::volume), volume_precision, "m³");
    mapping[VOLUME_RETURNED_STR] =
        number_text(record.get(order::volume_returned), volume_precision, "m³");
    mapping[FULL_NUMBER] = full_number_of(record);
    return mapping;
}

Value OrderModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    // Deliveries are read once and serve both the truck id and the delivery mappings.
    const auto loads = deliveries(record);

    mapping[VEHICLE_ID] = vehicle_id_of(record, loads);
    const Model* surcharge_table = nullptr;
    Value surcharges = Value::array();
    // Each surcharge line is mapped by the OrderSurcharge model; without that model the list is
    // empty.
    for (const auto& line : surcharges_of(*this, record, surcharge_table)) {
        surcharges.push_back(surcharge_table->as_enhanced_dict(line));
    }
    mapping[SURCHARGES] = std::move(surcharges);
    Value delivery_mappings = Value::array();
    for (const auto& load : loads) {
        // Each delivery is mapped with this order passed in, so the order is not read again per
        // delivery.
        delivery_mappings.push_back(delivery_model().enhanced_with_order(load, record));
    }
    mapping[DELIVERIES] = std::move(delivery_mappings);
    mapping[TAXDOCUMENT_NUMBER] = taxdocument_number_of(*this, record);
    const auto pricelist_name = record.get(order::pricelist_name);
    // An order without a pricelist name shows the default pricelist caption.
    mapping[PRICELIST_NAME] = pricelist_name ? *pricelist_name : "{DefaultPricelist}";
    const int volume_precision = get_volume_rounding_precision();
    mapping[VOLUME_STR] = number_text(record.get(order::volume), volume_precision, "m³");
    mapping[VOLUME_RETURNED_STR] =
        number_text(record.get(order::volume_returned), volume_precision, "m³");
    mapping[UNIT_PRICE] = nullptr;
    const auto best_price = record.get(order::best_price);
    // The unit price text appears only for a non-zero best price, with the modifier on a second
    // line in brackets, such as the "=" text a manual price leaves.
    if (best_price && *best_price != 0.0) {
        std::string text = qel::text::real_text(*best_price) + " / m³";
        if (const auto modifier = record.get(order::best_price_modifier)) {
            text += "\n(" + *modifier + ")";
        }
        mapping[UNIT_PRICE] = text;
    }
    mapping[FULL_NUMBER] = full_number_of(record);
    const OrderStatus status = status_of(record);
    // The element selector joins the base classes with the status icon classes, and the text puts
    // the translated status name after a no-break space.
    mapping[STATUS_NAME] = {
        {"element", std::string("i.small.bold.d-inline") + status_icon(status)},
        {"text", NBSP + order_status_enumeration().tran(static_cast<long long>(status))}};
    // The calculated prices here are whole-number texts; as_template_dict replaces the concrete
    // one with a number.
    const OrderCalc calc(record);
    mapping["_price_concrete_calculated"] = number_text(calc.get_price_concrete(), 0);
    mapping["_price_surcharges_calculated"] = number_text(calc.calc_price_surcharges(), 0);
    mapping["_price_transport_calculated"] = number_text(calc.calc_price_transport(), 0);
    return mapping;
}

Value OrderModel::as_template_dict(const Record& record) const {
    Value mapping = as_enhanced_dict(record);
    // The date is the part of the human time before the first blank and the time is the rest after
    // the blanks: "A  B" gives "A" and "B", and text without a blank gives an empty time.
    const std::string when = mapping.value(T_HUMAN, "");
    const auto blank = when.find_first_of(" \t");
    mapping["_date_human"] = when.substr(0, blank);
    mapping["_time_human"] =
        blank == std::string::npos ? "" : when.substr(when.find_first_not_of(" \t", blank));

    const Model* surcharge_table = nullptr;
    Value surcharges = Value::array();
    std::string surcharge_names;
    for (const auto& line : surcharges_of(*this, record, surcharge_table)) {
        surcharges.push_back(surcharge_table->as_template_dict(line));
        // Each name is joined with a leading line break; lines whose name is missing or empty add
        // nothing.
        const Value& name = line.get("name");
        if (name.is_string() && !name.get<std::string>().empty()) {
            surcharge_names += "\n" + name.get<std::string>();
        }
    }
    mapping[SURCHARGES] = std::move(surcharges);
    mapping["_surcharge_names"] = surcharge_names;

    const int distance_precision = get_distance_rounding_precision();
    const auto modified = record.get(order::distance_driven_modified);
    // A manual distance takes precedence over the calculated one.
    const auto driven = modified ? modified : record.get(order::distance_driven);
    mapping["_distance_driven_calculated"] =
        driven ? Value(*rounded(driven, distance_precision)) : Value(nullptr);
    const auto site_distance = record.get(order::construction_site_distance);
    // The extra distance is the driven distance minus the site's distance times the distance
    // factor, or 0 when either is missing. Worked: driven 30, site 12, factor 2 give 6.
    mapping["_distance_driven_extra"] =
        driven && site_distance
            ? *rounded(*driven - *site_distance * setup_model().get_distance_factor(),
                       distance_precision)
            : 0.0;
    const auto customer = related(record, order::customer.name);
    mapping["_customer"] = customer ? customer_model().as_enhanced_dict(*customer) : Value(nullptr);

    const int currency_precision = get_currency_rounding_precision();
    const OrderCalc calc(record);
    // Each price key gets the number and a "_str" text with the currency precision; a missing
    // price gives null for both.
    const auto put_price = [&](const std::string& key, std::optional<double> value) {
        mapping[key] = value ? Value(*value) : Value(nullptr);
        mapping[key + "_str"] = number_text(value, currency_precision);
    };
    put_price("_price_surcharges", calc.get_price_surcharges());
    put_price("_price_concrete_calculated", calc.get_price_concrete());
    put_price("_price_surcharges_correction", calc.get_price_surcharges_correction());
    put_price("_rounding_calculated", calc.calc_rounding());
    put_price("_price_total_calculated", calc.calc_price_total());
    put_price("_price_grand_total_calculated", calc.calc_price_grand_total());
    put_price("_price_transport", calc.get_price_transport());
    // The concrete, surcharge correction, total and transport prices each get a VAT value and a
    // with-VAT value, both written through put_price.
    const std::pair<const char*, std::optional<double>> taxed[] = {
        {"_price_concrete_calculated", calc.get_price_concrete()},
        {"_price_surcharges_correction", calc.get_price_surcharges_correction()},
        {"_price_total_calculated", calc.calc_price_total()},
        {"_price_transport", calc.get_price_transport()},
    };
    for (const auto& [key, value] : taxed) {
        put_price(std::string(key) + "_vat", vat(value));
        put_price(std::string(key) + "_with_vat", with_vat(value));
    }
    mapping["_best_price_str"] = number_text(record.get(order::best_price), currency_precision);
    mapping["_recipe_price_str"] = number_text(record.get(order::recipe_price), currency_precision);
    mapping["_payment_type_name"] = get_payment_type_name(record);
    const auto document = related(record, order::taxdocument.name);
    // The tax document number is kept only for a document whose payment type is not invoice; an
    // order without a document or with an invoice shows none.
    const bool invoiced =
        document && document->get(taxdocument::payment_type) ==
                        std::optional<long long>(static_cast<long long>(PaymentType::INVOICE));
    if (!document || invoiced) {
        mapping[TAXDOCUMENT_NUMBER] = nullptr;
    }
    mapping["_temperature_air_str"] = number_text(record.get(order::temperature_air), 1, "°C");
    mapping["_temperature_concrete_str"] =
        number_text(record.get(order::temperature_concrete), 1, "°C");
    const auto weather = record.get(order::weather);
    mapping["_weather_str"] =
        weather ? Value(weather_enumeration().tran(*weather)) : Value(nullptr);
    // Replaces the volume text of as_enhanced_dict with one that has no unit.
    mapping[VOLUME_STR] = number_text(record.get(order::volume), get_volume_rounding_precision());
    const auto workability = record.get(order::recipe_workability_time);
    // Worked: a workability time of 90 gives "90 {minutes}".
    mapping["_recipe_workability_time_str"] =
        workability ? Value(std::to_string(*workability) + " {minutes}") : Value(nullptr);
    return mapping;
}

void OrderModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // Works on a copy, and the caller's record takes the result only after the transaction returns
    // without throwing.
    Record updated = record;
    db::database().with_transaction([&] {
        // The references as they were before this update: a snapshot is taken again only for a
        // reference that the user changed, so saving an order whose other fields changed keeps
        // its free-text names and its prices as they were.
        const Value stored_customer = updated.get(order::customer.name);
        const Value stored_site = updated.get(order::construction_site.name);
        const auto changed = [&](const char* field, const Value& stored) {
            if (!data.contains(field)) {
                return false;
            }
            return names_another_row(*this, field, data[field], stored);
        };
        const bool customer_changed = changed(order::customer.name, stored_customer);
        // changed is false for a key the post does not hold, so a partial post never re-copies a
        // snapshot.
        const bool site_changed = changed(order::construction_site.name, stored_site);
        std::optional<double> unit_price;
        if (data.contains(UNIT_PRICE_MODIFIED)) {
            const Value& posted = data[UNIT_PRICE_MODIFIED];
            // Null or blank text means no manual price, and best_price with its modifier stays as
            // stored. Any other value is converted by the best_price field, so text it cannot
            // convert fails before the base update runs.
            const bool empty =
                posted.is_null() ||
                (posted.is_string() && qel::text::trim_blanks(posted.get<std::string>()).empty());
            if (!empty) {
                const Value price =
                    convert_field_value(name(), table().field(order::best_price.name), posted);
                unit_price = price.get<double>();
            }
        }

        // The form shows the status but does not edit it: it moves with the plant's reports and
        // the cancel action alone, and a whole item posted from an older page would move it back.
        data.erase(order::status.name);
        Model::from_enhanced_dict(updated, data, create);
        // Surcharges are updated only for a non-empty array; a missing key or an empty list leaves
        // the lines as they are.
        if (const Value lines = data.value(SURCHARGES, Value(nullptr));
            lines.is_array() && !lines.empty()) {
            order_surcharge_model().update_surcharges(updated, lines);
        }

        bool again = false;
        // Snapshots are set after the base update, so they replace any copied name the post also
        // carried.
        if (customer_changed) {
            set_customer(updated, named_row(customer_model(), data[order::customer.name]));
            again = true;
        }
        if (site_changed) {
            set_construction_site(
                updated, named_row(construction_site_model(), data[order::construction_site.name]));
            again = true;
        }
        if (unit_price) {
            const auto user = current_user();
            // Worked: a posted "85" sets best_price 85, the modifier "=" followed by the price
            // text, and a note naming the current user, or None without one.
            updated.set(order::best_price, unit_price);
            updated.set(order::best_price_modifier.name, "=" + qel::text::real_text(*unit_price));
            updated.set(order::best_price_note.name,
                        "Using price manually set by user " +
                            (user ? user->username : std::string("None")));
            again = true;
        }
        // A second save writes the re-copied snapshots and the manual price; without them nothing
        // more is saved here.
        if (again) {
            save(updated);
        }
    });
    record = std::move(updated);
}

Value OrderModel::as_form_option(const Record& record, const std::string& /*option_key*/) const {
    // The option key is ignored. The title is the order number, then its volume, its single truck
    // for a non-continuous order and its customer name, the first after ": " and the rest after ",
    // ". Worked: number 17 with a volume, truck AB1 and customer X gives "17: <volume> m³, AB1,
    // X"; an order with none of these gives "17".
    return Model::as_form_option(record, [this](const Record& order) {
        std::vector<std::string> extras;
        if (const auto volume = order.get(order::volume)) {
            extras.push_back(qel::text::real_text(*volume) + " m³");
        }
        if (!is_continuous(order)) {
            const auto loads = deliveries(order);
            if (loads.size() == 1) {
                const auto registration = loads.front().get(delivery::car_registration_number);
                if (registration && !registration->empty()) {
                    extras.push_back(*registration);
                }
            }
        }
        if (const auto customer = order.get(order::customer_name); customer && !customer->empty()) {
            extras.push_back(*customer);
        }
        // A missing number reads as 0.
        std::string title = std::to_string(order.get(order::number).value_or(0));
        for (size_t index = 0; index < extras.size(); ++index) {
            title += (index == 0 ? ": " : ", ") + extras[index];
        }
        return title;
    });
}

// Builds an unsaved order from the posted plain fields only (no keys starting with "_", no id),
// copies from the rows its references name, and returns its enhanced mapping for the recalculated
// form.
Value OrderModel::load_related_data(const Value& mapping) const {
    Record order = new_record();
    for (const auto& [key, value] : mapping.items()) {
        if (!key.starts_with('_') && key != ID && table().has_field(key)) {
            order.set(key, value);
        }
    }
    // A recalculation of a stored order keeps its id, so that the form still updates it.
    if (const auto stored = named_row(*this, mapping.value(ID, Value(nullptr)))) {
        order.set_id(*stored->id());
    }
    if (const auto contract = named_row(contract_model(), mapping.value("contract", Value()))) {
        order.set(order::contract.name, *contract->id());
        order.set(order::contract_name.name, contract->get(contract::name.name));
    }
    // A customer id that names no row leaves the posted customer fields as they are, while the
    // construction site is always reset, so an empty site clears the site fields and the driven
    // distance.
    if (const auto customer = named_row(customer_model(), mapping.value("customer", Value()))) {
        set_customer(order, customer);
    }
    set_construction_site(
        order, named_row(construction_site_model(), mapping.value("construction_site", Value())));
    if (const auto recipe = named_row(recipe_model(), mapping.value("recipe", Value()))) {
        set_recipe(order, *recipe);
    }
    return as_enhanced_dict(order);
}

FormAndData OrderModel::get_form(Value data) const {
    if (data.is_object() && data.value(ACTION, Value(nullptr)) == LOAD_FK_DATA) {
        Value loaded = load_related_data(data);
        loaded.erase(ACTION);
        data = std::move(loaded);
    }
    // The base form is built from the loaded mapping; its fields are replaced below by this
    // order's own list.
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    const auto value_of = [&](const char* key) {
        return item.is_object() ? item.value(key, Value(nullptr)) : Value(nullptr);
    };
    const bool administrator = session_user::can_edit_users();
    // An order with a tax document counts as billed, and its customer and site become read-only
    // even for an administrator.
    const bool billed = !value_of(order::taxdocument.name).is_null();
    const bool contracts = is_on(Switch::MODULE_CONTRACTS);
    const bool sheets = is_on(Switch::MODULE_DELIVERY_SHEETS);

    // The customer and the site: a choice for an administrator of an unbilled order (a
    // drop-down with contracts, else free text), read-only otherwise.
    const auto party = [&](const char* key, const char* name_key, const char* title,
                           const Model& table) -> Value {
        if (administrator && !billed) {
            if (contracts) {
                // With contracts the choice is a drop-down of the table's rows; without them the
                // copied name is typed as free text.
                return make_smart_field(table.select(), key, false, true, true, nullptr, title);
            }
            return form_field::text(name_key, title);
        }
        return read_only_field(name_key, title);
    };

    Value fields = Value::array();
    fields.push_back(read_only_field(FULL_NUMBER, "{number}"));
    fields.push_back(read_only_field(VOLUME_STR, "{volume}"));
    fields.push_back(form_field::number(order::volume_returned.name, "{volume_returned}"));
    fields.push_back(read_only_field(order::recipe_name.name, "{Recipe}"));
    // The contract is shown only with the contracts module and only for an order that has one.
    if (contracts && !value_of(order::contract.name).is_null()) {
        fields.push_back(read_only_field(order::contract_name.name, "{Contract}"));
    }
    fields.push_back(
        party(order::customer.name, order::customer_name.name, "{Customer}", customer_model()));
    fields.push_back(party(order::construction_site.name, order::construction_site_name.name,
                           "{ConstructionSite}", construction_site_model()));
    if (sheets) {
        fields.push_back(form_field::number(order::temperature_air.name, "{temp_air}"));
        fields.push_back(form_field::number(order::temperature_concrete.name, "{temp_concrete}"));
        fields.push_back(form_field::choice(order::weather.name, "{weather}",
                                            weather_enumeration().form_options()));
    }
    fields.push_back(form_field::stretched(order::comment.name, "{comment}"));
    // The button posts _action=load_fk_data, which get_form answers by reloading the references
    // before building the form.
    fields.push_back({{"_button", true},
                      {ACTION, LOAD_FK_DATA},
                      {"button_label", "{recalc_form}"},
                      {"full_width", true}});
    if (is_corvanel()) {
        SurchargeChoices choices = order_surcharge_model().order_form_lines(item);
        fields.push_back(form_field::header("{Surcharges}:"));
        fields.push_back(
            surcharge_field(SURCHARGES, std::move(choices.lines), std::move(choices.all)));
    }
    fields.push_back(form_field::header("{transport}:"));
    // Each value modifier pairs an editable override with the calculated value it replaces; the
    // concrete price has no override key and is read-only.
    fields.push_back(value_modifier(order::distance_driven_modified.name, "{distance_driven}",
                                    order::distance_driven.name, "km"));
    fields.push_back(form_field::header("{Prices}:"));
    fields.push_back(value_modifier(UNIT_PRICE_MODIFIED, "{price_per_unit}", UNIT_PRICE));
    Value concrete = value_modifier(nullptr, "{price_concrete}", "_price_concrete_calculated");
    concrete["_read_only"] = true;
    fields.push_back(std::move(concrete));
    fields.push_back(value_modifier(order::price_transport_modified.name, "{price_shipping}",
                                    "_price_transport_calculated"));
    fields.push_back(value_modifier(order::price_surcharges_modified.name, "{price_services}",
                                    "_price_surcharges_calculated"));
    // The Setup's currency symbol, or empty text without one, is passed on with the fields and the
    // item.
    enrich_value_modifier_fields(fields, item,
                                 setup_model().setting(setup::currency_symbol).value_or(""));
    result.form["fields"] = std::move(fields);
    return result;
}

// ---- Delivery ----

DeliveryModel::DeliveryModel() : Model(delivery_declaration()) {}

std::vector<Record> DeliveryModel::batches(const Record& delivery) const {
    return referring(delivery, batch_model(), batch::delivery.name);
}

namespace {

void copy_car(Record& delivery, const std::optional<Record>& car) {
    // Without a car the reference and every copied car field become null.
    const auto copy = [&](const char* field) { return car ? car->get(field) : Value(nullptr); };
    delivery.set(delivery::vehicle.name, car ? Value(*car->id()) : Value(nullptr));
    delivery.set(delivery::car_registration_number.name, copy(vehicle::registration_number.name));
    delivery.set(delivery::car_operator.name, copy(car::operator_.name));
    delivery.set(delivery::car_car_type.name, copy(car::car_type.name));
    delivery.set(delivery::car_price_per_km.name, copy(vehicle::price_per_km.name));
}

void copy_driver(Record& delivery, const std::optional<Record>& person) {
    const auto copy = [&](const char* field) {
        return person ? person->get(field) : Value(nullptr);
    };
    delivery.set(delivery::driver.name, person ? Value(*person->id()) : Value(nullptr));
    delivery.set(delivery::driver_name.name, copy(driver::name.name));
    delivery.set(delivery::driver_contact.name, copy(driver::contact.name));
}

std::string delivery_id_text(const Record& delivery) {
    return delivery.id() ? std::to_string(*delivery.id()) : "None";
}

} // namespace

// A null id clears the car; an id that names no car, 0 included, fails with RuleViolation, which
// is why from_enhanced_dict turns a posted 0 into null first.
void DeliveryModel::set_car(Record& delivery, const Value& car_or_id) const {
    spdlog::debug("Delivery(id={}).set_car({})", delivery_id_text(delivery), literal(car_or_id));
    std::optional<Record> car;
    if (!car_or_id.is_null()) {
        car = named_row(car_model(), car_or_id);
        if (!car) {
            throw RuleViolation("{This vehicle does not exist}");
        }
    }
    copy_car(delivery, car);
}

// Takes the row as given, without looking it up.
void DeliveryModel::set_car(Record& delivery, const Record& car) const {
    spdlog::debug("Delivery(id={}).set_car({})", delivery_id_text(delivery), car.id().value_or(0));
    copy_car(delivery, car);
}

// Same rules as set_car: null clears the driver, and an id naming no driver, 0 included, throws
// RuleViolation.
void DeliveryModel::set_driver(Record& delivery, const Value& driver_or_id) const {
    spdlog::debug("Delivery(id={}).set_driver({})", delivery_id_text(delivery),
                  literal(driver_or_id));
    std::optional<Record> person;
    if (!driver_or_id.is_null()) {
        person = named_row(driver_model(), driver_or_id);
        if (!person) {
            throw RuleViolation("{This driver does not exist}");
        }
    }
    copy_driver(delivery, person);
}

void DeliveryModel::set_driver(Record& delivery, const Record& driver) const {
    spdlog::debug("Delivery(id={}).set_driver({})", delivery_id_text(delivery),
                  driver.id().value_or(0));
    copy_driver(delivery, driver);
}

void DeliveryModel::set_transport_zone(Record& delivery, const Value& zone_or_id) const {
    spdlog::debug("Delivery(id={}).set_transport_zone({})",
                  delivery.id() ? std::to_string(*delivery.id()) : "None", literal(zone_or_id));
    std::optional<Record> zone;
    // Null clears the zone and its copied prices; an id naming no zone throws RuleViolation.
    if (!zone_or_id.is_null()) {
        zone = named_row(transport_zone_model(), zone_or_id);
        if (!zone) {
            throw RuleViolation("{This transport zone does not exist}");
        }
    }
    delivery.set(delivery::transport_zone.name, zone ? Value(*zone->id()) : Value(nullptr));
    delivery.set(delivery::transport_zone_price_per_m3.name,
                 zone ? zone->get(transport_zone::price_per_m3.name) : Value(nullptr));
    // The per-m³ flag is stored as 1.0 or 0.0 in a real column, a missing flag counting as false.
    delivery.set(delivery::transport_zone_price_is_per_m3.name,
                 zone
                     ? Value(zone->get(transport_zone::price_is_per_m3).value_or(false) ? 1.0 : 0.0)
                     : Value(nullptr));
    delivery.set(delivery::transport_zone_minimal_volume.name,
                 zone ? zone->get(transport_zone::minimal_volume.name) : Value(nullptr));
}

// The first batch's dosing end wins; without batches or without that time, the dispatch time plus
// WATER_CEMENT_CONTACT_DELAY is used. Worked: dispatch time 1000 gives 1173; a delivery without a
// time gives null.
std::optional<long long> DeliveryModel::calc_water_cement_contact_t(const Record& delivery) const {
    const auto loads = batches(delivery);
    if (!loads.empty()) {
        if (const auto dosed = loads.front().get(batch::dosing_end_t)) {
            return dosed;
        }
    }
    const auto dispatched = delivery.get(delivery::t);
    if (!dispatched) {
        return std::nullopt;
    }
    return *dispatched + WATER_CEMENT_CONTACT_DELAY;
}

Value DeliveryModel::as_enhanced_dict(const Record& record) const {
    // The order is read through the delivery's reference; a delivery without an order is mapped as
    // one of a non-continuous order.
    return enhanced_with_order(record, related(record, delivery::order.name));
}

Value DeliveryModel::search_dict(const Record& record) const {
    // The list columns' values alone: the truck sequence and the volume from the batches, no
    // truck, zone or transport price.
    Value mapping = list_values(record);
    const auto order = related(record, delivery::order.name);
    // The delivery counts as continuous only when it has an order and that order is continuous.
    add_batch_values(mapping, order && is_continuous(*order), batches(record));
    return mapping;
}

void DeliveryModel::add_batch_values(Value& mapping, bool continuous,
                                     const std::vector<Record>& loads) const {
    // Worked: batch volumes 3 and 4.5 sum to 7.5, written with a decimal point and "m³"; a missing
    // batch volume counts as 0, and no batches give 0.
    double volume = 0.0;
    for (const auto& mixed : loads) {
        volume += mixed.get(batch::volume).value_or(0.0);
    }
    mapping[VOLUME_STR] = point_text(volume, get_volume_rounding_precision(), "m³");
    // The truck sequence is the batch number of the single batch of a continuous order's delivery;
    // otherwise null.
    mapping[TRUCK_SEQUENCE] = continuous && loads.size() == 1
                                  ? loads.front().get(batch::batch_number.name)
                                  : Value(nullptr);
}

Value DeliveryModel::enhanced_with_order(const Record& record,
                                         const std::optional<Record>& order) const {
    Value mapping = Model::as_enhanced_dict(record);
    const bool continuous = order && is_continuous(*order);
    mapping["_continuous_mode"] = continuous;
    const auto car = related(record, delivery::vehicle.name);
    // Automatic transport charging comes from the delivery's car; without a car it is false.
    mapping["_charge_transport_automatically"] =
        car && car->get(car::charge_transport_automatically).value_or(false);
    add_batch_values(mapping, continuous, batches(record));
    mapping[MINIMAL_VOLUME_NOTE] = nullptr;
    // The minimal volume note needs a car, a zone on the delivery and a minimal volume on that
    // zone.
    if (car) {
        if (const auto zone = related(record, delivery::transport_zone.name)) {
            if (const auto minimal = zone->get(transport_zone::minimal_volume)) {
                mapping[MINIMAL_VOLUME_NOTE] =
                    "{minimal_volume} " + qel::text::real_text(*minimal) + " m³";
            }
        }
    }
    mapping[PREFERRED_ZONE_ID] = nullptr;
    // A preferred zone is looked up only when the car charges transport automatically and the
    // delivery has an order and a zone; the order's manual distance takes precedence over the
    // calculated one.
    if (car && order && record.get(delivery::transport_zone) &&
        car->get(car::charge_transport_automatically).value_or(false)) {
        const auto modified = order->get(order::distance_driven_modified);
        const auto zone =
            preferred_zone_id(modified ? modified : order->get(order::distance_driven), car->id());
        mapping[PREFERRED_ZONE_ID] = zone ? Value(*zone) : Value(nullptr);
    }
    return mapping;
}

Value DeliveryModel::as_template_dict(const Record& record) const {
    const auto order = related(record, delivery::order.name);
    // A printout needs the order, so a delivery without one fails with ValueError.
    if (!order) {
        throw ValueError("Delivery(id=" + std::to_string(record.id().value_or(0)) +
                         ") has no order");
    }
    Value mapping = enhanced_with_order(record, order);
    const auto contact = calc_water_cement_contact_t(record);
    mapping["_water_cement_contact_t_human"] = to_human_datetime(
        contact ? std::optional<double>(static_cast<double>(*contact)) : std::nullopt);
    const std::string number = std::to_string(order->get(order::number).value_or(0));
    // A continuous order's delivery must hold exactly one batch, whose volume and number give
    // "_volume" and a name such as "17/3"; otherwise the order must have exactly one delivery, and
    // the name is the order number and the volume the order's.
    if (is_continuous(*order)) {
        const auto loads = batches(record);
        if (loads.size() != 1) {
            throw ValueError("Delivery(id=" + std::to_string(record.id().value_or(0)) +
                             ") of a continuous order has " + std::to_string(loads.size()) +
                             " batches, expected exactly one");
        }
        mapping["_volume"] = loads.front().get(batch::volume.name);
        mapping["_name"] =
            number + "/" + std::to_string(loads.front().get(batch::batch_number).value_or(0));
    } else {
        const auto loads = order_model().deliveries(*order);
        if (loads.size() != 1) {
            throw ValueError("Order(id=" + std::to_string(order->id().value_or(0)) + ") has " +
                             std::to_string(loads.size()) + " deliveries, expected exactly one");
        }
        mapping["_volume"] = order->get(order::volume.name);
        mapping["_name"] = number;
    }
    return mapping;
}

void DeliveryModel::from_enhanced_dict(Record& record, Value data, bool create) const {
    // Works on a copy that replaces the caller's record only after the transaction returns.
    Record updated = record;
    db::database().with_transaction([&] {
        const auto changed = [&](const char* field) {
            if (!data.contains(field)) {
                return false;
            }
            return names_another_row(*this, field, data[field], updated.get(field));
        };
        // A vehicle or driver is re-copied only when the post names another row; a posted 0 or
        // empty text becomes null, which clears it.
        if (changed(delivery::vehicle.name)) {
            const auto id = posted_id(*this, delivery::vehicle.name, data[delivery::vehicle.name]);
            set_car(updated, id ? Value(*id) : Value(nullptr));
        }
        if (changed(delivery::driver.name)) {
            const auto id = posted_id(*this, delivery::driver.name, data[delivery::driver.name]);
            set_driver(updated, id ? Value(*id) : Value(nullptr));
        }
        // The references are removed before the base update, so it does not write them apart from
        // their copies.
        data.erase(delivery::vehicle.name);
        data.erase(delivery::driver.name);
        // Without the cars module the form edits the typed registration number itself; every
        // other snapshot changes only with its vehicle or driver.
        const bool typed_registration = !is_on(Switch::MODULE_CARS);
        // Worked: with the cars module off, a posted car_registration_number is kept and
        // car_price_per_km dropped; with it on, both are dropped. Erasing returns the next entry,
        // so the loop advances only when it keeps one.
        for (auto entry = data.begin(); entry != data.end();) {
            const std::string& key = entry.key();
            const bool snapshot = key.starts_with("car_") || key.starts_with("driver_");
            if (snapshot &&
                !(typed_registration && key == delivery::car_registration_number.name)) {
                entry = data.erase(entry);
            } else {
                ++entry;
            }
        }
        Model::from_enhanced_dict(updated, std::move(data), create);
    });
    record = std::move(updated);
}

FormAndData DeliveryModel::get_form(Value data) const {
    // The base form supplies the item; its field list is replaced by the one built below.
    FormAndData result = Model::get_form(std::move(data));
    const Value& item = result.data;
    const auto value_of = [&](const char* key) {
        return item.is_object() ? item.value(key, Value(nullptr)) : Value(nullptr);
    };
    Value fields = Value::array();
    // The truck sequence field appears only when the mapping marks the delivery as part of a
    // continuous order.
    if (value_of("_continuous_mode") == true) {
        fields.push_back(read_only_field(TRUCK_SEQUENCE, "{Truck_Sequence}"));
    }
    // With the cars module the car and driver are chosen from their tables; without it the
    // registration number is typed and required.
    if (is_on(Switch::MODULE_CARS)) {
        fields.push_back(make_smart_field(car_model().select(), delivery::vehicle.name, true));
        fields.push_back(make_smart_field(driver_model().select(), delivery::driver.name, true));
    } else {
        Value registration = form_field::text(delivery::car_registration_number.name,
                                              "{Vehicle Identification Number}");
        registration["required"] = true;
        fields.push_back(std::move(registration));
    }
    // The three time fields take typed text, with a placeholder built from the date-time format.
    const std::string placeholder = datetime_placeholder_tran_string(get_format_string());
    for (const auto& [key, title] : std::initializer_list<std::pair<const char*, const char*>>{
             {"_construction_site_arrival_t_human", "{datetime_site_arrival}"},
             {"_unload_start_t_human", "{datetime_unloading_start}"},
             {"_unload_end_t_human", "{datetime_unloading_end}"}}) {
        Value field = form_field::text(key, title);
        field["placeholder"] = placeholder;
        fields.push_back(std::move(field));
    }
    fields.push_back(form_field::header("{TransportZones}:"));
    // The per-km price override appears only without transport zones.
    if (!is_on(Switch::TRANSPORT_ZONES)) {
        fields.push_back(value_modifier(delivery::price_per_km_modified.name, "{price_per_km}",
                                        delivery::car_price_per_km.name));
    }
    const Value preferred = value_of(PREFERRED_ZONE_ID);
    Value zone = value_modifier(delivery::transport_zone.name, "{TransportZone}",
                                delivery::transport_zone.name);
    // The zone options receive the preferred zone id only when the mapping holds it as an integer.
    zone["options"] = transport_zone_model().zone_options(
        preferred.is_number_integer() ? std::optional<long long>(preferred.get<long long>())
                                      : std::nullopt);
    fields.push_back(std::move(zone));
    // The minimal volume note is shown only when enhanced_with_order set one.
    if (!value_of(MINIMAL_VOLUME_NOTE).is_null()) {
        fields.push_back(form_field::read_only(MINIMAL_VOLUME_NOTE, ""));
    }
    enrich_value_modifier_fields(fields, item,
                                 setup_model().setting(setup::currency_symbol).value_or(""));
    result.form["fields"] = std::move(fields);
    return result;
}

// ---- OrderMaterial ----

OrderMaterialModel::OrderMaterialModel() : Model(order_material_declaration()) {}

void OrderMaterialModel::validate(Record& record) const {
    const auto k_value = record.get(order_material::k_value);
    const auto k_ratio = record.get(order_material::k_ratio);
    // Nothing is checked when both k values are missing or zero.
    if ((!k_value || *k_value == 0.0) && (!k_ratio || *k_ratio == 0.0)) {
        return;
    }
    const auto material = related(record, order_material::material.name);
    // A non-zero k_value or k_ratio needs the referenced Material to be of type Addition at the
    // time of the save; a null material reference fails too. Worked: k_value 0.6 on a Cement line
    // is refused.
    if (!material || material->get(material::type) != std::optional<std::string>("Addition")) {
        throw RuleViolation(
            "Cannot set k_value or k_ratio for OrderMaterial, which is not of type 'Addition'");
    }
}

// ---- Batch ----

BatchModel::BatchModel() : Model(batch_declaration()) {}

namespace {

// The texts that a batch's list shows beside its own values.
void add_batch_texts(Value& mapping, const Record& record) {
    // All three texts use a decimal point: the volume with the volume precision, the mixing
    // duration with 0 decimals and the consistency with 1.
    mapping[VOLUME_STR] =
        point_text(record.get(batch::volume), get_volume_rounding_precision(), "m³");
    mapping[MIXING_DURATION_STR] = point_text(record.get(batch::mixing_duration), 0);
    mapping[CONSISTENCY_STR] = point_text(record.get(batch::consistency), 1);
}

} // namespace

Value BatchModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    add_batch_texts(mapping, record);
    return mapping;
}

// The search text holds the list values plus the same texts as the browser mapping.
Value BatchModel::search_dict(const Record& record) const {
    Value mapping = list_values(record);
    add_batch_texts(mapping, record);
    return mapping;
}

Value BatchModel::as_template_dict(const Record& record) const {
    return template_dict_from(record, template_parts(record));
}

BatchModel::TemplateParts BatchModel::template_parts(const Record& record) const {
    TemplateParts parts;
    // Reads the batch's dosed materials, its delivery and that delivery's order, and maps the
    // delivery with the order passed in.
    parts.dosed = referring(record, batch_material_model(), batch_material::batch.name);
    const auto load = related(record, batch::delivery.name);
    parts.order = load ? delivery_model().related(*load, delivery::order.name) : std::nullopt;
    parts.delivery =
        load ? delivery_model().enhanced_with_order(*load, parts.order) : Value(nullptr);
    parts.order_mapping = parts.order ? order_model().as_enhanced_dict(*parts.order) : Value();
    return parts;
}

Value BatchModel::template_dict_from(const Record& record, TemplateParts parts) const {
    Value mapping = as_enhanced_dict(record);
    Value materials = Value::array();
    for (const auto& dosed : parts.dosed) {
        materials.push_back(batch_material_model().as_template_dict(dosed));
    }
    mapping["_materials"] = std::move(materials);
    mapping["_delivery"] = std::move(parts.delivery);
    mapping["_delivery_order"] = std::move(parts.order_mapping);
    const auto& order = parts.order;
    // Replaces the list's duration text with one using the Setup's decimal mark and an "s" unit.
    mapping[MIXING_DURATION_STR] = number_text(record.get(batch::mixing_duration), 0, "s");
    mapping["_cement_temperature_str"] = number_text(record.get(batch::cement_temperature), 1, "℃");
    const std::string sequence = std::to_string(record.get(batch::batch_number).value_or(0));
    // Worked: batch 3 of 5 shows "3 / 5" for a normal order and "3" for a continuous one; missing
    // numbers read as 0.
    mapping["_batch_sequence_str"] =
        order && is_continuous(*order)
            ? sequence
            : sequence + " / " + std::to_string(record.get(batch::batch_count).value_or(0));
    return mapping;
}

// ---- BatchMaterial ----

BatchMaterialModel::BatchMaterialModel() : Model(batch_material_declaration()) {}

Value BatchMaterialModel::as_template_dict(const Record& record) const {
    Value mapping = as_enhanced_dict(record);
    const auto material = related(record, batch_material::material.name);
    // The dosed material's order copy is added as its JSON mapping, or an empty value when there
    // is none.
    mapping["_material"] = material ? order_material_model().as_json_dict(*material) : Value();
    const auto requested = record.get(batch_material::weight_rq);
    const auto dosed = record.get(batch_material::weight_e1);
    // Worked: requested 300 and dosed 302.5 give 2.5; without either weight the difference is
    // null.
    mapping["_weight_difference"] =
        requested && dosed ? Value(*dosed - *requested) : Value(nullptr);
    return mapping;
}

// ---- the tables ----

const OrderModel& order_model() {
    // Each model is a function-local static built on the first call, which the language
    // initialises once even with concurrent callers.
    static const OrderModel model;
    return model;
}

const DeliveryModel& delivery_model() {
    static const DeliveryModel model;
    return model;
}

const OrderMaterialModel& order_material_model() {
    static const OrderMaterialModel model;
    return model;
}

const BatchModel& batch_model() {
    static const BatchModel model;
    return model;
}

const BatchMaterialModel& batch_material_model() {
    static const BatchMaterialModel model;
    return model;
}

void set_recipe_price_lookup(RecipePriceLookup lookup) {
    // Replaces the lookup under the same mutex that set_recipe holds while calling it.
    const std::lock_guard lock(recipe_price_mutex);
    recipe_price_lookup() = std::move(lookup);
}

} // namespace qeldispatch::model
