// A month of a busy plant: 2,000 orders, each with one delivery, 8 order materials and 4 batches
// of 8 batch materials (8,000 batches, 64,000 batch materials, each with its stock movement), and
// 12 materials in the master data. Measured over the month: the material consumption report and
// the production report, each as its whole data record alone and as the rendered page, and the
// material stock page.
#include "common/testing/test_support.hpp"
#include "qeldispatch/export/printouts.hpp"
#include "qeldispatch/export/template_render.hpp"
#include "qeldispatch/model/db/database.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

namespace {

using namespace qeldispatch;
using exporting::Value;

// Builds a month of production once in a temporary database, adding a stock movement for each
// batch material. It then times the report builders over the range in MONTH, both alone and
// rendered through the Czech templates. Each benchmark calls fixture() before its loop, so setup
// stays out of the timing. render() passes a printout's template name and record to
// render_template, while the production page first collects the names its template uses and passes
// them to production_report.
constexpr long long ORDERS = 2000;
constexpr int MATERIALS = 8;
constexpr int BATCHES = 4;
constexpr long long FIRST_T = 1714514400; // 2024-05-01 00:00 in Prague
// 2,000 × 1339 s is 2,678,000 s, 400 s short of 31 days, so every order time falls within 31 days
// of FIRST_T.
constexpr long long EVERY = 1339;         // seconds between orders: one month of them

struct Fixture {
    qel::testing::TempDir dir;

    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        auto& database = db::database();
        database.with_transaction([&] {
            auto& connection = database.connection();
            // MATERIALS + 4 gives 12 master materials, and only 1 to 8 receive stock movements, so
            // four have none.
            for (int index = 1; index <= MATERIALS + 4; ++index) {
                connection.execute("INSERT INTO \"Material\" (id, type, name) VALUES (?, ?, ?)",
                                   {index, "Aggregate", "M" + std::to_string(index)});
            }
            // customer is NULL on every order, with only names as text; e.g. order 45 gets "Stavby
            // 5", "Stavba 45" and recipe "C 25/30 XC1".
            auto& order = connection.prepare(
                "INSERT INTO \"Order\" (id, number, t, status, customer, customer_name, "
                "construction_site_name, recipe_name, volume) VALUES (?, ?, ?, 2, NULL, ?, ?, ?, "
                "?)");
            auto& load = connection.prepare(
                "INSERT INTO \"Delivery\" (id, \"order\", t, car_registration_number) VALUES (?, "
                "?, ?, ?)");
            auto& line = connection.prepare(
                "INSERT INTO \"OrderMaterial\" (id, \"order\", material, type, name, weight) "
                "VALUES (?, ?, ?, 'Aggregate', ?, ?)");
            // dosing_end_t lies 120 s after the start, halfway to the end 240 s after it.
            auto& mixed = connection.prepare(
                "INSERT INTO \"Batch\" (id, delivery, batch_number, batch_count, volume, "
                "production_start_t, dosing_end_t, production_end_t, mixing_duration, "
                "consistency) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 45.0, 3.5)");
            auto& dosed = connection.prepare(
                "INSERT INTO \"BatchMaterial\" (batch, material, weight_recipe, weight_rq, "
                "weight_e1) VALUES (?, ?, ?, ?, ?)");
            // One movement per batch material, timed at its batch's start.
            auto& movement = connection.prepare(
                "INSERT INTO \"StockMovement\" (material, batch, weight, t) VALUES (?, ?, ?, ?)");
            long long batch_id = 0;
            for (long long id = 1; id <= ORDERS; ++id) {
                const long long t = FIRST_T + id * EVERY;
                const double volume = 1.0 + static_cast<double>(id % 12);
                order.bind_all({id, id, t, "Stavby " + std::to_string(id % 40),
                                "Stavba " + std::to_string(id % 90),
                                "C 25/30 XC" + std::to_string(id % 4), volume});
                order.step();
                order.reset();
                load.bind_all({id, id, t, "1A" + std::to_string(id % 50) + " 3456"});
                load.step();
                load.reset();
                for (int material = 1; material <= MATERIALS; ++material) {
                    line.bind_all({(id - 1) * MATERIALS + material, id, material,
                                   "M" + std::to_string(material), 100.0 * material});
                    line.step();
                    line.reset();
                }
                for (int number = 1; number <= BATCHES; ++number) {
                    ++batch_id;
                    // Batch number n starts at t + n * 300; e.g. batch 4 runs from t + 1200 to t +
                    // 1440.
                    mixed.bind_all({batch_id, id, number, BATCHES, volume / BATCHES,
                                    t + number * 300, t + number * 300 + 120,
                                    t + number * 300 + 240});
                    mixed.step();
                    mixed.reset();
                    for (int material = 1; material <= MATERIALS; ++material) {
                        const double weight = 25.0 * material * volume;
                        dosed.bind_all({batch_id, (id - 1) * MATERIALS + material, weight,
                                        weight + 1.0, weight - 0.5});
                        dosed.step();
                        dosed.reset();
                        // The movement weight is 0.5 - weight, the negative of weight_e1; e.g.
                        // material 3 at volume 4 doses 300, stores 299.5 as weight_e1 and moves
                        // -299.5.
                        movement.bind_all({material, batch_id, 0.5 - weight, t + number * 300});
                        movement.step();
                        movement.reset();
                    }
                }
            }
        });
        // Runs after filling, so the planner has statistics for the report queries.
        database.execute("ANALYZE");
    }
    ~Fixture() { db::unbind_database(); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Customer, site and recipe are passed as empty strings.
const exporting::Params MONTH = {{"since", "2024-05-01 00:00:00"},
                                 {"until", "2024-05-31 23:59:59"},
                                 {"customer", ""},
                                 {"site", ""},
                                 {"recipe", ""}};

// Renders from the source templates directory with the Czech translations; only the page size is
// kept.
void render(const exporting::Printout& printout) {
    const std::string page =
        exporting::render_template(QEL_SOURCE_DIR + "/templates", printout.template_name,
                                   printout.record, exporting::tran("cs"));
    benchmark::DoNotOptimize(page.size());
}

void BM_ConsumptionRecord(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        // Only the record's size is kept, so no template rendering is timed.
        benchmark::DoNotOptimize(exporting::consumption_report(MONTH).record.size());
    }
}
BENCHMARK(BM_ConsumptionRecord)->Unit(benchmark::kMillisecond);

void BM_ConsumptionPage(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        render(exporting::consumption_report(MONTH));
    }
}
BENCHMARK(BM_ConsumptionPage)->Unit(benchmark::kMillisecond);

void BM_StockPage(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        // The stock report is timed only as a page, with no record-alone twin.
        render(exporting::stock_report(MONTH));
    }
}
BENCHMARK(BM_StockPage)->Unit(benchmark::kMillisecond);

void BM_ProductionRecord(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(exporting::production_report(MONTH).record.size());
    }
}
BENCHMARK(BM_ProductionRecord)->Unit(benchmark::kMillisecond);

// As the route renders it: the record holds only what the template can see.
void BM_ProductionPage(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        // Collected inside the loop, so reading the template for its names is timed too;
        // production_report gets their address for this call only.
        const auto seen_by = exporting::TemplateNames::of(QEL_SOURCE_DIR + "/templates",
                                                          exporting::PRODUCTION_TEMPLATE);
        render(exporting::production_report(MONTH, &seen_by));
    }
}
BENCHMARK(BM_ProductionPage)->Unit(benchmark::kMillisecond);

} // namespace
