// The price preview of the expedition form, as the dispatcher types: the unit price of one order
// (special prices of the customer, the recipe's price in the order's list with the default list
// behind it), its ten surcharge lines and the whole breakdown with VAT and rounding, against a
// price list of 2,000 recipes and a customer with 200 special prices. One query per table.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order_price.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/model/surcharge.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

namespace {

using namespace qeldispatch;
using model::Value;

// Seeds one price list, one customer and one construction site, then 2,000 recipes each priced
// both with a NULL price list and in list 1, plus 200 special prices and ten surcharges. It times
// the full preview and its parts. The preview runs get_best_price, then calc_best_price, then
// turns the enhanced surcharge rows into OrderPricing lines and calls calculate_order_price, each
// step feeding the next. The calculation-alone benchmark builds its input by hand and never calls
// fixture().
constexpr long long RECIPES = 2000;
constexpr long long SPECIAL_PRICES = 200;
constexpr long long SURCHARGES = 10;
constexpr long long LIST = 1;
constexpr long long CUSTOMER = 1;
constexpr long long SITE = 1;

struct Fixture {
    qel::testing::TempDir dir;

    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        auto& database = db::database();
        database.with_transaction([&] {
            auto& connection = database.connection();
            connection.execute("INSERT INTO \"Pricelist\" (id, name) VALUES (1, 'Stálí')");
            connection.execute("INSERT INTO \"Customer\" (id, name) VALUES (1, 'Stavby a.s.')");
            connection.execute("INSERT INTO \"ConstructionSite\" (id, name) VALUES (1, 'Most')");
            const std::string recipe = "INSERT INTO \"Recipe\" (id, name) VALUES (?, ?)";
            const std::string price =
                "INSERT INTO \"PricelistRecipe\" (pricelist, recipe, price) VALUES (?, ?, ?)";
            for (long long id = 1; id <= RECIPES; ++id) {
                connection.execute(recipe, {id, "R " + std::to_string(id)});
                // Recipe id costs 1500 + id with a NULL price list and 1400 + id in list 1, e.g.
                // 2200 and 2100 for recipe 700.
                connection.execute(price, {nullptr, id, 1500.0 + static_cast<double>(id)});
                connection.execute(price, {LIST, id, 1400.0 + static_cast<double>(id)});
            }
            for (long long id = 1; id <= SPECIAL_PRICES; ++id) {
                connection.execute(
                    "INSERT INTO \"SpecialPrice\" (customer, recipe, construction_site, amount, "
                    "type) VALUES (?, ?, ?, ?, ?)",
                    {CUSTOMER, id * 7, id % 2 == 0 ? Value(SITE) : Value(nullptr), -50.0,
                     model::PRICE_TYPE_RELATIVE});
            }
            for (long long id = 1; id <= SURCHARGES; ++id) {
                // Types run 1, 2, 3, 0, 1, 2, 3, 0, 1, 2 over ids 1 to 10. Type 3 rows carry 5
                // percent and no price, the others a price of 10 * id, and type 2 rows also carry
                // the unit name h.
                const long long type = id % 4;
                connection.execute(
                    "INSERT INTO \"Surcharge\" (price_type, name, price, percentage, unit_name) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {type, "S " + std::to_string(id),
                     type == 3 ? Value(nullptr) : Value(10.0 * static_cast<double>(id)),
                     type == 3 ? Value(5.0) : Value(nullptr),
                     type == 2 ? Value("h") : Value(nullptr)});
            }
        });
        model::TABLES(); // the registry, as the server builds it at start-up
    }
    ~Fixture() { db::unbind_database(); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_OrderPricePreview(benchmark::State& state) {
    fixture();
    const auto& prices = model::special_price_model();
    // Recipe 700 comes from special price 100, an even id, so its row has the site set.
    const long long recipe = 7 * 100; // priced by a special price bound to the site
    for (auto _ : state) {
        const model::BestPrice best = prices.get_best_price(recipe, CUSTOMER, SITE);
        const auto unit_price =
            prices.calc_best_price(recipe, CUSTOMER, SITE, best.special_price, LIST);
        model::OrderPricing order;
        order.best_price = unit_price;
        order.volume = 8.0;
        order.vat_rate = 21;
        // Surcharges are read again in every iteration, so that query is timed; null prices and
        // percentages become nullopt.
        for (const auto& line : model::surcharge_model().all_enhanced()) {
            order.surcharges.push_back(
                {static_cast<model::SurchargePriceType>(line["price_type"].get<long long>()),
                 line["price"].is_null() ? std::nullopt
                                         : std::optional(line["price"].get<double>()),
                 1.0,
                 line["percentage"].is_null() ? std::nullopt
                                              : std::optional(line["percentage"].get<double>())});
        }
        benchmark::DoNotOptimize(model::calculate_order_price(order));
    }
}
BENCHMARK(BM_OrderPricePreview)->Unit(benchmark::kMicrosecond);

void BM_OrderPriceCalculationAlone(benchmark::State& state) {
    // Ten identical surcharges of 20.0 per cubic metre on 8 cubic metres at 1850 with VAT 21,
    // built without the database.
    model::OrderPricing order;
    order.best_price = 1850.0;
    order.volume = 8.0;
    order.vat_rate = 21;
    order.surcharges.assign(
        SURCHARGES, {model::SurchargePriceType::PER_CUBIC_METER, 20.0, std::nullopt, std::nullopt});
    for (auto _ : state) {
        benchmark::DoNotOptimize(model::calculate_order_price(order));
    }
}
BENCHMARK(BM_OrderPriceCalculationAlone)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// The parts of the preview on their own.
void BM_SpecialPriceChoice(benchmark::State& state) {
    // Each part takes the preview's arguments: recipe 700, customer 1, site 1 and price list 1.
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            qeldispatch::model::special_price_model().get_best_price(700, CUSTOMER, SITE));
    }
}
BENCHMARK(BM_SpecialPriceChoice)->Unit(benchmark::kMicrosecond);

void BM_RecipePriceLookUp(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qeldispatch::model::get_recipe_price(700, LIST));
    }
}
BENCHMARK(BM_RecipePriceLookUp)->Unit(benchmark::kMicrosecond);

void BM_SurchargeTemplates(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qeldispatch::model::surcharge_model().all_enhanced());
    }
}
BENCHMARK(BM_SurchargeTemplates)->Unit(benchmark::kMicrosecond);

} // namespace
