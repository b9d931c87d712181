// The printouts through their routes and their data records: the documents from a fixture with
// every key filled and from one with every optional key empty, the period reports with their
// filters, totals and units, every failure answered as the template error, and the access rule
// of the login module (a session or a signed link).
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/export/print_routes.hpp"
#include "qeldispatch/export/printouts.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/production/print_link.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

namespace qeldispatch::exporting {
namespace {

namespace fs = std::filesystem;
using namespace model;

// 2024-05-03 12:00:00 in Prague.
constexpr long long T0 = 1714730400;
// The same period that params() puts first, URL-encoded with %20 for the space, for the tests that
// go through the routes; it runs from the first to the last second of May.
const std::string PERIOD = "since=2024-05-01%2000:00:00&until=2024-05-31%2023:59:59";

// Order 1 (Z17): everything filled, two batches, billed by tax document FV5 in cash. Order 2
// (Z18): another customer and site, one batch with an addition that order 1 lacks. Order 3:
// aborted. Order 4 (Z20) and tax document 6: nothing optional at all.
const char* const FIXTURE = R"(
INSERT INTO "Customer" ("id", "name", "company_idnum", "vat_idnum", "address", "city", "zip") VALUES
    (1, 'Stavby <b>Brno</b>', '12345678', 'CZ12345678', 'Dlouhá 5', 'Brno', '602 00'),
    (2, 'Mosty Praha', NULL, NULL, NULL, NULL, NULL);
INSERT INTO "ConstructionSite" ("id", "name", "number", "distance") VALUES
    (1, 'Most přes Svratku', 'S-7', 12.0), (2, 'Hala Modřice', NULL, NULL);
INSERT INTO "Car" ("id", "registration_number") VALUES (1, '1B2 3456'), (2, '2B9 9999');
INSERT INTO "Material" ("id", "type", "name", "long_name", "name_for_print") VALUES
    (1, 'Cement', 'CEM I', 'CEM I 42,5 R', 'CEM I 42,5 R Mokrá'),
    (2, 'Aggregate', 'DK 0/4', 'Písek 0/4', NULL),
    (3, 'Water', 'Voda', NULL, NULL),
    (4, 'Admixture', 'Plast', 'Plastifikátor', NULL),
    (5, 'Addition', 'Popílek', NULL, NULL);
INSERT INTO "TaxDocument" ("id", "t", "number", "number_prefix", "customer", "t_issue", "t_tax",
    "payment_type", "vat_rate", "currency", "rounding_policy", "note") VALUES
    (5, 1714730400, 5, 'FV', 1, 1714730400, 1714730400, 0, 21.0, 'Kč', 2, 'Platba
na místě'),
    (6, 1714730400, 6, '', NULL, 1714730400, 1714730400, 1, NULL, NULL, NULL, NULL);
INSERT INTO "Order" ("id", "number", "number_prefix", "t", "status", "comment", "customer",
    "customer_name", "construction_site", "construction_site_name", "construction_site_number",
    "construction_site_distance", "recipe_name", "recipe_number", "recipe_recipe_class",
    "recipe_description", "recipe_consistency_class", "recipe_exposure_classes", "recipe_d_max",
    "recipe_cl_content", "recipe_workability_time", "volume", "temperature_air",
    "temperature_concrete", "weather", "best_price", "taxdocument") VALUES
    (1, 17, 'Z', 1714730400, 2, 'Zavolat <script>alert(1)</script>
před příjezdem', 1, 'Stavby <b>Brno</b>', 1, 'Most přes Svratku', 'S-7', 12.0, 'C 25/30',
     'R-12', 'C25/30', 'Beton pro mosty', 'S3', 'XC2, XF1', 16, 0.2, 90, 8.0, 18.5, 21.0, 1,
     2000.0, 5),
    (2, 18, 'Z', 1714816800, 0, NULL, 2, 'Mosty Praha', 2, 'Hala Modřice', NULL, NULL, 'C 30/37',
     NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4.5, NULL, NULL, NULL, 2100.0, NULL),
    (3, 19, 'Z', 1714820000, 3, NULL, 2, 'Mosty Praha', 2, 'Hala Modřice', NULL, NULL, 'C 30/37',
     NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3.0, NULL, NULL, NULL, 2100.0, NULL);
INSERT INTO "Order" ("id", "number", "t", "recipe_name") VALUES (4, 20, 1714830000, 'C 8/10');
INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number", "driver_name",
    "construction_site_arrival_t", "unload_start_t", "unload_end_t") VALUES
    (1, 1, 1714730400, 1, '1B2 3456', 'Jan Novák', 1714734000, 1714734300, 1714736940),
    (2, 2, 1714816800, 2, '2B9 9999', NULL, NULL, NULL, NULL),
    (3, 3, 1714820000, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO "Delivery" ("id", "order", "t") VALUES (4, 4, 1714830000);
INSERT INTO "OrderMaterial" ("id", "order", "material", "type", "name", "long_name",
    "name_for_print", "weight") VALUES
    (1, 1, 1, 'Cement', 'CEM I', 'CEM I 42,5 R', 'CEM I 42,5 R Mokrá', 300.0),
    (2, 1, 2, 'Aggregate', 'DK 0/4', 'Písek 0/4', NULL, 1800.0),
    (3, 1, 3, 'Water', 'Voda', NULL, NULL, 170.0),
    (4, 1, 4, 'Admixture', 'Plast', 'Plastifikátor', NULL, 2.0),
    (5, 2, 1, 'Cement', 'CEM I', NULL, NULL, 320.0),
    (6, 2, 5, 'Addition', 'Popílek', NULL, NULL, 50.0);
INSERT INTO "Batch" ("id", "delivery", "batch_number", "batch_count", "volume",
    "production_start_t", "dosing_end_t", "production_end_t", "mixing_duration", "consistency",
    "cement_temperature") VALUES
    (1, 1, 1, 2, 4.0, 1714730460, 1714730500, 1714730580, 60.0, 150.0, 21.5),
    (2, 1, 2, 2, 4.0, 1714730600, 1714730640, 1714730720, 60.0, NULL, NULL),
    (3, 2, 1, 1, 4.5, 1714816900, 1714816950, 1714817000, NULL, NULL, NULL);
INSERT INTO "BatchMaterial" ("batch", "material", "weight_recipe", "weight_rq", "weight_e1")
    VALUES
    (1, 1, 1200.0, 1201.0, 1234.5678), (1, 2, 7200.0, 7210.0, 7205.0), (1, 3, 680.0, 680.0, NULL),
    (2, 1, 1200.0, NULL, NULL), (2, 2, 7200.0, 7200.0, 7190.0),
    (3, 5, 225.0, 225.0, 226.0), (3, 6, 1440.0, 1440.0, 1450.0);
)";

// Runs a whole SQL script in one transaction of the mounted database; the tests use it to change
// fixture rows before they build a record.
void execute(const std::string& sql) {
    db::database().with_transaction([&] { db::database().connection().execute_script(sql); });
}

// The keys of a mapping in their order.
std::vector<std::string> keys_of(const Value& mapping) {
    // The keys come from items() of an ordered_json, so the list keeps insertion order, and a test
    // comparing it checks the order of the keys as well as which keys there are.
    std::vector<std::string> keys;
    for (const auto& [key, value] : mapping.items()) {
        keys.push_back(key);
    }
    return keys;
}

// "!key!" is how a caption key without text prints: a shipped template must have none.
bool has_missing_caption(const std::string& page) {
    // Static, so the pattern is compiled once; it matches letters, underscores and spaces between
    // two exclamation marks, so any such text in a page counts as a missing caption.
    static const std::regex missing("![A-Za-z_ ]+!");
    return std::regex_search(page, missing);
}

// Each test gets its own database file in a temporary folder, the setup values and FIXTURE rows,
// and an app with the printout routes; TearDown restores the global setup and unbinds the
// database.
class Printouts : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // Copied when the fixture object is built, before SetUp changes module_login and
    // module_prices, so that TearDown can restore it and one test's flags never reach the next.
    Value saved_setup = glo::setup;
    std::shared_ptr<qel::http::App> app;

    void SetUp() override {
        // The captions are global and stay loaded once read, so only the first test of the run
        // parses the file.
        if (glo::captions.empty()) {
            std::ifstream captions(QEL_SOURCE_DIR + "/conf/captions.json");
            glo::captions = Value::parse(captions);
        }
        // A fresh file migrated from the source tree, so every test starts from the same schema
        // before the fixture rows go in.
        db::mount_and_migrate_db(dir / "printouts.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // The setup singleton gets values that the documents print: a company name with angle
        // brackets, the facility name, VAT rate, currency, and a legal text whose newline must
        // print as a line break.
        Record setup = setup_model().singleton();
        setup.set(setup::company_name.name, "Betonárna <Jih>");
        setup.set(setup::facility_name.name, "Betonárna Modřice");
        setup.set(setup::vat_rate.name, 21);
        setup.set(setup::currency_symbol.name, "Kč");
        setup.set(setup::company_legal.name, "Zapsáno v OR\nKS Brno");
        setup_model().save(setup);
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        // Without the login module the routes answer without a session; the login test switches it
        // back on.
        glo::setup["module_login"] = false;
        glo::setup["module_prices"] = true;
        install_user_rules();
        fs::create_directories(dir / "static");
        // The GUI app gets the shipped templates and an empty static folder, and the printout
        // routes are added with the same template folder.
        app = web::make_gui_app({QEL_SOURCE_DIR + "/templates", dir / "static"});
        add_printout_routes(*app, QEL_SOURCE_DIR + "/templates");
    }
    void TearDown() override {
        glo::setup = saved_setup;
        db::unbind_database();
    }

    struct Page {
        int status;
        std::string body;
    };
    // Hands the request straight to the app's handler, with no network, and returns the raw status
    // and body; Host is the only header set.
    Page get(const std::string& target) const {
        qel::http::Request request(qel::http::Method::GET, target,
                                   qel::http::Headers{{"Host", "plant"}});
        qel::http::Response response;
        app->handle(request, response);
        return {response.status(), response.body()};
    }
    // Every report builder needs since and until, so these cover May and the given pairs are
    // appended after them; a test lists only the filters it needs.
    static Params params(std::initializer_list<std::pair<std::string, std::string>> pairs) {
        Params all = {{"since", "2024-05-01 00:00:00"}, {"until", "2024-05-31 23:59:59"}};
        all.insert(all.end(), pairs.begin(), pairs.end());
        return all;
    }
};

TEST_F(Printouts, TheDeliverySheetCarriesEveryKeyAndTheTicketItemsEscaped) {
    // The record is checked directly first; the same delivery is then fetched through its route to
    // check the rendered page.
    const Printout sheet = record_printout("delivery_sheet", "1", {{"lang", "en"}});
    EXPECT_EQ(sheet.template_name, "printouts/delivery_sheet.html");
    // The exact list and order of keys, so a key that the builder adds, drops or moves shows here.
    EXPECT_EQ(keys_of(sheet.record),
              std::vector<std::string>({"url_prefix", "print_name", "datetime_now", "setup",
                                        "delivery", "order", "materials", "unload_time_minutes_str",
                                        "unload_time_quarter_hours_str", "production_start_time",
                                        "production_end_time", "total_tonnes_str",
                                        "show_repeated_print_buttons"}));
    const Value& record = sheet.record;
    // Two levels up because the route is /print/<type>/<id>; the period reports, one level less
    // deep, get "..".
    EXPECT_EQ(record["url_prefix"], "../..");
    // The print name joins the print type with the order number 17, not with the delivery id 1.
    EXPECT_EQ(record["print_name"], "delivery_sheet_17");
    // Cement's oneline is its name_for_print; aggregate's multiline, with no name_for_print, is
    // its long_name; water's oneline, with neither, is its name. Order 1 has no addition, so that
    // list is empty.
    EXPECT_EQ(record["materials"]["Cement_oneline"], "CEM I 42,5 R Mokrá");
    EXPECT_EQ(record["materials"]["Aggregate_multiline"], "Písek 0/4");
    EXPECT_EQ(record["materials"]["Water_oneline"], "Voda");
    EXPECT_EQ(record["materials"]["Addition"], Value::array());
    // Unloading ran from 1714734300 to 1714736940, 2640 s: 44 whole minutes, and 44 / 15 rounded
    // down gives 2 quarter hours.
    EXPECT_EQ(record["unload_time_minutes_str"], "44 min");
    EXPECT_EQ(record["unload_time_quarter_hours_str"], "2");
    // In the plant's zone, 12:01 is batch 1's production_start_t, T0 + 60, and 12:05 is batch 2's
    // production_end_t, T0 + 320, with the seconds cut off.
    EXPECT_EQ(record["production_start_time"], "12:01");
    EXPECT_EQ(record["production_end_time"], "12:05");
    // (1234.5678 + 7205 + 7190) kg, with a point whatever the setting.
    EXPECT_EQ(record["total_tonnes_str"], "15.63");

    // The page in English, whose texts come from the setup, the order, the car, the materials and
    // the captions.
    const Page page = get("/print/delivery_sheet/1?lang=en");
    ASSERT_EQ(page.status, 200) << page.body;
    // "2024-05-03 12:01:40" is T0 + 100, batch 1's dosing_end_t. The customer name and the order
    // comment reach the page escaped, each newline turned into <br> followed by the newline.
    for (const char* text :
         {"Delivery sheet", "Z17", "Betonárna Modřice", "2024-05-03 12:01:40", "1B2 3456",
          "Stavby &lt;b&gt;Brno&lt;/b&gt;", "Most přes Svratku", "8.0 m³", "R-12", "C 25/30",
          "XC2, XF1", "S3", "CEM I 42,5 R Mokrá", "Plastifikátor", "44 min", "15.63 t",
          "Zavolat &lt;script&gt;alert(1)&lt;/script&gt;<br>\npřed příjezdem",
          "Zapsáno v OR<br>\nKS Brno", "Received (customer signature)"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
    // The raw markup of the fixture must not reach the page anywhere.
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>Brno"), std::string::npos);
    EXPECT_FALSE(has_missing_caption(page.body)) << page.body;
}

TEST_F(Printouts, TheBatchProtocolSumsEachMaterialOverTheBatches) {
    // Delivery 1 holds batches 1 and 2 of order 17, with no query parameters.
    const Printout protocol = record_printout("batch_protocol", "1", {});
    const Value& record = protocol.record;
    EXPECT_EQ(record["print_name"], "batch_protocol_17_1");
    // One row per material dosed in the batches of delivery 1: cement, aggregate and water, in
    // that order.
    ASSERT_EQ(record["totals"].size(), 3U);
    // Cement: weight_recipe 1200 + 1200 = 2400, while weight_rq and weight_e1 come from batch 1
    // alone since batch 2 has NULL for both; the difference 1234.5678 - 1201 = 33.5678 prints as
    // 33.57.
    EXPECT_EQ(record["totals"][0], Value({{"name", "CEM I"},
                                          {"weight_recipe", 2400.0},
                                          {"weight_rq", 1201.0},
                                          {"weight_e1", 1234.5678},
                                          {"_weight_difference", 1234.5678 - 1201.0}}));
    // A row with either weight missing adds nothing to the difference.
    EXPECT_EQ(record["totals"][2]["name"], "Voda");
    // Water has no weight_e1 in batch 1 and no row in batch 2, so its difference stays zero.
    EXPECT_EQ(record["totals"][2]["_weight_difference"], 0.0);
    EXPECT_EQ(record["grand_total"]["unit"], "kg");
    // Every row that has a weight_rq adds it: 1201 + 7210 + 680 + 7200 = 16291 kg; batch 2's
    // cement adds nothing.
    EXPECT_EQ(record["grand_total"]["weight_rq"], 1201.0 + 7210.0 + 680.0 + 7200.0);
    EXPECT_EQ(record["batches"].size(), 2U);

    const Page page = get("/print/batch_protocol/1");
    ASSERT_EQ(page.status, 200) << page.body;
    // "1 / 2" and "2 / 2" are batch_number over batch_count; "21,5 ℃" is batch 1's cement
    // temperature with a decimal comma and a no-break space before the unit.
    for (const char* text : {"Z17", "1 / 2", "2 / 2", "1234.57", "33.57", "21,5\u00A0℃"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(has_missing_caption(page.body));
}

TEST_F(Printouts, TheTaxDocumentPrintsItsItemsAndAmounts) {
    // Tax document 5 bills order 17 to customer 1 with payment_type 0, which prints as Cash in
    // English.
    const Printout document = record_printout("taxdocument", "5", {});
    EXPECT_EQ(document.template_name, "printouts/taxdocument.html");
    EXPECT_EQ(document.record["print_name"], "taxdocument_5");
    // true with no query parameter asking for it.
    EXPECT_EQ(document.record["show_repeated_print_buttons"], true);
    const Page page = get("/print/taxdocument/5?lang=en");
    ASSERT_EQ(page.status, 200) << page.body;
    // "FV5" joins number_prefix and number; the note's newline prints as a line break, as on the
    // delivery sheet.
    for (const char* text : {"FV5", "Stavby &lt;b&gt;Brno&lt;/b&gt;", "CZ12345678", "Z17", "Cash",
                             "Platba<br>\nna místě", "Amount to pay", "Kč"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(has_missing_caption(page.body));
}

TEST_F(Printouts, EveryDocumentRendersWithEveryOptionalKeyEmpty) {
    // Delivery 4 and order 20 hold only their required columns and tax document 6 has NULL in
    // every optional one; each page must still render, the delivery sheet in both languages, with
    // no missing caption.
    for (const char* target : {"/print/delivery_sheet/4", "/print/batch_protocol/4",
                               "/print/taxdocument/6", "/print/delivery_sheet/4?lang=en"}) {
        const Page page = get(target);
        ASSERT_EQ(page.status, 200) << target << page.body;
        // Only a letter Z is looked for.
        EXPECT_NE(page.body.find("Z"), std::string::npos);
        EXPECT_FALSE(has_missing_caption(page.body)) << target;
    }
    // With no unload times, batches or materials the strings come out empty and the tonnes as
    // 0.00, never as absent keys.
    const Value sheet = record_printout("delivery_sheet", "4", {}).record;
    EXPECT_EQ(sheet["unload_time_minutes_str"], "");
    EXPECT_EQ(sheet["production_start_time"], "");
    EXPECT_EQ(sheet["total_tonnes_str"], "0.00");
    EXPECT_EQ(sheet["materials"]["Cement_oneline"], "");
}

TEST_F(Printouts, UnloadingTimeCountsWholeMinutesAndQuarterHoursRoundedDown) {
    // Seconds of unloading with the expected texts: 2699 s gives 44 min and 2 quarters, 2700 s
    // exactly 45 min and 3 quarters, and zero gives zero for both.
    for (const auto& [seconds, minutes, quarters] :
         {std::tuple{44 * 60 + 59, "44 min", "2"}, std::tuple{45 * 60, "45 min", "3"},
          std::tuple{0, "0 min", "0"}}) {
        // Only the end of delivery 1's unloading moves, relative to its start, so the difference
        // is exactly the tuple's seconds.
        execute("UPDATE \"Delivery\" SET \"unload_end_t\" = \"unload_start_t\" + " +
                std::to_string(seconds) + " WHERE \"id\" = 1;");
        const Value sheet = record_printout("delivery_sheet", "1", {{"lang", "en"}}).record;
        EXPECT_EQ(sheet["unload_time_minutes_str"], minutes) << seconds;
        EXPECT_EQ(sheet["unload_time_quarter_hours_str"], quarters) << seconds;
    }
}

TEST_F(Printouts, TheConsumptionReportSumsEachMaterialInItsUnit) {
    const Printout report = consumption_report(params({}));
    const Value& record = report.record;
    // The report name with both dates, as name_with_date_range builds them.
    EXPECT_EQ(record["print_name"], "consumption_2024-05-01_2024-05-31");
    EXPECT_EQ(record["url_prefix"], "..");
    EXPECT_EQ(record["datetime_since"], "2024-05-01 00:00:00");
    // One row for each of the five materials in the Material table, cement first and Popílek last.
    ASSERT_EQ(record["materials"].size(), 5U);
    // Batch material rows point at order materials: batch 3's row 5 is order 18's cement, so
    // cement adds 1234.5678 from batch 1 and 226 from batch 3, while Popílek gets batch 3's 1450
    // alone.
    EXPECT_EQ(record["materials"][0]["weight_e1"], 1234.5678 + 226.0);
    EXPECT_EQ(record["materials"][4]["name"], "Popílek");
    EXPECT_EQ(record["materials"][4]["weight_e1"], 1450.0);
    EXPECT_EQ(record["weight_unit"], "kg");
    // Every batch row with a weight_rq: order 17's 16291 kg plus 225 and 1440 from batch 3.
    EXPECT_EQ(record["totals"]["weight_rq"], 1201.0 + 7210.0 + 680.0 + 7200.0 + 225.0 + 1440.0);

    // With weight_unit_tonnes each weight is divided by 1000, so 1450 kg becomes 1.45 t, compared
    // with a tolerance since the division need not be exact.
    const Value tonnes = consumption_report(params({{"weight_unit_tonnes", "true"}})).record;
    EXPECT_EQ(tonnes["weight_unit"], "t");
    EXPECT_DOUBLE_EQ(tonnes["materials"][4]["weight_e1"].get<double>(), 1.45);

    // Every real reaches the page at the currency precision.
    const Page page = get("/print/consumption?" + PERIOD + "&lang=en");
    // Cement's 1234.5678 + 226 = 1460.5678 kg prints as 1460.57.
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("1460.57"), std::string::npos);
    EXPECT_NE(page.body.find("Cement"), std::string::npos);
    EXPECT_FALSE(has_missing_caption(page.body));

    // With no materials at all, totals is an empty object rather than a row of zeros.
    execute("DELETE FROM \"Material\";");
    EXPECT_EQ(consumption_report(params({})).record["totals"], Value::object());
}

TEST_F(Printouts, TheStockReportSplitsTheMovementsBeforeAndWithinThePeriod) {
    // The period runs from 1714514400 (2024-05-01 00:00:00) to 1717192799 (2024-05-31
    // 23:59:59), both included; material 5 is hidden and still listed.
    execute(R"(
        UPDATE "Material" SET "hidden" = 1 WHERE "id" = 5;
        INSERT INTO "StockMovement" ("material", "weight", "t") VALUES
            (1, 5000.0, 1714514399), (1, -1200.0, 1714000000),
            (1, 3000.0, 1714514400), (1, 0.0, 1714600000), (1, -1234.5678, 1714700000),
            (1, 800.0, 1717192799), (1, 999.0, 1717192800),
            (2, -50.0, 1714600000), (5, 10.0, 1717192800);
    )");
    // The default unit is kg; five rows, the hidden material among them.
    const Value record = stock_report(params({})).record;
    EXPECT_EQ(record["print_name"], "stock_2024-05-01_2024-05-31");
    EXPECT_EQ(record["weight_unit"], "kg");
    ASSERT_EQ(record["materials"].size(), 5U);
    const auto sums = [](const Value& material) {
        return std::vector<double>{material["stock_initial"], material["stock_positive"],
                                   material["stock_negative"], material["stock_sum"]};
    };
    EXPECT_EQ(record["materials"][0]["name"], "CEM I");
    // Cement before the period: 5000 - 1200 = 3800; within it 3000 + 0 + 800 = 3800 received and
    // -1234.5678 taken, while 999 at 1717192800 lies one second past until. The end stock 3800 +
    // 3800 - 1234.5678 = 6365.4322 prints as 6365.43.
    EXPECT_EQ(sums(record["materials"][0]),
              std::vector<double>({3800.0, 3800.0, -1234.5678, 3800.0 + 3800.0 - 1234.5678}));
    // Aggregate moves only by -50 inside the period, so it starts at zero and ends at -50.
    EXPECT_EQ(sums(record["materials"][1]), std::vector<double>({0.0, 0.0, -50.0, -50.0}));
    // Popílek's one movement lies a second past until, so all four values are zero while its row
    // is kept.
    EXPECT_EQ(sums(record["materials"][4]), std::vector<double>({0.0, 0.0, 0.0, 0.0}));

    // In tonnes, cement's 3800 kg opening stock is 3.8 and aggregate's -50 kg end stock is -0.05.
    const Value tonnes = stock_report(params({{"weight_unit_tonnes", "true"}})).record;
    EXPECT_EQ(tonnes["weight_unit"], "t");
    EXPECT_DOUBLE_EQ(tonnes["materials"][0]["stock_initial"].get<double>(), 3.8);
    EXPECT_DOUBLE_EQ(tonnes["materials"][1]["stock_sum"].get<double>(), -0.05);

    const Page page = get("/print/stock?" + PERIOD + "&lang=en");
    ASSERT_EQ(page.status, 200) << page.body;
    // The English title and column caption, cement's end stock, its taken weight with the sign,
    // and the hidden Popílek.
    for (const char* text : {"Material stock", "Opening stock", "6365.43", "-1234.57", "Popílek"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(has_missing_caption(page.body));
}

TEST_F(Printouts, TheProductionReportHasAColumnForEveryMaterialDosedInThePeriod) {
    // Empty customer, site and recipe mean no filter; they are passed because the route needs
    // them, a missing recipe being one of the failure cases.
    const Value all =
        production_report(params({{"customer", ""}, {"site", ""}, {"recipe", ""}})).record;
    // Only materials dosed in the period, each name once though cement comes from two order
    // materials, and byte order puts "Popílek" before "Voda"; Plast, never dosed, has no column.
    EXPECT_EQ(all["material_names"],
              Value({"CEM I", "DK 0/4", "Popílek", "Voda"})); // sorted by character code
    EXPECT_EQ(all["batches"].size(), 3U);
    // 4 + 4 + 4.5 = 12.5 m³; with no decimal_comma parameter the total prints with a comma here.
    EXPECT_EQ(all["total_volume_str"], "12,50");

    // Customer 1 keeps order 17's two batches; decimal_comma 0 switches to decimal points.
    const Value one =
        production_report(
            params({{"customer", "1"}, {"site", ""}, {"recipe", ""}, {"decimal_comma", "0"}}))
            .record;
    // The customer name stays raw in the record, and vehicle is empty because no vehicle is
    // filtered.
    EXPECT_EQ(one["customer_name"], "Stavby <b>Brno</b>");
    EXPECT_EQ(one["vehicle"], "");
    // The columns stay those of the whole period, so Popílek remains though order 17 doses none.
    EXPECT_EQ(one["material_names"], all["material_names"]);
    EXPECT_EQ(one["batches"].size(), 2U);
    // Cells keyed by batch id, then by material name, in kg with three decimals; a material
    // missing from the batch or without a weight_e1 gives an empty string.
    EXPECT_EQ(
        one["consumption_str_by_batch_and_material"]["1"],
        Value({{"CEM I", "1234.568"}, {"DK 0/4", "7205.000"}, {"Popílek", ""}, {"Voda", ""}}));
    EXPECT_EQ(one["consumption_str_by_batch_and_material"]["2"]["CEM I"], "");
    // Batch 1's 1234.5678 + 7205 = 8439.5678 kg in tonnes; its water row has no weight_e1.
    EXPECT_EQ(one["tonnes_str_by_batch"]["1"], "8.44");
    EXPECT_EQ(one["volume_str_by_batch"]["1"], "4.00");
    // Each batch carries its order's volume, 8.00, beside its own 4.00.
    EXPECT_EQ(one["order_volume_str_by_batch"]["1"], "8.00");
    EXPECT_EQ(one["total_tonnes_str"], "15.63");

    // Tonnes change the cells and sums, never the tonnes column.
    const Value tonnes = production_report(params({{"customer", "1"},
                                                   {"site", ""},
                                                   {"recipe", ""},
                                                   {"weight_unit_tonnes", "1"},
                                                   {"group_by_delivery", "true"}}))
                             .record;
    // 1234.5678 kg / 1000 = 1.2345678, printed as 1,23 with the comma that applies without
    // decimal_comma.
    EXPECT_EQ(tonnes["consumption_str_by_batch_and_material"]["1"]["CEM I"], "1,23");
    EXPECT_EQ(tonnes["tonnes_str_by_batch"]["1"], "8,44");
    // group_by_delivery makes one group for delivery 1, with volume 4 + 4 and a sum per material
    // name; Popílek, not dosed for order 17, sums to 0,00.
    ASSERT_EQ(tonnes["deliveries"].size(), 1U);
    EXPECT_EQ(tonnes["deliveries"][0]["volume_sum"], "8,00");
    EXPECT_EQ(tonnes["deliveries"][0]["material_sums"]["CEM I"], "1,23");
    EXPECT_EQ(tonnes["deliveries"][0]["material_sums"]["Popílek"], "0,00");

    // The second route filters customer, site and vehicle 1, all of which match order 17, and
    // Popílek still prints as a column.
    for (const char* target : {"/print/production?customer=&site=&recipe=&group_by_delivery=1&",
                               "/print/production?customer=1&site=1&recipe=&vehicle=1&"}) {
        const Page page = get(target + PERIOD + "&lang=en");
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_NE(page.body.find("Popílek"), std::string::npos);
        EXPECT_FALSE(has_missing_caption(page.body));
    }
}

TEST_F(Printouts, TheProductionReportReadsEachOrderOnceAndKeepsEveryBatchMapping) {
    // The report reads the rows around its batches set-wise and builds each order's and
    // delivery's mapping once; every batch must still carry exactly the mapping that it has on
    // its own. Order 21 is continuous, with two trucks of one batch each; order 17 gets a
    // surcharge line and a transport zone charged by its truck.
    execute(R"(
        INSERT INTO "TransportZone" ("id", "distance_km_max", "price_per_m3", "minimal_volume")
            VALUES (1, 30, 150.0, 3.0);
        UPDATE "Car" SET "charge_transport_automatically" = 1 WHERE "id" = 1;
        UPDATE "Delivery" SET "transport_zone" = 1 WHERE "id" = 1;
        INSERT INTO "OrderSurcharge" ("id", "name", "price", "amount", "order")
            VALUES (1, 'Zimní příplatek', 150.0, 8.0, 1);
        INSERT INTO "Order" ("id", "number", "t", "recipe_name", "volume", "continuous_mode",
            "customer", "customer_name") VALUES (5, 21, 1714900000, 'C 20/25', 6.0, 1, 2, 'Mosty Praha');
        INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number") VALUES
            (5, 5, 1714900000, 2, '2B9 9999'), (6, 5, 1714901000, 1, '1B2 3456');
        INSERT INTO "OrderMaterial" ("id", "order", "material", "type", "name", "weight") VALUES
            (7, 5, 1, 'Cement', 'CEM I', 280.0);
        INSERT INTO "Batch" ("id", "delivery", "batch_number", "batch_count", "volume",
            "production_start_t") VALUES (4, 5, 1, 2, 3.0, 1714900100), (5, 6, 2, 2, 3.0, 1714901100);
        INSERT INTO "BatchMaterial" ("batch", "material", "weight_e1") VALUES (4, 7, 840.0), (5, 7, 835.0);
    )");
    const Value report =
        production_report(
            params({{"customer", ""}, {"site", ""}, {"recipe", ""}, {"group_by_delivery", "1"}}))
            .record;
    // The fixture's three batches plus batches 4 and 5 of order 21.
    ASSERT_EQ(report["batches"].size(), 5U);
    // Each batch in the report must equal the template mapping of the same batch read on its own,
    // so building many at once changes none of them.
    for (const Value& batch : report["batches"]) {
        const Record stored = batch_model().get(batch["id"].get<long long>());
        EXPECT_EQ(batch, batch_model().as_template_dict(stored)) << batch["id"];
    }
    // The two batches of order 17 share its values, and the continuous order's trucks differ.
    EXPECT_EQ(report["batches"][0]["_delivery_order"], report["batches"][1]["_delivery_order"]);
    EXPECT_EQ(report["batches"][0]["_delivery_order"]["_surcharges"].size(), 1U);
    // Report batches 3 and 4 belong to the continuous order's two deliveries, numbered 1 and 2 as
    // trucks.
    EXPECT_EQ(report["batches"][3]["_delivery"]["_truck_sequence"], 1);
    EXPECT_EQ(report["batches"][4]["_delivery"]["_truck_sequence"], 2);
    // One group per delivery that has batches, 1, 2, 5 and 6, since deliveries 3 and 4 have none;
    // each group's delivery and order must equal those read alone.
    ASSERT_EQ(report["deliveries"].size(), 4U);
    for (const Value& group : report["deliveries"]) {
        const Record delivery = delivery_model().get(group["delivery"]["id"].get<long long>());
        const Record order = order_model().get(group["order"]["id"].get<long long>());
        EXPECT_EQ(group["delivery"], delivery_model().as_template_dict(delivery));
        EXPECT_EQ(group["order"], order_model().as_template_dict(order));
    }
    // The last group, delivery 6, holds batch 5's 3.0 m³.
    EXPECT_EQ(report["deliveries"][3]["volume_sum"], "3,00");

    // The record built for the template shows the same page as the whole record.
    const std::string folder = QEL_SOURCE_DIR + "/templates";
    // The names that the shipped production template can see, read from the template folder.
    const TemplateNames seen_by = TemplateNames::of(folder, PRODUCTION_TEMPLATE);
    for (const char* grouped : {"0", "1"}) {
        const Params query = params({{"customer", ""},
                                     {"site", ""},
                                     {"recipe", ""},
                                     {"group_by_delivery", grouped},
                                     {"lang", "en"}});
        // Built twice for each grouping choice, once whole and once for the names the template
        // sees.
        const Value whole = production_report(query).record;
        Value seen = production_report(query, &seen_by).record;
        // The trimmed record must dump to less than a quarter of the whole one.
        EXPECT_LT(seen.dump().size(), whole.dump().size() / 4);
        // The two builds run at different moments, so datetime_now is copied across and the pages
        // can differ only by what the records hold.
        seen["datetime_now"] = whole["datetime_now"];
        const std::string page = render_template(folder, PRODUCTION_TEMPLATE, seen, tran("en"));
        // Both records must render the same English page, so nothing the template reads was
        // dropped.
        EXPECT_EQ(page, render_template(folder, PRODUCTION_TEMPLATE, whole, tran("en")));
        EXPECT_NE(page.find("C 20/25"), std::string::npos) << grouped;
    }
}

TEST_F(Printouts, TheProductionOverviewGroupsOrdersAndSkipsAbortedOnes) {
    // Empty payment_type, customer and site mean no filter.
    const Value all =
        production_overview_report(params({{"payment_type", ""}, {"customer", ""}, {"site", ""}}))
            .record;
    // Order 20 has no customer name: its group comes first, with an empty line.
    EXPECT_EQ(keys_of(all["customers"]),
              std::vector<std::string>({"", "Mosty Praha", "Stavby <b>Brno</b>"}));
    EXPECT_EQ(all["customers"][""]["str"], "");
    // The customer line is the raw name followed by the company number in parentheses.
    EXPECT_EQ(all["customers"]["Stavby <b>Brno</b>"]["str"], "Stavby <b>Brno</b> (IČO: 12345678)");
    // Order 17's 8 m³ plus order 18's 4.5; the aborted order 19's 3 m³ is left out and order 20
    // has no volume.
    EXPECT_EQ(all["totals"]["volume"], "12.50");
    // With no lang parameter the title comes out in Czech.
    EXPECT_EQ(all["title"], "Přehled výroby");
    const Value& recipe_group =
        all["customers"]["Mosty Praha"]["items"]["Hala Modřice"]["items"]["C 30/37"];
    EXPECT_EQ(recipe_group["items"].size(), 1U); // the aborted order 19 is left out
    EXPECT_EQ(recipe_group["sum"]["volume"], "4.50");

    // __UNDOCUMENTED__ keeps orders with no tax document, orders 18 and 20, since order 17 is
    // billed by FV5.
    const Value undocumented =
        production_overview_report(
            params({{"payment_type", "__UNDOCUMENTED__"}, {"customer", ""}, {"site", ""}}))
            .record;
    EXPECT_EQ(keys_of(undocumented["customers"]), std::vector<std::string>({"", "Mosty Praha"}));
    // payment_type 0 keeps orders whose tax document has that payment type, here only order 17,
    // whose customer and site the other two filters name; the record then carries that customer's
    // line and site name.
    const Value cash = production_overview_report(
                           params({{"payment_type", "0"}, {"customer", "1"}, {"site", "1"}}))
                           .record;
    EXPECT_EQ(keys_of(cash["customers"]), std::vector<std::string>({"Stavby <b>Brno</b>"}));
    EXPECT_EQ(cash["customer_str"], "Stavby <b>Brno</b> (IČO: 12345678)");
    EXPECT_EQ(cash["construction_site_name"], "Most přes Svratku");
    // A customer id without a record is no failure: the line is empty.
    const Value unknown =
        production_overview_report(params({{"payment_type", ""}, {"customer", "99"}, {"site", ""}}))
            .record;
    // Unlike the production report, where customer 77 fails with Customer[77], this report leaves
    // the line empty.
    EXPECT_EQ(unknown["customer_str"], "");

    // Through the route with empty filters, the customer line reaches the page escaped.
    const Page page = get("/print/production_overview?payment_type=&customer=&site=&" + PERIOD);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Stavby &lt;b&gt;Brno&lt;/b&gt; (IČO: 12345678)"), std::string::npos);
    EXPECT_FALSE(has_missing_caption(page.body));
}

TEST_F(Printouts, TheTaxDocumentsOverviewListsEachDocumentWithItsFullAmounts) {
    // Both tax documents fall in May, FV5 first.
    const Value all = taxdocuments_overview_report(params({{"lang", "en"}})).record;
    ASSERT_EQ(all["rows"].size(), 2U);
    const Value& first = all["rows"][0];
    // The number joins prefix and number, the issue time prints as a date only, the payment type
    // stays a caption key in braces, order_count counts the orders billed by the document, and the
    // VAT rate keeps one decimal.
    EXPECT_EQ(first["number"], "FV5");
    EXPECT_EQ(first["t_issue_str"], "2024-05-03");
    EXPECT_EQ(first["payment_type_name"], "{Cash}");
    EXPECT_EQ(first["order_count"], 1);
    EXPECT_EQ(first["vat_rate_str"], "21.0");
    // Document 6 has no customer and no VAT rate, and both come out as empty strings.
    EXPECT_EQ(all["rows"][1]["customer_name"], "");
    EXPECT_EQ(all["rows"][1]["vat_rate_str"], "");
    EXPECT_EQ(all["title"], "Tax documents overview");

    // Site 1 keeps only FV5, which bills order 17 on that site; with decimal_comma 1 its net price
    // is the same string with commas for points.
    const Value on_site =
        taxdocuments_overview_report(params({{"construction_site", "1"}, {"decimal_comma", "1"}}))
            .record;
    ASSERT_EQ(on_site["rows"].size(), 1U);
    std::string with_comma = first["price_net_str"];
    std::replace(with_comma.begin(), with_comma.end(), '.', ',');
    EXPECT_EQ(on_site["rows"][0]["price_net_str"], with_comma);
    EXPECT_EQ(on_site["construction_site_name"], "Most přes Svratku");
    // No document bills an order on site 2, since order 18 has none, so rows is empty; payment
    // type 1 keeps document 6 alone.
    EXPECT_EQ(taxdocuments_overview_report(params({{"construction_site", "2"}})).record["rows"],
              Value::array());
    EXPECT_EQ(taxdocuments_overview_report(params({{"payment_type", "1"}})).record["rows"].size(),
              1U);

    const Page page = get("/print/taxdocuments_overview?" + PERIOD + "&lang=en");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("FV5"), std::string::npos);
    EXPECT_FALSE(has_missing_caption(page.body));
}

TEST_F(Printouts, EveryFailureIsAnsweredAsTheTemplateErrorWithItsTrace) {
    struct Case {
        std::string target;
        std::string in_trace;
    };
    const std::string filters = "&customer=&site=&recipe=";
    // Each case pairs a route with text that the error trace must contain; empty text marks a path
    // that no route matches, which must answer 404.
    const Case cases[] = {
        {"/print/consumption?until=2024-05-31", "{wrong_date_or_time_format}"},
        {"/print/consumption?since=yesterday&until=2024-05-31", "{wrong_date_or_time_format}"},
        {"/print/stock_or_so", ""}, // answered below: an unknown path
        {"/print/consumption?since=2024-06-01&until=2024-05-01", "{period_since_after_until}"},
        {"/print/production?" + PERIOD + "&customer=&site=", "Missing parameter 'recipe'"},
        {"/print/production?" + PERIOD + "&customer=77&site=&recipe=", "Customer[77]"},
        {"/print/production?" + PERIOD + filters + "&vehicle=9", "Car[9]"},
        {"/print/production?" + PERIOD + "&customer=x1&site=&recipe=", "{invalid_id}"},
        {"/print/production_overview?" + PERIOD + "&payment_type=&customer=&site=5",
         "ConstructionSite[5]"},
        {"/print/production_overview?" + PERIOD + "&payment_type=cash&customer=&site=",
         "{invalid_id}"},
        {"/print/taxdocuments_overview?" + PERIOD + "&construction_site=8", "ConstructionSite[8]"},
        {"/print/consumption?" + PERIOD + "&export_format=xls", "export_format"},
        {"/print/stock?since=2024-05-01", "{wrong_date_or_time_format}"},
        {"/print/stock?since=2024-06-01&until=2024-05-01", "{period_since_after_until}"},
        {"/print/stock?" + PERIOD + "&export_format=csv", "export_format"},
        {"/print/delivery_sheet/999999", "Delivery[999999]"},
        {"/print/delivery_sheet/12abc", "{invalid_id}"},
        {"/print/batch_protocol/-", "{invalid_id}"},
        {"/print/taxdocument/1", "TaxDocument[1]"},
        {"/print/pumping_sheet/1", "PumpOrder[1]"},
    };
    for (const Case& test_case : cases) {
        // RouteClient gives the status and a JSON body, so the error fields can be read by key.
        const auto answer = web::route_testing::RouteClient(app).get(test_case.target);
        if (test_case.in_trace.empty()) {
            EXPECT_EQ(answer.status, 404) << test_case.target;
            continue;
        }
        // Every failure inside a builder, whether bad input, an unknown id or a rejected
        // export_format, comes back as 500 with "Template error" and its message in the trace.
        EXPECT_EQ(answer.status, 500) << test_case.target;
        EXPECT_EQ(answer.body["error"], "Template error") << test_case.target;
        EXPECT_NE(answer.body["traceback"].dump().find(test_case.in_trace), std::string::npos)
            << test_case.target << " " << answer.body.dump();
    }
    // An unknown print type is the server's plain 404, not wrapped.
    const auto other = web::route_testing::RouteClient(app).get("/print/other/5");
    EXPECT_EQ(other.status, 404);
    EXPECT_FALSE(other.body.contains("traceback"));
}

TEST_F(Printouts, TemplateNamesFromSetupMustBeListedPrintoutTemplates) {
    // Written past the Setup's own check, as an older database may hold them.
    const auto store = [](const char* delivery_sheet, const char* taxdocument) {
        // Raw SQL writes both names into the row, then the singleton row re-read by its id is
        // passed to saved, without going through the checks of save.
        execute(std::string("UPDATE \"Setup\" SET \"delivery_sheet_fn\" = '") + delivery_sheet +
                "', \"taxdocument_fn\" = '" + taxdocument + "';");
        setup_model().saved(*setup_model().find(*setup_model().singleton().id()));
    };
    // delivery_sheet_a5.html is a listed template, and the delivery sheet renders from it, as its
    // A5 page size shows.
    store("delivery_sheet_a5.html", "taxdocument.html");
    const Page a5 = get("/print/delivery_sheet/1");
    ASSERT_EQ(a5.status, 200) << a5.body;
    EXPECT_NE(a5.body.find("size: A5"), std::string::npos);

    // A stored name that leads elsewhere renders nothing: it counts as a missing template.
    for (const char* name : {"../../conf/dispatch.hjson", "../index.html", "delivery_sheet_x.html",
                             "/etc/passwd", "printouts/delivery_sheet.html"}) {
        // Names that climb out of the folder, give an absolute path, are not listed, or repeat the
        // printouts/ prefix each fail with "not found" for both the delivery sheet and the tax
        // document.
        store(name, name);
        for (const char* target : {"/print/delivery_sheet/1", "/print/taxdocument/5"}) {
            const auto answer = web::route_testing::RouteClient(app).get(target);
            EXPECT_EQ(answer.status, 500) << name;
            EXPECT_NE(answer.body["traceback"].dump().find("not found"), std::string::npos)
                << name << answer.body.dump();
        }
    }

    // Saving the Setup refuses such a name and keeps a stored one that it does not change.
    store("delivery_sheet.html", "taxdocument.html");
    // Each field is tried alone: save must throw UserInputError with the template_not_available
    // key and the name, and reaching ADD_FAILURE means it was accepted.
    for (const auto& field : {setup::delivery_sheet_fn, setup::taxdocument_fn}) {
        Record setup = setup_model().singleton();
        setup.set(field.name, "../../conf/dispatch.hjson");
        try {
            setup_model().save(setup);
            ADD_FAILURE() << field.name << " was saved";
        } catch (const UserInputError& refused) {
            EXPECT_EQ(refused.message(), "{template_not_available} ../../conf/dispatch.hjson");
        }
    }
    // Saving an unrelated field keeps the stored delivery_sheet_fn as it is.
    Record setup = setup_model().singleton();
    setup.set(setup::company_name.name, "Betonárna Sever");
    setup_model().save(setup);
    EXPECT_EQ(setup_model().singleton().get(setup::delivery_sheet_fn), "delivery_sheet.html");
}

TEST_F(Printouts, WithTheLoginModuleAPageNeedsASessionOrASignedLink) {
    // Switched on for this test only; TearDown restores the setup.
    glo::setup["module_login"] = true;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string key = session_key();
    // A link signed with the session key at the current time opens the page, and so does a print
    // job link to another document.
    const std::string signed_url = production::sign_print_url("/print/delivery_sheet/1", key, now);
    EXPECT_EQ(get(signed_url).status, 200);
    EXPECT_EQ(get(production::print_job_url("/print/batch_protocol/1?lang=en")).status, 200);

    // Signed five seconds longer ago than a link's lifetime, so its expiry has passed.
    const std::string expired = production::sign_print_url(
        "/print/delivery_sheet/1", key, now - production::PRINT_LINK_LIFETIME - 5);
    // The signature of record 1 reused for record 4; other_key is signed with a different key.
    std::string other_record = signed_url;
    other_record.replace(other_record.find("/1?"), 3, "/4?");
    const std::string other_key = production::sign_print_url("/print/delivery_sheet/1", "x", now);
    // Each must answer 401: no signature, expired, another record, another key, a parameter added
    // after the signature, and a report with no signature; no body shows the site name.
    for (const std::string& target :
         {std::string("/print/delivery_sheet/1"), expired, other_record, other_key,
          signed_url + "&lang=en", "/print/consumption?" + PERIOD}) {
        const Page page = get(target);
        EXPECT_EQ(page.status, 401) << target;
        EXPECT_EQ(page.body.find("Most"), std::string::npos);
    }
}

TEST(PrintLink, ASignatureCoversThePathTheQueryAndTheExpiry) {
    // Signed at 1000, the link expires at 1900; expires and then signature are appended after the
    // query.
    const std::string url = production::sign_print_url("/print/taxdocument/5?lang=cs", "k", 1000);
    EXPECT_TRUE(url.starts_with("/print/taxdocument/5?lang=cs&expires=1900&signature="));
    // Valid up to and including the expiry second, invalid one second later.
    EXPECT_TRUE(production::has_valid_print_signature(url, "k", 1900));
    EXPECT_FALSE(production::has_valid_print_signature(url, "k", 1901));
    EXPECT_FALSE(production::has_valid_print_signature(url, "", 1000));
    std::string other_language = url;
    other_language.replace(other_language.find("lang=cs"), 7, "lang=en");
    std::string later = url;
    later.replace(later.find("expires=1900"), 12, "expires=9900");
    // A changed language or expiry, the signature cut by one character, a bare path, an extra
    // parameter and an empty signature each fail at time 1000.
    for (const std::string& target :
         {other_language, later, url.substr(0, url.size() - 1), std::string("/print/x"),
          url + "&more=1", std::string("/print/taxdocument/5?expires=9999999999&signature=")}) {
        EXPECT_FALSE(production::has_valid_print_signature(target, "k", 1000)) << target;
    }
}

TEST(PeriodNames, JoinTheNameAndBothDatesOfThePlantsCalendar) {
    // 2024-03-31 22:30 UTC is already the 1st of April in Prague.
    EXPECT_EQ(name_with_date_range("production", 1709251200, 1711924200),
              "production_2024-03-01_2024-04-01");
}

} // namespace
} // namespace qeldispatch::exporting
