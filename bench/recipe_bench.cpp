// The recipe screens of a large plant: 2,000 recipes of 8 material lines each over 200 materials
// and 20 defaults sets, asked through the GUI application (without the network): the first page
// of the recipe list and the recipe form.
#include "common/http/app.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/web/gui_app.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

using namespace qeldispatch;
using model::Value;

// Counts the fixture creates; with these, the recipe lines total 2,000 × 8 = 16,000.
constexpr int MATERIALS = 200;
constexpr int DEFAULTS_SETS = 20;
constexpr int RECIPES = 2000;
constexpr int LINES = 8;

struct Fixture {
    qel::testing::TempDir dir;
    std::shared_ptr<qel::http::App> app;
    long long some_recipe = 0;

    // Builds the database, all rows in one transaction, and then the application. fixture() is
    // first called before the first benchmark's loop, so this cost is never timed.
    Fixture() {
        spdlog::default_logger()->set_level(spdlog::level::warn);
        db::mount_and_migrate_db(dir / "bench.sqlite3", QEL_SOURCE_DIR + "/migrations");
        model::install_user_rules();
        std::vector<long long> materials;
        std::vector<long long> sets;
        db::database().with_transaction([&] {
            const char* types[] = {"Cement", "Aggregate", "Water", "Admixture", "Addition"};
            for (int index = 0; index < MATERIALS; ++index) {
                auto material = model::material_model().new_record();
                // Material types cycle through the five names by index.
                material.set(model::material::type.name, types[index % 5]);
                material.set(model::material::name.name, "Materiál " + std::to_string(index));
                model::material_model().save(material);
                materials.push_back(*material.id());
            }
            for (int index = 0; index < DEFAULTS_SETS; ++index) {
                auto defaults = model::defaults_model().new_record();
                model::defaults_model().from_enhanced_dict(
                    defaults, {{"name", "Sada " + std::to_string(index)}, {"mixing_duration", 60}},
                    true);
                sets.push_back(*defaults.id());
            }
            for (int index = 0; index < RECIPES; ++index) {
                Value lines = Value::array();
                // Lines step by 5 materials. Recipe 198 uses materials 198, 3, 8, … 33, all
                // distinct since 7 × 5 < 200. Because 200 is a multiple of 5, all eight lines
                // share the type of index % 5.
                for (int line = 0; line < LINES; ++line) {
                    // Eight different materials in every recipe.
                    lines.push_back({{"material", materials[(index + line * 5) % MATERIALS]},
                                     {"weight", 100 + line}});
                }
                auto recipe = model::recipe_model().new_record();
                model::recipe_model().from_enhanced_dict(
                    recipe,
                    {{"number", std::to_string(10000 + index)},
                     {"name", "Beton C" + std::to_string(index % 50) + " Žďár"},
                     {"description", "S" + std::to_string(index % 5)},
                     {"defaults", sets[index % DEFAULTS_SETS]},
                     {"_sample_period_volume", 50},
                     {"_materials", lines}},
                    true);
                // Ends as the id of the last recipe saved, which the form benchmark opens.
                some_recipe = *recipe.id();
            }
        });
        app = web::make_gui_app({QEL_SOURCE_DIR + "/templates", QEL_SOURCE_DIR + "/static"});
    }

    // Runs the request through the application in process, with a Host header. Any status other
    // than 200 throws and ends the run. DoNotOptimize keeps the response from being optimized
    // away.
    void get(const std::string& target) const {
        qel::http::Request request(qel::http::Method::GET, target, {{"Host", "plant"}}, "");
        qel::http::Response response;
        app->handle(request, response);
        if (response.status() != 200) {
            throw std::runtime_error(target + " answered " + std::to_string(response.status()) +
                                     ": " + response.body());
        }
        benchmark::DoNotOptimize(response.body().size());
    }
};

// Never destroyed: the database would be closed after the main thread's own state is gone.
Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

// Fetches page 1 of the recipe list; times are reported in milliseconds.
void BM_RecipeListFirstPage(benchmark::State& state) {
    const Fixture& bench = fixture();
    for (auto _ : state) {
        bench.get("/select/Recipe?page=1");
    }
}
BENCHMARK(BM_RecipeListFirstPage)->Unit(benchmark::kMillisecond);

// The target is built once, before the loop, so only the request is timed.
void BM_RecipeForm(benchmark::State& state) {
    const Fixture& bench = fixture();
    const std::string target = "/detail/Recipe/" + std::to_string(bench.some_recipe);
    for (auto _ : state) {
        bench.get(target);
    }
}
BENCHMARK(BM_RecipeForm)->Unit(benchmark::kMillisecond);

} // namespace
