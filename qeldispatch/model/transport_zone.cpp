/*
 * Declares the TransportZone table (stored fields, form rows, list columns, menu entry and REST
 * exposure) and the model that serves it. Each record gets two derived display values, the
 * transport type's name and a rounded price with the currency, which back two list columns. The
 * model also builds drop-down titles for zones and a zone list with one preferred zone
 * highlighted. One shared model instance is created on first use by `transport_zone_model()`.
 */
#include "qeldispatch/model/transport_zone.hpp"

#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/setup.hpp"

namespace qeldispatch::model {

namespace {

// Keys that exist only in the mapping built by `as_enhanced_dict`, not in the table; the list
// columns read them from there.
constexpr const char* TRANSPORT_TYPE_NAME = "_transport_type_name";
constexpr const char* PRICE_STR = "_price_str";

// Zones are listed by `distance_km_min` by default, so they appear from the nearest band outward.
TableDeclaration transport_zone_declaration() {
    TableFacts facts{
        .position = 36,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .order_by_default = transport_zone::distance_km_min.name,
        .lists_menu = {{"/transport_zones", "{TransportZones}", 17, Switch::TRANSPORT_ZONES}},
        .rest = {"transport-zones", REST_ALL, {Switch::MODULE_CARS, Switch::TRANSPORT_ZONES}},
    };
    return {
        TableSpec("TransportZone", SEARCHABLE,
                  {
                      integer_field(transport_zone::distance_km_min)
                          .set_default(0)
                          .set_widget(Widget::NUMBER)
                          .set_required(),
                      boolean_field(transport_zone::distance_min_inclusive).set_default(false),
                      integer_field(transport_zone::distance_km_max)
                          .set_widget(Widget::NUMBER)
                          .set_required(),
                      boolean_field(transport_zone::distance_max_inclusive).set_default(false),
                      real_field(transport_zone::price_per_m3).set_required(),
                      boolean_field(transport_zone::price_is_per_m3).set_default(true),
                      real_field(transport_zone::minimal_volume).set_nullable(),
                      nullable_foreign_key(transport_zone::transport_type, "TransportType",
                                           OnDelete::SET_NULL),
                  }),
        std::move(facts),
        {
            form_row(transport_zone::distance_km_min),
            form_row(transport_zone::distance_min_inclusive),
            form_row(transport_zone::distance_km_max),
            form_row(transport_zone::distance_max_inclusive),
            form_row(transport_zone::price_per_m3).with_title("{Price}"),
            form_row(transport_zone::price_is_per_m3).with_title("{price_is_per_m3_desc}"),
            form_row(transport_zone::minimal_volume),
            form_row(transport_zone::transport_type).with_title("{TransportType}").with_options([] {
                // Runs only when the options are asked for, so the drop-down shows the transport
                // types present at that moment.
                return get_form_options(transport_type_model().select());
            }),
        },
        {
            list_column(transport_zone::distance_km_min),
            list_column(transport_zone::distance_min_inclusive),
            list_column(transport_zone::distance_km_max),
            list_column(transport_zone::distance_max_inclusive),
            list_column(TRANSPORT_TYPE_NAME).with_title("{TransportType}").unordered(),
            list_column(PRICE_STR).with_title("{Price}").ordered_by(transport_zone::price_per_m3),
            list_column(transport_zone::price_is_per_m3),
            list_column(transport_zone::minimal_volume),
        },
    };
}

// Empty text both when the zone has no related transport type and when that type has no name.
std::string type_name(const Model& zones, const Record& zone) {
    const auto type = zones.related(zone, transport_zone::transport_type.name);
    return type ? type->get(transport_type::name).value_or("") : std::string();
}

} // namespace

TransportZoneModel::TransportZoneModel() : Model(transport_zone_declaration()) {}

// Starts from the base mapping and adds `_transport_type_name` and `_price_str`, the keys named in
// the list columns.
Value TransportZoneModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[TRANSPORT_TYPE_NAME] = type_name(*this, record);
    const auto price = record.get(transport_zone::price_per_m3);
    // A missing price is passed on to `with_currency` as null rather than as 0.
    mapping[PRICE_STR] = with_currency(price ? Value(round_default(*price)) : Value(nullptr));
    return mapping;
}

Value TransportZoneModel::as_form_option(const Record& record,
                                         const std::string& /*option_key*/) const {
    // `option_key` is ignored; the title always comes from the lambda below.
    return Model::as_form_option(record, [this](const Record& zone) {
        // Missing bounds show as 0, and the price is passed unrounded. For example, min 10, max
        // 25, per m³, type "Truck" gives "10 - 25 km, <price> / m³ (Truck)".
        std::string title = std::to_string(zone.get(transport_zone::distance_km_min).value_or(0)) +
                            " - " +
                            std::to_string(zone.get(transport_zone::distance_km_max).value_or(0)) +
                            " km, " + with_currency(zone.get(transport_zone::price_per_m3.name));
        if (zone.get(transport_zone::price_is_per_m3).value_or(false)) {
            title += " / m³";
        }
        const std::string type = type_name(*this, zone);
        if (!type.empty()) {
            title += " (" + type + ")";
        }
        return title;
    });
}

// Every option is given an `attrs` key: the bold style when its id is a number equal to
// `preferred_zone_id`, otherwise null. With no preferred id, every option gets null.
Value TransportZoneModel::zone_options(const std::optional<long long>& preferred_zone_id) const {
    Value options = get_form_options(select());
    for (auto& option : options) {
        const bool preferred =
            preferred_zone_id && option["id"].is_number() && option["id"] == *preferred_zone_id;
        option["attrs"] = preferred ? Value{{"style", {{"font-weight", "bold"}}}} : Value(nullptr);
    }
    return options;
}

// Built once on first call; every later call returns the same instance.
const TransportZoneModel& transport_zone_model() {
    static const TransportZoneModel model;
    return model;
}

} // namespace qeldispatch::model
