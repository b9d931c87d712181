// One GUI list page: page 1 of 25 rows out of 100,000 with one filter, one ordering and a
// two-word search, through the list query against the same selection as one hand-written query.
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/web/list_query.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

namespace {

using namespace qeldispatch;
using model::Value;

// Builds a temporary SQLite database holding a searchable test model of 100,000 rows. It then
// compares the generic list query with a hand-written count and page for the same filter, ordering
// and search. The fixture is a function-local static, so whichever benchmark first calls fixture()
// pays for the setup. Its destructor unregisters the model and unbinds the database at exit.
constexpr int ROWS = 100000;

class BenchOrder : public model::Model {
public:
    BenchOrder()
        : Model(model::TableSpec("BOrder", model::SEARCHABLE,
                                 {model::text_field("customer_name"),
                                  model::real_field("volume").set_nullable(),
                                  model::timestamp_field("t").set_default(0)})) {}
    Value list_columns() const override { return {{{"k", "customer_name"}}, {{"k", "volume"}}}; }
};

// Created by hand after the migrations, with a column for each BenchOrder field plus the
// _search_string column that the hand-written query searches; STRICT makes SQLite reject values of
// the wrong type.
const char* const SCHEMA = R"(CREATE TABLE "BOrder" ("id" INTEGER PRIMARY KEY,
    "customer_name" TEXT NOT NULL, "volume" REAL, "t" INTEGER NOT NULL DEFAULT 0,
    "_search_string" TEXT) STRICT;)";

const char* const NAMES[] = {"Stavby Kolín", "Silnice Most", "Beton Brno", "Mosty Ústí"};

struct Fixture {
    qel::testing::TempDir dir;
    BenchOrder orders;
    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction([] { db::database().connection().execute_script(SCHEMA); });
        model::register_test_model(orders);
        db::database().with_transaction([&] {
            for (int index = 0; index < ROWS; ++index) {
                auto record = orders.new_record();
                // index % 4 picks the name and index % 1000 the number, e.g. index 1012 gives
                // "Stavby Kolín 12".
                record.set("customer_name",
                           std::string(NAMES[index % 4]) + " " + std::to_string(index % 1000));
                // Volumes cycle through 1 to 12, so volume>=8 keeps five rows of every twelve.
                record.set("volume", 1.0 + index % 12);
                // One row per minute, so ordering by t descending lists the highest index first.
                record.set("t", 1700000000 + index * 60);
                orders.save(record);
            }
        });
    }
    ~Fixture() {
        model::unregister_test_models();
        db::unbind_database();
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ListQueryPage(benchmark::State& state) {
    auto& orders = fixture().orders;
    const web::QueryParameters parameters = {
        {"filter_by", "volume>=8"}, {"order_by", "!t"}, {"query", "kolin 12"}, {"page", "1"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::select_list(orders, parameters, std::nullopt));
    }
}
BENCHMARK(BM_ListQueryPage)->Unit(benchmark::kMillisecond);

void BM_HandWrittenQuery(benchmark::State& state) {
    // Called only to build the data; the statements below go straight to the bound database, and
    // each is given the volume bound and both search words.
    fixture();
    for (auto _ : state) {
        const auto total = db::database().scalar(
            "SELECT COUNT(*) FROM \"BOrder\" WHERE \"volume\" >= ? AND "
            "instr(\"_search_string\", ?) > 0 AND instr(\"_search_string\", ?) > 0",
            {8.0, "kolin", "12"});
        const auto rows = db::database().query(
            "SELECT \"id\", \"customer_name\", \"volume\", \"t\", \"_search_string\" FROM "
            "\"BOrder\" WHERE \"volume\" >= ? AND instr(\"_search_string\", ?) > 0 AND "
            "instr(\"_search_string\", ?) > 0 ORDER BY \"t\" DESC LIMIT 25 OFFSET 0",
            {8.0, "kolin", "12"});
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(rows.size());
    }
}
BENCHMARK(BM_HandWrittenQuery)->Unit(benchmark::kMillisecond);

} // namespace
