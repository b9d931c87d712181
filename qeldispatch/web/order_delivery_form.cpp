/*
 * Builds and saves one combined form for an order and its first delivery. get_item_by_id and
 * get_form answer with flat items whose keys carry the part name as a prefix; prefixed_to_nested
 * and nested_to_prefixed convert between those items and nested {order, delivery} objects.
 * get_form runs each part through its own model's form and merges the two field lists. The answer
 * echoes the order's effective distance under _distance_driven_sent, so the next posted item shows
 * whether the distance changed and the delivery's zone must be chosen again. save_order_delivery
 * writes both records in one database transaction and keeps only the keys the current forms offer
 * for editing.
 */
#include "qeldispatch/web/order_delivery_form.hpp"

#include "common/text/trim.hpp"
#include "qeldispatch/base/helpers.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/web/form_protocol.hpp"

#include <set>

namespace qeldispatch::web {

namespace {

using model::Record;

constexpr const char* ORDER = "order";
constexpr const char* DELIVERY = "delivery";
// Read from the order part of a posted item and compared there with the posted distance; the
// answer writes it into the order part again.
constexpr const char* DISTANCE_SENT = "_distance_driven_sent";

// Gives an empty object when the part is missing or is not an object, so callers can index the
// result and pass it to a model's get_form without checking its type.
Value part(const Value& nested, const char* prefix) {
    const Value found = nested.value(prefix, Value::object());
    return found.is_object() ? found : Value::object();
}

// A typed distance: a number, or text that reads as one; nothing for null, empty text or
// anything else.
std::optional<double> distance_of(const Value& value) {
    // Text goes through parse_maybe_number first, so "5" yields 5.0, while text that does not read
    // as a number stays non-numeric and gives nullopt.
    const Value parsed = parse_maybe_number(value);
    if (parsed.is_number()) {
        return parsed.get<double>();
    }
    return std::nullopt;
}

// Only null and all-blank text count as unset; 0, false and any other value count as set.
bool is_set(const Value& value) {
    return !value.is_null() &&
           !(value.is_string() && qel::text::trim_blanks(value.get<std::string>()).empty());
}

// The distance the order is charged by: the one typed by hand when there is one, else the one
// calculated from the site.
Value effective_distance(const Value& order) {
    // A typed 0 counts as set here, so the effective distance is then 0, while the zone lookup in
    // get_form treats a typed 0 as none and falls back to distance_driven.
    const Value modified = order.value(model::order::distance_driven_modified.name, Value());
    return is_set(modified) ? modified
                            : order.value(model::order::distance_driven.name, Value(nullptr));
}

// The keys that a form offers for editing: the keys of its fields that are not read-only, and
// their "_..._human" texts.
void add_editable_keys(const Value& fields, std::set<std::string>& keys) {
    // Recurses into nested arrays and "group" entries, so fields inside rows or groups count like
    // top-level ones; non-object entries and fields without a string "k" add nothing.
    for (const auto& field : fields) {
        if (field.is_array()) {
            add_editable_keys(field, keys);
            continue;
        }
        if (!field.is_object()) {
            continue;
        }
        if (field.contains("group")) {
            add_editable_keys(field["group"], keys);
            continue;
        }
        // Buttons, headers, info boxes and read-only fields are shown but are never written, so
        // their keys stay out of the set and any posted value for them is dropped.
        const bool shown_only = field.value("_read_only", false) || field.value("_button", false) ||
                                field.value("_header", false) || field.value("_infobox", false);
        const Value key = field.value("k", Value(nullptr));
        if (shown_only || !key.is_string()) {
            continue;
        }
        keys.insert(key.get<std::string>());
        // The human-text twin is admitted too: the key "unload_end_t" also admits
        // "_unload_end_t_human", so a time the user typed as text reaches from_enhanced_dict.
        keys.insert("_" + key.get<std::string>() + "_human");
    }
}

// Copies only the allowed keys from the posted object. An allowed key that was not posted is left
// out rather than set to null, so the record keeps its stored value.
Value only_editable(const Value& posted, const Value& fields) {
    std::set<std::string> keys;
    add_editable_keys(fields, keys);
    Value taken = Value::object();
    for (const auto& [key, value] : posted.items()) {
        if (keys.contains(key)) {
            taken[key] = value;
        }
    }
    return taken;
}

} // namespace

// Takes only the first of the order's deliveries; an order without deliveries gets an empty
// delivery part, so the item then holds only order_ keys.
Value OrderDeliveryForm::get_item_by_id(long long id) const {
    const auto& orders = model::order_model();
    const Record order = orders.get(id);
    const auto loads = orders.deliveries(order);
    Value nested = {{ORDER, orders.as_enhanced_dict(order)},
                    {DELIVERY, loads.empty() ? Value::object()
                                             : model::delivery_model().enhanced_with_order(
                                                   loads.front(), order)}};
    return nested_to_prefixed(nested);
}

model::FormAndData OrderDeliveryForm::get_form(Value data) const {
    // A non-object input counts as empty, which makes both parts empty objects.
    const Value nested = prefixed_to_nested(data.is_object() ? data : Value::object());
    Value order = part(nested, ORDER);
    Value delivery = part(nested, DELIVERY);

    const Value distance = effective_distance(order);
    // The zone is chosen again only when the client echoed _distance_driven_sent and
    // compare_maybe_numbers finds it different from the posted effective distance. Example: echoed
    // 12 and posted modified 40, so the zone is recalculated; a first request without the key
    // keeps the posted zone.
    if (order.contains(DISTANCE_SENT) && !compare_maybe_numbers(order[DISTANCE_SENT], distance)) {
        std::optional<long long> zone;
        // Without automatic charging, zone stays empty and the lines below set the delivery's zone
        // to null.
        if (delivery.value("_charge_transport_automatically", false) == true) {
            // An empty or zero distance typed by hand counts as none typed.
            const auto modified =
                distance_of(order.value(model::order::distance_driven_modified.name, Value()));
            const auto driven =
                modified && *modified != 0.0
                    ? modified
                    : distance_of(order.value(model::order::distance_driven.name, Value()));
            // The vehicle may arrive as text. Only a value that parses to an integer is passed to
            // preferred_zone_id; anything else is passed as nullopt.
            const Value vehicle =
                parse_maybe_number(delivery.value(model::delivery::vehicle.name, Value(nullptr)));
            zone = model::preferred_zone_id(driven, vehicle.is_number_integer()
                                                        ? std::optional(vehicle.get<long long>())
                                                        : std::nullopt);
        }
        // The stored zone and _preferred_zone_id receive the same value, which is null when no
        // zone fits the distance.
        const Value chosen = zone ? Value(*zone) : Value(nullptr);
        delivery[model::delivery::transport_zone.name] = chosen;
        delivery["_preferred_zone_id"] = chosen;
    }

    // Both parts are moved into their models' get_form and are not read again; everything after
    // this uses each result's form and data.
    model::FormAndData delivery_form = model::delivery_model().get_form(std::move(delivery));
    model::FormAndData order_form = model::order_model().get_form(std::move(order));

    // The order form supplies the header and its other settings; only "fields" is replaced, by the
    // merged prefixed list with the order's fields first.
    Value form = order_form.form;
    form["fields"] = prefixed_form_fields(
        {{ORDER, order_form.form["fields"]}, {DELIVERY, delivery_form.form["fields"]}});
    // The Save URL carries the id from the order form's data, or 0 when it has none; dump() writes
    // the id 1 as "1", giving update_nonmodel/OrderDelivery/1.
    const Value id = order_form.data.value(model::ID, Value(nullptr));
    form["buttons"] = Value::array({
        {{"type", "callback"},
         {"text", "{go_back}"},
         {"icon", "fa-backward"},
         {"secondary", true},
         {"callbacks", {"back"}}},
        {{"type", "callback"},
         {"text", "{Save}"},
         {"icon", "fa-save"},
         {"callbacks", {"submit", "back"}},
         {"url", "update_nonmodel/OrderDelivery/" + (id.is_null() ? std::string("0") : id.dump())}},
    });

    // Records the distance of this answer so the next posted item carries it back for the
    // comparison in get_form.
    order_form.data[DISTANCE_SENT] = effective_distance(order_form.data);
    Value item = nested_to_prefixed(
        {{ORDER, std::move(order_form.data)}, {DELIVERY, std::move(delivery_form.data)}});
    return {std::move(form), std::move(item)};
}

// One shared instance, constructed on first call.
const OrderDeliveryForm& order_delivery_form() {
    static const OrderDeliveryForm form;
    return form;
}

void save_order_delivery(long long order_id, const Value& posted) {
    const auto& orders = model::order_model();
    const auto& deliveries = model::delivery_model();
    // Both lock checks run before the transaction, so a locked table refuses the save before
    // anything is read or written.
    model::raise_if_table_locked(orders.name());
    model::raise_if_table_locked(deliveries.name());
    const Value nested = prefixed_to_nested(posted);
    db::database().with_transaction([&] {
        Record order = orders.get(order_id);
        const auto loads = orders.deliveries(order);
        // What the forms offer for editing, as they show the stored records now.
        const Value order_fields = orders.get_form(orders.as_enhanced_dict(order)).form["fields"];
        // Stays empty when the order has no delivery; the posted delivery part is then ignored.
        std::optional<Record> delivery;
        Value delivery_fields = Value::array();
        if (!loads.empty()) {
            delivery = loads.front();
            delivery_fields = deliveries.get_form(deliveries.enhanced_with_order(*delivery, order))
                                  .form["fields"];
        }
        // The order is written before the delivery, and both writes are filtered by the fields of
        // forms built from the stored records, not from the posted item.
        orders.from_enhanced_dict(order, only_editable(part(nested, ORDER), order_fields), false);
        if (delivery) {
            deliveries.from_enhanced_dict(
                *delivery, only_editable(part(nested, DELIVERY), delivery_fields), false);
        }
    });
}

} // namespace qeldispatch::web
