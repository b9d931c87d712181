// Tax documents through the GUI routes: the form of a new document with its picks, issuing from
// the ticked picks with every refusal of a bad body, the form of an issued document, its list,
// a note edit and a refused change of a frozen field.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/taxdocument.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;

// Three orders for two customers: orders 1 and 2 belong to customer 1, order 3 to customer 2. The
// net prices follow from volume times best price, 8.0 × 2000 = 16000 and 6.0 × 2100 = 12600, which
// the issued total of 28600 below relies on.
const char* const FIXTURE = R"(
INSERT INTO "Customer" ("id", "name") VALUES (1, 'Stavby Brno'), (2, 'Mosty Praha');
INSERT INTO "Order" ("id", "number", "number_prefix", "t", "recipe_name", "volume", "customer",
    "customer_name", "status", "best_price") VALUES
    (1, 17, 'Z', 1714737909, 'C 25/30', 8.0, 1, 'Stavby Brno', 2, 2000.0),
    (2, 18, 'Z', 1714737999, 'C 30/37', 6.0, 1, 'Stavby Brno', 2, 2100.0),
    (3, 19, 'Z', 1714738999, 'C 16/20', 3.0, 2, 'Mosty Praha', 2, 1800.0);
)";

using route_testing::Answer;

class TaxDocumentRoutes : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    Value saved_setup = glo::setup;
    std::shared_ptr<qel::http::App> app;

    // Each test gets a fresh database in its own temp dir. The setup singleton gives a VAT rate of
    // 21 and the document number prefix FV.
    void SetUp() override {
        db::mount_and_migrate_db(dir / "documents.sqlite3", QEL_SOURCE_DIR + "/migrations");
        Record setup = setup_model().singleton();
        setup.set(setup::company_name.name, "Beton");
        setup.set(setup::vat_rate.name, 21);
        setup.set(setup::currency_symbol.name, "Kč");
        setup.set(setup::taxdocument_number_prefix.name, "FV");
        setup_model().save(setup);
        // The fixture rows are inserted inside one transaction.
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        // Login is off and prices are on for these routes. TearDown restores the saved setup.
        glo::setup["module_login"] = false;
        glo::setup["module_prices"] = true;
        install_user_rules();
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static");
        // The template and static directories exist but are empty.
        app = make_gui_app({dir / "templates", dir / "static"});
    }
    void TearDown() override {
        glo::setup = saved_setup;
        db::unbind_database();
    }

    // A new RouteClient per call sends Host "plant" and no cookie, so nothing carries between
    // calls as a session.
    Answer get(const std::string& target) const {
        return route_testing::RouteClient(app).get(target);
    }
    Answer post(const std::string& target, const Value& body) const {
        return route_testing::RouteClient(app).post(target, body);
    }
    // Lets refusal tests prove that no document was issued.
    static long long documents() { return taxdocument_model().select().count(); }
};

TEST_F(TaxDocumentRoutes, ANewDocumentIsPickedFromTheUnbilledOrdersAndIssued) {
    Answer form = get("/detail/TaxDocument");
    ASSERT_EQ(form.status, 200) << form.body.dump();
    EXPECT_EQ(form.body["form"]["header"], "{TaxDocument}");
    // Picks are listed by descending t: order 3 has the largest t, then order 2, then order 1.
    EXPECT_EQ(route_testing::record_keys(form.body["form"]["fields"]),
              std::vector<std::string>({"customer", "{taxdocument_pick_orders}", "_order_pick_3",
                                        "_order_pick_2", "_order_pick_1", "payment_type",
                                        "_t_issue_human", "_t_tax_human", "vat_rate", "currency",
                                        "note"}));
    // A pick's label joins prefix and number, time, customer name, recipe and volume with two
    // decimals.
    EXPECT_EQ(form.body["form"]["fields"][2]["label"],
              "#Z19 · 2024-05-03 14:23:19 · Mosty Praha · C 16/20 · 3.00 m³");
    // A new item starts with the setup's VAT rate and currency symbol.
    EXPECT_EQ(form.body["item"]["vat_rate"], 21);
    EXPECT_EQ(form.body["item"]["currency"], "Kč");

    // A ticked pick chooses the customer, whose orders alone are offered then.
    Answer ticked = post("/detail/TaxDocument", {{"_order_pick_2", true}});
    ASSERT_EQ(ticked.status, 200) << ticked.body.dump();
    // Customer 1 owns order 2, so order 3 disappears from the picks.
    EXPECT_EQ(ticked.body["item"]["customer"], 1);
    EXPECT_EQ(route_testing::record_keys(ticked.body["form"]["fields"]),
              std::vector<std::string>({"customer", "{taxdocument_pick_orders}", "_order_pick_2",
                                        "_order_pick_1", "payment_type", "_t_issue_human",
                                        "_t_tax_human", "vat_rate", "currency", "note"}));

    // Only true picks of real orders count. Pick 3 is false, and "_order_pick_x" names no order
    // but does not stop the issue, so orders 1 and 2 are billed.
    Answer issued = post("/add/TaxDocument", {{"customer", 1},
                                              {"_order_pick_1", true},
                                              {"_order_pick_2", true},
                                              {"_order_pick_3", false},
                                              {"_order_pick_x", true},
                                              {"payment_type", 1},
                                              {"_t_issue_human", "2024-05-04 08:00:00"},
                                              {"note", "květen"}});
    ASSERT_EQ(issued.status, 200) << issued.body.dump();
    EXPECT_EQ(issued.body["message"], "{record_added}");
    // The first document with prefix FV gets number 1.
    EXPECT_EQ(issued.body["_full_number"], "FV1");
    EXPECT_EQ(issued.body["_order_numbers_str"], "Z17, Z18");
    EXPECT_EQ(issued.body["_t_issue_str"], "2024-05-04");
    EXPECT_EQ(issued.body["_price_net_str"], "28600.00"); // 16000 + 12600
    EXPECT_EQ(issued.body["note"], "květen");

    // Only the other customer's order is left to bill.
    Answer left = get("/detail/TaxDocument");
    // Orders 1 and 2 are billed now, so one pick remains and the field count drops from 11 to 9.
    EXPECT_EQ(route_testing::record_keys(left.body["form"]["fields"])[2], "_order_pick_3");
    EXPECT_EQ(route_testing::record_keys(left.body["form"]["fields"]).size(), 9U);
}

TEST_F(TaxDocumentRoutes, BadBodiesAreRefusedAndIssueNothing) {
    // Each case pairs a body with the one error it must give. False and empty-text picks count as
    // unticked, and an empty payment type counts as none. 9 and "cash" are not payment types.
    // Order 3 belongs to customer 2. An order both listed in `order_ids` and ticked is refused.
    // The fixture has no pump orders at all.
    const struct {
        const char* name;
        Value body;
        const char* error;
    } cases[] = {
        {"no item", {{"payment_type", 1}, {"customer", 1}}, "{taxdocument_items_required}"},
        {"only unticked picks",
         {{"payment_type", 1}, {"_order_pick_1", false}, {"_order_pick_2", ""}},
         "{taxdocument_items_required}"},
        {"no payment type",
         {{"order_ids", {1}}, {"customer", 1}},
         "{taxdocument_payment_type_required}"},
        {"an empty payment type",
         {{"order_ids", {1}}, {"customer", 1}, {"payment_type", ""}},
         "{taxdocument_payment_type_required}"},
        {"a payment type that is none",
         {{"order_ids", {1}}, {"customer", 1}, {"payment_type", 9}},
         "{invalid_payment_type}"},
        {"a payment type that is text",
         {{"order_ids", {1}}, {"customer", 1}, {"payment_type", "cash"}},
         "{invalid_payment_type}"},
        {"a customer of nothing",
         {{"order_ids", {1}}, {"customer_id", 99}, {"payment_type", 0}},
         "{This customer does not exist}"},
        {"another customer's order",
         {{"order_ids", {1, 3}}, {"customer", 1}, {"payment_type", 0}},
         "{taxdocument_customer_mismatch}"},
        {"the same order listed and ticked",
         {{"order_ids", {1}}, {"_order_pick_1", true}, {"customer", 1}, {"payment_type", 0}},
         "{taxdocument_orders_not_found}"},
        {"pump orders this plant does not have",
         {{"pump_order_ids", {1}}, {"customer", 1}, {"payment_type", 0}},
         "{taxdocument_pump_orders_not_found}"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        Answer answer = post("/add/TaxDocument", test_case.body);
        // Every refusal answers 400 with only an error key.
        EXPECT_EQ(answer.status, 400) << answer.body.dump();
        EXPECT_EQ(answer.body, Value({{"error", test_case.error}}));
        // Checked after each case, so no refusal leaves a document behind.
        EXPECT_EQ(documents(), 0);
    }
}

TEST_F(TaxDocumentRoutes, AnIssuedDocumentShowsItsLinesListsAndChangesOnlyItsNote) {
    // Issued through `order_ids` and `customer_id` instead of picks, with payment type 0.
    ASSERT_EQ(
        post("/add/TaxDocument", {{"order_ids", {1, 2}}, {"customer_id", 1}, {"payment_type", 0}})
            .status,
        200);
    Answer form = get("/detail/TaxDocument/1");
    ASSERT_EQ(form.status, 200) << form.body.dump();
    EXPECT_EQ(form.body["form"]["header"], "{TaxDocument} [1]");
    // An issued document shows read-only texts and one line per billed order instead of picks.
    EXPECT_EQ(
        route_testing::record_keys(form.body["form"]["fields"]),
        std::vector<std::string>({"_full_number", "_t_issue_str", "_t_tax_str", "_customer_name",
                                  "_payment_type_name", "vat_rate", "currency", "_price_net_str",
                                  "note", "{Orders}", "_order_line_1", "_order_line_2"}));
    EXPECT_EQ(form.body["item"]["_order_line_2"],
              "#Z18 · 2024-05-03 14:06:39 · Stavby Brno · C 30/37 · 6.00 m³");
    // The second button's URL has no leading slash.
    EXPECT_EQ(form.body["form"]["buttons"][1]["url"], "update/TaxDocument/1");

    Answer list = get("/select/TaxDocument");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    EXPECT_EQ(route_testing::record_keys(list.body["form"]["columns"]),
              std::vector<std::string>(
                  {"_full_number", "_t_issue_str", "_t_tax_str", "_customer_name",
                   "_payment_type_name", "_order_numbers_str", "_pump_order_numbers_str",
                   "_material_sale_numbers_str", "_price_grand_total_str", "note"}));
    EXPECT_EQ(list.body["form"]["order_by_default"], "!number");
    EXPECT_EQ(list.body["form"]["add_button"], true);
    ASSERT_EQ(list.body["data"].size(), 1U);
    // 28600 × 1.21 = 34606.
    EXPECT_EQ(list.body["data"][0]["_price_grand_total_str"], "34606.00"); // 28600 + 21 %
    // Payment type 0 is shown as {Cash}.
    EXPECT_EQ(list.body["data"][0]["_payment_type_name"], "{Cash}");

    // The browser posts the whole item back.
    Value item = form.body["item"];
    // The whole item, frozen fields included, is posted back. A change to the note alone is
    // accepted.
    item["note"] = "zaplaceno";
    Answer noted = post("/update/TaxDocument/1", item);
    ASSERT_EQ(noted.status, 200) << noted.body.dump();
    EXPECT_EQ(noted.body["note"], "zaplaceno");
    item["payment_type"] = 1;
    // Changing payment type from 0 to 1 is refused, and the stored value stays 0.
    Answer refused = post("/update/TaxDocument/1", item);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, Value({{"error", "{taxdocument_field_frozen}"}}));
    EXPECT_EQ(taxdocument_model().get(1).get(taxdocument::payment_type), 0);

    // Deleting it releases its orders.
    ASSERT_EQ(post("/delete/TaxDocument/1", Value::object()).status, 200);
    // After the delete, order 1 no longer references any tax document.
    EXPECT_TRUE(order_model().get(1).get(order::taxdocument.name).is_null());
}

TEST_F(TaxDocumentRoutes, ANoteEditOfADocumentIssuedInTheRepeatedAutumnHourGoesThrough) {
    // 2024-10-27 02:30 in Prague happens twice; either time shows as the same text.
    for (const long long instant : {1729989000LL, 1729992600LL}) {
        const Answer issued =
            post("/add/TaxDocument", {{"order_ids", {instant == 1729989000LL ? 1 : 2}},
                                      {"customer_id", 1},
                                      {"payment_type", 0},
                                      {"t_issue", instant},
                                      {"t_tax", instant}});
        ASSERT_EQ(issued.status, 200) << issued.body.dump();
        const std::string id = std::to_string(issued.body["id"].get<long long>());
        Value item = get("/detail/TaxDocument/" + id).body["item"];
        // Both instants show this same text, so it alone cannot tell them apart when posted back.
        ASSERT_EQ(item["_t_issue_human"], "2024-10-27 02:30:00");
        item["note"] = "paid";
        const Answer noted = post("/update/TaxDocument/" + id, item);
        ASSERT_EQ(noted.status, 200) << noted.body.dump();
        // The stored instant survives the note edit rather than being rebuilt from the posted
        // text, which would shift one of the two by an hour.
        EXPECT_EQ(noted.body["t_issue"], instant);
    }
}

} // namespace
} // namespace qeldispatch::web
