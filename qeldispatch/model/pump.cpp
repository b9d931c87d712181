#include "qeldispatch/model/pump.hpp"

#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"

namespace qeldispatch::model {

namespace {

Value column(const char* key, const char* title, bool orderable = true) {
    Value entry = {{"k", key}, {"title", title}};
    if (orderable) {
        entry["order_by"] = key;
    }
    return entry;
}

} // namespace

PumpModel::PumpModel()
    : VehicleModel([] {
          std::vector<FieldSpec> fields = vehicle_fields();
          fields.push_back(text_field(pump::pump_type.name).set_nullable());
          fields.push_back(real_field(pump::price_per_hour.name).set_nullable());
          return TableSpec("Pump", HIDEABLE | SEARCHABLE, std::move(fields));
      }()) {}

Value PumpModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    for (const char* price : {vehicle::price_per_km.name, pump::price_per_hour.name}) {
        mapping[price] = round_default(mapping[price]);
    }
    mapping["_last_driver_name"] = pump_driver_model().last_driver_name(record);
    return mapping;
}

Value PumpModel::as_form_option(const Record& record, const std::string& /*option_key*/) const {
    return Model::as_form_option(record, vehicle::registration_number.name);
}

FormAndData PumpModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value fields = Value::array({
        {{"k", vehicle::registration_number.name},
         {"title", "{registration_number}"},
         {"required", true}},
        {{"k", vehicle::volume.name}, {"title", "{volume}"}, {"number", true}},
    });
    if (is_switch_on(glo::setup, "module_prices")) {
        fields.push_back(
            {{"k", vehicle::price_per_km.name}, {"title", "{price_per_km}"}, {"number", true}});
        fields.push_back(
            {{"k", pump::price_per_hour.name}, {"title", "{price_per_hour}"}, {"number", true}});
    }
    fields.push_back({{"k", pump::pump_type.name}, {"title", "{pump_type}"}});
    fields.push_back({{"k", vehicle::comment.name}, {"title", "{comment}"}, {"stretch", true}});
    result.form["fields"] = std::move(fields);
    return result;
}

Value PumpModel::list_columns() const {
    Value columns = Value::array(
        {column(vehicle::registration_number.name, "{registration_number}"),
         column(vehicle::volume.name, "{volume}"), column(pump::pump_type.name, "{pump_type}")});
    if (is_switch_on(glo::setup, "module_prices")) {
        columns.push_back(column(vehicle::price_per_km.name, "{price_per_km}"));
        columns.push_back(column(pump::price_per_hour.name, "{price_per_hour}"));
    }
    columns.push_back(column(vehicle::comment.name, "{comment}"));
    columns.push_back(column("_last_driver_name", "{last_driver}", false));
    return columns;
}

const PumpModel& pump_model() {
    static const PumpModel model;
    return model;
}

const VehicleDriverModel& pump_driver_model() {
    static const VehicleDriverModel model("PumpDriver", "Pump");
    return model;
}

} // namespace qeldispatch::model
