// Transport zones: bands of distance from the plant with the transport price charged for a
// delivery that goes that far. A zone that a delivery was charged by cannot be deleted.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <string>

namespace qeldispatch::model {

namespace transport_zone {
inline constexpr Field<long long> distance_km_min{"distance_km_min"};
inline constexpr Field<bool> distance_min_inclusive{"distance_min_inclusive"};
inline constexpr Field<long long> distance_km_max{"distance_km_max"};
inline constexpr Field<bool> distance_max_inclusive{"distance_max_inclusive"};
inline constexpr Field<double> price_per_m3{"price_per_m3"};
inline constexpr Field<bool> price_is_per_m3{"price_is_per_m3"};
inline constexpr Field<double> minimal_volume{"minimal_volume"};
inline constexpr Field<long long> transport_type{"transport_type"};
} // namespace transport_zone

class TransportZoneModel : public Model {
public:
    TransportZoneModel();

    std::vector<std::string> get_prefetches() const override { return {"TransportType"}; }
    // Adds `_transport_type_name` (empty text without a type) and `_price_str` (the price
    // rounded to the currency precision, with the currency symbol).
    Value as_enhanced_dict(const Record& record) const override;
    using Model::as_form_option;
    // "<min> - <max> km, <price>[ / m³][ (<transport type>)]".
    Value as_form_option(const Record& record,
                         const std::string& option_key = "name") const override;
    // The zone options for a drop-down: the empty option, then every zone; the preferred one
    // carries a bold font weight in `attrs`.
    Value zone_options(const std::optional<long long>& preferred_zone_id) const;
};

const TransportZoneModel& transport_zone_model();

} // namespace qeldispatch::model
