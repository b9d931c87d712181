/*
 * Builds the PreferredOrdering table's model once, on the first call, and returns that same
 * instance afterwards; each row ties a table name and an order_by text, empty by default, to a
 * user, and cascades away when that user is deleted.
 */
#include "qeldispatch/model/preferred_ordering.hpp"

namespace qeldispatch::model {

const Model& preferred_ordering_model() {
    static const Model model(TableDeclaration{
        TableSpec("PreferredOrdering", PLAIN,
                  {
                      text_field(preferred_ordering::table_name),
                      text_field(preferred_ordering::order_by).set_default(""),
                      nullable_foreign_key(preferred_ordering::user, "User", OnDelete::CASCADE),
                  },
                  {{preferred_ordering::table_name.name, preferred_ordering::user.name}}),
        TableFacts{.position = 38},
        {},
        {},
    });
    return model;
}

} // namespace qeldispatch::model
