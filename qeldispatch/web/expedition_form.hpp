// The expedition form: the dispatcher's main screen, from which an order goes to production
// through /produce. It keeps no state between requests: the item carries the values as they were
// when the form was last answered (`_sent_data`), and each request handles the fields that changed
// since, fills in what follows from them (the contract's defaults, the customer's price list, the
// site's distance and transport zone, the truck's last driver), works out the price preview and
// builds the fields.
#pragma once

#include "qeldispatch/model/record/model.hpp"

namespace qeldispatch::web {

using Value = nlohmann::ordered_json;

class ExpeditionsForm : public model::BaseForm {
public:
    // The last-typed values (State), the thermometer's reading and the Setup's defaults.
    Value get_default_item() const override;
    // One form request: reads only, every record at most once.
    model::FormAndData get_form(Value data) const override;
};

const ExpeditionsForm& expeditions_form();

// The fields whose changes the form handles, in the order it handles them.
inline constexpr const char* EXPEDITION_TRACKED_FIELDS[] = {
    "contract_id", "customer_id",  "construction_site_id",
    "recipe_id",   "pricelist_id", "continuous_mode",
    "vehicle_id",  "driver_id",    "distance_driven_modified"};

} // namespace qeldispatch::web
