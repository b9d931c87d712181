// The answers of the GUI routes against golden files: every route that draws a list, a form or
// the menu, and the error answers, for a fixture database holding rows of every table. Each case
// runs on a fresh copy of the fixture, so writes of one case do not reach the next.
//
// The golden files are the protocol as the browser sees it. After an intended change of an
// answer, run the test with QEL_UPDATE_GOLDEN=1 to rewrite them, and read the difference.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/record/registry.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using model::Value;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

// Holds one JSON file per case, named after Case::name. Outside update mode, the final loop
// requires every file in it to match a case.
const fs::path GOLDEN_FOLDER = QEL_SOURCE_DIR + "/qeldispatch/web/testdata/golden";
// An SQL script that answer runs on every fresh, migrated database inside one transaction.
const fs::path FIXTURE = QEL_SOURCE_DIR + "/qeldispatch/web/testdata/golden_fixture.sql";

// Every module switch of the configuration.
const Value ALL_MODULES = {{"module_prices", true},          {"module_cars", true},
                           {"module_delivery_sheets", true}, {"module_contracts", true},
                           {"module_pumps", true},           {"module_stock", true},
                           {"module_samples", true},         {"module_statistics", true},
                           {"transport_zones", true},        {"continuous_mode_enabled", true}};

// One request and the state it runs in. The defaulted members let the brace lists in cases() stop
// early: {"select_Material", GET, "/select/Material"} has no body, no user, no extra switches and
// the login module off. To give switches, the earlier body and user members must be written out as
// nullptr.
struct Case {
    std::string name; // the golden file's name
    Method method;
    std::string target;
    // send turns a null body into an empty request body and dumps any other value as JSON text.
    Value body = nullptr;            // JSON body of a POST; null: none
    // With a user set, answer switches the login module on and logs in through POST /login with
    // the fixture password before the case's own request.
    const char* user = nullptr;      // logged in with the login module on; nullptr: module off
    // These switches are merged over a setup that holds only module_login=false. A case could
    // therefore override module_login itself.
    Value modules = Value::object(); // switches turned on for the case
    // Used for refusals that need login required but no session. For example, error_login_required
    // expects /select/Material to be refused.
    bool login_module_only = false;  // the login module on, nobody logged in
};

// The vector order is the order the cases run in. Names must be unique, which the test checks
// before it runs each case.
std::vector<Case> cases() {
    // Single-switch setups that many list, detail and write cases share.
    const Value stock = {{"module_stock", true}};
    const Value prices = {{"module_prices", true}};
    const Value pumps = {{"module_pumps", true}};
    return {
        // The menu and the configuration.
        {"config_modules_off", Method::GET, "/config"},
        {"config_modules_on_admin", Method::GET, "/config", nullptr, "admin", ALL_MODULES},
        {"config_clerk_with_locks", Method::GET, "/config", nullptr, "clerk", ALL_MODULES},
        {"config_login_on_nobody", Method::GET, "/config", nullptr, nullptr, Value::object(), true},

        // Logging in and out.
        {"login_ok", Method::POST, "/login", {{"username", "clerk"}, {"password", "heslo"}}},
        {"login_failed", Method::POST, "/login", {{"username", "clerk"}, {"password", "x"}}},
        {"logout", Method::POST, "/logout", nullptr, "admin"},

        // Lists.
        {"select_Material", Method::GET, "/select/Material"},
        {"select_Material_filtered", Method::GET,
         "/select/Material?filter_by=density%3E%3D2&order_by=!name&show_hidden=true"},
        {"select_Material_isnull", Method::GET,
         "/select/Material?filter_by=internal_moisture:isnull:false&filter_by=name!%3DVoda"},
        {"select_Material_query", Method::GET, "/select/Material?query=kamenivo+0-4"},
        {"select_Material_paged", Method::GET, "/select/Material?page=2&page_size=2"},
        {"select_Material_page_beyond", Method::GET, "/select/Material?page=9&page_size=500"},
        {"select_Material_stock", Method::GET, "/select/Material", nullptr, nullptr, stock},
        {"select_Material_locked_clerk", Method::GET, "/select/Material", nullptr, "clerk"},
        {"select_Material_admin", Method::GET, "/select/Material", nullptr, "admin"},
        {"select_Recipe", Method::GET, "/select/Recipe"},
        {"select_Recipe_through_defaults", Method::GET,
         "/select/Recipe?filter_by=defaults.name%3D%3DStandard"},
        {"select_Recipe_order_by_property", Method::GET, "/select/Recipe?order_by=_defaults_name"},
        {"select_Recipe_locked_clerk", Method::GET, "/select/Recipe", nullptr, "clerk"},
        {"select_Defaults", Method::GET, "/select/Defaults"},
        {"select_Defaults_query", Method::GET, "/select/Defaults?query=zima"},
        {"select_Sample", Method::GET, "/select/Sample"},
        {"select_Sample_through_recipe", Method::GET,
         "/select/Sample?filter_by=recipe.number%3D%3DC25&order_by=volume_total"},
        {"select_Setup", Method::GET, "/select/Setup"},
        {"select_User", Method::GET, "/select/User"},
        {"select_User_clerk", Method::GET, "/select/User?order_by=!username", nullptr, "clerk"},
        {"select_LockedTable_admin", Method::GET, "/select/LockedTable?filter_by=user%3D%3D2",
         nullptr, "admin"},
        {"select_Surcharge", Method::GET, "/select/Surcharge", nullptr, nullptr, prices},
        {"select_Surcharge_without_prices", Method::GET, "/select/Surcharge?order_by=!price_type"},
        {"select_PumpSurcharge", Method::GET, "/select/PumpSurcharge", nullptr, nullptr, pumps},
        {"select_SpecialPrice", Method::GET, "/select/SpecialPrice", nullptr, nullptr, prices},
        {"select_PricelistRecipe", Method::GET, "/select/PricelistRecipe", nullptr, nullptr,
         prices},
        {"select_PricelistMaterial", Method::GET, "/select/PricelistMaterial", nullptr, nullptr,
         prices},

        // Forms.
        {"detail_Material_new", Method::GET, "/detail/Material"},
        {"detail_Material_aggregate", Method::GET, "/detail/Material/2"},
        {"detail_Material_cement", Method::GET, "/detail/Material/1"},
        {"detail_Material_posted",
         Method::POST,
         "/detail/Material",
         {{"type", "Aggregate"}, {"name", "Písek"}}},
        {"detail_Recipe_new", Method::GET, "/detail/Recipe"},
        {"detail_Recipe_with_defaults", Method::GET, "/detail/Recipe/1"},
        {"detail_Recipe_without_cement", Method::GET, "/detail/Recipe/2"},
        {"detail_Recipe_locked_clerk", Method::GET, "/detail/Recipe/3", nullptr, "clerk"},
        {"detail_Recipe_apply",
         Method::POST,
         "/detail/Recipe/2",
         {{"_action", "apply"}, {"defaults", 2}}},
        {"detail_Recipe_copy", Method::POST, "/detail/Recipe/1", {{"_action", "copy"}}},
        {"detail_Defaults_new", Method::GET, "/detail/Defaults"},
        {"detail_Defaults_followed", Method::GET, "/detail/Defaults/1"},
        {"detail_Sample", Method::GET, "/detail/Sample/1"},
        {"detail_Setup", Method::GET, "/detail/Setup"},
        {"detail_Setup_modules_on", Method::GET, "/detail/Setup/1", nullptr, nullptr, ALL_MODULES},
        {"detail_Setup_without_auto_print",
         Method::POST,
         "/detail/Setup",
         {{"enable_auto_print", false}},
         nullptr,
         ALL_MODULES},
        {"detail_User_new", Method::GET, "/detail/User", nullptr, "admin"},
        {"detail_User_existing", Method::GET, "/detail/User/2", nullptr, "admin"},
        {"detail_LockedTable_new", Method::POST, "/detail/LockedTable", {{"user", 2}}, "admin"},
        {"detail_Surcharge_new", Method::GET, "/detail/Surcharge", nullptr, nullptr, prices},
        {"detail_Surcharge_percentage", Method::GET, "/detail/Surcharge/3", nullptr, nullptr,
         prices},
        {"detail_Surcharge_per_unit", Method::GET, "/detail/Surcharge/2", nullptr, nullptr, prices},
        {"detail_PumpSurcharge", Method::GET, "/detail/PumpSurcharge/2", nullptr, nullptr, pumps},
        {"detail_Pricelist", Method::GET, "/detail/Pricelist/1", nullptr, nullptr, prices},
        {"detail_Pricelist_new", Method::GET, "/detail/Pricelist", nullptr, nullptr, prices},
        {"detail_SpecialPrice", Method::GET, "/detail/SpecialPrice/1", nullptr, nullptr, prices},
        {"detail_PricelistRecipe_new", Method::GET, "/detail/PricelistRecipe", nullptr, nullptr,
         prices},

        // Writes and their answers.
        {"add_Material",
         Method::POST,
         "/add/Material",
         {{"type", "Aggregate"},
          {"name", "Písek 0-2"},
          {"internal_moisture", "4.5"},
          {"_type_str", "ignored"}}},
        {"update_Material", Method::POST, "/update/Material/3", {{"comment", "z vrtu"}}},
        {"add_Recipe",
         Method::POST,
         "/add/Recipe",
         {{"name", "C 30/37"},
          {"number", "C30"},
          {"ufi_code", "abcd1234efgh5678"},
          {"_sample_period_days", 14},
          {"_materials",
           {{{"material", 1}, {"weight", 350}}, Value::object(), {{"material", 3}}}}}},
        {"update_Recipe_copy",
         Method::POST,
         "/update/Recipe/1",
         {{"_action", "copy"}, {"number", "C25b"}, {"name", "kopie"}}},
        {"update_Defaults_push",
         Method::POST,
         "/update/Defaults/1",
         {{"name", "Standard"},
          {"batch_volume_limit", 1.5},
          {"mixing_duration", 100},
          {"mixer_semi_opening_duration", 5},
          {"mixer_opening_duration", 10},
          {"consistency_class", "S3"},
          {"workability_time", 90},
          {"_do_replace", true}}},
        {"update_Setup_counters",
         Method::POST,
         "/update/Setup/1",
         {{"company_name", "Betonárna Kolín a.s."},
          {"_order_num_counter", 50},
          {"_order_num_counter_orig", 41}}},
        {"add_User",
         Method::POST,
         "/add/User",
         {{"username", "nový"}, {"_password", "tajne"}, {"password_hash_sha256", "x"}},
         "admin"},
        {"add_LockedTable",
         Method::POST,
         "/add/LockedTable",
         {{"user", 3}, {"table_name", "Car"}},
         "admin"},
        {"toggle_hidden_unused", Method::POST, "/toggle_hidden/Material/6"},
        {"toggle_hidden_back", Method::POST, "/toggle_hidden/Material/5"},
        {"delete_Defaults", Method::POST, "/delete/Defaults/2"},
        {"add_Surcharge_percentage_drops_price",
         Method::POST,
         "/add/Surcharge",
         {{"name", "Sleva stálým"}, {"price_type", 3}, {"price", 100}, {"percentage", -2.5}},
         nullptr,
         prices},
        {"update_Surcharge_type_change",
         Method::POST,
         "/update/Surcharge/2",
         {{"name", "Čekání"}, {"price_type", 0}, {"price", 600.25}, {"unit_name", "h"}},
         nullptr,
         prices},
        {"delete_Surcharge", Method::POST, "/delete/Surcharge/1"},
        {"add_SpecialPrice_relative_percent",
         Method::POST,
         "/add/SpecialPrice",
         {{"customer", 1}, {"recipe", 2}, {"_value", " -10% "}},
         nullptr,
         prices},
        {"update_Pricelist_prices",
         Method::POST,
         "/update/Pricelist/1",
         {{"name", "Stálí"},
          {"_pricelist_recipes",
           {{{"recipe", 1}, {"price", 1850}}, {{"recipe", 2}, {"price", 0}}}}},
         nullptr,
         prices},
        {"delete_Pricelist", Method::POST, "/delete/Pricelist/1"},
        {"sample_taken", Method::POST, "/sample/taken/2", {{"comment", ""}}},

        // Refusals.
        {"error_filter_grammar", Method::GET, "/select/Material?filter_by=density%3D2"},
        {"error_filter_column", Method::GET, "/select/Material?filter_by=nosuch%3D%3D1"},
        {"error_filter_path", Method::GET, "/select/Recipe?filter_by=defaults.nosuch%3D%3D1"},
        {"error_filter_not_a_key", Method::GET, "/select/Recipe?filter_by=name.x%3D%3D1"},
        {"error_filter_isnull", Method::GET, "/select/Material?filter_by=comment:isnull:maybe"},
        {"error_filter_value", Method::GET, "/select/Material?filter_by=density%3E%3Dabc"},
        {"error_unknown_model", Method::GET, "/select/Nope"},
        {"error_not_in_sets", Method::POST, "/add/Sample", Value::object()},
        {"error_detail_missing", Method::GET, "/detail/Material/99"},
        {"error_update_missing", Method::POST, "/update/Material/99", {{"name", "x"}}},
        {"error_login_required", Method::GET, "/select/Material", nullptr, nullptr, Value::object(),
         true},
        {"error_users_without_login", Method::POST, "/add/User", Value::object()},
        {"error_users_not_admin", Method::GET, "/detail/User/1", nullptr, "clerk"},
        {"error_table_locked", Method::POST, "/update/Material/1", {{"comment", "x"}}, "clerk"},
        {"error_moisture",
         Method::POST,
         "/update/Material/1",
         {{"type", "Cement"}, {"internal_moisture", 2}}},
        {"error_density",
         Method::POST,
         "/add/Material",
         {{"type", "Cement"}, {"name", "CEM II"}, {"density", 10.5}}},
        {"error_duplicate", Method::POST, "/add/Material", {{"type", "Water"}, {"name", "Voda"}}},
        {"error_unknown_field",
         Method::POST,
         "/add/Material",
         {{"type", "Water"}, {"name", "Voda 2"}, {"colour", "blue"}}},
        {"error_bad_value", Method::POST, "/add/Material", {{"type", "Sand"}, {"name", "Písek"}}},
        {"error_material_used", Method::POST, "/update/Material/1", {{"type", "Addition"}}},
        {"error_reference", Method::POST, "/update/Recipe/2", {{"defaults", 77}}},
        {"error_ufi_code", Method::POST, "/update/Recipe/2", {{"ufi_code", "ABC"}}},
        {"error_k_value",
         Method::POST,
         "/update/Recipe/2",
         {{"_materials", {{{"material", 1}, {"weight", 300}, {"k_value", 0.2}}}}}},
        {"error_line_material_missing",
         Method::POST,
         "/update/Recipe/2",
         {{"_materials", {{{"material", 42}, {"weight", 300}}}}}},
        {"error_defaults_negative", Method::POST, "/update/Defaults/2", {{"k_ratio", -1}}},
        {"error_counter_changed",
         Method::POST,
         "/update/Setup/1",
         {{"_order_num_counter", 50}, {"_order_num_counter_orig", 40}}},
        {"error_not_lockable",
         Method::POST,
         "/add/LockedTable",
         {{"user", 3}, {"table_name", "Order"}},
         "admin"},
        {"error_new_user_without_password",
         Method::POST,
         "/add/User",
         {{"username", "x"}},
         "admin"},
        {"error_delete_used", Method::POST, "/delete/Material/1"},
        {"error_delete_not_allowed", Method::POST, "/delete/Sample/1"},
        {"error_hide_used", Method::POST, "/toggle_hidden/Material/1"},
        {"error_hide_not_hideable", Method::POST, "/toggle_hidden/Recipe/1"},
        {"error_surcharge_duplicate", Method::POST, "/add/Surcharge", {{"name", "Hadice"}}},
        {"error_special_price_without_value", Method::POST, "/add/SpecialPrice", {{"customer", 1}}},
        {"error_special_price_empty_value",
         Method::POST,
         "/add/SpecialPrice",
         {{"customer", 1}, {"recipe", 3}, {"_value", ""}}},
        {"error_special_price_not_a_number",
         Method::POST,
         "/add/SpecialPrice",
         {{"customer", 1}, {"recipe", 3}, {"_value", "levně"}}},
        {"error_special_price_without_customer",
         Method::POST,
         "/add/SpecialPrice",
         {{"recipe", 3}, {"_value", "900"}}},
        {"error_special_price_second_general",
         Method::POST,
         "/add/SpecialPrice",
         {{"customer", 1}, {"construction_site", 1}, {"_value", "900"}}},
        {"error_material_price_not_writable",
         Method::POST,
         "/add/PricelistMaterial",
         {{"material", 1}, {"price", 3}}},
        {"error_surcharge_pump_per_m3",
         Method::POST,
         "/add/PumpSurcharge",
         {{"name", "Kubík"}, {"price_type", 1}, {"price", 20}}},
        {"error_surcharge_price_text",
         Method::POST,
         "/update/Surcharge/1",
         {{"name", "Hadice"}, {"price", "sto"}}},
    };
}

// Each case runs inside one test method. Globals that a case changes (setup, hooks, logger level,
// the export flag) are restored only in TearDown, after all the cases.
class GoldenAnswers : public ::testing::Test {
protected:
    // This is initialised when the fixture is built, before SetUp, so it holds glo::setup as the
    // test found it.
    Value saved_setup = glo::setup;
    // A new app is built per case and reset before that case's database is unbound.
    std::shared_ptr<qel::http::App> app;
    // The session cookie value from the latest Set-Cookie. It is cleared at the start of each case
    // and emptied when the server expires the cookie.
    std::string cookie;

    // These settings are process-wide and every login depends on them. Both are set before any
    // case logs in, and TearDown restores the work factor to its default.
    void SetUp() override {
        model::set_password_work_factor(3);
        model::set_session_key("the key of the golden answers");
        // The logger level is not saved: TearDown sets it to debug whatever it was before.
        spdlog::default_logger()->set_level(spdlog::level::off); // refusals log on purpose
    }
    // Each hook that a case may install is set to nullptr, and the setup and export flag go back
    // to their starting values, so tests that run later see none of these cases' state.
    void TearDown() override {
        spdlog::default_logger()->set_level(spdlog::level::debug);
        set_session_user_resolver(nullptr);
        model::set_table_lock_rule(nullptr);
        model::set_quickadd_lock_rule(nullptr);
        glo::setup = saved_setup;
        glo::export_material_ini.store(false);
        model::set_password_work_factor(model::DEFAULT_PASSWORD_WORK_FACTOR);
    }

    // The app handles the request synchronously in this call. The result records the request line,
    // the status and the body, which together are what a golden file stores.
    Value send(Method method, const std::string& target, const Value& body) {
        qel::http::Headers headers{{"Host", "plant"}};
        if (!cookie.empty()) {
            headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + cookie);
        }
        Request request(method, target, headers, body.is_null() ? std::string() : body.dump());
        Response response;
        app->handle(request, response);
        // The value runs from after the first '=' to the first ';'. For example, "name=abc123;
        // HttpOnly" has '=' at 4 and ';' at 11, giving substr(5, 6) = "abc123". Without a ';',
        // npos minus start runs to the end of the line. A cookie carrying Max-Age=0, as logout
        // sends, clears the stored value instead.
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            const auto start = line.find('=') + 1;
            cookie = line.find("Max-Age=0") != std::string::npos
                         ? ""
                         : line.substr(start, line.find(';') - start);
        }
        // Parsing without exceptions returns a discarded value for a non-JSON body, which is then
        // stored as a plain string so that such answers still compare.
        const Value parsed = Value::parse(response.body(), nullptr, false);
        return {{"request", std::string(qel::http::method_name(method)) + " " + target},
                {"status", response.status()},
                {"body", parsed.is_discarded() ? Value(response.body()) : parsed}};
    }

    // The answer of one case on a fresh database.
    Value answer(const Case& item) {
        // Each case gets its own directory and a new database file there, migrated from the source
        // tree's migrations, so no write from an earlier case is visible.
        qel::testing::TempDir dir;
        db::mount_and_migrate_db(dir / "golden.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction(
            [] { db::database().connection().execute_script(qel::testing::read_file(FIXTURE)); });
        // The fixture rows arrive through plain SQL. Each searchable table is then reindexed with
        // the primary key of every row it holds before any request runs, so that searches made
        // through the list routes cover those rows.
        for (const model::Model* table : model::SEARCHABLE_TABLES()) {
            std::vector<long long> ids;
            for (const auto& row :
                 db::database().query("SELECT " + table->table().sql_primary_key() + " FROM " +
                                      table->table().sql_name())) {
                ids.push_back(row[0].get<long long>());
            }
            table->reindex(ids);
        }
        // Setup is rebuilt from scratch for each case, so no switches from the previous case
        // remain.
        glo::setup = Value::object();
        glo::setup["module_login"] = false;
        for (const auto& [key, value] : item.modules.items()) {
            glo::setup[key] = value;
        }
        // The user rules and the app are built while module_login is still false, unless the
        // case's own switches set it.
        model::install_user_rules();
        app = make_gui_app({dir / "templates", dir / "static"});
        cookie.clear();
        // The login module is turned on only after the app is built, for cases with a user or with
        // login_module_only.
        if (item.user != nullptr || item.login_module_only) {
            glo::setup["module_login"] = true;
        }
        if (item.user != nullptr) {
            // A failed login is reported, but the case still runs so that its answer can be
            // compared or written.
            const Value login =
                send(Method::POST, "/login", {{"username", item.user}, {"password", "heslo"}});
            EXPECT_EQ(login["status"], 200) << login.dump();
        }
        // The request carries the session cookie when the login above set one.
        Value result = send(item.method, item.target, item.body);
        // The app is released before the database is unbound, and the next case mounts a new
        // database.
        app.reset();
        db::unbind_database();
        return result;
    }
};

// All cases run in one test and SCOPED_TRACE names the failing case. With QEL_UPDATE_GOLDEN set to
// any value, answers are written and not compared.
TEST_F(GoldenAnswers, EveryRouteAnswersAsItsGoldenFile) {
    const bool update = std::getenv("QEL_UPDATE_GOLDEN") != nullptr;
    std::set<std::string> names;
    for (const Case& item : cases()) {
        SCOPED_TRACE(item.name);
        // An ASSERT here ends the whole test, so no later case runs after a repeated name.
        ASSERT_TRUE(names.insert(item.name).second) << "case name used twice";
        const Value actual = answer(item);
        const fs::path file = GOLDEN_FOLDER / (item.name + ".json");
        if (update) {
            // The dump uses one-space indentation and does not escape non-ASCII text, so Czech
            // strings stay readable UTF-8. Invalid UTF-8 is replaced, not thrown, and the file
            // ends with a newline.
            std::ofstream(file, std::ios::binary)
                << actual.dump(1, ' ', false, Value::error_handler_t::replace) << "\n";
            continue;
        }
        // A missing golden file stops the test. In contrast, a differing answer fails through
        // EXPECT and the remaining cases still run.
        ASSERT_TRUE(fs::exists(file)) << "no golden file " << file;
        const Value expected = Value::parse(qel::testing::read_file(file));
        EXPECT_EQ(actual, expected) << "expected:\n"
                                    << expected.dump(1) << "\nactual:\n"
                                    << actual.dump(1);
    }
    // The stale-file check is skipped in update mode, which writes files but never deletes any. A
    // renamed case therefore leaves its old file until a compare run reports it.
    if (!update) {
        // Every golden file belongs to a case, so a renamed case leaves no stale file behind.
        for (const auto& entry : fs::directory_iterator(GOLDEN_FOLDER)) {
            // Only the stem is compared. For example, "login_ok.json" must match the case
            // "login_ok", and any other file in the folder is checked by its stem the same way.
            EXPECT_TRUE(names.contains(entry.path().stem().string()))
                << "golden file without a case: " << entry.path();
        }
    }
}

} // namespace
} // namespace qeldispatch::web
