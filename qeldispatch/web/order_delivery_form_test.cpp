// The order-delivery form through /detail/NonModel_OrderDelivery and its save through
// /update_nonmodel: what the save takes from a posted item, and that it saves all or nothing.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using route_testing::Answer;

// One truck that charges transport automatically, zone 1 (0–10 km, no transport type) and zone 2
// (10–30 km, type 1), and order 1 with a calculated distance of 12 whose only delivery is in zone
// 2.
const char* const FIXTURE = R"(
INSERT INTO "TransportType" ("id", "name") VALUES (1, 'Mixer');
INSERT INTO "Car" ("id", "registration_number", "price_per_km", "transport_type",
    "charge_transport_automatically") VALUES (1, '1A2 3456', 40.0, 1, 1);
INSERT INTO "Driver" ("id", "name") VALUES (1, 'Jan');
INSERT INTO "TransportZone" ("id", "distance_km_min", "distance_km_max", "price_per_m3",
    "transport_type") VALUES (1, 0, 10, 150.0, NULL), (2, 10, 30, 250.0, 1);
INSERT INTO "Order" ("id", "number", "t", "recipe_name", "volume", "customer_name", "status",
    "continuous_mode", "comment", "distance_driven") VALUES
    (1, 17, 1714737909, 'C 25/30', 8.0, 'Stavby', 0, 0, 'Slab', 12.0);
INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number", "driver",
    "driver_name", "transport_zone", "transport_zone_price_per_m3") VALUES
    (1, 1, 1714737909, 1, '1A2 3456', 1, 'Jan', 2, 250.0);
)";

// Each test gets a fresh database in a temporary directory, migrated and filled from FIXTURE, with
// login off and the car, price and transport-zone modules on.
class OrderDeliveryForm : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // Copied when the fixture is constructed, before SetUp changes glo::setup; TearDown restores
    // it so the switches do not carry over into other tests.
    Value saved_setup = glo::setup;
    std::shared_ptr<qel::http::App> app;

    void SetUp() override {
        db::mount_and_migrate_db(dir / "order_delivery.sqlite3", QEL_SOURCE_DIR + "/migrations");
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        glo::setup["module_login"] = false;
        glo::setup["module_cars"] = true;
        glo::setup["module_prices"] = true;
        glo::setup["transport_zones"] = true;
        install_user_rules();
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
    // The prefixed item as a page receives it, ready to be edited and posted back.
    Value opened_item() const {
        const Answer answer = get("/detail/NonModel_OrderDelivery/1");
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body["item"];
    }
    static Value order_row() { return order_model().as_json_dict(order_model().get(1)); }
    static Value delivery_row() { return delivery_model().as_json_dict(delivery_model().get(1)); }
};

TEST_F(OrderDeliveryForm, TheFormShowsTheOrderAndItsDeliveryPrefixed) {
    const Answer answer = get("/detail/NonModel_OrderDelivery/1");
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const Value& form = answer.body["form"];
    EXPECT_EQ(form["header"], "{Order} [1]");
    const auto keys = route_testing::record_keys(form["fields"]);
    for (const char* key :
         {"order__full_number", "order_volume_returned", "order_comment", "order__action",
          "order_distance_driven_modified", "delivery_vehicle", "delivery_driver",
          "delivery__unload_end_t_human", "delivery_transport_zone"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
    ASSERT_EQ(form["buttons"].size(), 2U);
    EXPECT_EQ(form["buttons"][0]["text"], "{go_back}");
    EXPECT_EQ(form["buttons"][1]["url"], "update_nonmodel/OrderDelivery/1");
    EXPECT_EQ(answer.body["item"]["order_comment"], "Slab");
    EXPECT_EQ(answer.body["item"]["delivery_vehicle"], 1);
    // Nothing was typed by hand, so the echoed effective distance is the calculated 12.
    EXPECT_EQ(answer.body["item"]["order__distance_driven_sent"], 12.0);

    // An unknown order gives 404 on the form route and an error body naming the order on the save
    // route.
    EXPECT_EQ(get("/detail/NonModel_OrderDelivery/9").status, 404);
    EXPECT_EQ(post("/update_nonmodel/OrderDelivery/9", Value::object()).body,
              Value({{"error", "Record Order[9] does not exist"}}));
}

TEST_F(OrderDeliveryForm, ANewDistanceGivesTheTruckTheZoneThatFitsOrNone) {
    Value item = opened_item();
    item["order_distance_driven_modified"] = 40; // beyond every zone
    // Posting to the detail route asks for the form again. The item still carries the echoed 12,
    // so 40 differs and the zone is chosen again: none fits, giving null, and 40 becomes the new
    // echoed distance.
    Answer answer = post("/detail/NonModel_OrderDelivery/1", item);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    item = answer.body["item"];
    EXPECT_EQ(item["delivery_transport_zone"], nullptr);
    EXPECT_EQ(item["order__distance_driven_sent"], 40);

    // Text is accepted: "5" parses as 5, differs from the echoed 40, and falls in zone 1, which is
    // written to both zone keys.
    item["order_distance_driven_modified"] = "5";
    item = post("/detail/NonModel_OrderDelivery/1", item).body["item"];
    EXPECT_EQ(item["delivery_transport_zone"], 1);
    EXPECT_EQ(item["delivery__preferred_zone_id"], 1);
}

TEST_F(OrderDeliveryForm, ASaveTakesOnlyTheEditableValuesOfAPageOpenedEarlier) {
    Value item = opened_item(); // opened while the order was SENT
    db::database().execute(
        "UPDATE \"Order\" SET status = 2, volume = 7.5 WHERE id = 1"); // the plant finished it
    item["order_comment"] = "Slab, second floor";
    // Clearing the driver also clears the stored driver_name, as the last check shows.
    item["delivery_driver"] = nullptr;
    const Answer answer = post("/update_nonmodel/OrderDelivery/1", item);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body, Value({{"message", "{record_updated}"}}));
    const Value order = order_row();
    EXPECT_EQ(order["comment"], "Slab, second floor");
    EXPECT_EQ(order["status"], 2) << "the page's status is not written back";
    EXPECT_EQ(order["volume"], 7.5) << "nor its volume";
    EXPECT_EQ(delivery_row()["driver"], nullptr);
    EXPECT_EQ(delivery_row()["driver_name"], nullptr);
}

TEST_F(OrderDeliveryForm, ARefusedDeliverySavesNothingOfTheOrder) {
    Value item = opened_item();
    item["order_comment"] = "Changed";
    // The comment change is valid but the vehicle is refused; the unchanged comment below shows
    // the order write was not kept either.
    item["delivery_vehicle"] = 999;
    const Answer answer = post("/update_nonmodel/OrderDelivery/1", item);
    EXPECT_EQ(answer.status, 400) << answer.body.dump();
    EXPECT_EQ(answer.body, Value({{"error", "{This vehicle does not exist}"}}));
    EXPECT_EQ(order_row()["comment"], "Slab");
    EXPECT_EQ(delivery_row()["vehicle"], 1);

    item = opened_item();
    item["order_volume_returned"] = 9.0; // more than the volume
    // Here the order is refused, so the valid driver change must not stick.
    item["delivery_driver"] = nullptr;
    EXPECT_EQ(post("/update_nonmodel/OrderDelivery/1", item).status, 400);
    EXPECT_EQ(delivery_row()["driver"], 1);
}

TEST_F(OrderDeliveryForm, ATimeInTheRepeatedAutumnHourSurvivesSavesUnchanged) {
    // 2024-10-27 02:30 in Prague happens twice: at 00:30 and at 01:30 UTC.
    for (const long long instant : {1729989000LL, 1729992600LL}) {
        db::database().execute("UPDATE \"Delivery\" SET unload_end_t = ? WHERE id = 1", {instant});
        Value item = opened_item();
        // Both instants show the same local text, so a save that parsed this text again would move
        // one of them; the stored instant must come back as it was.
        ASSERT_EQ(item["delivery__unload_end_t_human"], "2024-10-27 02:30:00");
        item["order_comment"] = "Saved at " + std::to_string(instant);
        ASSERT_EQ(post("/update_nonmodel/OrderDelivery/1", item).status, 200);
        EXPECT_EQ(delivery_row()["unload_end_t"], instant);
        EXPECT_EQ(order_row()["comment"], item["order_comment"]);
    }
    // A time typed anew is read.
    Value item = opened_item();
    // A changed human text is parsed and replaces the stored time.
    item["delivery__unload_end_t_human"] = "2024-10-27 04:00:00";
    ASSERT_EQ(post("/update_nonmodel/OrderDelivery/1", item).status, 200);
    EXPECT_EQ(delivery_row()["unload_end_t"], 1729998000LL);
}

} // namespace
} // namespace qeldispatch::web
