/*
 * Computes one order's price breakdown from an OrderPricing without touching the database. The
 * concrete price comes from unit price and volume, and transport is the sum of each delivery's
 * delivery_transport_price. Surcharges go through price_calc, then the hand-set overrides apply,
 * then VAT from with_vat_at and the rounding to whole units.
 */
#include "qeldispatch/model/order_price.hpp"

#include "common/text/number_text.hpp"
#include "qeldispatch/model/surcharge.hpp"

#include <algorithm>

namespace qeldispatch::model {

std::optional<double> delivery_transport_price(const DeliveryPricing& delivery,
                                               TransportPricing pricing,
                                               std::optional<double> volume,
                                               std::optional<double> km) {
    if (pricing == TransportPricing::PER_KM) {
        const auto& modified = delivery.price_per_km_modified;
        // The optional itself is chosen, so a modified price of 0 falls back to the truck's, and a
        // modified price still applies without a truck price. Example: 50 per km over 24 km gives
        // 1200; a missing km counts 0.
        const auto per_km = modified && *modified != 0.0 ? modified : delivery.car_price_per_km;
        if (!per_km) {
            return std::nullopt;
        }
        return *per_km * km.value_or(0.0);
    }
    if (!delivery.has_zone || !delivery.zone_price) {
        return std::nullopt;
    }
    // A flag of 0 or null means one flat price per delivery, whatever the volume.
    if (delivery.zone_price_is_per_m3.value_or(0.0) == 0.0) {
        return delivery.zone_price;
    }
    // Example: at 100 per m³ with a minimal volume of 6, 4 m³ is charged 600 and 8 m³ 800.
    return *delivery.zone_price *
           std::max(volume.value_or(0.0), delivery.zone_minimal_volume.value_or(0.0));
}

std::optional<double> vat_at(std::optional<double> amount, std::optional<long long> rate) {
    if (!amount || !rate) {
        return std::nullopt;
    }
    // Example: 16000 at 21 gives 16000 × 21 / 100 = 3360.
    return *amount * static_cast<double>(*rate) / 100.0;
}

std::optional<double> with_vat_at(std::optional<double> amount, std::optional<long long> rate) {
    if (!amount) {
        return std::nullopt;
    }
    // A missing rate adds 0, so the amount comes back unchanged.
    return *amount + vat_at(amount, rate).value_or(0.0);
}

OrderPrice calculate_order_price(const OrderPricing& order) {
    OrderPrice result;
    // Example: 2000 × 8 m³ is 16000; without either one the concrete price stays empty and counts
    // 0 in the total.
    if (order.best_price && order.volume) {
        result.price_concrete = *order.best_price * *order.volume;
    }
    // The optional is tested, not its value, so a hand-set 0 km wins over the stored distance.
    result.distance_driven_calculated =
        order.distance_driven_modified ? order.distance_driven_modified : order.distance_driven;

    if (result.distance_driven_calculated) {
        const bool one_truck = order.deliveries.size() == 1;
        for (const DeliveryPricing& delivery : order.deliveries) {
            // With several deliveries, one without batches has carried nothing yet and is skipped;
            // a single delivery is priced even without batches.
            if (!one_truck && !delivery.batches_volume) {
                continue; // the truck still to come has driven nowhere yet
            }
            const auto price = delivery_transport_price(
                delivery, order.transport, one_truck ? order.volume : delivery.batches_volume,
                result.distance_driven_calculated);
            // Transport stays empty until some delivery has a price, so no distance, no delivery
            // or no usable price leaves it empty rather than 0.
            if (price) {
                result.price_transport_calculated =
                    result.price_transport_calculated.value_or(0.0) + *price;
            }
        }
    }

    for (const SurchargePricing& line : order.surcharges) {
        const bool of_concrete = line.type == SurchargePriceType::PRICE_CONCRETE_PERCENTAGE;
        // Percentage-of-concrete lines take the concrete price as their base; a line for which
        // price_calc gives nothing adds 0.
        result.price_surcharges_calculated +=
            price_calc(line.type, of_concrete ? result.price_concrete : line.price, order.volume,
                       line.amount, line.percentage)
                .value_or(0.0);
    }

    // Overrides are tested as optionals, so a hand-set 0 replaces the calculated value.
    result.price_transport = order.price_transport_modified ? order.price_transport_modified
                                                            : result.price_transport_calculated;
    result.price_surcharges =
        order.price_surcharges_modified.value_or(result.price_surcharges_calculated);
    result.price_surcharges_correction =
        order.price_surcharges_modified
            ? *order.price_surcharges_modified - result.price_surcharges_calculated
            : 0.0;
    result.price_total_calculated = result.price_concrete.value_or(0.0) +
                                    result.price_transport.value_or(0.0) + result.price_surcharges;

    // The dereference holds because with_vat_at returns a value for any present amount.
    result.price_total_with_vat = *with_vat_at(result.price_total_calculated, order.vat_rate);
    // As people and the tax documents see it: to the cent first, then to whole units.
    const double to_cents = qel::text::round_half_up(result.price_total_with_vat, 2);
    result.price_grand_total_calculated = qel::text::round_half_up(to_cents, 0);
    result.rounding_calculated =
        qel::text::round_half_up(result.price_grand_total_calculated - to_cents, 2);
    return result;
}

} // namespace qeldispatch::model
