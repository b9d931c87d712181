// The order price calculation as a pure function: the stored snapshots of one order (its unit
// price and volume, the distance driven, each delivery's truck and zone prices, its surcharge
// lines and the values the user set by hand) in, the price breakdown with VAT and the rounding to
// whole currency units out. Nothing here reads the database; OrderCalc gathers the inputs of an
// order and reads every value of one breakdown.
#pragma once

#include "qeldispatch/model/record/enumeration.hpp"

#include <optional>
#include <vector>

namespace qeldispatch::model {

// How transport is priced: per km of the truck, or by the delivery's transport zone (the
// configuration switch `transport_zones`).
enum class TransportPricing { PER_KM, ZONES };

// The price snapshots of one delivery.
struct DeliveryPricing {
    std::optional<double> car_price_per_km;
    std::optional<double> price_per_km_modified; // preferred when set and not 0
    bool has_zone = false;
    std::optional<double> zone_price;           // transport_zone_price_per_m3
    std::optional<double> zone_price_is_per_m3; // 1.0 or 0.0; null counts as not per m³
    std::optional<double> zone_minimal_volume;
    // The volume of the delivery's batches (a batch without a volume counts 0); nothing when it
    // has no batch.
    std::optional<double> batches_volume;
};

// The transport price of one delivery carrying `volume` m³ over `km`: per km the price per km
// (the modified one when set and not 0, else the truck's) × km; by zones nothing without a zone
// or zone price, the zone price once when it is not per m³, else the zone price × the larger of
// the volume and the zone's minimal volume (each 0 when empty). Nothing when no price applies.
std::optional<double> delivery_transport_price(const DeliveryPricing& delivery,
                                               TransportPricing pricing,
                                               std::optional<double> volume,
                                               std::optional<double> km);

// One surcharge line of the order.
struct SurchargePricing {
    SurchargePriceType type = SurchargePriceType::FIXED;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> percentage;
};

struct OrderPricing {
    std::optional<double> best_price; // the unit price per m³
    std::optional<double> volume;     // the whole order volume, returned concrete included
    std::optional<double> distance_driven;
    std::optional<double> distance_driven_modified;
    std::optional<double> price_transport_modified;
    std::optional<double> price_surcharges_modified;
    std::vector<DeliveryPricing> deliveries;
    std::vector<SurchargePricing> surcharges;
    TransportPricing transport = TransportPricing::PER_KM;
    std::optional<long long> vat_rate; // whole percent; nothing: no VAT
};

// The breakdown. Values set by the user win over the calculated ones (0 counts as set).
struct OrderPrice {
    std::optional<double> price_concrete; // best price × volume
    std::optional<double> distance_driven_calculated;
    // The sum of the deliveries' transport prices. A single delivery carries the order volume;
    // with several (a continuous order, a truck each), each carries its own batches and a
    // delivery without batches (the truck still to come) is not charged.
    std::optional<double> price_transport_calculated;
    double price_surcharges_calculated = 0; // the lines' totals, an empty total counting 0
    std::optional<double> price_transport;
    double price_surcharges = 0;
    double price_surcharges_correction = 0; // the user's surcharge total less the calculated one
    double price_total_calculated = 0;      // concrete + transport + surcharges, empty as 0
    double price_total_with_vat = 0;        // the total with VAT, as computed
    // The total with VAT rounded half up to hundredths in decimal, then to whole units, as the
    // tax documents round it; the rounding is that whole amount less the total with VAT to the
    // cent, so both are exact to the cent.
    double rounding_calculated = 0;
    double price_grand_total_calculated = 0;
};

OrderPrice calculate_order_price(const OrderPricing& order);

// The VAT of an amount at a whole-percent rate, and the amount with it (unchanged without a
// rate).
std::optional<double> vat_at(std::optional<double> amount, std::optional<long long> rate);
std::optional<double> with_vat_at(std::optional<double> amount, std::optional<long long> rate);

} // namespace qeldispatch::model
