// Order creation and cancelling through /produce and /cancel_order: what is stored, the order
// and cancel files the manager gets, and the refusals of bad input, each of which leaves no
// order, no number used, no production total raised and no file behind.
#include "common/comm/records.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/request_session.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using qel::http::Method;
using route_testing::Answer;

// A recipe of five lines (two aggregates, declared out of class order), a second recipe without
// lines, the parties and one truck with its driver.
const char* const FIXTURE = R"(
INSERT INTO "Material" ("id", "type", "name", "long_name", "internal_moisture") VALUES
    (1, 'Cement', 'CEM I', 'Cement CEM I 42,5 R', NULL), (2, 'Aggregate', '0/4', 'Písek', 4.5),
    (3, 'Aggregate', '8/16', 'Štěrk', 1.5), (4, 'Admixture', 'SPL', NULL, NULL),
    (5, 'Water', 'Voda', NULL, NULL);
INSERT INTO "Recipe" ("id", "number", "name", "recipe_class", "consistency_class",
    "mixing_duration", "batch_volume_limit") VALUES (1, 'R15', 'C25/30', 'C25/30', 'S3', 45.0, 1.0),
    (2, 'R16', 'C8/10', NULL, NULL, NULL, NULL);
INSERT INTO "RecipeMaterial" ("recipe", "material", "weight", "delay", "declared_type") VALUES
    (1, 1, 320.0, 0.0, NULL), (1, 2, 800.0, NULL, NULL), (1, 3, 1000.0, NULL, NULL),
    (1, 4, 2.4, 5.0, NULL), (1, 5, NULL, NULL, NULL);
INSERT INTO "RecipeProduction" ("recipe", "volume_total") VALUES (1, 10.0);
INSERT INTO "State" ("id", "order_num_counter", "temperature_air_by_user") VALUES (1, 41, 18.0);
INSERT INTO "Customer" ("id", "name") VALUES (1, 'Stavby Brno');
INSERT INTO "ConstructionSite" ("id", "name", "number", "distance") VALUES (1, 'Most', 'S-7', 12.5);
INSERT INTO "Contract" ("id", "name", "customer", "construction_site") VALUES (1, 'Smlouva 9', 1, 1);
INSERT INTO "Car" ("id", "registration_number", "operator") VALUES (1, '1A2 3456', 'Doprava');
INSERT INTO "Driver" ("id", "name", "contact") VALUES (1, 'Jan Novák', '777');
)";

// Each test gets a fresh temporary database loaded with FIXTURE, and a dis_man folder that
// receives the order and cancel files. Login and prices are off and standby mode is off. Requests
// go straight to app->handle without a socket, so a test sees the status and JSON body the route
// produced. TearDown puts back glo::setup and glo::cfg, because the tests change these globals and
// the next test must start from the saved values.
class ProduceRoutes : public ::testing::Test {
protected:
    // The database, the output folder and the empty templates and static folders all live here and
    // go away with the test.
    qel::testing::TempDir dir;
    // Copies taken when the fixture is built, before SetUp changes anything, and assigned back in
    // TearDown.
    Value saved_setup = glo::setup;
    glo::GlobalConfig saved_cfg = glo::cfg;
    std::shared_ptr<qel::http::App> app;
    // The folder the routes write order (.ord) and cancel (.ddd) files into; files() lists it and
    // the tests remove files from it by hand.
    fs::path output;
    // The session cookie value, empty until a response sets one; post() sends it back on every
    // later request, as a browser would after /login.
    std::string cookie;

    void SetUp() override {
        // Set low here and restored to the default in TearDown, since the setting outlives the
        // test; the login test creates a user with a password.
        set_password_work_factor(3);
        db::mount_and_migrate_db(dir / "produce.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // The fixture goes in inside one transaction, after the migrations have created its
        // tables.
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        // Both modules are off by default; the tests that need login or prices switch them on
        // themselves and switch login off again.
        glo::setup["module_login"] = false;
        glo::setup["module_prices"] = false;
        install_user_rules();
        output = dir / "dis_man";
        fs::create_directories(output);
        glo::cfg.output_path = output.string();
        // Standby is off here; the enabled-production test turns it on together with
        // set_production_enabled(false) to get the refusal.
        glo::cfg.standby_mode = false;
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static");
        // Built last, after the output path and the template and static folders exist.
        app = make_gui_app({dir / "templates", dir / "static"});
    }
    // Globals are restored first, then the database is unbound, so nothing left over can reach the
    // database of the next test.
    void TearDown() override {
        glo::setup = saved_setup;
        glo::cfg = saved_cfg;
        db::unbind_database();
        set_password_work_factor(DEFAULT_PASSWORD_WORK_FACTOR);
    }

    // Requests with the session cookie of the browser, as after a login.
    Answer post(const std::string& target, const Value& body = Value::object()) {
        qel::http::Headers headers{{"Host", "plant"}};
        // Until a response has set a cookie, requests go without one, which is how the "nobody
        // logged in" case gets its 401.
        if (!cookie.empty()) {
            headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + cookie);
        }
        // The body is always sent as serialized JSON; with the default empty object a
        // /cancel_order request carries "{}".
        qel::http::Request request(Method::POST, target, headers, body.dump());
        qel::http::Response response;
        app->handle(request, response);
        // Each Set-Cookie line overwrites the stored value with the text between the first '=' and
        // the first ';'. For example, "s=abc; Path=/" gives "abc". Without a ';', find returns
        // npos and substr takes the rest of the line.
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            const auto start = line.find('=') + 1;
            cookie = line.substr(start, line.find(';') - start);
        }
        // Parsing with allow_exceptions false turns a body that is not JSON into a discarded value
        // instead of throwing, so a bad answer fails an expectation rather than the whole test.
        return {response.status(), Value::parse(response.body(), nullptr, false)};
    }

    // A complete valid order. `changes` overwrites top-level keys through update(), and every key
    // whose value is then discarded (ABSENT) is erased. For example, {{"volume", ABSENT}} first
    // sets volume to discarded, and the loop then drops it, leaving an input without "volume".
    static Value order_input(Value changes = Value::object()) {
        Value input = {{"volume", 8},          {"recipe_id", 1},
                       {"vehicle_id", 1},      {"driver_id", 1},
                       {"customer_id", 1},     {"construction_site_id", 1},
                       {"contract_id", 1},     {"temperature_air", "21.5"},
                       {"weather", 2},         {"comment", "rampa u brány"},
                       {"without_water", true}};
        input.update(changes);
        // erase returns the iterator after the removed key, so the loop advances only when it
        // keeps a key and never touches an invalidated iterator.
        for (auto key = input.begin(); key != input.end();) {
            key = key->is_discarded() ? input.erase(key) : std::next(key);
        }
        return input;
    }
    static Value scalar(const std::string& sql) { return db::database().scalar(sql); }
    // The file names are sorted so that the listing is the same on every run, whatever order the
    // directory iterator returns.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(output)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A key removed from the standard input.
const Value ABSENT = Value(Value::value_t::discarded);

// The fixture counter is 41, so this first order must get number 42.
TEST_F(ProduceRoutes, AnOrderIsStoredNumberedAndSentToThePlant) {
    const Answer answer = post("/produce", order_input());
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["message"], "{Order} {number}=42 C25/30 8.0 m3 {sent_to_production}.");
    const long long id = answer.body["order_id"].get<long long>();
    EXPECT_EQ(answer.body["taxdocument_id"], nullptr);
    EXPECT_EQ(answer.body["_pending_taxdocument_payment_type"], nullptr);

    const Record order = order_model().get(id);
    EXPECT_EQ(order.get(order::number), 42);
    EXPECT_EQ(order.get(order::status), static_cast<long long>(OrderStatus::SENT));
    EXPECT_EQ(order.get(order::customer_name), "Stavby Brno");
    EXPECT_EQ(order.get(order::construction_site_number), "S-7");
    // The site's distance is 12.5 in the fixture, and the stored distance driven is twice that,
    // 25.0.
    EXPECT_EQ(order.get(order::distance_driven), 25.0);
    EXPECT_EQ(order.get(order::contract_name), "Smlouva 9");
    EXPECT_EQ(order.get(order::temperature_air), 21.5);
    EXPECT_EQ(order.get(order::weather), 2);
    EXPECT_EQ(order.get(order::without_water), true);
    EXPECT_EQ(scalar("SELECT order_num_counter FROM State"), 42);
    // The typed 21.5 replaces the 18.0 of the fixture as the air temperature remembered for the
    // next form.
    EXPECT_EQ(scalar("SELECT temperature_air_by_user FROM State"), 21.5);
    // The recipe's production total grows by the ordered volume: 10.0 + 8 = 18.0.
    EXPECT_EQ(scalar("SELECT volume_total FROM RecipeProduction WHERE recipe = 1"), 18.0);
    // Producing with vehicle 1 and driver 1 records that pair.
    EXPECT_EQ(scalar("SELECT count(*) FROM CarDriver WHERE vehicle = 1 AND driver = 1"), 1);

    const std::vector<Record> loads = order_model().deliveries(order);
    ASSERT_EQ(loads.size(), 1U);
    // The print link points at the delivery, not at the order.
    EXPECT_EQ(answer.body["_print_url"], "print/delivery_sheet/" + std::to_string(*loads[0].id()));
    EXPECT_EQ(loads[0].get(delivery::car_registration_number), "1A2 3456");
    EXPECT_EQ(loads[0].get(delivery::driver_contact), "777");

    // The file under its final name only, named by the order number, laid out for the manager.
    const auto names = files();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(names[0].ends_with("_42.ord")) << names[0];
    const std::string file = output / names[0];
    const auto section = qel::comm::order_from_ini_f(file);
    ASSERT_TRUE(section);
    EXPECT_EQ((*section)["ID"], id);
    EXPECT_EQ((*section)["Number"], "42");
    EXPECT_EQ((*section)["Volume"], 8.0);
    EXPECT_EQ((*section)["User"], "Stavby Brno");
    // Weather 2 goes into the file as its word, and the boolean without_water as "1".
    EXPECT_EQ((*section)["Weather"], "cloudy");
    EXPECT_EQ((*section)["Without_Water"], "1");
    EXPECT_EQ((*section)["VehicleIdentificationNumber"], "1A2 3456");
    EXPECT_EQ((*section)["DriverName"], "Jan Novák");
    EXPECT_EQ((*section)["ContractID"], "Smlouva 9");
    const auto recipe = qel::comm::recipe_from_ini_f(file);
    ASSERT_TRUE(recipe);
    EXPECT_EQ((*recipe)["Name"], "C25/30");
    // _k_orig holds each material's section prefix. Aggregates come first, numbered in fixture
    // order ('0/4' then '8/16'), then the admixture, cement and water, even though cement has the
    // lowest id.
    std::vector<std::string> prefixes;
    for (const auto& line : (*recipe)["materials"]) {
        prefixes.push_back(line["_k_orig"]);
    }
    EXPECT_EQ(prefixes, (std::vector<std::string>{"Aggregate1", "Aggregate2", "Admixture1",
                                                  "Cement1", "Water1"}));
    // The first aggregate is '0/4', whose internal_moisture of 4.5 is written as
    // Internal_Humidity.
    EXPECT_EQ((*recipe)["materials"][0]["Internal_Humidity"], 4.5);
    EXPECT_EQ((*recipe)["materials"][4]["Weight"], 0.0) << "a line without weight weighs 0";
}

// Every case runs against the same database, so a row, number, total or file left by one case
// would also fail every later check.
TEST_F(ProduceRoutes, BadInputLeavesNoOrderNoNumberNoTotalAndNoFile) {
    struct Case {
        const char* name;
        Value changes;
        int status;
        std::string error; // the beginning of the error text
    };
    // Most refusals are 400 with a translatable message in braces. A value the column cannot hold,
    // such as "warm", 9 or "yes", is a 500 naming the field and value. "0" counts as no volume,
    // while null and "8,5" are not numbers. A volume of -5 is refused by the returned-volume rule.
    const std::vector<Case> cases = {
        {"no volume", {{"volume", ABSENT}}, 400, "{Volume must be specified}"},
        {"null volume", {{"volume", nullptr}}, 400, "{Volume must be number}"},
        {"decimal comma", {{"volume", "8,5"}}, 400, "{Volume must be number}"},
        {"zero volume", {{"volume", "0"}}, 400, "{Volume must be specified}"},
        {"negative volume", {{"volume", -5}}, 400, "{Returned Volume must not be bigger}"},
        {"more returned", {{"volume_returned", 8.5}}, 400, "{Returned Volume must not be bigger}"},
        {"air at 60", {{"temperature_air", 60}}, 400, "{Temperature seems unrealistic}"},
        {"air at -50", {{"temperature_air", "-50"}}, 400, "{Temperature seems unrealistic}"},
        {"hot concrete", {{"temperature_concrete", 75}}, 400, "{Temperature seems unrealistic}"},
        {"air in words", {{"temperature_air", "warm"}}, 500, "Order.temperature_air='warm'"},
        {"unknown weather", {{"weather", 9}}, 500, "Order.weather=9"},
        {"no recipe", {{"recipe_id", ABSENT}}, 400, "{This recipe does not exist}"},
        {"unknown recipe", {{"recipe_id", 99}}, 400, "{This recipe does not exist}"},
        {"unknown customer", {{"customer_id", "99"}}, 400, "{This customer does not exist}"},
        {"unknown site",
         {{"construction_site_id", 99}},
         400,
         "{This construction site does not exist}"},
        {"no vehicle",
         {{"vehicle_id", ABSENT}, {"driver_id", ABSENT}},
         400,
         "{Vehicle must be specified}"},
        {"unknown vehicle", {{"vehicle_id", 99}}, 400, "{This vehicle does not exist}"},
        {"unknown driver", {{"driver_id", 99}}, 400, "{This driver does not exist}"},
        {"continuous with returned concrete",
         {{"continuous_mode", true}, {"volume_returned", 1}},
         400,
         "Returned volume is disabled for continuous mode orders"},
        {"switch in words", {{"continuous_mode", "yes"}}, 500, "Order.continuous_mode='yes'"},
        {"name the plant cannot read",
         {{"customer_id", ABSENT}, {"customer_name", "Stavby ☃"}},
         400,
         "{text_not_representable_in_plant_file}"},
        {"no output folder", {{"comment", "folder gone"}}, 500, "cannot create"},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.name);
        // Only this case points the output path at a folder that does not exist. The path is put
        // back right after the request, before the checks, so files() and the later cases read the
        // real folder.
        if (std::string(bad.name) == "no output folder") {
            glo::cfg.output_path = dir / "missing";
        }
        const Answer answer = post("/produce", order_input(bad.changes));
        glo::cfg.output_path = output.string();
        EXPECT_EQ(answer.status, bad.status) << answer.body.dump();
        // value() gives "" when there is no "error" key, so a missing message fails the
        // starts_with check instead of throwing.
        EXPECT_TRUE(answer.body.value("error", "").starts_with(bad.error)) << answer.body.dump();
        EXPECT_EQ(scalar("SELECT count(*) FROM \"Order\""), 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM Delivery"), 0);
        // The counter still at 41 means the refused order consumed no number.
        EXPECT_EQ(scalar("SELECT order_num_counter FROM State"), 41);
        EXPECT_EQ(scalar("SELECT volume_total FROM RecipeProduction WHERE recipe = 1"), 10.0);
        EXPECT_TRUE(files().empty());
    }
    // And then the same dispatcher gets the next number.
    const Answer answer = post("/produce", order_input());
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(order_model().get(answer.body["order_id"].get<long long>()).get(order::number), 42);
}

TEST_F(ProduceRoutes, ReturnedConcreteCoveringTheVolumeFinishesWithoutProduction) {
    // 8.0 returned covers the whole 8 m³. 7.9995 leaves 0.0005 m³, and that too is treated as
    // nothing to make; below, 7.99 leaves 0.01 m³ and is produced.
    for (const double returned : {8.0, 7.9995}) {
        SCOPED_TRACE(returned);
        const Answer answer = post("/produce", order_input({{"volume_returned", returned}}));
        ASSERT_EQ(answer.status, 200) << answer.body.dump();
        EXPECT_TRUE(answer.body["message"].get<std::string>().ends_with(
            " 8.0 m3 {not_sent_to_production}."))
            << answer.body.dump();
        EXPECT_EQ(order_model().get(answer.body["order_id"].get<long long>()).get(order::status),
                  static_cast<long long>(OrderStatus::FINISHED_WITHOUT_PRODUCTION));
        // An order that is not sent to production writes no file, although it is stored and
        // numbered.
        EXPECT_TRUE(files().empty());
    }
    EXPECT_EQ(scalar("SELECT order_num_counter FROM State"), 43) << "both used a number";

    // 7.99 returned leaves 0.01 m³ to make.
    const Answer answer = post("/produce", order_input({{"volume_returned", 7.99}}));
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(files().size(), 1U);
    // The file carries the remaining volume, 8.0 - 7.99, not the ordered 8.
    EXPECT_EQ(qel::comm::order_from_ini_f(output / files()[0])->at("Volume").get<double>(),
              8.0 - 7.99);
}

TEST_F(ProduceRoutes, TemperatureLimitsAndTheValuesTypedLast) {
    // 59.9 and -49.9 are accepted, while the bad-input cases refuse 60, -50 and 75, so the limits
    // lie in between. An empty weather is stored as no weather, and an absent without_water is
    // remembered as 0.
    Answer answer = post("/produce", order_input({{"temperature_air", 59.9},
                                                  {"temperature_concrete", -49.9},
                                                  {"weather", ""},
                                                  {"without_water", ABSENT}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(scalar("SELECT temperature_air_by_user FROM State"), 59.9);
    EXPECT_EQ(scalar("SELECT temperature_concrete_by_user FROM State"), -49.9);
    EXPECT_EQ(scalar("SELECT without_water_by_user FROM State"), 0);
    EXPECT_EQ(order_model().get(answer.body["order_id"].get<long long>()).get(order::weather),
              std::nullopt);

    // 0 °C is stored on the order but not remembered as the value typed last.
    answer = post("/produce", order_input({{"temperature_air", 0}, {"weather", "4"}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(
        order_model().get(answer.body["order_id"].get<long long>()).get(order::temperature_air),
        0.0);
    EXPECT_EQ(scalar("SELECT temperature_air_by_user FROM State"), 59.9);
    EXPECT_EQ(scalar("SELECT weather_by_user FROM State"), 4);
    EXPECT_EQ(scalar("SELECT without_water_by_user FROM State"), 1);
}

TEST_F(ProduceRoutes, ContinuousOrdersAndTypedNamesNeedNoRecords) {
    // A continuous order goes through with neither vehicle nor driver, and its file marks
    // ContinuousMode 1.
    const Answer continuous = post(
        "/produce",
        order_input({{"continuous_mode", true}, {"vehicle_id", ABSENT}, {"driver_id", ABSENT}}));
    ASSERT_EQ(continuous.status, 200) << continuous.body.dump();
    EXPECT_EQ(qel::comm::order_from_ini_f(output / files()[0])->at("ContinuousMode"), 1);

    // vehicle_id 0 together with typed vehicle and driver text, and a typed customer name, stores
    // the text on the order and delivery with no record links. The contract and pricelist ids 99
    // do not exist and are dropped instead of refusing the order.
    const Answer typed =
        post("/produce", order_input({{"vehicle_id", 0},
                                      {"driver_id", ABSENT},
                                      {"vehicle_identification_number", "9B9 9999"},
                                      {"driver_name", "Petr"},
                                      {"customer_id", ABSENT},
                                      {"customer_name", "Pan Dvořák"},
                                      {"contract_id", 99},
                                      {"pricelist_id", 99}}));
    ASSERT_EQ(typed.status, 200) << typed.body.dump();
    const Record order = order_model().get(typed.body["order_id"].get<long long>());
    EXPECT_EQ(order.get(order::customer_name), "Pan Dvořák");
    EXPECT_EQ(order.get(order::customer), std::nullopt);
    EXPECT_EQ(order.get(order::contract), std::nullopt) << "a contract that is gone is ignored";
    const Record load = order_model().deliveries(order).front();
    EXPECT_EQ(load.get(delivery::car_registration_number), "9B9 9999");
    EXPECT_EQ(load.get(delivery::driver_name), "Petr");
    EXPECT_EQ(load.get(delivery::vehicle), std::nullopt);
}

// In each of the four requests below the order itself is stored and answered with 200. Only the
// tax document differs: none without a price, a payment-type notice for "x", a pending payment
// type when a pump order is added, and document number 1 for payment type 0.
TEST_F(ProduceRoutes, TaxDocumentChoicesNeverUndoTheOrder) {
    glo::setup["module_prices"] = true;
    // The recipe has no price and none was typed: no document is asked for.
    Answer answer = post(
        "/produce", order_input({{"create_taxdocument", true}, {"taxdocument_payment_type", 0}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["message"], "{Order} {number}=42 C25/30 8.0 m3 {sent_to_production}.");
    EXPECT_EQ(answer.body["taxdocument_id"], nullptr);

    answer = post("/produce", order_input({{"create_taxdocument", true},
                                           {"_unit_price_modified", "2500"},
                                           {"taxdocument_payment_type", "x"}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(answer.body["message"].get<std::string>().ends_with(
        "{sent_to_production}. {taxdocument_payment_type_required}"));
    const Record typed = order_model().get(answer.body["order_id"].get<long long>());
    EXPECT_EQ(typed.get(order::best_price), 2500.0);
    EXPECT_EQ(typed.get(order::best_price_modifier), "=2500.0");
    EXPECT_EQ(typed.get(order::best_price_note), "Using price manually set by user");

    answer = post("/produce", order_input({{"create_taxdocument", true},
                                           {"_unit_price_modified", 2500},
                                           {"taxdocument_payment_type", 1},
                                           {"add_pump_order", true}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["_pending_taxdocument_payment_type"], 1);
    EXPECT_EQ(answer.body["taxdocument_id"], nullptr);

    answer = post("/produce", order_input({{"create_taxdocument", true},
                                           {"_unit_price_modified", 2500},
                                           {"taxdocument_payment_type", 0}}));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_TRUE(answer.body["taxdocument_id"].is_number()) << answer.body.dump();
    EXPECT_TRUE(answer.body["message"].get<std::string>().ends_with(
        "{sent_to_production}. {taxdocument_issued} 1."))
        << answer.body.dump();
    EXPECT_EQ(order_model().get(answer.body["order_id"].get<long long>()).get(order::taxdocument),
              answer.body["taxdocument_id"].get<long long>());
    // All four orders exist, and only the last one produced a document.
    EXPECT_EQ(scalar("SELECT count(*) FROM \"Order\""), 4);
    EXPECT_EQ(scalar("SELECT count(*) FROM TaxDocument"), 1);
}

TEST_F(ProduceRoutes, CancellingWritesTheCancelFileOnlyForASentOrder) {
    const long long id = post("/produce", order_input()).body["order_id"].get<long long>();
    // The .ord file is removed so that the only file afterwards can be the cancel file.
    fs::remove(output / files()[0]);

    Answer answer = post("/cancel_order/" + std::to_string(id));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body, Value({{"message", "{Order cancelled}"}}));
    Record order = order_model().get(id);
    EXPECT_EQ(order.get(order::status), static_cast<long long>(OrderStatus::ABORTED));
    EXPECT_EQ(order.get(order::volume), 0.0) << "nothing was produced yet";
    ASSERT_EQ(files().size(), 1U);
    // The cancel file is named by the order number 42, while its Number field holds the order id.
    EXPECT_TRUE(files()[0].ends_with("_42.ddd"));
    EXPECT_EQ(qel::comm::order_from_ini_f(output / files()[0])->at("Number"), std::to_string(id));

    // Cancelling again sends the file again and changes nothing.
    fs::remove(output / files()[0]);
    EXPECT_EQ(post("/cancel_order/" + std::to_string(id)).status, 200);
    EXPECT_EQ(files().size(), 1U);
    EXPECT_EQ(order_model().get(id).get(order::status),
              static_cast<long long>(OrderStatus::ABORTED));
    fs::remove(output / files()[0]);

    // An order the plant has started meanwhile is not cancelled, and no file goes out.
    const long long started = post("/produce", order_input()).body["order_id"].get<long long>();
    fs::remove(output / files()[0]);
    // Status 1 is written directly, as if the plant had started the order; the check below reads
    // it back as PRODUCTION.
    db::database().execute("UPDATE \"Order\" SET status = 1 WHERE id = ?", {started});
    answer = post("/cancel_order/" + std::to_string(started));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with("Order status change from"))
        << answer.body.dump();
    EXPECT_EQ(order_model().get(started).get(order::status),
              static_cast<long long>(OrderStatus::PRODUCTION));
    EXPECT_TRUE(files().empty());

    // An id with no order gives 404 rather than the status-change error.
    answer = post("/cancel_order/999");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, Value({{"error", "{Order} {does not exist}"}}));
}

TEST_F(ProduceRoutes, DispatchersCreatingOrdersAtOnceGetConsecutiveNumbers) {
    constexpr int THREADS = 4;
    constexpr int ORDERS_EACH = 8;
    std::vector<std::thread> dispatchers;
    std::atomic<int> failures{0};
    for (int index = 0; index < THREADS; ++index) {
        // Each thread uses its own RouteClient over the shared app, so the requests truly overlap.
        dispatchers.emplace_back([&] {
            for (int order = 0; order < ORDERS_EACH; ++order) {
                if (route_testing::RouteClient(app).post("/produce", order_input()).status != 200) {
                    ++failures;
                }
            }
        });
    }
    for (auto& dispatcher : dispatchers) {
        dispatcher.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<long long> numbers;
    for (const auto& row : db::database().query("SELECT number FROM \"Order\"")) {
        numbers.insert(row[0].get<long long>());
    }
    // 32 distinct numbers whose smallest is 42 and largest is 41 + 32 = 73 can only be 42 through
    // 73 with none skipped or repeated.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(THREADS * ORDERS_EACH));
    EXPECT_EQ(*numbers.begin(), 42);
    EXPECT_EQ(*numbers.rbegin(), 41 + THREADS * ORDERS_EACH);
    // One file per order, and none overwrote another, because each name carries a different
    // number.
    EXPECT_EQ(files().size(), numbers.size());
}

TEST_F(ProduceRoutes, ProducingNeedsTheRightAndEnabledProduction) {
    Record clerk = user_model().new_record();
    // A clerk who may log in but lacks can_produce.
    user_model().from_enhanced_dict(
        clerk, {{"username", "clerk"}, {"_password", "heslo"}, {"can_produce", false}}, true);
    glo::setup["module_login"] = true;
    EXPECT_EQ(post("/produce", order_input()).status, 401) << "nobody logged in";
    ASSERT_EQ(post("/login", {{"username", "clerk"}, {"password", "heslo"}}).status, 200);
    // Both routes refuse the clerk with 403, even /cancel_order/1, where no order exists yet, so
    // the right is checked before the order is looked up.
    for (const char* target : {"/produce", "/cancel_order/1"}) {
        const Answer answer = post(target, order_input());
        EXPECT_EQ(answer.status, 403) << target;
        EXPECT_EQ(answer.body, Value({{"error", "{user_cannot_produce}"}}));
    }
    // Login is switched off again; the clerk's cookie is still sent but no longer needed.
    glo::setup["module_login"] = false;

    glo::cfg.standby_mode = true;
    glo::cfg.set_production_enabled(false);
    Answer answer = post("/produce", order_input());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, Value({{"error", "{production_disabled}"}}));
    // A manual enable stamped 7000 s in the past lets the order through, although the switch is
    // still off.
    glo::cfg._production_enabled_manual_t.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        7000);
    EXPECT_EQ(post("/produce", order_input()).status, 200) << "enabled by hand 7000 s ago";
    glo::cfg._production_enabled_manual_t.store(0.0);
    glo::cfg.set_production_enabled(true);
    EXPECT_EQ(post("/produce", order_input()).status, 200) << "enabled by the bridge";
    // Only the two accepted requests stored orders; the 401, 403 and 400 answers left none.
    EXPECT_EQ(scalar("SELECT count(*) FROM \"Order\""), 2);
}

} // namespace
} // namespace qeldispatch::web
