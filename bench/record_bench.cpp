// Storing 100,000 rows of a searchable, audited table through the record layer against raw
// prepared inserts, each in one transaction, and searching them for two words.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/model.hpp"
#include "qeldispatch/model/registry.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

namespace {

using namespace qeldispatch;
using model::Value;

// Rows written per iteration of each insert benchmark, and once before the search benchmark.
constexpr int ROWS = 100000;

// A test model over BCustomer with the searchable and audited flags. The table itself comes from
// SCHEMA, which holds the _search_string and audit columns alongside the three fields.
class BenchCustomer : public model::Model {
public:
    BenchCustomer()
        : Model(
              model::TableSpec("BCustomer", model::SEARCHABLE | model::AUDITED,
                               {model::text_field("name"), model::text_field("city").set_nullable(),
                                model::real_field("distance").set_nullable()})) {}
    Value list_columns() const override {
        return {{{"k", "name"}}, {{"k", "city"}}, {{"k", "distance"}}};
    }
};

const char* const SCHEMA = R"(CREATE TABLE "BCustomer" ("id" INTEGER PRIMARY KEY,
    "name" TEXT NOT NULL, "city" TEXT, "distance" REAL, "_search_string" TEXT,
    "audit_created_by" TEXT, "audit_created_at" INTEGER NOT NULL DEFAULT 0,
    "audit_changed_by" TEXT, "audit_changed_at" INTEGER NOT NULL DEFAULT 0) STRICT;)";

const char* const CITIES[] = {"Kolín", "Mladá Boleslav", "Most", "Ústí nad Labem", "Brno"};

std::string name_of(int index) {
    return "Stavební firma č. " + std::to_string(index) + " s.r.o.";
}

struct Fixture {
    // Declared first, so the temporary folder outlives the model and is destroyed last.
    qel::testing::TempDir dir;
    BenchCustomer customers;
    // Each benchmark builds its own Fixture, so it starts with an empty database file in a new
    // folder. The table exists before the model is registered.
    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn); // the audit lines would dominate
        db::bind_database(db::Database::mount(dir / "bench.sqlite3"));
        db::database().with_transaction([] { db::database().connection().execute_script(SCHEMA); });
        model::register_test_model(customers);
    }
    // Unregisters the model before unbinding the database it was used with.
    ~Fixture() {
        model::unregister_test_models();
        db::unbind_database();
    }
    // Empties the table between iterations; callers pause timing around it.
    void clear() { db::database().execute("DELETE FROM \"BCustomer\""); }
};

void BM_RecordLayerInsert(benchmark::State& state) {
    Fixture fixture;
    // Each of the three timed iterations clears the table untimed, then saves ROWS records in one
    // transaction. SetItemsProcessed turns this into rows per second.
    for (auto _ : state) {
        state.PauseTiming();
        fixture.clear();
        state.ResumeTiming();
        db::database().with_transaction([&] {
            for (int index = 0; index < ROWS; ++index) {
                auto record = fixture.customers.new_record();
                record.set("name", name_of(index));
                record.set("city", CITIES[index % 5]);
                // Distances run from 12.5 to 51.5 and repeat every 40 rows.
                record.set("distance", 12.5 + index % 40);
                fixture.customers.save(record);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_RecordLayerInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RawInsert(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.clear();
        state.ResumeTiming();
        db::database().with_transaction([&] {
            auto& connection = db::database().connection();
            for (int index = 0; index < ROWS; ++index) {
                // Fills _search_string and both audit times with fixed values, with no record
                // layer in between.
                auto& statement = connection.prepare(
                    "INSERT INTO \"BCustomer\" (\"name\", \"city\", \"distance\", "
                    "\"_search_string\", \"audit_created_at\", \"audit_changed_at\") "
                    "VALUES (?, ?, ?, ?, ?, ?)");
                statement.bind_all(
                    {name_of(index), CITIES[index % 5], 12.5 + index % 40, "search text", 1, 1});
                statement.step();
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchTwoWords(benchmark::State& state) {
    Fixture fixture;
    // The rows are built once before the loop, untimed and without distance. Each iteration only
    // runs the two-word search and fetches all results.
    db::database().with_transaction([&] {
        for (int index = 0; index < ROWS; ++index) {
            auto record = fixture.customers.new_record();
            record.set("name", name_of(index));
            record.set("city", CITIES[index % 5]);
            fixture.customers.save(record);
        }
    });
    for (auto _ : state) {
        const auto found = fixture.customers.select().search("usti 4711").all();
        benchmark::DoNotOptimize(found.size());
    }
}
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond);

} // namespace
