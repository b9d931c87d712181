#include "qeldispatch/model/vehicle.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/config.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace qeldispatch::model {

namespace {

constexpr const char* TRANSPORT_TYPE_NAME = "_transport_type_name";
constexpr const char* LAST_DRIVER_NAME = "_last_driver_name";
constexpr const char* LAST_CAR = "_last_car_registration_number";
constexpr const char* LAST_PUMP = "_last_pump_registration_number";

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

// The newest of the pairings: the latest time, among equal times the latest row.
std::optional<Record> newest_pairing(const std::vector<Record>& pairings) {
    const Record* newest = nullptr;
    for (const Record& pairing : pairings) {
        if (newest == nullptr) {
            newest = &pairing;
            continue;
        }
        const long long t = pairing.get(vehicle_driver::t).value_or(0);
        const long long newest_t = newest->get(vehicle_driver::t).value_or(0);
        if (t > newest_t || (t == newest_t && *pairing.id() > *newest->id())) {
            newest = &pairing;
        }
    }
    return newest == nullptr ? std::nullopt : std::optional<Record>(*newest);
}

// A text field of the row that the pairing's foreign key points at, or empty text.
std::string paired_text(const VehicleDriverModel& pairings, const std::optional<Record>& pairing,
                        const char* key, const char* field) {
    if (!pairing) {
        return {};
    }
    const auto row = pairings.related(*pairing, key);
    if (!row) {
        return {};
    }
    const Value& value = row->get(field);
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

std::vector<FieldSpec> vehicle_fields() {
    return {
        text_field(vehicle::registration_number.name).set_unique(),
        real_field(vehicle::volume.name).set_nullable(),
        real_field(vehicle::price_per_km.name).set_nullable(),
        text_field(vehicle::comment.name).set_nullable(),
    };
}

void VehicleModel::validate(Record& record) const {
    const auto volume = record.get(vehicle::volume);
    if (volume && *volume <= 0.0) {
        throw ValueError(name() + "." + vehicle::volume.name + "=" +
                         literal(record.get(vehicle::volume.name)) +
                         ": Volume must be greater than 0");
    }
}

// ---- pairings ----

VehicleDriverModel::VehicleDriverModel(std::string table_name, const std::string& vehicle_table)
    : Model(
          TableSpec(std::move(table_name), PLAIN,
                    {
                        foreign_key(vehicle_driver::vehicle.name, vehicle_table, OnDelete::CASCADE),
                        foreign_key(vehicle_driver::driver.name, "Driver", OnDelete::CASCADE),
                        timestamp_field(vehicle_driver::t.name),
                    },
                    {{vehicle_driver::vehicle.name, vehicle_driver::driver.name}})) {}

std::optional<Record> VehicleDriverModel::get_last_for_vehicle(long long vehicle_id) const {
    return select()
        .where(vehicle_driver::vehicle.name, "=", vehicle_id)
        .order_by(vehicle_driver::t.name, true)
        .order_by(ID, true)
        .first();
}

std::optional<Record> VehicleDriverModel::get_last_for_driver(long long driver_id) const {
    return select()
        .where(vehicle_driver::driver.name, "=", driver_id)
        .order_by(vehicle_driver::t.name, true)
        .order_by(ID, true)
        .first();
}

void VehicleDriverModel::update_pair(std::optional<long long> vehicle_id,
                                     std::optional<long long> driver_id, double t) const {
    const long long seconds = static_cast<long long>(std::trunc(t));
    db::database().with_transaction([&] {
        if (vehicle_id && driver_id) {
            std::optional<Record> pairing =
                select()
                    .where(vehicle_driver::vehicle.name, "=", *vehicle_id)
                    .where(vehicle_driver::driver.name, "=", *driver_id)
                    .first();
            if (pairing) {
                spdlog::debug("{}: refreshing the pairing of vehicle {} and driver {} at {}",
                              name(), *vehicle_id, *driver_id, seconds);
            } else {
                spdlog::debug("{}: pairing vehicle {} with driver {} at {}", name(), *vehicle_id,
                              *driver_id, seconds);
                pairing = new_record();
                pairing->set(vehicle_driver::vehicle, vehicle_id);
                pairing->set(vehicle_driver::driver, driver_id);
            }
            pairing->set(vehicle_driver::t, std::optional<long long>(seconds));
            save(*pairing);
        } else if (vehicle_id) {
            spdlog::debug("{}: removing every pairing of vehicle {}", name(), *vehicle_id);
            db::database().execute("DELETE FROM " + table().sql_name() + " WHERE " +
                                       sql_identifier(vehicle_driver::vehicle.name) + " = ?",
                                   {*vehicle_id});
        } else if (driver_id) {
            spdlog::debug("{}: removing every pairing of driver {}", name(), *driver_id);
            db::database().execute("DELETE FROM " + table().sql_name() + " WHERE " +
                                       sql_identifier(vehicle_driver::driver.name) + " = ?",
                                   {*driver_id});
        } else {
            spdlog::debug("{}: neither vehicle nor driver, no pairing", name());
        }
    });
}

std::string VehicleDriverModel::last_driver_name(const Record& vehicle) const {
    const auto pairings = vehicle.model().referring(vehicle, *this, vehicle_driver::vehicle.name);
    return paired_text(*this, newest_pairing(pairings), vehicle_driver::driver.name,
                       driver::name.name);
}

std::string VehicleDriverModel::last_vehicle_registration_number(const Record& driver) const {
    const auto pairings = driver.model().referring(driver, *this, vehicle_driver::driver.name);
    return paired_text(*this, newest_pairing(pairings), vehicle_driver::vehicle.name,
                       vehicle::registration_number.name);
}

// ---- the shared vehicle form ----

Value vehicle_form_fields() {
    Value fields = Value::array({
        {{"k", vehicle::registration_number.name},
         {"title", "{registration_number}"},
         {"required", true}},
        {{"k", vehicle::volume.name}, {"title", "{volume}"}, {"number", true}},
    });
    if (switch_on("module_prices")) {
        fields.push_back(
            {{"k", vehicle::price_per_km.name}, {"title", "{price_per_km}"}, {"number", true}});
    }
    fields.push_back({{"k", vehicle::comment.name}, {"title", "{comment}"}, {"stretch", true}});
    return fields;
}

Value vehicle_list_columns() {
    Value columns =
        Value::array({column(vehicle::registration_number.name, "{registration_number}"),
                      column(vehicle::volume.name, "{volume}")});
    if (switch_on("module_prices") && !switch_on("transport_zones")) {
        columns.push_back(column(vehicle::price_per_km.name, "{price_per_km}"));
    }
    columns.push_back(column(vehicle::comment.name, "{comment}"));
    return columns;
}

// ---- Car ----

CarModel::CarModel()
    : VehicleModel([] {
          std::vector<FieldSpec> fields = vehicle_fields();
          fields.push_back(text_field(car::operator_.name).set_nullable());
          fields.push_back(text_field(car::car_type.name).set_nullable());
          fields.push_back(
              nullable_foreign_key(car::transport_type.name, "TransportType", OnDelete::SET_NULL));
          fields.push_back(
              boolean_field(car::charge_transport_automatically.name).set_default(false));
          return TableSpec("Car", HIDEABLE | SEARCHABLE, std::move(fields));
      }()) {}

Value CarModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const auto transport_type = related(record, car::transport_type.name);
    mapping[TRANSPORT_TYPE_NAME] =
        transport_type ? transport_type->get(transport_type::name).value_or("") : "";
    mapping[LAST_DRIVER_NAME] = car_driver_model().last_driver_name(record);
    return mapping;
}

Value CarModel::as_form_option(const Record& record, const std::string& /*option_key*/) const {
    // A truck is always named by its registration number, also in option lists that ask for
    // the default key.
    Value option = Model::as_form_option(record, vehicle::registration_number.name);
    std::string title = option["title"].get<std::string>();
    if (title.empty()) {
        return option;
    }
    if (const auto volume = record.get(vehicle::volume)) {
        title += " (" + qel::text::real_text(*volume) + " m³)";
    }
    if (const auto transport_type = related(record, car::transport_type.name)) {
        title += " (" + transport_type->get(transport_type::name).value_or("") + ")";
    }
    option["title"] = title;
    return option;
}

FormAndData CarModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    Value fields = vehicle_form_fields();
    Value inserted = Value::array({
        {{"k", car::operator_.name}, {"title", "{operator}"}},
        {{"k", car::car_type.name}, {"title", "{Car type}"}},
        {{"k", car::transport_type.name},
         {"title", "{TransportType}"},
         {"options", get_form_options(transport_type_model().select())}},
    });
    fields.insert(fields.end() - 1, inserted.begin(), inserted.end());
    if (switch_on("transport_zones")) {
        fields.push_back({{"k", car::charge_transport_automatically.name},
                          {"label", "{charge_transport_automatically}"},
                          {"_bool", true}});
    }
    result.form["fields"] = std::move(fields);
    return result;
}

Value CarModel::list_columns() const {
    Value columns = vehicle_list_columns();
    Value inserted = Value::array();
    if (switch_on("transport_zones")) {
        inserted.push_back(
            column(car::charge_transport_automatically.name, "{charge_transport_automatically}"));
    }
    inserted.push_back(column(car::car_type.name, "{car_type}"));
    inserted.push_back(column(TRANSPORT_TYPE_NAME, "{TransportType}", false));
    inserted.push_back(column(car::operator_.name, "{operator}"));
    columns.insert(columns.end() - 1, inserted.begin(), inserted.end());
    columns.push_back(column(LAST_DRIVER_NAME, "{last_driver}", false));
    return columns;
}

Value CarModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    form["order_by_default"] = vehicle::registration_number.name;
    return form;
}

// ---- Driver ----

DriverModel::DriverModel()
    : Model(TableSpec("Driver", HIDEABLE | SEARCHABLE,
                      {
                          text_field(driver::name.name).set_unique(),
                          text_field(driver::contact.name).set_nullable(),
                          text_field(driver::comment.name).set_nullable(),
                      })) {}

Value DriverModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[LAST_CAR] = car_driver_model().last_vehicle_registration_number(record);
    mapping[LAST_PUMP] = pump_driver_model().last_vehicle_registration_number(record);
    return mapping;
}

FormAndData DriverModel::get_form(Value data) const {
    FormAndData result = Model::get_form(std::move(data));
    result.form["fields"] = Value::array({
        {{"k", driver::name.name}, {"title", "{Driver}"}, {"required", true}},
        {{"k", driver::contact.name}, {"title", "{contact}"}},
        {{"k", driver::comment.name}, {"title", "{comment}"}, {"stretch", true}},
    });
    return result;
}

Value DriverModel::list_columns() const {
    Value columns = Value::array({column(driver::name.name, "{Driver}"),
                                  column(driver::contact.name, "{contact}"),
                                  column(driver::comment.name, "{comment}")});
    if (switch_on("module_cars")) {
        columns.push_back(column(LAST_CAR, "{last_vehicle}", false));
    }
    if (switch_on("module_pumps")) {
        columns.push_back(column(LAST_PUMP, "{last_pump}", false));
    }
    return columns;
}

Value DriverModel::get_list_form(const std::optional<RequestUser>& user) const {
    Value form = Model::get_list_form(user);
    form["order_by_default"] = driver::name.name;
    return form;
}

const CarModel& car_model() {
    static const CarModel model;
    return model;
}

const DriverModel& driver_model() {
    static const DriverModel model;
    return model;
}

const VehicleDriverModel& car_driver_model() {
    static const VehicleDriverModel model("CarDriver", "Car");
    return model;
}

} // namespace qeldispatch::model
