// The prices of a stored order: its price list and unit price (chosen once, when the order is
// made), the transport zones that fit a delivery, and OrderCalc, which gathers the order's
// snapshots (deliveries, batches, surcharge lines) once and gives the breakdown of the pure
// calculation in order_price.hpp.
#pragma once

#include "qeldispatch/model/order_price.hpp"
#include "qeldispatch/model/record/model.hpp"

#include <optional>
#include <vector>

namespace qeldispatch::model {

// `pricelist` and `pricelist_name` from a price list, its id, or null (the default list, both
// null). An id that names no list fails with ValueError "{This pricelist does not exist}" and
// changes nothing. Does not save.
void set_pricelist(Record& order, const Value& pricelist_or_id);

// `best_price`, `best_price_modifier` and `best_price_note` for the recipe from the order's
// customer, site and price list (the special prices and the price lists). Does not save.
void set_price(Record& order, std::optional<long long> recipe);

// Every zone once: those that fit the distance (the bounds inclusive as each zone says) and are
// meant for the car's transport type first, then fitting zones for any type, then the fitting
// zones of other types, then all the rest. No distance: no zone fits.
std::vector<Record> get_zones(std::optional<double> distance, std::optional<long long> car);

// The zone to charge a delivery by when its truck charges transport automatically: the first
// fitting zone of the car's type, else of no type; nothing when none fits.
std::optional<long long> preferred_zone_id(std::optional<double> distance,
                                           std::optional<long long> car);

// The zones of get_zones with the preferred one of preferred_zone_id, from one reading of the
// zones (the expedition form asks for both at every change of distance or truck).
struct ZoneFit {
    std::vector<Record> zones;
    std::optional<long long> preferred;
};
ZoneFit fit_zones(std::optional<double> distance, std::optional<long long> car);

// The inputs of the order price calculation as the order's rows hold them now.
OrderPricing order_pricing(const Record& order);

// The price breakdown of one order, computed once on first use and kept.
class OrderCalc {
public:
    explicit OrderCalc(Record order) : order_(std::move(order)) {}

    const OrderPrice& values() const;

    std::optional<double> get_price_concrete() const { return values().price_concrete; }
    std::optional<double> calc_distance_driven() const {
        return values().distance_driven_calculated;
    }
    std::optional<double> calc_price_transport() const {
        return values().price_transport_calculated;
    }
    double calc_price_surcharges() const { return values().price_surcharges_calculated; }
    std::optional<double> get_price_transport() const { return values().price_transport; }
    double get_price_surcharges() const { return values().price_surcharges; }
    double get_price_surcharges_correction() const { return values().price_surcharges_correction; }
    double calc_price_total() const { return values().price_total_calculated; }
    double calc_rounding() const { return values().rounding_calculated; }
    double calc_price_grand_total() const { return values().price_grand_total_calculated; }

private:
    Record order_;
    mutable std::optional<OrderPrice> values_;
};

} // namespace qeldispatch::model
