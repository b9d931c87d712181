// The expedition form as the dispatcher types: one form request with the price preview, against
// a plant with 200,000 orders (one delivery each), 5,000 customers with a site and a contract
// each, 2,000 recipes priced in two lists, 200 special prices of the chosen customer, 500 trucks
// with their last drivers, 10 transport zones and 10 surcharges. Measured: the request that
// chooses a contract (every fill-in rule runs), the request that only previews again, and the
// first request after a commit: of a table that no option list shows, of an order created from
// the form (the dispatcher's own sequence), and of a customer saved (its list is built anew).
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/production/order_creation.hpp"
#include "qeldispatch/web/expedition_form.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

namespace {

using namespace qeldispatch;
using model::Value;

constexpr long long ORDERS = 200000;
constexpr long long CUSTOMERS = 5000;
constexpr long long RECIPES = 2000;
constexpr long long CARS = 500;
constexpr long long SPECIAL_PRICES = 200;
constexpr long long ZONES = 10;
constexpr long long SURCHARGES = 10;
constexpr long long CUSTOMER = 17;

struct Fixture {
    qel::testing::TempDir dir;
    std::string plant_folder = dir / "plant";

    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        for (const char* module : {"module_prices", "module_cars", "module_contracts",
                                   "module_delivery_sheets", "transport_zones"}) {
            glo::setup[module] = true;
        }
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        auto& database = db::database();
        database.with_transaction([&] {
            auto& connection = database.connection();
            connection.execute("INSERT INTO \"Setup\" (id, company_name, vat_rate, "
                               "currency_symbol) VALUES (1, 'Beton', 21, 'Kč')");
            connection.execute("INSERT INTO \"Pricelist\" (id, name) VALUES (1, 'Regulars')");
            connection.execute("INSERT INTO \"Material\" (id, type, name) VALUES (1, 'Cement', "
                               "'CEM I')");
            connection.execute("INSERT INTO \"TransportType\" (id, name) VALUES (1, 'Mixer')");
            for (long long id = 1; id <= RECIPES; ++id) {
                connection.execute("INSERT INTO \"Recipe\" (id, number, name) VALUES (?, ?, ?)",
                                   {id, "R" + std::to_string(id), "C " + std::to_string(id)});
                connection.execute(
                    "INSERT INTO \"RecipeMaterial\" (recipe, material, weight) VALUES (?, 1, 300)",
                    {id});
                connection.execute(
                    "INSERT INTO \"PricelistRecipe\" (pricelist, recipe, price) "
                    "VALUES (NULL, ?, ?), (1, ?, ?)",
                    {id, 2000.0 + static_cast<double>(id), id, 1900.0 + static_cast<double>(id)});
            }
            for (long long id = 1; id <= CARS; ++id) {
                const std::string name = std::to_string(id);
                connection.execute("INSERT INTO \"Car\" (id, registration_number, price_per_km, "
                                   "transport_type, charge_transport_automatically) VALUES (?, ?, "
                                   "40.0, 1, 1)",
                                   {id, "1A" + name});
                connection.execute("INSERT INTO \"Driver\" (id, name) VALUES (?, ?)",
                                   {id, "Driver " + name});
                connection.execute(
                    "INSERT INTO \"CarDriver\" (vehicle, driver, t) VALUES (?, ?, ?)",
                    {id, id, id});
            }
            for (long long id = 1; id <= CUSTOMERS; ++id) {
                const std::string name = std::to_string(id);
                connection.execute("INSERT INTO \"Customer\" (id, name, comment, payment_type, "
                                   "pricelist) VALUES (?, ?, ?, 1, 1)",
                                   {id, "Customer " + name, id == CUSTOMER ? "Pays late" : ""});
                connection.execute(
                    "INSERT INTO \"ConstructionSite\" (id, name, distance) VALUES (?, ?, ?)",
                    {id, "Site " + name, static_cast<double>(id % 40)});
                connection.execute(
                    "INSERT INTO \"Contract\" (id, name, customer, "
                    "construction_site, recipe, vehicle, default_volume) VALUES "
                    "(?, ?, ?, ?, ?, ?, 8.0)",
                    {id, "Contract " + name, id, id, id % RECIPES + 1, id % CARS + 1});
            }
            for (long long id = 1; id <= SPECIAL_PRICES; ++id) {
                connection.execute("INSERT INTO \"SpecialPrice\" (customer, recipe, amount, type) "
                                   "VALUES (?, ?, -50.0, ?)",
                                   {CUSTOMER, id * 7, model::PRICE_TYPE_RELATIVE});
            }
            for (long long id = 1; id <= ZONES; ++id) {
                connection.execute("INSERT INTO \"TransportZone\" (distance_km_min, "
                                   "distance_km_max, price_per_m3, minimal_volume) VALUES (?, ?, "
                                   "?, 6.0)",
                                   {(id - 1) * 5, id * 5, 100.0 * static_cast<double>(id)});
            }
            for (long long id = 1; id <= SURCHARGES; ++id) {
                connection.execute(
                    "INSERT INTO \"Surcharge\" (price_type, name, price, "
                    "auto_apply) VALUES (1, ?, ?, ?)",
                    {"S " + std::to_string(id), 10.0 * static_cast<double>(id), id <= 2 ? 1 : 0});
            }
            for (long long id = 1; id <= ORDERS; ++id) {
                const long long contract = id % CUSTOMERS + 1;
                connection.execute(
                    "INSERT INTO \"Order\" (id, number, t, recipe, recipe_name, volume, "
                    "customer, customer_name, construction_site, contract, status, "
                    "continuous_mode) VALUES (?, ?, ?, ?, 'C', 8.0, ?, 'Customer', ?, ?, 2, 0)",
                    {id, id, 1400000000 + id * 1500, contract % RECIPES + 1, contract, contract,
                     contract});
                connection.execute("INSERT INTO \"Delivery\" (\"order\", t, vehicle, "
                                   "car_registration_number) VALUES (?, ?, ?, '1A')",
                                   {id, 1400000000 + id * 1500, id % CARS + 1});
            }
        });
        model::TABLES(); // the registry, as the server builds it at start-up
        std::filesystem::create_directories(plant_folder);
    }
    ~Fixture() { db::unbind_database(); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The item as the browser holds it after the dispatcher chose the contract of CUSTOMER.
Value chosen_contract() {
    Value item = web::expeditions_form().get_default_item();
    item["contract_id"] = CUSTOMER;
    return item;
}

void BM_ExpeditionFormChoosingAContract(benchmark::State& state) {
    fixture();
    const Value item = chosen_contract();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::expeditions_form().get_form(item));
    }
}
BENCHMARK(BM_ExpeditionFormChoosingAContract)->Unit(benchmark::kMillisecond);

// The form as the dispatcher previews it again after choosing a contract: a changed volume.
Value previewed_again() {
    Value item = web::expeditions_form().get_form(chosen_contract()).data;
    item["volume"] = "6,5";
    return item;
}

// Times the form request for `item` right after `change`, which runs untimed before each one.
template <class Change>
void time_after(benchmark::State& state, const Value& item, Change change) {
    for (auto _ : state) {
        state.PauseTiming();
        change();
        state.ResumeTiming();
        benchmark::DoNotOptimize(web::expeditions_form().get_form(item));
    }
}

void BM_ExpeditionFormPreviewAgain(benchmark::State& state) {
    fixture();
    const Value item = previewed_again();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::expeditions_form().get_form(item));
    }
}
BENCHMARK(BM_ExpeditionFormPreviewAgain)->Unit(benchmark::kMillisecond);

// The first request after a commit (a plant report filed, a record saved): the option lists are
// built anew.
void BM_ExpeditionFormAfterACommit(benchmark::State& state) {
    fixture();
    long long tick = 0;
    time_after(state, previewed_again(), [&] {
        db::database().execute("UPDATE \"CarDriver\" SET t = ? WHERE id = 1", {++tick});
    });
}
BENCHMARK(BM_ExpeditionFormAfterACommit)->Unit(benchmark::kMillisecond);

// The dispatcher's sequence: the filled form goes to production (Order, Delivery, the recipe's
// production total, State, the order file ...), then the form is asked for the next order.
void BM_ExpeditionFormAfterCreatingAnOrder(benchmark::State& state) {
    fixture();
    Value filled = web::expeditions_form().get_form(chosen_contract()).data;
    filled["volume"] = 6.5;
    time_after(state, chosen_contract(),
               [&] { production::produce(filled, fixture().plant_folder); });
}
BENCHMARK(BM_ExpeditionFormAfterCreatingAnOrder)->Unit(benchmark::kMillisecond);

// A customer saved meanwhile: the customer list is built anew, the other lists are kept.
void BM_ExpeditionFormAfterSavingACustomer(benchmark::State& state) {
    fixture();
    long long tick = 0;
    time_after(state, previewed_again(), [&] {
        auto customer = model::customer_model().find(CUSTOMER + 1);
        customer->set(model::customer::comment,
                      std::optional<std::string>("Call first " + std::to_string(++tick)));
        model::customer_model().save(*customer);
    });
}
BENCHMARK(BM_ExpeditionFormAfterSavingACustomer)->Unit(benchmark::kMillisecond);

} // namespace
