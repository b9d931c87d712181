// Stock movements: every change of a material's stock, in kilograms. Production writes one per
// dosed material of a batch (negative), a sale one per sale, the storekeeper the material
// received. The stock of a material is the sum of its movements.
//
// Declared here as far as the filing of the plant's reports needs it: the table, its list and
// its mapping for the browser. Entering movements by hand comes with the material sales.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <string>

namespace qeldispatch::model {

namespace stock_movement {
inline constexpr Field<long long> material{"material"};
inline constexpr Field<long long> batch{"batch"};
inline constexpr Field<double> weight{"weight"};
inline constexpr Field<std::string> sheet_number{"sheet_number"};
inline constexpr Field<long long> t{"t"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace stock_movement

class StockMovementModel : public Model {
public:
    StockMovementModel();

    std::vector<std::string> get_prefetches() const override { return {"Material"}; }
    // Adds `_material_name` (the long name, else the name), `_weight_str` (the weight with its
    // sign always written: "+20.0", "-50.0") and `_is_manual` (neither batch nor sale).
    Value as_enhanced_dict(const Record& record) const override;
    // The list columns' values alone, with the material's name and the signed weight.
    Value search_dict(const Record& record) const override;
};

const StockMovementModel& stock_movement_model();

} // namespace qeldispatch::model
