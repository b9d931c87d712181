/*
 * Reads an order's price list, unit price, fitting transport zones and price inputs from the
 * models, and hands them to the pure calculation in order_price. set_pricelist and set_price write
 * fields into the order record and do not save it. get_zones, preferred_zone_id and fit_zones all
 * rank every stored zone through ranked_zones, which sorts by fit and transport type and keeps id
 * order inside each rank. order_pricing copies the order's fields, its deliveries with their batch
 * volumes and its surcharge lines into an OrderPricing. OrderCalc runs calculate_order_price on
 * that once and keeps the result.
 */
#include "qeldispatch/model/order_calc.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace qeldispatch::model {

namespace {

// Accepts an integer id or its text form, read by parse_integer; any other kind of value gives
// nothing, which set_pricelist then reports as a missing list.
std::optional<long long> id_in(const Value& value) {
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_string()) {
        return qel::text::parse_integer(value.get<std::string>());
    }
    return std::nullopt;
}

// A missing bound counts as 0, and only a flag equal to true makes a bound inclusive. Example: a
// zone from 10 to 20 km with the minimum inclusive and the maximum not takes 10 and 19.9 but not
// 20; a zone without a maximum takes no distance above 0.
bool fits(const Record& zone, double distance) {
    const double low = static_cast<double>(zone.get(transport_zone::distance_km_min).value_or(0));
    const double high = static_cast<double>(zone.get(transport_zone::distance_km_max).value_or(0));
    const bool above = distance > low || (distance == low &&
                                          zone.get(transport_zone::distance_min_inclusive) == true);
    const bool below =
        distance < high ||
        (distance == high && zone.get(transport_zone::distance_max_inclusive) == true);
    return above && below;
}

// Nothing without a car or when the car id is not found; otherwise the car's transport type, which
// may itself be empty.
std::optional<long long> car_type(std::optional<long long> car) {
    if (!car) {
        return std::nullopt;
    }
    const auto found = car_model().find(*car);
    return found ? found->get(car::transport_type) : std::nullopt;
}

// Zones in the order of get_zones, with the rank of each: 0 the car's type, 1 no type, 2 another
// type, 3 not fitting.
std::vector<std::pair<int, Record>> ranked_zones(std::optional<double> distance,
                                                 std::optional<long long> car) {
    const auto type = car_type(car);
    std::vector<std::pair<int, Record>> ranked;
    // Zones are read in id order so that the stable sort below leaves each rank in id order.
    for (Record& zone : transport_zone_model().select().order_by(ID).all()) {
        int rank = 3;
        // Without a distance every zone stays at rank 3, so nothing is preferred and the zones
        // come back in id order.
        if (distance && fits(zone, *distance)) {
            const auto zone_type = zone.get(transport_zone::transport_type);
            // When the car has no type, zone_type == type holds for zones without a type, so those
            // rank 0 and every typed fitting zone ranks 2.
            rank = zone_type == type ? 0 : !zone_type ? 1 : 2;
        }
        ranked.emplace_back(rank, std::move(zone));
    }
    // Stable rather than plain sort: the id order inside each rank decides which zone is first in
    // it.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    return ranked;
}

} // namespace

void set_pricelist(Record& order, const Value& pricelist_or_id) {
    spdlog::debug("Order(id={}).set_pricelist({})",
                  order.id() ? std::to_string(*order.id()) : "None", literal(pricelist_or_id));
    // Null means the default list, so both fields are cleared.
    if (pricelist_or_id.is_null()) {
        order.set(order::pricelist, std::optional<long long>());
        order.set(order::pricelist_name, std::optional<std::string>());
        return;
    }
    const auto id = id_in(pricelist_or_id);
    const auto list = id ? pricelist_model().find(*id) : std::nullopt;
    // The throw comes before any set, so an unknown id leaves the order unchanged.
    if (!list) {
        throw ValueError("{This pricelist does not exist}");
    }
    order.set(order::pricelist, id);
    order.set(order::pricelist_name, list->get(pricelist::name));
}

void set_price(Record& order, std::optional<long long> recipe) {
    const SpecialPriceModel& prices = special_price_model();
    const auto customer = order.get(order::customer);
    const auto site = order.get(order::construction_site);
    // The special price found for recipe, customer and site and the order's price list both go to
    // calc_chosen_price, whose result is stored as the unit price.
    BestPrice best = prices.get_best_price(recipe, customer, site);
    const auto price =
        prices.calc_chosen_price(recipe, best.special_price, order.get(order::pricelist));
    order.set(order::best_price, price);
    order.set(order::best_price_note, std::optional(best.note));
    // The modifier is looked up only when a special price was found; otherwise the field is
    // cleared.
    order.set(order::best_price_modifier, best.special_price
                                              ? std::optional(prices.modifier(*best.special_price))
                                              : std::nullopt);
    spdlog::debug("Order(id={}): unit price {} ({})",
                  order.id() ? std::to_string(*order.id()) : "None",
                  price ? qel::text::real_text(*price) : "None", best.note);
}

std::vector<Record> get_zones(std::optional<double> distance, std::optional<long long> car) {
    std::vector<Record> zones;
    // Only the order of the zones is kept; the ranks are dropped.
    for (auto& [rank, zone] : ranked_zones(distance, car)) {
        zones.push_back(std::move(zone));
    }
    return zones;
}

std::optional<long long> preferred_zone_id(std::optional<double> distance,
                                           std::optional<long long> car) {
    const auto ranked = ranked_zones(distance, car);
    // The sort puts the best rank first, so checking the front is enough: rank 0 or 1 is a fitting
    // zone of the car's type or of no type, while ranks 2 and 3 give nothing.
    if (ranked.empty() || ranked.front().first > 1) {
        return std::nullopt;
    }
    return ranked.front().second.id();
}

ZoneFit fit_zones(std::optional<double> distance, std::optional<long long> car) {
    ZoneFit fit;
    // One ranked_zones call serves both results, where calling get_zones and preferred_zone_id
    // would read the zones twice.
    auto ranked = ranked_zones(distance, car);
    if (!ranked.empty() && ranked.front().first <= 1) {
        fit.preferred = ranked.front().second.id();
    }
    for (auto& [rank, zone] : ranked) {
        fit.zones.push_back(std::move(zone));
    }
    return fit;
}

OrderPricing order_pricing(const Record& order) {
    OrderPricing pricing;
    pricing.best_price = order.get(order::best_price);
    pricing.volume = order.get(order::volume);
    pricing.distance_driven = order.get(order::distance_driven);
    pricing.distance_driven_modified = order.get(order::distance_driven_modified);
    pricing.price_transport_modified = order.get(order::price_transport_modified);
    pricing.price_surcharges_modified = order.get(order::price_surcharges_modified);
    // The configuration switch decides the pricing mode of every delivery of the order.
    pricing.transport =
        is_on(Switch::TRANSPORT_ZONES) ? TransportPricing::ZONES : TransportPricing::PER_KM;
    pricing.vat_rate = setup_model().setting(setup::vat_rate);

    const auto loads = order_model().deliveries(order);
    for (const Record& load : loads) {
        DeliveryPricing delivery;
        delivery.car_price_per_km = load.get(delivery::car_price_per_km);
        delivery.price_per_km_modified = load.get(delivery::price_per_km_modified);
        delivery.has_zone = load.get(delivery::transport_zone).has_value();
        delivery.zone_price = load.get(delivery::transport_zone_price_per_m3);
        delivery.zone_price_is_per_m3 = load.get(delivery::transport_zone_price_is_per_m3);
        delivery.zone_minimal_volume = load.get(delivery::transport_zone_minimal_volume);
        // Only the trucks of an order of several carry their own loads.
        if (loads.size() > 1) {
            // batches_volume starts empty and becomes a number at the first batch, so a delivery
            // without batches keeps nothing and calculate_order_price skips it. Batches of 3 and 5
            // m³ give 8, and a batch without a volume adds 0. With one delivery it stays empty,
            // since the order volume is used then.
            for (const Record& mixed : delivery_model().batches(load)) {
                delivery.batches_volume =
                    delivery.batches_volume.value_or(0.0) + mixed.get(batch::volume).value_or(0.0);
            }
        }
        pricing.deliveries.push_back(delivery);
    }
    // Each surcharge line referring to the order through its `order` field becomes one
    // SurchargePricing, its type taken from price_type_of.
    for (const Record& line : order_model().referring(order, order_surcharge_model(), "order")) {
        pricing.surcharges.push_back({BaseSurchargeModel::price_type_of(line),
                                      line.get(surcharge::price), line.get(surcharge::amount),
                                      line.get(surcharge::percentage)});
    }
    return pricing;
}

const OrderPrice& OrderCalc::values() const {
    // The rows are read on the first call only; later calls return the kept breakdown even if the
    // stored rows have changed since.
    if (!values_) {
        values_ = calculate_order_price(order_pricing(order_));
    }
    return *values_;
}

} // namespace qeldispatch::model
