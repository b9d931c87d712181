/*
 * Declares the Car and Driver tables and the pairing tables that link a vehicle to a driver with a
 * time stamp. VehicleModel validation rejects a volume that is not positive.
 * VehicleDriverModel::update_pair records or refreshes a pair, or removes every pairing of one
 * side. Its last-name helpers pick the newest pairing and read a text field of the row it points
 * at. CarModel and DriverModel add these derived names to their enhanced dicts, and each model is
 * a function-local static built on first use.
 */
#include "qeldispatch/model/vehicle.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/pump.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace qeldispatch::model {

namespace {

// Keys computed in as_enhanced_dict and shown as list columns; none of them is a field of the
// table.
constexpr const char* TRANSPORT_TYPE_NAME = "_transport_type_name";
constexpr const char* LAST_DRIVER_NAME = "_last_driver_name";
constexpr const char* LAST_CAR = "_last_car_registration_number";
constexpr const char* LAST_PUMP = "_last_pump_registration_number";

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
    // The record is copied out because `newest` points into `pairings`.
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

// Fields shared by every vehicle table: a unique, required registration number, and nullable
// volume, price per km and comment.
std::vector<FieldSpec> vehicle_fields() {
    return {
        text_field(vehicle::registration_number).set_unique().set_required(),
        real_field(vehicle::volume).set_nullable(),
        real_field(vehicle::price_per_km).set_nullable(),
        text_field(vehicle::comment).set_nullable().set_widget(Widget::STRETCHED),
    };
}

// Only a volume that is present is checked, so null passes, while 0 and negative values throw. The
// message names the table, the field and the raw value.
void VehicleModel::validate(Record& record) const {
    const auto volume = record.get(vehicle::volume);
    if (volume && *volume <= 0.0) {
        throw ValueError(name() + "." + vehicle::volume.name + "=" +
                         literal(record.get(vehicle::volume.name)) +
                         ": Volume must be greater than 0");
    }
}

// ---- pairings ----

VehicleDriverModel::VehicleDriverModel(std::string table_name, const std::string& vehicle_table,
                                       int position)
    : Model(TableDeclaration{
          TableSpec(std::move(table_name), PLAIN,
                    {
                        foreign_key(vehicle_driver::vehicle, vehicle_table, OnDelete::CASCADE),
                        foreign_key(vehicle_driver::driver, "Driver", OnDelete::CASCADE),
                        timestamp_field(vehicle_driver::t),
                    },
                    {{vehicle_driver::vehicle.name, vehicle_driver::driver.name}}),
          TableFacts{.position = position},
      }) {}

// Same order as newest_pairing (time descending, then id descending), but done by the database
// query; gives nullopt when the vehicle has no pairing.
std::optional<Record> VehicleDriverModel::get_last_for_vehicle(long long vehicle_id) const {
    return select()
        .where(vehicle_driver::vehicle.name, "=", vehicle_id)
        .order_by(vehicle_driver::t.name, true)
        .order_by(ID, true)
        .first();
}

// Mirror of get_last_for_vehicle, keyed on the driver.
std::optional<Record> VehicleDriverModel::get_last_for_driver(long long driver_id) const {
    return select()
        .where(vehicle_driver::driver.name, "=", driver_id)
        .order_by(vehicle_driver::t.name, true)
        .order_by(ID, true)
        .first();
}

// With both ids, the pair's row is found or created and its time set. With only a vehicle, or only
// a driver, every pairing of that side is deleted. With neither, nothing is written.
void VehicleDriverModel::update_pair(std::optional<long long> vehicle_id,
                                     std::optional<long long> driver_id, double t) const {
    // The time is cut to whole seconds toward zero, so 12.9 becomes 12.
    const long long seconds = static_cast<long long>(std::trunc(t));
    const auto update = [&] {
        if (vehicle_id && driver_id) {
            std::optional<Record> pairing =
                select()
                    .where(vehicle_driver::vehicle.name, "=", *vehicle_id)
                    .where(vehicle_driver::driver.name, "=", *driver_id)
                    .first();
            // Looking the pair up first means a known pair gets its time refreshed instead of a
            // second row.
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
    };
    // Each case writes with one statement, so inside a caller's transaction no savepoint of
    // its own is needed; outside one, the look-up and the write share a transaction.
    db::database().in_a_transaction(update);
}

// Reads the pairings that refer to this vehicle through the vehicle's own model, picks the newest
// in memory and returns that driver's name, or empty text if there is none.
std::string VehicleDriverModel::last_driver_name(const Record& vehicle) const {
    const auto pairings = vehicle.model().referring(vehicle, *this, vehicle_driver::vehicle.name);
    return paired_text(*this, newest_pairing(pairings), vehicle_driver::driver.name,
                       driver::name.name);
}

// Mirror of last_driver_name. DriverModel calls it on both the car and the pump pairing tables.
std::string VehicleDriverModel::last_vehicle_registration_number(const Record& driver) const {
    const auto pairings = driver.model().referring(driver, *this, vehicle_driver::driver.name);
    return paired_text(*this, newest_pairing(pairings), vehicle_driver::vehicle.name,
                       vehicle::registration_number.name);
}

// ---- Car ----

namespace {

// Car takes the vehicle fields plus operator, car type, a transport type that is set to null when
// its row is deleted, and automatic charging that defaults to false. Price per km shows in the
// form only with the prices module, and in the list only with that module and without transport
// zones.
TableDeclaration car_declaration() {
    std::vector<FieldSpec> fields = vehicle_fields();
    fields.push_back(text_field(car::operator_).set_nullable());
    fields.push_back(text_field(car::car_type).set_nullable().set_caption("{Car type}"));
    fields.push_back(nullable_foreign_key(car::transport_type, "TransportType", OnDelete::SET_NULL)
                         .set_caption("{TransportType}"));
    fields.push_back(boolean_field(car::charge_transport_automatically).set_default(false));
    TableFacts facts{
        .position = 5,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = vehicle::registration_number.name,
        .lists_menu = {{"/cars", "{Vehicles}", 5, Switch::MODULE_CARS, true}},
        .rest = {"vehicles", REST_ALL, {Switch::MODULE_CARS}},
    };
    return {
        TableSpec("Car", HIDEABLE | SEARCHABLE, std::move(fields)),
        std::move(facts),
        {
            form_row(vehicle::registration_number),
            form_row(vehicle::volume),
            form_row(vehicle::price_per_km).when(Switch::MODULE_PRICES),
            form_row(car::operator_),
            form_row(car::car_type),
            form_row(car::transport_type).with_options([] {
                return get_form_options(transport_type_model().select());
            }),
            form_row(vehicle::comment),
            form_row(car::charge_transport_automatically).when(Switch::TRANSPORT_ZONES),
        },
        {
            list_column(vehicle::registration_number),
            list_column(vehicle::volume),
            list_column(vehicle::price_per_km)
                .when(Switch::MODULE_PRICES)
                .unless_on(Switch::TRANSPORT_ZONES),
            list_column(car::charge_transport_automatically).when(Switch::TRANSPORT_ZONES),
            list_column(car::car_type).with_title("{car_type}"),
            list_column(TRANSPORT_TYPE_NAME).with_title("{TransportType}"),
            list_column(car::operator_),
            list_column(vehicle::comment),
            list_column(LAST_DRIVER_NAME).with_title("{last_driver}"),
        },
    };
}

// Driver has a unique, required name. Its list shows the last car only with the cars module and
// the last pump only with the pumps module.
TableDeclaration driver_declaration() {
    TableFacts facts{
        .position = 10,
        .routes = SELECT_DETAIL | DELETE | ADD_UPDATE,
        .lockable = true,
        .order_by_default = driver::name.name,
        .lists_menu = {{"/drivers", "{Drivers}", 4, Switch::MODULE_CARS, true}},
        .rest = {"drivers", REST_ALL, {Switch::MODULE_CARS}},
    };
    return {
        TableSpec("Driver", HIDEABLE | SEARCHABLE,
                  {
                      text_field(driver::name).set_unique().set_required().set_caption("{Driver}"),
                      text_field(driver::contact).set_nullable(),
                      text_field(driver::comment).set_nullable().set_widget(Widget::STRETCHED),
                  }),
        std::move(facts),
        {form_row(driver::name), form_row(driver::contact), form_row(driver::comment)},
        {
            list_column(driver::name),
            list_column(driver::contact),
            list_column(driver::comment),
            list_column(LAST_CAR).with_title("{last_vehicle}").when(Switch::MODULE_CARS),
            list_column(LAST_PUMP).with_title("{last_pump}").when(Switch::MODULE_PUMPS),
        },
    };
}

} // namespace

CarModel::CarModel() : VehicleModel(car_declaration()) {}

// Adds the transport type's name, empty when there is none or its name is null, and the name of
// the newest paired driver.
Value CarModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    const auto transport_type = related(record, car::transport_type.name);
    mapping[TRANSPORT_TYPE_NAME] =
        transport_type ? transport_type->get(transport_type::name).value_or("") : "";
    mapping[LAST_DRIVER_NAME] = car_driver_model().last_driver_name(record);
    return mapping;
}

// The option_key is ignored. The title is the registration number, followed by the volume in m³ in
// parentheses when it is set, then the transport type name in parentheses when there is one. An
// empty title is returned without either suffix.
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

// ---- Driver ----

DriverModel::DriverModel() : Model(driver_declaration()) {}

// Each registration number comes from its own pairing table, cars and pumps, and is empty text
// when the driver has never been paired there.
Value DriverModel::as_enhanced_dict(const Record& record) const {
    Value mapping = Model::as_enhanced_dict(record);
    mapping[LAST_CAR] = car_driver_model().last_vehicle_registration_number(record);
    mapping[LAST_PUMP] = pump_driver_model().last_vehicle_registration_number(record);
    return mapping;
}

// Built once on first call; every caller shares the same const instance.
const CarModel& car_model() {
    static const CarModel model;
    return model;
}

const DriverModel& driver_model() {
    static const DriverModel model;
    return model;
}

const VehicleDriverModel& car_driver_model() {
    // Pairing table "CarDriver", whose vehicle key points at "Car", at position 11.
    static const VehicleDriverModel model("CarDriver", "Car", 11);
    return model;
}

} // namespace qeldispatch::model
