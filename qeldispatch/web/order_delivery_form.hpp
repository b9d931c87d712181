// The order-delivery form: an order and its first delivery edited in one form, their fields
// prefixed "order_" and "delivery_", and the save of both in one exclusive transaction.
#pragma once

#include "qeldispatch/model/record/model.hpp"

#include <string>

namespace qeldispatch::web {

using Value = nlohmann::ordered_json;

class OrderDeliveryForm : public model::BaseForm {
public:
    // The order's enhanced mapping and its first delivery's, prefixed; InstanceNotFound for an
    // order that does not exist.
    Value get_item_by_id(long long id) const override;
    // The order form's header, the order's fields and then the delivery's, prefixed. When the
    // order's distance changed since the last answer, a delivery whose truck charges transport
    // automatically takes the zone that fits the new distance (none when none fits).
    model::FormAndData get_form(Value data) const override;
};

const OrderDeliveryForm& order_delivery_form();

// Saves the posted prefixed values into the order and its first delivery, in one exclusive
// transaction after the lock checks of both tables: only the values that the two forms offer for
// editing (and the "_..._human" texts of those) are taken; every other posted key, such as the
// status or the ordered volume of a page opened before the plant finished the order, is
// ignored. InstanceNotFound for an order that does not exist; nothing is saved when either
// update is refused.
void save_order_delivery(long long order_id, const Value& posted);

} // namespace qeldispatch::web
