#include "qeldispatch/model/preferred_ordering.hpp"

namespace qeldispatch::model {

const Model& preferred_ordering_model() {
    static const Model model(TableSpec("PreferredOrdering", PLAIN,
                                       {
                                           text_field("table_name"),
                                           text_field("order_by").set_default(""),
                                           nullable_foreign_key("user", "User", OnDelete::CASCADE),
                                       },
                                       {{"table_name", "user"}}));
    return model;
}

} // namespace qeldispatch::model
