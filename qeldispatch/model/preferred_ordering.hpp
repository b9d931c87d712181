// PreferredOrdering: the ordering that a user last chose for a list.
#pragma once

#include "qeldispatch/model/record/model.hpp"

namespace qeldispatch::model {

namespace preferred_ordering {
inline constexpr Field<std::string> table_name{"table_name"};
inline constexpr Field<std::string> order_by{"order_by"};
inline constexpr Field<long long> user{"user"};
} // namespace preferred_ordering

const Model& preferred_ordering_model();

} // namespace qeldispatch::model
