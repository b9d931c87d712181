// Vehicles and drivers: the vehicle base shared by trucks (Car) and pumps, trucks, drivers and
// the pairings that remember which driver last drove which vehicle (CarDriver here, PumpDriver
// with the pumps). Pairings are written only by update_pair; they go with their vehicle or
// driver, and while one exists its vehicle and driver cannot be hidden.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qeldispatch::model {

namespace vehicle {
inline constexpr Field<std::string> registration_number{"registration_number"};
inline constexpr Field<double> volume{"volume"};
inline constexpr Field<double> price_per_km{"price_per_km"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace vehicle

namespace car {
inline constexpr Field<std::string> operator_{"operator"};
inline constexpr Field<std::string> car_type{"car_type"};
inline constexpr Field<long long> transport_type{"transport_type"};
inline constexpr Field<bool> charge_transport_automatically{"charge_transport_automatically"};
} // namespace car

namespace driver {
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> contact{"contact"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace driver

namespace vehicle_driver {
inline constexpr Field<long long> vehicle{"vehicle"};
inline constexpr Field<long long> driver{"driver"};
inline constexpr Field<long long> t{"t"};
} // namespace vehicle_driver

// The fields every vehicle table begins with.
std::vector<FieldSpec> vehicle_fields();

// The base of every vehicle table (no table of its own).
class VehicleModel : public Model {
public:
    using Model::Model;

    // Refuses a volume of 0 or less (ValueError "<Table>.volume=<value>: ...").
    void validate(Record& record) const override;
};

// The base of the pairing tables: one row per vehicle and driver, with the time they last went
// out together.
class VehicleDriverModel : public Model {
public:
    // `vehicle_table`: the vehicle table the pairings point at ("Car", "Pump"); `position`: the
    // pairing table's place among the tables.
    VehicleDriverModel(std::string table_name, const std::string& vehicle_table, int position);

    // The pairing of the vehicle / driver with the latest time (the newest row among equal
    // times), or nothing.
    std::optional<Record> get_last_for_vehicle(long long vehicle_id) const;
    std::optional<Record> get_last_for_driver(long long driver_id) const;

    // Records that the driver drove the vehicle at `t` (Unix seconds, fraction dropped): both
    // given, the pairing is refreshed or made; only a vehicle, every pairing of the vehicle is
    // removed; only a driver, every pairing of the driver; neither, nothing. In one transaction.
    void update_pair(std::optional<long long> vehicle_id, std::optional<long long> driver_id,
                     double t) const;

    // For the enhanced mappings: the name of the driver of the vehicle's newest pairing, and the
    // registration number of the vehicle of the driver's newest pairing; empty text when there is
    // none. The pairings loaded with a list of vehicles or drivers are used when there are.
    std::string last_driver_name(const Record& vehicle) const;
    std::string last_vehicle_registration_number(const Record& driver) const;
};

class CarModel : public VehicleModel {
public:
    CarModel();

    std::vector<std::string> get_prefetches() const override {
        return {"TransportType", "CarDriver"};
    }
    // Adds `_transport_type_name` and `_last_driver_name` (empty texts when there are none).
    Value as_enhanced_dict(const Record& record) const override;
    std::vector<std::string> form_option_extras() const override { return {"comment"}; }
    using Model::as_form_option;
    // The registration number with the comment, then the volume and the transport type in
    // parentheses: "1A2 3456 (new) (8.0 m³) (Mixer)".
    Value as_form_option(const Record& record,
                         const std::string& option_key = "registration_number") const override;
};

class DriverModel : public Model {
public:
    DriverModel();

    std::vector<std::string> get_prefetches() const override { return {"CarDriver", "PumpDriver"}; }
    // Adds `_last_car_registration_number` and `_last_pump_registration_number`: the vehicle of
    // the driver's latest pairing of each kind, or empty text.
    Value as_enhanced_dict(const Record& record) const override;
    std::vector<std::string> form_option_extras() const override { return {"contact"}; }
};

const CarModel& car_model();
const DriverModel& driver_model();
const VehicleDriverModel& car_driver_model();

// The vehicle form and list columns shared by trucks and pumps: registration number, volume,
// price per km (with the prices module; in lists only without transport zones) and comment.
} // namespace qeldispatch::model
