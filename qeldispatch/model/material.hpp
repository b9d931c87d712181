// Material: what the plant doses (cements, aggregates, water, admixtures, additions). The
// manager learns the materials from the material list that the server writes whenever they
// change.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <array>
#include <string>
#include <string_view>

namespace qeldispatch::model {

namespace material {
inline constexpr Field<std::string> type{"type"};
inline constexpr Field<std::string> name{"name"};
inline constexpr Field<std::string> long_name{"long_name"};
inline constexpr Field<std::string> name_for_print{"name_for_print"};
inline constexpr Field<double> density{"density"};
inline constexpr Field<double> internal_moisture{"internal_moisture"};
inline constexpr Field<std::string> comment{"comment"};
} // namespace material

// The material types, in the order of the groups of the recipe form.
inline constexpr std::array<const char*, 5> ALLOWED_TYPES = {"Admixture", "Aggregate", "Cement",
                                                             "Water", "Addition"};

class MaterialModel : public Model {
public:
    MaterialModel();

    // {type: [options of the visible materials of that type, sorted by normalised title]} for
    // every type of ALLOWED_TYPES, in that order.
    Value get_by_types() const;
};

const MaterialModel& material_model();

} // namespace qeldispatch::model
