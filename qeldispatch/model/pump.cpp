/*
 * Declares the Pump table as the shared vehicle fields plus a pump type and an hourly price, with
 * its form rows, list columns, menu entry and REST routes, which all depend on the pumps module.
 * The two price rows and columns appear only with the prices module. as_enhanced_dict rounds both
 * prices and adds the last driver's name from pump_driver_model(). Form options always show the
 * registration number. Both models are single static instances built on first use.
 */
#include "qeldispatch/model/pump.hpp"

#include "qeldispatch/base/helpers.hpp"

namespace qeldispatch::model {

namespace {

// The same key names the list column and the dict entry that fills it, so the two must stay equal.
constexpr const char* LAST_DRIVER_NAME = "_last_driver_name";

TableDeclaration pump_declaration() {
    std::vector<FieldSpec> fields = vehicle_fields();
    fields.push_back(text_field(pump::pump_type).set_nullable());
    fields.push_back(real_field(pump::price_per_hour).set_nullable());
    // Position 7 here and in the menu entry.
    TableFacts facts{
        .position = 7,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .lists_menu = {{"/pumps", "{Pumps}", 7, Switch::MODULE_PUMPS, true}},
        .rest = {"pumps", REST_ALL, {Switch::MODULE_PUMPS}},
    };
    return {
        TableSpec("Pump", HIDEABLE | SEARCHABLE, std::move(fields)),
        std::move(facts),
        {
            form_row(vehicle::registration_number),
            form_row(vehicle::volume),
            form_row(vehicle::price_per_km).when(Switch::MODULE_PRICES),
            form_row(pump::price_per_hour).when(Switch::MODULE_PRICES),
            form_row(pump::pump_type),
            form_row(vehicle::comment),
        },
        {
            list_column(vehicle::registration_number),
            list_column(vehicle::volume),
            list_column(pump::pump_type),
            list_column(vehicle::price_per_km).when(Switch::MODULE_PRICES),
            list_column(pump::price_per_hour).when(Switch::MODULE_PRICES),
            list_column(vehicle::comment),
            list_column(LAST_DRIVER_NAME).with_title("{last_driver}"),
        },
    };
}

} // namespace

PumpModel::PumpModel() : VehicleModel(pump_declaration()) {}

Value PumpModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    // Rounded for display only; the record keeps its stored values.
    for (const char* price : {vehicle::price_per_km.name, pump::price_per_hour.name}) {
        mapping[price] = round_default(mapping[price]);
    }
    // Looked up through the pump driver model on every call, so each listed pump costs one driver
    // query.
    mapping[LAST_DRIVER_NAME] = pump_driver_model().last_driver_name(record);
    return mapping;
}

// The caller's option key is ignored, so a pump option is always titled by its registration
// number.
Value PumpModel::as_form_option(const Record& record, const std::string& /*option_key*/) const {
    return Model::as_form_option(record, vehicle::registration_number.name);
}

// A function-local static is built once, on first call, and shared afterwards.
const PumpModel& pump_model() {
    static const PumpModel model;
    return model;
}

const VehicleDriverModel& pump_driver_model() {
    // The pump's driver table, which as_enhanced_dict uses for the last driver's name.
    static const VehicleDriverModel model("PumpDriver", "Pump", 12);
    return model;
}

} // namespace qeldispatch::model
