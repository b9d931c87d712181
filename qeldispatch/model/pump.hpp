// Pumps as vehicles, with the pairings of pumps and drivers. Pump orders and their prices come
// with the pump module's own tables.
#pragma once

#include "qeldispatch/model/vehicle.hpp"

namespace qeldispatch::model {

namespace pump {
inline constexpr Field<std::string> pump_type{"pump_type"};
inline constexpr Field<double> price_per_hour{"price_per_hour"};
} // namespace pump

class PumpModel : public VehicleModel {
public:
    PumpModel();

    std::vector<std::string> get_prefetches() const override { return {"PumpDriver"}; }
    // The prices rounded to the currency precision, and `_last_driver_name`.
    Value as_enhanced_dict(const Record& record) const override;
    using Model::as_form_option;
    // The registration number.
    Value as_form_option(const Record& record,
                         const std::string& option_key = "registration_number") const override;
};

const PumpModel& pump_model();
const VehicleDriverModel& pump_driver_model();

} // namespace qeldispatch::model
