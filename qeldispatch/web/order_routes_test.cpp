// The order, delivery, batch and transport-zone lists and forms through the generic GUI routes,
// and the refusals of bad input there: each refused change leaves the stored rows as they were.
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

// Order 1 has one delivery with a truck and zone 1, and two batches; order 2 has one delivery
// without truck or zone, and one batch with no count, duration or consistency. Zone 1 is
// referenced and zone 2 is not, which the delete cases rely on.
const char* const FIXTURE = R"(
INSERT INTO "Car" ("id", "registration_number", "operator") VALUES (1, '1A2 3456', 'Doprava');
INSERT INTO "Driver" ("id", "name", "contact") VALUES (1, 'Jan', '777');
INSERT INTO "TransportZone" ("id", "distance_km_max", "price_per_m3") VALUES (1, 10, 150.0),
    (2, 20, 250.0);
INSERT INTO "Order" ("id", "number", "t", "recipe_name", "volume", "customer_name", "status",
    "continuous_mode") VALUES (1, 17, 1714737909, 'C 25/30', 8.0, 'Stavby', 2, 0),
    (2, 18, 1714737999, 'C 30/37', 6.0, 'Mosty', 1, 1);
INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number", "car_operator",
    "transport_zone") VALUES (1, 1, 1714737909, 1, '1A2 3456', 'Doprava', 1),
    (2, 2, 1714737999, NULL, NULL, NULL, NULL);
INSERT INTO "Batch" ("id", "delivery", "batch_number", "batch_count", "volume", "mixing_duration",
    "consistency") VALUES (1, 1, 1, 2, 4.0, 45.0, 3.25), (2, 1, 2, 2, 4.0, 40.0, 3.0),
    (3, 2, 1, NULL, 6.0, NULL, NULL);
)";

using route_testing::Answer;

// Each test gets a fresh migrated database with login off; the module switches are set by the
// tests themselves and restored in TearDown.
class OrderRoutes : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    Value saved_setup = glo::setup;
    std::shared_ptr<qel::http::App> app;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "orders.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        glo::setup["module_login"] = false;
        install_user_rules();
        // The search texts of the rows written above.
        for (const Model* table : {static_cast<const Model*>(&order_model()),
                                   static_cast<const Model*>(&delivery_model())}) {
            // Ids 1 and 2 match the order and delivery rows of FIXTURE; the "query=" search in the
            // first test finds rows only through this index.
            table->reindex({1, 2});
        }
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static");
        app = make_gui_app({dir / "templates", dir / "static"});
    }
    void TearDown() override {
        glo::setup = saved_setup;
        db::unbind_database();
    }

    Answer get(const std::string& target) const {
        return route_testing::RouteClient(app).get(target);
    }
    Answer post(const std::string& target, const Value& body) const {
        return route_testing::RouteClient(app).post(target, body);
    }
    static Value row(const Model& table, long long id) { return table.as_json_dict(table.get(id)); }
    // Names each column or field by its "k", else its "title", else its "button_label", else an
    // empty string, so headers and buttons also appear in the compared lists.
    static std::vector<std::string> keys(const Value& records) {
        std::vector<std::string> found;
        for (const auto& record : records) {
            found.push_back(
                record.value("k", record.value("title", record.value("button_label", ""))));
        }
        return found;
    }
};

TEST_F(OrderRoutes, ListsAnswerWithTheirColumnsAndRows) {
    glo::setup["module_cars"] = true;
    // The filter volume>=7 keeps order 1 (8.0) and drops order 2 (6.0); "!t" sorts by time, newest
    // first.
    Answer orders = get("/select/Order?filter_by=volume%3E%3D7&order_by=!t");
    ASSERT_EQ(orders.status, 200) << orders.body.dump();
    EXPECT_EQ(
        keys(orders.body["form"]["columns"]),
        std::vector<std::string>({"_full_number", "_t_human", "recipe_name", "_volume_str",
                                  "_volume_returned_str", "customer_name", "construction_site_name",
                                  "_vehicle_id", "comment", "_status_name"}));
    // The fourth column, _volume_str, is right-aligned.
    EXPECT_EQ(orders.body["form"]["columns"][3]["align"], "right");
    EXPECT_EQ(orders.body["form"]["add_button"], false);
    EXPECT_EQ(orders.body["form"]["order_by_default"], "!t");
    ASSERT_EQ(orders.body["data"].size(), 1U);
    EXPECT_EQ(orders.body["data"][0]["_vehicle_id"], "1A2 3456");
    // Six actions with prices off: the first opens the order form and the last hides the order.
    EXPECT_EQ(orders.body["form"]["actions"].size(), 6U);
    EXPECT_EQ(orders.body["form"]["actions"][0]["callback_name"], "editOrder");
    EXPECT_EQ(orders.body["form"]["actions"].back()["callback_name"], "hide");

    // The search words match order 2's customer and number, so exactly one row, number 18, is
    // found.
    Answer searched = get("/select/Order?query=mosty+18");
    ASSERT_EQ(searched.status, 200);
    ASSERT_EQ(searched.body["data"].size(), 1U);
    EXPECT_EQ(searched.body["data"][0]["number"], 18);

    // A filter on a column the model lacks is answered with an error body rather than an empty
    // list.
    EXPECT_EQ(get("/select/Order?filter_by=nosuch%3D%3D1").body,
              Value({{"error", "Column 'nosuch' not found in model Order"}}));

    Answer deliveries = get("/select/Delivery?filter_by=order%3D%3D2");
    ASSERT_EQ(deliveries.status, 200);
    EXPECT_EQ(keys(deliveries.body["form"]["columns"]),
              std::vector<std::string>({"_truck_sequence", "_volume_str", "car_registration_number",
                                        "driver_name", "driver_contact"}));
    ASSERT_EQ(deliveries.body["data"].size(), 1U);
    // Order 2's only delivery is its first truck.
    EXPECT_EQ(deliveries.body["data"][0]["_truck_sequence"], 1);
    EXPECT_EQ(deliveries.body["form"]["add_button"], false);

    // The filter reaches through the referenced delivery to its order: order 1's two batches,
    // sorted by batch number.
    Answer batches = get("/select/Batch?filter_by=delivery.order%3D%3D1&order_by=batch_number");
    ASSERT_EQ(batches.status, 200);
    ASSERT_EQ(batches.body["data"].size(), 2U);
    // The volume text puts a non-breaking space before the unit, and consistency 3.25 is shown
    // with one decimal as "3.2".
    EXPECT_EQ(batches.body["data"][0]["_volume_str"], "4.00\u00a0m³");
    EXPECT_EQ(batches.body["data"][0]["_consistency_str"], "3.2");
    EXPECT_EQ(batches.body["form"]["actions"], Value::array());

    Answer zones = get("/select/TransportZone");
    ASSERT_EQ(zones.status, 200);
    EXPECT_EQ(zones.body["data"].size(), 2U);
    EXPECT_EQ(zones.body["form"]["columns"][5]["order_by"], "price_per_m3");

    // Order materials and batch materials have no generic routes.
    EXPECT_EQ(get("/select/OrderMaterial").status, 404);
    EXPECT_EQ(get("/select/BatchMaterial").status, 404);
}

// Runs with prices off, on and off again, so the columns and actions must follow each change
// within the same app rather than stay as first built.
TEST_F(OrderRoutes, ListColumnsAndActionsFollowTheSwitchesFromRequestToRequest) {
    const auto columns = [this] { return keys(get("/select/Order").body["form"]["columns"]); };
    const auto actions = [this] { return get("/select/Order").body["form"]["actions"].size(); };
    const auto has = [](const std::vector<std::string>& found, const std::string& key) {
        return std::find(found.begin(), found.end(), key) != found.end();
    };
    for (const bool prices : {false, true, false}) {
        SCOPED_TRACE(prices);
        glo::setup["module_prices"] = prices;
        glo::setup["continuous_mode_enabled"] = !prices;
        const auto shown = columns();
        EXPECT_EQ(has(shown, "_taxdocument_number"), prices);
        EXPECT_EQ(has(shown, "continuous_mode"), !prices);
        // Turning prices on adds the tax document column and a seventh action; continuous_mode is
        // shown only while continuous mode is enabled.
        EXPECT_EQ(actions(), prices ? 7U : 6U);
    }
}

// The statements of a request as the query log shows them.
std::vector<std::string> statements_of(const std::function<void()>& request) {
    // Query logging is on only around the request. From each captured line the text from its first
    // "SELECT " on is kept; lines without it are skipped.
    const qel::testing::LogCapture capture;
    qel::log::set_query_logging(true);
    request();
    qel::log::set_query_logging(false);
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
        if (const auto start = line.find("SELECT "); start != std::string::npos) {
            found.push_back(line.substr(start));
        }
    }
    return found;
}

// The plan of a logged statement; its parameters (no "?" occurs in its text otherwise) bound
// to 0, as the plan does not depend on them without gathered statistics.
std::string query_plan(const std::string& sql) {
    // One zero for each "?" in the text; a statement with three placeholders is bound to (0, 0,
    // 0).
    const db::Row parameters(static_cast<size_t>(std::count(sql.begin(), sql.end(), '?')), 0);
    std::string plan;
    for (const auto& step : db::database().query("EXPLAIN QUERY PLAN " + sql, parameters)) {
        // Column 3 of each EXPLAIN QUERY PLAN row is its detail text; the plan is those texts, one
        // per line.
        plan += step[3].get<std::string>() + "\n";
    }
    return plan;
}

TEST_F(OrderRoutes, TheOrderListCountsAndPagesThroughItsIndex) {
    // The list as the browser asks for it: newest first, a filter on a column, a period; and a
    // filter on the status (the finished orders are almost all of them, so fetching them by
    // status and sorting them by time reads every order).
    for (const auto& [query, first_filter] :
         {std::pair{"filter_by=volume%3E%3D7&filter_by=t%3E%3D1700000000", "volume"},
          std::pair{"filter_by=status%3D%3D2", "status"}}) {
        SCOPED_TRACE(query);
        // The pointer is copied into a std::string so the lambda holds its own text.
        const auto statements = statements_of([this, query = std::string(query)] {
            ASSERT_EQ(get("/select/Order?" + query + "&order_by=!t&page=1&page_size=25").status,
                      200);
        });
        std::vector<std::string> counts;
        std::vector<std::string> pages;
        // The page statement is told apart by a WHERE that opens with the first filter's column
        // and by its LIMIT; the count statement by its leading COUNT(*).
        const std::string page_where =
            std::string(" FROM \"Order\" WHERE (\"Order\".\"") + first_filter + "\"";
        for (const auto& sql : statements) {
            if (sql.starts_with("SELECT COUNT(*) FROM \"Order\"")) {
                counts.push_back(sql);
            } else if (sql.find(page_where) != std::string::npos &&
                       sql.find(" LIMIT ") != std::string::npos) {
                pages.push_back(sql);
            }
        }
        // Exactly one of each: a second count or page statement would mean the list ran the same
        // query twice.
        ASSERT_EQ(counts.size(), 1U);
        ASSERT_EQ(pages.size(), 1U);
        // The count reads the index alone, never the wide order rows; the page walks the index
        // in time order and so reads only the rows it shows, with nothing to sort.
        EXPECT_NE(query_plan(counts[0]).find("USING COVERING INDEX Order_list"), std::string::npos)
            << query_plan(counts[0]);
        const std::string page_plan = query_plan(pages[0]);
        EXPECT_NE(page_plan.find("USING INDEX Order_list"), std::string::npos) << page_plan;
        // No TEMP B-TREE in the plan means no separate sort step for order_by=!t.
        EXPECT_EQ(page_plan.find("TEMP B-TREE"), std::string::npos) << page_plan;
    }
}

TEST_F(OrderRoutes, AnOrderItemReadInOneGoEqualsTheOneReadRowByRow) {
    // Adds a tax document, a second delivery and surcharges, so order 1 has two deliveries and two
    // surcharges, and order 2 one of each.
    db::database().with_transaction([] {
        db::database().connection().execute_script(R"(
INSERT INTO "TaxDocument" ("id", "t", "number", "customer", "t_issue", "t_tax", "payment_type")
    VALUES (1, 1714737909, 7, NULL, 1714737909, 1714737909, 1);
UPDATE "Order" SET "taxdocument" = 1, "best_price" = 2000.0 WHERE "id" = 1;
INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number",
    "transport_zone") VALUES (3, 1, 1714738909, 1, '1A2 3456', 2);
INSERT INTO "Batch" ("id", "delivery", "batch_number", "batch_count", "volume")
    VALUES (4, 3, 1, 1, 2.0);
INSERT INTO "OrderSurcharge" ("id", "name", "price", "amount", "order")
    VALUES (1, 'Pump', 900.0, 1.0, 1), (2, 'Night', 300.0, 2.0, 1), (3, 'Other', 1.0, 1.0, 2);
)");
    });
    glo::setup["module_prices"] = true;
    glo::setup["module_cars"] = true;
    for (const long long id : {1, 2}) {
        SCOPED_TRACE(id);
        const Value item = order_model().get_item_by_id(id);
        // The item from get_item_by_id must equal, key for key, the one built by as_enhanced_dict
        // from the fetched row.
        EXPECT_EQ(item, order_model().as_enhanced_dict(order_model().get(id)));
        EXPECT_EQ(item["_deliveries"].size(), id == 1 ? 2U : 1U);
        EXPECT_EQ(item["_surcharges"].size(), id == 1 ? 2U : 1U);
    }
    EXPECT_EQ(delivery_model().get_item_by_id(3),
              delivery_model().as_enhanced_dict(delivery_model().get(3)));
    // An unknown id throws InstanceNotFound rather than returning an empty item.
    EXPECT_THROW(order_model().get_item_by_id(99), InstanceNotFound);
}

TEST_F(OrderRoutes, FormsAnswerWithTheirFields) {
    glo::setup["module_contracts"] = true;
    Answer order = get("/detail/Order/1");
    ASSERT_EQ(order.status, 200) << order.body.dump();
    EXPECT_EQ(order.body["form"]["header"], "{Order} [1]");
    EXPECT_EQ(keys(order.body["form"]["fields"]),
              std::vector<std::string>(
                  {"_full_number", "_volume_str", "volume_returned", "recipe_name", "customer",
                   "construction_site", "comment", "{recalc_form}", "{Surcharges}:", "_surcharges",
                   "{transport}:", "distance_driven_modified", "{Prices}:", "_unit_price_modified",
                   "{price_concrete}", "price_transport_modified", "price_surcharges_modified"}));
    // The fifth field, customer, is marked _smart.
    EXPECT_EQ(order.body["form"]["fields"][4]["_smart"], true);

    // A load_fk_data action with a recipe id absent from FIXTURE still answers 200 with the order
    // item; the row check below shows the stored recipe name is unchanged.
    Answer recalculated = post("/detail/Order/1", {{"_action", "load_fk_data"}, {"recipe", 999}});
    ASSERT_EQ(recalculated.status, 200) << recalculated.body.dump();
    EXPECT_EQ(recalculated.body["item"]["id"], 1);
    EXPECT_EQ(row(order_model(), 1)["recipe_name"], "C 25/30") << "a preview writes nothing";

    glo::setup["module_cars"] = true;
    Answer delivery = get("/detail/Delivery/2");
    ASSERT_EQ(delivery.status, 200) << delivery.body.dump();
    EXPECT_EQ(keys(delivery.body["form"]["fields"]),
              std::vector<std::string>(
                  {"_truck_sequence", "vehicle", "driver", "_construction_site_arrival_t_human",
                   "_unload_start_t_human", "_unload_end_t_human",
                   "{TransportZones}:", "price_per_km_modified", "transport_zone"}));
    // The zone field's options number three, with two zones in FIXTURE.
    EXPECT_EQ(delivery.body["form"]["fields"].back()["options"].size(), 3U);

    Answer zone = get("/detail/TransportZone/1");
    ASSERT_EQ(zone.status, 200);
    EXPECT_EQ(keys(zone.body["form"]["fields"]),
              std::vector<std::string>({"distance_km_min", "distance_min_inclusive",
                                        "distance_km_max", "distance_max_inclusive", "price_per_m3",
                                        "price_is_per_m3", "minimal_volume", "transport_type"}));
}

TEST_F(OrderRoutes, RefusedChangesLeaveTheRowsAsTheyWere) {
    const Value order_before = row(order_model(), 1);
    const Value delivery_before = row(delivery_model(), 1);
    // One refused request: where it goes, what it posts, the status expected and the error text
    // expected.
    struct Case {
        std::string target;
        Value body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"/update/Delivery/1", {{"vehicle", 999}}, 400, "{This vehicle does not exist}"},
        {"/update/Delivery/1", {{"driver", 999}}, 400, "{This driver does not exist}"},
        {"/update/Delivery/1",
         {{"transport_zone", 999}},
         400,
         "Referenced record Delivery.transport_zone[999] does not exist in DB"},
        {"/update/Delivery/1", {{"unload_start_t", "dnes"}}, 500, ""},
        {"/delete/TransportZone/1", Value::object(), 400,
         "TransportZone[1] {instance_used_no_delete}"},
        // Orders change through their own forms, not the generic add and update routes.
        {"/update/Order/1", {{"volume", -1}}, 404, "Model Order does not exist"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.target + " " + test_case.body.dump());
        const Answer answer = post(test_case.target, test_case.body);
        EXPECT_EQ(answer.status, test_case.status) << answer.body.dump();
        // An empty expected error means the body is not checked, as for the 500 case.
        if (!test_case.error.empty()) {
            EXPECT_EQ(answer.body["error"], test_case.error);
        }
        // After every case both rows must equal the snapshots taken before the first one.
        EXPECT_EQ(row(order_model(), 1), order_before);
        EXPECT_EQ(row(delivery_model(), 1), delivery_before);
    }
    // Zone 1 survives its refused delete because delivery 1 uses it; zone 2, used by no delivery,
    // can be deleted.
    EXPECT_TRUE(transport_zone_model().find(1).has_value());
    EXPECT_EQ(post("/delete/TransportZone/2", Value::object()).status, 200);

    // A delivery update that names a new truck takes its snapshot.
    glo::setup["module_cars"] = true;
    // The posted car_operator "x" is replaced by the operator stored on car 1.
    const Answer updated = post("/update/Delivery/2", {{"vehicle", 1}, {"car_operator", "x"}});
    ASSERT_EQ(updated.status, 200) << updated.body.dump();
    EXPECT_EQ(row(delivery_model(), 2)["car_operator"], "Doprava");
    // Deleting an order takes its deliveries and batches along.
    ASSERT_EQ(post("/delete/Order/2", Value::object()).status, 200);
    // Deleting order 2 removes its delivery 2 and that delivery's batch 3.
    EXPECT_FALSE(delivery_model().find(2).has_value());
    EXPECT_FALSE(batch_model().find(3).has_value());
}

} // namespace
} // namespace qeldispatch::web
