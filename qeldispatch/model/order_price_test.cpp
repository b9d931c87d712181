// The order price calculation, worked out by hand: concrete, transport per km and by zone,
// surcharges of every type (zero and negative ones too), hand-set values, VAT at 0, 12 and 21 %
// and the rounding to whole currency units.
#include "qeldispatch/model/order_price.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qeldispatch::model {
namespace {

using Type = SurchargePriceType;
using std::nullopt;

// A per-km delivery with only the truck price and the hand-set price and no zone, so under ZONES
// it prices to nothing.
DeliveryPricing truck(std::optional<double> price_per_km,
                      std::optional<double> modified = nullopt) {
    DeliveryPricing delivery;
    delivery.car_price_per_km = price_per_km;
    delivery.price_per_km_modified = modified;
    return delivery;
}

// A zone delivery; per_m3 sets the flag to 1.0 or 0.0, and batches_volume stays empty unless
// given, which marks a truck that has carried nothing yet.
DeliveryPricing zone(double price, bool per_m3, std::optional<double> minimal_volume = nullopt,
                     std::optional<double> batches_volume = nullopt) {
    DeliveryPricing delivery;
    delivery.has_zone = true;
    delivery.zone_price = price;
    delivery.zone_price_is_per_m3 = per_m3 ? 1.0 : 0.0;
    delivery.zone_minimal_volume = minimal_volume;
    delivery.batches_volume = batches_volume;
    return delivery;
}

TEST(DeliveryTransportPrice, PerKmAndByZone) {
    const struct {
        const char* what;
        DeliveryPricing delivery;
        TransportPricing pricing;
        // An empty expected price means that no price applies.
        std::optional<double> volume, km, price;
    } cases[] = {
        {"truck price", truck(50.0), TransportPricing::PER_KM, 8.0, 24.0, 1200.0},
        {"modified price wins", truck(50.0, 60.0), TransportPricing::PER_KM, 8.0, 24.0, 1440.0},
        {"modified 0 falls back", truck(50.0, 0.0), TransportPricing::PER_KM, 8.0, 24.0, 1200.0},
        {"modified without truck price", truck(nullopt, 45.0), TransportPricing::PER_KM, 8.0, 10.0,
         450.0},
        {"no price per km", truck(nullopt), TransportPricing::PER_KM, 8.0, 24.0, nullopt},
        {"zero km", truck(50.0), TransportPricing::PER_KM, 8.0, 0.0, 0.0},
        {"minimal volume charged", zone(100.0, true, 6.0), TransportPricing::ZONES, 4.0, 24.0,
         600.0},
        {"volume above the minimum", zone(100.0, true, 6.0), TransportPricing::ZONES, 8.0, 24.0,
         800.0},
        {"per delivery", zone(100.0, false), TransportPricing::ZONES, 8.0, 24.0, 100.0},
        {"no volume, no minimum", zone(100.0, true), TransportPricing::ZONES, nullopt, 24.0, 0.0},
        {"no zone", truck(50.0), TransportPricing::ZONES, 8.0, 24.0, nullopt},
    };
    // EXPECT_EQ compares the optionals, so an empty result only matches an empty expectation. "No
    // volume, no minimum" gives 100 × max(0, 0) = 0, while "no zone" gives nothing.
    for (const auto& item : cases) {
        EXPECT_EQ(delivery_transport_price(item.delivery, item.pricing, item.volume, item.km),
                  item.price)
            << item.what;
    }
    // A null per-m³ flag counts as a flat price: 100 even for 8 m³.
    DeliveryPricing flag_unknown = zone(100.0, true);
    flag_unknown.zone_price_is_per_m3 = nullopt;
    EXPECT_EQ(delivery_transport_price(flag_unknown, TransportPricing::ZONES, 8.0, 1.0), 100.0);
}

// The order of the cases below: 8 m³ at 2000 per m³ unless the case says otherwise.
OrderPricing eight_cubic_meters(std::optional<long long> vat_rate = 21) {
    OrderPricing order;
    order.best_price = 2000.0;
    order.volume = 8.0;
    order.vat_rate = vat_rate;
    return order;
}

// The breakdown fields expect_price checks, in the order the brace lists below give them.
struct Expected {
    std::optional<double> concrete, transport;
    double surcharges, total, with_vat, rounding, grand_total;
};

// Only the total with VAT uses EXPECT_DOUBLE_EQ, since it is a binary product; the rounded values
// are compared exactly.
void expect_price(const OrderPricing& order, const Expected& expected, const std::string& what) {
    const OrderPrice price = calculate_order_price(order);
    EXPECT_EQ(price.price_concrete, expected.concrete) << what;
    EXPECT_EQ(price.price_transport, expected.transport) << what;
    EXPECT_EQ(price.price_surcharges, expected.surcharges) << what;
    EXPECT_EQ(price.price_total_calculated, expected.total) << what;
    EXPECT_DOUBLE_EQ(price.price_total_with_vat, expected.with_vat) << what;
    EXPECT_EQ(price.rounding_calculated, expected.rounding) << what;
    EXPECT_EQ(price.price_grand_total_calculated, expected.grand_total) << what;
}

TEST(OrderPriceCalculation, ConcreteVatAndRounding) {
    // 16000 + 3360 VAT gives 19360, 12 % gives 17920, and a rate of 0 or none leaves 16000. Whole
    // totals need no rounding, so it is 0.
    expect_price(eight_cubic_meters(), {16000.0, nullopt, 0, 16000, 19360, 0, 19360}, "21 %");
    expect_price(eight_cubic_meters(12), {16000.0, nullopt, 0, 16000, 17920, 0, 17920}, "12 %");
    expect_price(eight_cubic_meters(0), {16000.0, nullopt, 0, 16000, 16000, 0, 16000}, "0 %");
    expect_price(eight_cubic_meters(nullopt), {16000.0, nullopt, 0, 16000, 16000, 0, 16000},
                 "no rate");

    // 375 × 9.2 is 3449.9999999999995 in binary and 4174.499999999999 with 21 %: the shown
    // 4174.50 rounds up to 4175.
    OrderPricing binary = eight_cubic_meters();
    binary.best_price = 375.0;
    binary.volume = 9.2;
    // The concrete price and total are written as 375.0 * 9.2 so that they equal the same binary
    // product the calculation makes.
    expect_price(binary, {375.0 * 9.2, nullopt, 0, 375.0 * 9.2, 4174.5, 0.5, 4175}, "binary tie");

    // 999.99 with 12 % is 1119.9888: 1119.99 to the cent, 1120 to pay.
    OrderPricing cents = eight_cubic_meters(12);
    cents.best_price = 999.99;
    cents.volume = 1.0;
    expect_price(cents, {999.99, nullopt, 0, 999.99, 1119.9888, 0.01, 1120}, "12 % cents");

    // With no concrete, VAT or transport, one fixed surcharge is the whole total, so each row
    // checks the rounding alone: 234.5 goes up to 235, 234.4 down to 234, and -2.5 to -3, so a
    // negative tie goes away from zero.
    const struct {
        double total;
        double rounding, grand_total;
    } without_vat[] = {{234.5, 0.5, 235},
                       {234.4, -0.4, 234},
                       {-2.5, -0.5, -3},
                       {0.0, 0, 0},
                       {0.499, 0.5, 1} /* 0.50 to the cent */};
    for (const auto& item : without_vat) {
        OrderPricing order;
        // The expectations require a fixed line in an order without volume to count at its own
        // price.
        order.surcharges = {{Type::FIXED, item.total, nullopt, nullopt}};
        expect_price(
            order,
            {nullopt, nullopt, item.total, item.total, item.total, item.rounding, item.grand_total},
            "total " + std::to_string(item.total));
    }

    // Without a unit price the concrete price is empty and every total is 0, even with the volume
    // and rate set.
    OrderPricing no_price = eight_cubic_meters();
    no_price.best_price = nullopt;
    expect_price(no_price, {nullopt, nullopt, 0, 0, 0, 0, 0}, "no unit price counts 0");
}

TEST(OrderPriceCalculation, SurchargesOfEveryTypeAndHandSetTotals) {
    OrderPricing order = eight_cubic_meters(nullopt);
    // The lines sum to 150 + 160 + 105 + 0 + 800 − 100 + 0 = 1115, and with no rate the total is
    // 16000 + 1115 = 17115.
    order.surcharges = {
        {Type::FIXED, 150.0, nullopt, nullopt},
        {Type::PER_CUBIC_METER, 20.0, nullopt, nullopt},          // 160
        {Type::PER_OTHER_UNIT, 35.0, 3.0, nullopt},               // 105
        {Type::PER_OTHER_UNIT, 35.0, nullopt, nullopt},           // no amount: 0
        {Type::PRICE_CONCRETE_PERCENTAGE, nullopt, nullopt, 5.0}, // 5 % of 16000: 800
        {Type::FIXED, -100.0, nullopt, nullopt},                  // a discount
        {Type::FIXED, 0.0, nullopt, nullopt},
    };
    const OrderPrice price = calculate_order_price(order);
    EXPECT_EQ(price.price_surcharges_calculated, 1115.0);
    EXPECT_EQ(price.price_surcharges, 1115.0);
    EXPECT_EQ(price.price_surcharges_correction, 0.0);
    EXPECT_EQ(price.price_total_calculated, 17115.0);

    // A hand-set 1000 replaces 1115: the correction is 1000 − 1115 = −115 and the total 17000.
    order.price_surcharges_modified = 1000.0;
    const OrderPrice discounted = calculate_order_price(order);
    EXPECT_EQ(discounted.price_surcharges, 1000.0);
    EXPECT_EQ(discounted.price_surcharges_correction, -115.0);
    EXPECT_EQ(discounted.price_total_calculated, 17000.0);

    // The total falls to the concrete price alone.
    order.price_surcharges_modified = 0.0;
    EXPECT_EQ(calculate_order_price(order).price_total_calculated, 16000.0) << "0 counts as set";

    // A percentage of no concrete price is nothing.
    OrderPricing unpriced;
    // The order has a volume but no unit price, so the percentage line has no base.
    unpriced.volume = 8.0;
    unpriced.surcharges = {{Type::PRICE_CONCRETE_PERCENTAGE, nullopt, nullopt, 5.0}};
    EXPECT_EQ(calculate_order_price(unpriced).price_surcharges_calculated, 0.0);
}

TEST(OrderPriceCalculation, TheRoundedSumWinsOverTheSumOfRoundedLines) {
    // Three lines of 0.335 show as 0.34 each (1.02 together), but the order sums 1.005 and
    // rounds that: 1.01 to the cent and 1 to pay.
    OrderPricing order;
    order.surcharges.assign(3, {Type::FIXED, 0.335, nullopt, nullopt});
    const OrderPrice price = calculate_order_price(order);
    EXPECT_DOUBLE_EQ(price.price_total_calculated, 1.005);
    EXPECT_EQ(price.rounding_calculated, -0.01);
    EXPECT_EQ(price.price_grand_total_calculated, 1.0);
}

// 50 per km over 24 km: 1200.
TEST(OrderPriceCalculation, TransportOfTheDeliveries) {
    OrderPricing order = eight_cubic_meters(nullopt);
    order.distance_driven = 24.0;
    order.deliveries = {truck(50.0)};
    EXPECT_EQ(calculate_order_price(order).price_transport, 1200.0);

    // A hand-set 0 km overrides the stored 24 and the transport becomes 0; then 30 km gives 50 ×
    // 30 = 1500.
    order.distance_driven_modified = 0.0;
    EXPECT_EQ(calculate_order_price(order).price_transport, 0.0) << "a modified 0 km counts";
    EXPECT_EQ(calculate_order_price(order).distance_driven_calculated, 0.0);
    order.distance_driven_modified = 30.0;
    EXPECT_EQ(calculate_order_price(order).price_transport, 1500.0);

    // With neither distance no delivery is priced, and the transport stays empty.
    order.distance_driven = nullopt;
    order.distance_driven_modified = nullopt;
    EXPECT_EQ(calculate_order_price(order).price_transport, nullopt) << "no distance";

    order.distance_driven = 24.0;
    order.deliveries = {truck(nullopt)};
    EXPECT_EQ(calculate_order_price(order).price_transport, nullopt) << "no price per km";
    order.deliveries.clear();
    EXPECT_EQ(calculate_order_price(order).price_transport, nullopt) << "no delivery";

    order.deliveries = {truck(50.0)};
    // The hand-set transport of 0 wins while the calculated 1200 is still reported; the total is
    // then the concrete price alone.
    order.price_transport_modified = 0.0;
    EXPECT_EQ(calculate_order_price(order).price_transport, 0.0) << "a modified 0 counts";
    EXPECT_EQ(calculate_order_price(order).price_transport_calculated, 1200.0);
    EXPECT_EQ(calculate_order_price(order).price_total_calculated, 16000.0);
}

TEST(OrderPriceCalculation, EachTruckOfAContinuousOrderPaysForItsOwnLoad) {
    OrderPricing order = eight_cubic_meters(nullopt);
    // 24 m³ over 24 km, priced by zones at 100 per m³ with a minimal volume of 6.
    order.volume = 24.0;
    order.distance_driven = 24.0;
    order.transport = TransportPricing::ZONES;
    // Three trucks of 8 m³ and the empty delivery opened for the next one.
    order.deliveries = {zone(100.0, true, 6.0, 8.0), zone(100.0, true, 6.0, 8.0),
                        zone(100.0, true, 6.0, 8.0), zone(100.0, true, 6.0)};
    // Three trucks of 8 m³ give 3 × 100 × 8 = 2400; the fourth delivery has no batches and is
    // skipped.
    EXPECT_EQ(calculate_order_price(order).price_transport, 2400.0);

    // A truck with a small last load pays for the zone's minimal volume.
    order.deliveries[2].batches_volume = 2.5;
    // The third truck pays 100 × max(2.5, 6) = 600, so 800 + 800 + 600 = 2200.
    EXPECT_EQ(calculate_order_price(order).price_transport, 2200.0);

    // Per km each truck that went out pays its way.
    order.transport = TransportPricing::PER_KM;
    order.deliveries = {truck(50.0), truck(40.0), truck(50.0)};
    order.deliveries[0].batches_volume = 8.0;
    order.deliveries[1].batches_volume = 8.0;
    // The third truck has no batch volume and is skipped: 50 × 24 + 40 × 24 = 1200 + 960 = 2160.
    EXPECT_EQ(calculate_order_price(order).price_transport, 2160.0);

    // A single delivery carries the whole order volume, batches or not.
    order.transport = TransportPricing::ZONES;
    order.deliveries = {zone(100.0, true, 6.0)};
    // The single delivery takes the 24 m³ order volume: 100 × max(24, 6) = 2400, with no batch
    // volume needed.
    EXPECT_EQ(calculate_order_price(order).price_transport, 2400.0);
}

} // namespace
} // namespace qeldispatch::model
