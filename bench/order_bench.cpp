// Ten years of a busy plant: 200,000 orders, each with one delivery, 8 order materials and 4
// batches of 8 batch materials. Measured: the first page of the order list with a filter and an
// ordering, the same with a two-word search, the order form, and the batch list of one order,
// each against the same selection written by hand in SQL. The database is built once per run
// (raw inserts in one transaction, then the orders' search texts by the re-indexer's reindex);
// with QEL_BENCH_ORDER_DB naming a file, it is built there once and kept, and later runs only
// migrate it (so a new migration's indexes are measured on the same data).
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/web/list_query.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qeldispatch;
using model::Value;

// The Fixture is a function-local static, so whichever benchmark first calls fixture() pays for
// migration, filling and ANALYZE, and every later benchmark shares the bound database. fill()
// writes all rows inside one transaction through prepared statements, each bound, stepped and
// reset per row. It then reindexes the orders, so their search texts exist before any search runs.
// Each model benchmark has a by-hand twin on the same filter and data. The two list twins share
// hand_written_page and differ only in the condition and parameters they pass, while the form and
// batch-list twins inline their SQL.
constexpr long long ORDERS = 200000;
constexpr int MATERIALS = 8;
constexpr int BATCHES = 4;
// Order id gets the time FIRST_T + id * EVERY, so the last of 200,000 orders comes 315,400,000
// seconds after this instant, about ten years.
constexpr long long FIRST_T = 1420070400; // 2015-01-01
constexpr long long EVERY = 1577;         // seconds between orders: ten years of them

// Picked by id % 5, with the number id % 997 appended, e.g. order 12 is "Beton Brno 12".
const char* const CUSTOMERS[] = {"Stavby Kolín", "Silnice Most", "Beton Brno", "Mosty Ústí",
                                 "Domy Plzeň"};
const char* const RECIPES[] = {"C 25/30 XC2", "C 30/37 XF4", "C 16/20", "C 20/25 XC1"};

// The kept database file, when QEL_BENCH_ORDER_DB names one.
std::string kept_database() {
    const char* path = std::getenv("QEL_BENCH_ORDER_DB");
    // An unset variable gives an empty string, which the fixture reads as: build in the temporary
    // directory.
    return path == nullptr ? std::string() : std::string(path);
}

struct Fixture {
    qel::testing::TempDir dir;
    long long probe_order = ORDERS / 2;

    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        const std::string kept = kept_database();
        // A kept file lies outside the TempDir, so it survives the fixture's destruction.
        db::mount_and_migrate_db(kept.empty() ? dir / "bench.sqlite3" : kept,
                                 QEL_SOURCE_DIR + "/migrations");
        auto& database = db::database();
        // Fills only when the Order table is empty, so a kept database that already holds orders
        // is only migrated.
        if (database.scalar("SELECT COUNT(*) FROM \"Order\"").get<long long>() == 0) {
            fill();
        }
        // Runs on every start, fresh or kept, so the planner has statistics for indexes that a
        // newly added migration created.
        database.execute("ANALYZE");
    }
    ~Fixture() { db::unbind_database(); }

    static void fill() {
        auto& database = db::database();
        database.with_transaction([&] {
            auto& connection = database.connection();
            for (int index = 1; index <= MATERIALS; ++index) {
                connection.execute("INSERT INTO \"Material\" (id, type, name) VALUES (?, ?, ?)",
                                   {index, "Aggregate", "M" + std::to_string(index)});
            }
            // Per order this writes 1 order, 1 delivery, 8 order materials, 4 batches and 32 batch
            // materials, 46 rows in all. That makes 9,200,000 rows for 200,000 orders, and reusing
            // the prepared statements avoids compiling the SQL for each one.
            auto& order = connection.prepare(
                "INSERT INTO \"Order\" (id, number, t, status, customer_name, "
                "construction_site_name, recipe_name, volume, comment) VALUES (?, ?, ?, ?, ?, ?, "
                "?, ?, ?)");
            auto& load = connection.prepare(
                "INSERT INTO \"Delivery\" (id, \"order\", t, car_registration_number) VALUES (?, "
                "?, ?, ?)");
            auto& line = connection.prepare(
                "INSERT INTO \"OrderMaterial\" (id, \"order\", material, type, name, weight) "
                "VALUES (?, ?, ?, 'Aggregate', ?, ?)");
            auto& mixed = connection.prepare(
                "INSERT INTO \"Batch\" (id, delivery, batch_number, batch_count, volume, "
                "production_start_t, production_end_t, mixing_duration, consistency) VALUES (?, "
                "?, ?, ?, ?, ?, ?, 45.0, 3.5)");
            auto& dosed = connection.prepare(
                "INSERT INTO \"BatchMaterial\" (batch, material, weight_recipe, weight_rq, "
                "weight_e1) VALUES (?, ?, ?, ?, ?)");
            // Batch ids run on across orders, so order id owns batches 4 * (id - 1) + 1 to 4 * id.
            long long batch_id = 0;
            for (long long id = 1; id <= ORDERS; ++id) {
                const long long t = FIRST_T + id * EVERY;
                const double volume = 1.0 + static_cast<double>(id % 12);
                // Status 2 on every order; every seventh order gets a comment and the rest get
                // NULL.
                order.bind_all({id, id, t, 2,
                                std::string(CUSTOMERS[id % 5]) + " " + std::to_string(id % 997),
                                "Stavba " + std::to_string(id % 313), RECIPES[id % 4], volume,
                                id % 7 == 0 ? Value("pozor, úzká příjezdová cesta") : Value()});
                order.step();
                order.reset();
                // Delivery id equals order id, which is why the batch insert below passes id as
                // its delivery.
                load.bind_all({id, id, t, "1A" + std::to_string(id % 50) + " 3456"});
                load.step();
                load.reset();
                for (int material = 1; material <= MATERIALS; ++material) {
                    // Order material ids are (id - 1) * 8 + material, e.g. material 2 of order 3
                    // is 18.
                    line.bind_all({(id - 1) * MATERIALS + material, id, material,
                                   "M" + std::to_string(material), 100.0 * material});
                    line.step();
                    line.reset();
                }
                for (int number = 1; number <= BATCHES; ++number) {
                    ++batch_id;
                    // Each batch gets a quarter of the order's volume and starts number * 300
                    // seconds after the order, running 240 seconds; e.g. batch 2 of an order at t
                    // runs from t + 600 to t + 840.
                    mixed.bind_all({batch_id, id, number, BATCHES, volume / BATCHES,
                                    t + number * 300, t + number * 300 + 240});
                    mixed.step();
                    mixed.reset();
                    for (int material = 1; material <= MATERIALS; ++material) {
                        // E.g. material 2 at volume 9 weighs 450, stored with 451 as weight_rq and
                        // 449.5 as weight_e1; the material column takes the order material id,
                        // computed as above.
                        const double weight = 25.0 * material * volume;
                        dosed.bind_all({batch_id, (id - 1) * MATERIALS + material, weight,
                                        weight + 1.0, weight - 0.5});
                        dosed.step();
                        dosed.reset();
                    }
                }
            }
        });
        // The search texts, as the re-indexer writes them.
        std::vector<long long> ids;
        for (long long id = 1; id <= ORDERS; ++id) {
            ids.push_back(id);
            if (ids.size() == 500) {
                model::order_model().reindex(ids);
                ids.clear();
            }
        }
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// page_size 25 matches the LIMIT 25 of hand_written_page.
const web::QueryParameters LIST = {
    {"filter_by", "volume>=8"}, {"order_by", "!t"}, {"page", "1"}, {"page_size", "25"}};
const web::QueryParameters SEARCH = {{"filter_by", "volume>=8"},
                                     {"order_by", "!t"},
                                     {"query", "kolin 12"},
                                     {"page", "1"},
                                     {"page_size", "25"}};

// The list rows by hand: the count, the page, and the deliveries and batches its mappings show.
void hand_written_page(const std::string& search_condition, const db::Row& parameters) {
    auto& database = db::database();
    // The search condition follows the hidden check, so its placeholders come after the volume one
    // in parameters, e.g. {8.0, "kolin", "12"}.
    const Value total = database.scalar("SELECT COUNT(*) FROM \"Order\" WHERE \"volume\" >= ? AND "
                                        "\"hidden\" = 0" +
                                            search_condition,
                                        parameters);
    const auto rows = database.query("SELECT * FROM \"Order\" WHERE \"volume\" >= ? AND "
                                     "\"hidden\" = 0" +
                                         search_condition + " ORDER BY \"t\" DESC LIMIT 25",
                                     parameters);
    // Joins the first-column values of the page's rows into a comma list for the IN clauses below.
    std::string ids;
    for (const auto& row : rows) {
        ids += (ids.empty() ? "" : ", ") + row[0].dump();
    }
    const auto loads =
        database.query("SELECT * FROM \"Delivery\" WHERE \"order\" IN (" + ids + ")");
    // Batches reach orders only through Delivery, hence the subquery on the same ids.
    const auto batches = database.query(
        "SELECT * FROM \"Batch\" WHERE delivery IN (SELECT id FROM \"Delivery\" WHERE \"order\" "
        "IN (" +
        ids + "))");
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(loads.size() + batches.size());
}

void BM_OrderListPage(benchmark::State& state) {
    // Builds the fixture before the loop so setup stays out of the timing.
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::select_list(model::order_model(), LIST, std::nullopt));
    }
}
BENCHMARK(BM_OrderListPage)->Unit(benchmark::kMillisecond);

void BM_OrderListPageByHand(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        // An empty condition and one parameter give the same filter and ordering as LIST, without
        // a search.
        hand_written_page("", {8.0});
    }
}
BENCHMARK(BM_OrderListPageByHand)->Unit(benchmark::kMillisecond);

void BM_OrderListSearch(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::select_list(model::order_model(), SEARCH, std::nullopt));
    }
}
BENCHMARK(BM_OrderListSearch)->Unit(benchmark::kMillisecond);

void BM_OrderListSearchByHand(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        hand_written_page(" AND instr(\"_search_string\", ?) > 0 AND instr(\"_search_string\", ?) "
                          "> 0",
                          {8.0, "kolin", "12"});
    }
}
BENCHMARK(BM_OrderListSearchByHand)->Unit(benchmark::kMillisecond);

void BM_OrderForm(benchmark::State& state) {
    const long long id = fixture().probe_order;
    const auto& orders = model::order_model();
    for (auto _ : state) {
        // The item is looked up by id inside the loop, so each iteration times the lookup as well
        // as the form.
        benchmark::DoNotOptimize(orders.get_form(orders.get_item_by_id(id)));
    }
}
BENCHMARK(BM_OrderForm)->Unit(benchmark::kMillisecond);

void BM_OrderFormByHand(benchmark::State& state) {
    const long long id = fixture().probe_order;
    auto& database = db::database();
    for (auto _ : state) {
        const auto order = database.query("SELECT * FROM \"Order\" WHERE id = ?", {id});
        const auto loads = database.query("SELECT * FROM \"Delivery\" WHERE \"order\" = ?", {id});
        const auto batches = database.query(
            "SELECT * FROM \"Batch\" WHERE delivery IN (SELECT id FROM \"Delivery\" WHERE "
            "\"order\" = ?)",
            {id});
        // Customers and sites are read as hidden = 0 rows sorted by name in every iteration.
        const auto customers =
            database.query("SELECT id, name FROM \"Customer\" WHERE hidden = 0 ORDER BY name");
        const auto sites = database.query(
            "SELECT id, name FROM \"ConstructionSite\" WHERE hidden = 0 ORDER BY name");
        benchmark::DoNotOptimize(order.size() + loads.size() + batches.size() + customers.size() +
                                 sites.size());
    }
}
BENCHMARK(BM_OrderFormByHand)->Unit(benchmark::kMillisecond);

void BM_BatchListOfOneOrder(benchmark::State& state) {
    const long long id = fixture().probe_order;
    // The filter follows Batch.delivery to Delivery.order; order 100,000 has four batches, so the
    // page holds four rows.
    const web::QueryParameters parameters = {{"filter_by", "delivery.order==" + std::to_string(id)},
                                             {"order_by", "batch_number"},
                                             {"page", "1"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::select_list(model::batch_model(), parameters, std::nullopt));
    }
}
BENCHMARK(BM_BatchListOfOneOrder)->Unit(benchmark::kMillisecond);

void BM_BatchListOfOneOrderByHand(benchmark::State& state) {
    const long long id = fixture().probe_order;
    auto& database = db::database();
    for (auto _ : state) {
        const std::string condition =
            " WHERE delivery IN (SELECT id FROM \"Delivery\" WHERE \"order\" = ?)";
        // Count and page share the condition, so both go through the Delivery subquery.
        const Value total = database.scalar("SELECT COUNT(*) FROM \"Batch\"" + condition, {id});
        const auto rows = database.query(
            "SELECT * FROM \"Batch\"" + condition + " ORDER BY batch_number LIMIT 25", {id});
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(rows.size());
    }
}
BENCHMARK(BM_BatchListOfOneOrderByHand)->Unit(benchmark::kMillisecond);

} // namespace
