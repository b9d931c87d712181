// The expedition form through /detail/NonModel_Expeditions, filled step by step as a dispatcher
// does: each request posts the item of the previous answer with one more value typed, and the
// last item creates the order through /produce.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/web/expedition_form.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/route_test_client.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using route_testing::Answer;

// Car 1 is a mixer that charges transport by zone by itself; car 2 does not. Petr drove car 1
// last; Jan drove car 2 last. Zone 2 (mixers, 10 to 30 km) fits the contract's site at 12.5 km;
// zone 1 (any truck, up to 10 km) and zone 3 (per trip, 10 to 30 km) are the others.
const char* const FIXTURE = R"(
INSERT INTO "Material" ("id", "type", "name") VALUES (1, 'Cement', 'CEM I');
INSERT INTO "Recipe" ("id", "number", "name", "suppress_print") VALUES (1, 'R1', 'C 25/30', 0),
    (2, 'R2', 'C 30/37', 0), (3, NULL, 'Empty', 0), (4, 'R4', 'Quiet', 1);
INSERT INTO "RecipeMaterial" ("recipe", "material", "weight") VALUES (1, 1, 300.0),
    (2, 1, 340.0), (4, 1, 280.0);
INSERT INTO "Pricelist" ("id", "name") VALUES (1, 'Regulars');
INSERT INTO "PricelistRecipe" ("pricelist", "recipe", "price") VALUES (NULL, 1, 2000.0),
    (NULL, 2, 2200.0), (1, 1, 1900.0), (NULL, 4, 1000.0);
INSERT INTO "Customer" ("id", "name", "comment", "payment_type", "pricelist") VALUES
    (1, 'Stavby', 'Pays late', 1, 1), (2, 'Mosty', NULL, 0, NULL);
INSERT INTO "ConstructionSite" ("id", "name", "distance") VALUES (1, 'Most', 12.5),
    (2, 'Road', NULL);
INSERT INTO "SpecialPrice" ("customer", "recipe", "construction_site", "amount", "type") VALUES
    (1, 2, NULL, -100.0, 2);
INSERT INTO "TransportType" ("id", "name") VALUES (1, 'Mixer');
INSERT INTO "Car" ("id", "registration_number", "price_per_km", "transport_type",
    "charge_transport_automatically") VALUES (1, '1A2 3456', 40.0, 1, 1), (2, '2B3 4567', 30.0,
    NULL, 0);
INSERT INTO "Driver" ("id", "name") VALUES (1, 'Jan'), (2, 'Petr');
INSERT INTO "CarDriver" ("vehicle", "driver", "t") VALUES (1, 1, 100), (1, 2, 200), (2, 1, 300);
INSERT INTO "TransportZone" ("id", "distance_km_min", "distance_km_max", "price_per_m3",
    "price_is_per_m3", "minimal_volume", "transport_type") VALUES (1, 0, 10, 150.0, 1, 6.0, NULL),
    (2, 10, 30, 250.0, 1, 6.0, 1), (3, 10, 30, 900.0, 0, NULL, NULL);
INSERT INTO "Contract" ("id", "name", "customer", "construction_site", "recipe", "vehicle",
    "default_volume", "continuous_mode", "comment", "create_taxdocument") VALUES
    (1, 'Bridge', 1, 1, 2, 1, 8.0, 0, 'Ceiling slab', 1);
INSERT INTO "Surcharge" ("id", "price_type", "name", "price", "auto_apply") VALUES
    (1, 0, 'Weekend', 500.0, 1), (2, 1, 'Winter', 50.0, 0);
)";

class ExpeditionForm : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory that holds the database file, the plant's output
    // folder and the empty template and static folders the app is built from.
    qel::testing::TempDir dir;
    // glo::setup and glo::cfg are process-wide and the tests change them directly, so the values
    // from before the test are copied here and put back in TearDown.
    Value saved_setup = glo::setup;
    glo::GlobalConfig saved_cfg = glo::cfg;
    std::shared_ptr<qel::http::App> app;

    void SetUp() override {
        // The schema comes from the migrations, so the fixture rows below must match the migrated
        // tables and columns.
        db::mount_and_migrate_db(dir / "expedition.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // These setup values are saved through the Setup record before the fixture runs, so every
        // test starts with a 21 % VAT rate and the currency symbol Kč, which the worked prices and
        // option titles below depend on.
        set_setup({{setup::company_name.name, "Beton"},
                   {setup::vat_rate.name, 21},
                   {setup::currency_symbol.name, "Kč"},
                   {setup::count_distance_doubled.name, false},
                   {setup::create_taxdocument.name, false},
                   {setup::enable_auto_print.name, false}});
        // The whole fixture runs in one transaction, so either every row is inserted or none is.
        db::database().with_transaction(
            [] { db::database().connection().execute_script(FIXTURE); });
        // From here on glo::setup is written directly rather than through the Setup record,
        // switching off login and switching on every module whose fields the full two-column form
        // shows.
        glo::setup["module_login"] = false;
        fs::create_directories(dir / "dis_man");
        // /produce writes its order file into this folder; the first test counts the files there
        // to see that exactly one was written.
        glo::cfg.output_path = dir / "dis_man";
        glo::cfg.standby_mode = false;
        for (const char* module : {"module_prices", "module_cars", "module_contracts",
                                   "module_delivery_sheets", "transport_zones"}) {
            glo::setup[module] = true;
        }
        install_user_rules();
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static");
        // The app is built only after the database, setup and config are in place, so it starts
        // with them.
        app = make_gui_app({dir / "templates", dir / "static"});
    }
    void TearDown() override {
        glo::setup = saved_setup;
        glo::cfg = saved_cfg;
        // The database is unbound so that the next test mounts its own file in its own directory.
        db::unbind_database();
    }

    // Runs SQL through the app's own connection inside a transaction, unlike
    // another_process_writes below, which writes through a separate SQLite connection.
    static void run_script(const char* script) {
        db::database().with_transaction(
            [&] { db::database().connection().execute_script(script); });
    }
    // Changes only the given keys of the single Setup record and saves it; a null value, as in the
    // VAT case, clears that setting.
    static void set_setup(const Value& values) {
        Record setup = setup_model().singleton();
        for (const auto& [key, value] : values.items()) {
            setup.set(key, value);
        }
        setup_model().save(setup);
    }

    // One form request with the item of the last answer and the newly typed values.
    Answer ask(Value item, const Value& typed = Value::object()) const {
        // The item comes by value, so the typed keys overwrite a copy and the caller's item stays
        // as the previous answer left it.
        for (const auto& [key, value] : typed.items()) {
            item[key] = value;
        }
        Answer answer = route_testing::RouteClient(app).post("/detail/NonModel_Expeditions", item);
        // EXPECT rather than ASSERT, so a failing status still returns the answer and its body can
        // be inspected by the assertions that follow.
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer;
    }
    // The item of a GET with nothing posted, which is the starting point a dispatcher gets when
    // opening the form.
    Value first_item() const {
        Answer answer = route_testing::RouteClient(app).get("/detail/NonModel_Expeditions");
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body["item"];
    }

    // Every field record of the form, the columns flattened.
    static Value all_fields(const Value& form) {
        Value flat = Value::array();
        // A form's fields list holds either field records or arrays of them, one array per column;
        // both kinds are read into one list.
        for (const auto& entry : form["fields"]) {
            if (entry.is_array()) {
                for (const auto& field : entry) {
                    flat.push_back(field);
                }
            } else {
                flat.push_back(entry);
            }
        }
        return flat;
    }
    // Returns null when no field has the key, so a test can check that a field is not shown by
    // comparing with nullptr.
    static Value field(const Value& form, const std::string& key) {
        for (const auto& one : all_fields(form)) {
            if (one.value("k", "") == key) {
                return one;
            }
        }
        return nullptr;
    }
    // Collects the text of every info-box field in form order, so a test compares the whole list
    // of warnings and notes, not just one of them.
    static std::vector<std::string> boxes(const Value& form) {
        std::vector<std::string> texts;
        for (const auto& one : all_fields(form)) {
            if (one.value("_infobox", false)) {
                texts.push_back(one["text"].get<std::string>());
            }
        }
        return texts;
    }
};

TEST_F(ExpeditionForm, ADispatcherFillsTheFormFromAContractAndAdjustsTruckDistanceAndVolume) {
    // The first form: the defaults, nothing chosen.
    Answer answer = route_testing::RouteClient(app).get("/detail/NonModel_Expeditions");
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    Value item = answer.body["item"];
    EXPECT_EQ(item["temperature_air"], 20.0);
    EXPECT_EQ(item["print_delivery_sheet"], true);
    EXPECT_EQ(item["create_taxdocument"], false);
    const Value& form = answer.body["form"];
    // A single column would be a flat list; here each of the two entries is itself an array of
    // fields.
    ASSERT_EQ(form["fields"].size(), 2U) << "two columns: the order and its prices";
    EXPECT_EQ(
        route_testing::record_keys(form["fields"][0]),
        std::vector<std::string>({"contract_id", "customer_id", "construction_site_id", "recipe_id",
                                  "without_water", "volume", "volume_returned", "vehicle_id",
                                  "driver_id", "temperature_air", "temperature_concrete", "weather",
                                  "comment", "pricelist_id", "create_taxdocument"}));
    // The second button sends the form to /produce; print is among its callbacks only while
    // delivery sheets are printed by the button, as the later tests show.
    EXPECT_EQ(form["buttons"][1]["callbacks"],
              Value({"submit", "print", "expeditions_redirects", "clear"}));
    EXPECT_EQ(form["buttons"][1]["url"], "produce");
    // Recipes without material lines are not offered.
    EXPECT_EQ(field(form, "recipe_id")["options"].size(), 4U);
    // The auto-applied surcharge joins the item; the preview takes it from the next request on.
    ASSERT_EQ(item["surcharges"].size(), 1U);
    EXPECT_EQ(item["surcharges"][0]["name"], "Weekend");
    // The surcharge is already in the item, but its price is not yet part of this first preview.
    EXPECT_EQ(item["price_surcharges_calculated"], nullptr);

    // The contract fills the order, then its recipe, site (distance, zone) and customer.
    answer = ask(item, {{"contract_id", 1}});
    item = answer.body["item"];
    EXPECT_EQ(item["volume"], 8.0);
    EXPECT_EQ(item["comment"], "Ceiling slab");
    EXPECT_EQ(item["continuous_mode"], false);
    EXPECT_EQ(item["vehicle_id"], 1);
    EXPECT_EQ(item["create_taxdocument"], true);
    EXPECT_EQ(item["recipe_id"], 2);
    EXPECT_EQ(item["construction_site_id"], 1);
    EXPECT_EQ(item["distance_driven"], 12.5);
    EXPECT_EQ(item["zone_id"], 2);
    EXPECT_EQ(item["preferred_zone_id"], 2);
    EXPECT_EQ(item["customer_id"], 1);
    EXPECT_EQ(item["_customer_note"], "Pays late");
    EXPECT_EQ(item["taxdocument_payment_type"], 1);
    EXPECT_EQ(item["pricelist_id"], 1);
    // The customer's own price: the default list's 2200 less 100 (the list "Regulars" does not
    // price recipe 2).
    EXPECT_EQ(item["price_concrete"], 2100.0);
    // 2100 per m³ times the contract's 8 m³ gives 16800, shown with a decimal comma.
    EXPECT_EQ(item["price_concrete_calculated"], "16800,00");
    EXPECT_EQ(item["price_transport_calculated"], "2000,00") << "250 Kč/m³ × 8 m³ in zone 2";
    EXPECT_EQ(item["price_surcharges_calculated"], "500,00");
    // 16800 of concrete plus 2000 of transport plus the 500 weekend surcharge gives 19300, and
    // 19300 times 1.21 for the 21 % rate gives 23353.
    EXPECT_EQ(item["price_total"], "19300");
    EXPECT_EQ(item["price_with_vat"], "23353");
    EXPECT_EQ(field(answer.body["form"], "price_total_modified")["_value_str"], "19300 Kč");
    EXPECT_EQ(item["customer_name"], "Stavby") << "the contract's customer, read-only";
    EXPECT_EQ(field(answer.body["form"], "customer_name")["_read_only"], true);
    // The customer's comment is the only box; no warning is raised because the recipe is priced
    // and the volume is not returned.
    EXPECT_EQ(boxes(answer.body["form"]), std::vector<std::string>({"Pays late"}));
    const Value zones = field(answer.body["form"], "zone_id")["options"];
    ASSERT_EQ(zones.size(), 4U);
    EXPECT_EQ(zones[1]["id"], 2);
    // Index 0 is not a zone, so zone 2, the preferred one for 12.5 km with a mixer, is at index 1
    // and is the one shown in bold.
    EXPECT_EQ(zones[1]["attrs"]["style"]["font-weight"], "bold");
    // The recipe with the customer's special price leads the options.
    const Value recipes = field(answer.body["form"], "recipe_id")["options"];
    EXPECT_EQ(recipes[1]["id"], 2);
    EXPECT_EQ(recipes[1]["title"], "R2: C 30/37, 2100 Kč / m³ (\U0001F4B0\uFE0F -100.0)");
    // The item remembers the contract as sent, so the next request sees no change of contract and
    // does not fill the order from it again.
    EXPECT_EQ(item["_sent_data"]["contract_id"], 1);

    // Another truck, no driver chosen yet: its last driver; it does not charge by zone itself.
    answer = ask(item, {{"vehicle_id", 2}});
    item = answer.body["item"];
    // Car 2 has a single CarDriver row, for Jan, so he is filled in while no driver was chosen.
    EXPECT_EQ(item["driver_id"], 1);
    // Car 2 does not charge transport automatically, so no zone is chosen and no transport price
    // is previewed.
    EXPECT_EQ(item["zone_id"], nullptr);
    EXPECT_EQ(item["price_transport_calculated"], nullptr);
    // Back to the first truck: the driver already chosen stays.
    item = ask(item, {{"vehicle_id", 1}}).body["item"];
    // Car 1's last driver is Petr (t 200 against 100), yet Jan stays, because a driver was already
    // set.
    EXPECT_EQ(item["driver_id"], 1);
    // With car 1 back, the zone for 12.5 km is chosen again.
    EXPECT_EQ(item["zone_id"], 2);

    // A shorter way typed by hand: the zone up to 10 km, with its minimal volume.
    item = ask(item, {{"distance_driven_modified", "5"}}).body["item"];
    // Zone 1 covers 0 to 10 km for any transport type, so 5 km now falls in it instead of zone 2.
    EXPECT_EQ(item["zone_id"], 1);
    // 150 per m³ times the 8 m³ ordered gives 1200.
    EXPECT_EQ(item["price_transport_calculated"], "1200,00");
    answer = ask(item, {{"volume", "4"}});
    item = answer.body["item"];
    // 150 times the larger of 4 and the zone's minimal 6 gives 900.
    EXPECT_EQ(item["price_transport_calculated"], "900,00") << "charged for the minimal 6 m³";
    EXPECT_EQ(item["_transport_zone_note"], "{minimal_volume} 6.0 m³");
    // 2100 times the new 4 m³ gives 8400.
    EXPECT_EQ(item["price_concrete_calculated"], "8400,00");

    // Transport typed by hand enters the modified total only.
    item = ask(item, {{"price_transport_modified", 100}}).body["item"];
    // The calculated total keeps the zone price, 8400 plus 900 plus 500 gives 9800, while the
    // modified total uses the typed 100, 8400 plus 100 plus 500 gives 9000.
    EXPECT_EQ(item["price_total"], "9800");
    EXPECT_EQ(item["price_total_modified"], "9000");

    // The form's values create the order.
    item = ask(item, {{"driver_id", 2}}).body["item"];
    // The item is posted to /produce as the form's last answer left it, including the driver typed
    // in this final request.
    const Answer produced = route_testing::RouteClient(app).post("/produce", item);
    ASSERT_EQ(produced.status, 200) << produced.body.dump();
    const Record order = order_model().get(produced.body["order_id"].get<long long>());
    EXPECT_EQ(order.get(order::volume), 4.0);
    EXPECT_EQ(order.get(order::contract), 1);
    EXPECT_EQ(order.get(order::customer), 1);
    EXPECT_EQ(order.get(order::construction_site), 1);
    EXPECT_EQ(order.get(order::recipe), 2);
    EXPECT_EQ(order.get(order::pricelist), 1);
    // The best price saved on the order is the customer's special price worked out in the preview.
    EXPECT_EQ(order.get(order::best_price), 2100.0);
    // The distance typed as the string "5" is stored as the number 5.0.
    EXPECT_EQ(order.get(order::distance_driven_modified), 5.0);
    EXPECT_EQ(order.get(order::comment), "Ceiling slab");
    const auto loads = order_model().deliveries(order);
    ASSERT_EQ(loads.size(), 1U);
    EXPECT_EQ(loads[0].get(delivery::vehicle), 1);
    EXPECT_EQ(loads[0].get(delivery::driver), 2);
    // The delivery keeps the zone chosen for the typed 5 km, not the contract site's zone.
    EXPECT_EQ(loads[0].get(delivery::transport_zone), 1);
    EXPECT_EQ(order_surcharge_model().select().count(), 1) << "the auto-applied surcharge";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dis_man"), fs::directory_iterator()), 1)
        << "the order file for the plant";
}

TEST_F(ExpeditionForm, ContinuousModeClearsTheTrucksAndOffersTheContinuousPrintEvents) {
    // Continuous mode must be enabled in the setup for new orders to start in it, as the first
    // item shows.
    glo::setup["continuous_mode_enabled"] = true;
    set_setup({{setup::enable_auto_print.name, true},
               {setup::auto_print_to_printer_event.name, 1},
               {setup::auto_print_to_printer_event_continuous.name, 7}});
    Value item = first_item();
    EXPECT_EQ(item["continuous_mode"], true);
    // Leaving continuous mode and choosing car 1 fills Petr, car 1's latest driver, and the
    // non-continuous print event 1.
    item = ask(item, {{"continuous_mode", false}, {"vehicle_id", 1}, {"volume_returned", 1}})
               .body["item"];
    EXPECT_EQ(item["auto_print_to_printer_event"], 1);
    EXPECT_EQ(item["driver_id"], 2) << "the truck's last driver";

    // Turning continuous mode back on clears the truck and driver and drops the returned volume
    // from the item.
    Answer answer = ask(item, {{"continuous_mode", true}});
    item = answer.body["item"];
    const Value& form = answer.body["form"];
    EXPECT_EQ(item["vehicle_id"], nullptr);
    EXPECT_EQ(item["driver_id"], nullptr);
    EXPECT_EQ(item["auto_print_to_printer_event"], 7);
    EXPECT_FALSE(item.contains("volume_returned"));
    EXPECT_EQ(field(form, "vehicle_id")["title"], "{first_vehicle}");
    // Without a truck being required, the first truck of a continuous order can be left open in
    // the form.
    EXPECT_FALSE(field(form, "vehicle_id").contains("required"));
    EXPECT_EQ(field(form, "driver_id")["title"], "{first_driver}");
    EXPECT_EQ(field(form, "volume_returned"), nullptr);
    const Value events = field(form, "auto_print_to_printer_event")["options"];
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["id"], 0);
    // Only the continuous event 7 is offered after the entry with id 0; the non-continuous event 1
    // is not among the options.
    EXPECT_EQ(events[1]["id"], 7);
    EXPECT_EQ(form["buttons"][1]["callbacks"], Value({"submit", "expeditions_redirects", "clear"}))
        << "the plant's events print, not the button";

    // An event of the other kind of order is replaced by the setup's default for this kind.
    item = ask(item, {{"auto_print_to_printer_event", 3}}).body["item"];
    EXPECT_EQ(item["auto_print_to_printer_event"], 7);
}

TEST_F(ExpeditionForm, SingleRulesOfTheFillInAndThePreview) {
    // Every ask below starts from this same first item, so each rule is checked on its own,
    // without values carried over from the case before.
    Value item = first_item();

    // Equal volume and returned volume: the order will not go to production.
    Answer answer = ask(item, {{"volume", 8}, {"volume_returned", "8.0005"}});
    EXPECT_EQ(boxes(answer.body["form"]),
              std::vector<std::string>({"{order_will_not_be_sent_to_production_warning}"}));

    // A recipe whose delivery sheets are not printed.
    answer = ask(item, {{"recipe_id", 4}});
    // Recipe 4 has suppress_print set, so neither the delivery sheet nor an auto-print event is
    // chosen, and print leaves the button's callbacks.
    EXPECT_EQ(answer.body["item"]["print_delivery_sheet"], false);
    EXPECT_EQ(answer.body["item"]["auto_print_to_printer_event"], 0);
    EXPECT_EQ(answer.body["form"]["buttons"][1]["callbacks"],
              Value({"submit", "expeditions_redirects", "clear"}));

    // A zone priced per trip charges its price once.
    answer = ask(item, {{"volume", 8}, {"zone_id", 3}});
    // Zone 3 has price_is_per_m3 0, so its 900 is charged once instead of being multiplied by the
    // 8 m³.
    EXPECT_EQ(answer.body["item"]["price_transport_calculated"], "900,00");

    // A recipe unpriced everywhere: a warning, and no tax document offered.
    db::database().execute("DELETE FROM \"PricelistRecipe\" WHERE recipe = 1");
    answer = ask(item, {{"recipe_id", 1}});
    EXPECT_EQ(answer.body["item"]["_recipe_unpriced"], true);
    EXPECT_EQ(boxes(answer.body["form"]), std::vector<std::string>({"{no_price_for_recipe}"}));
    EXPECT_EQ(field(answer.body["form"], "create_taxdocument"), nullptr);

    // Without a VAT rate the totals with VAT are the totals.
    set_setup({{setup::vat_rate.name, nullptr}});
    // Customer 2 has no price list and no special price, so recipe 2 costs the default 2200: 2200
    // times 2 m³ gives 4400, plus the 500 surcharge gives 4900.
    answer = ask(item, {{"recipe_id", 2}, {"customer_id", 2}, {"volume", 2}});
    EXPECT_EQ(answer.body["item"]["price_total"], "4900")
        << "4400 of concrete and 500 of surcharge";
    EXPECT_EQ(answer.body["item"]["price_with_vat"], "4900");
    EXPECT_EQ(field(answer.body["form"], "price_with_vat_modified"), nullptr);
}

TEST_F(ExpeditionForm, TheTruckZoneIsChosenOnlyAmongZonesThatFit) {
    // Car 1 charges by zone, so the zone would be chosen automatically if any zone fitted.
    Value item = first_item();
    // 40 km: no zone fits; zones are still offered, none is chosen.
    Answer answer = ask(item, {{"vehicle_id", 1}, {"distance_driven_modified", 40}});
    EXPECT_EQ(answer.body["item"]["zone_id"], nullptr);
    EXPECT_EQ(answer.body["item"]["preferred_zone_id"], nullptr);
    // The three zones and the entry at index 0 are offered even though none is chosen.
    EXPECT_EQ(answer.body["item"]["_transport_zone_options"].size(), 4U);
    EXPECT_EQ(answer.body["item"]["price_transport_calculated"], nullptr);
}

TEST_F(ExpeditionForm, HalfTypedValuesAnswerAFormNeverAFailure) {
    const Value item = first_item();
    struct Case {
        const char* name;
        Value typed;
        std::vector<std::string> boxes;
    };
    // Each case starts from the first item, so one case's typed values never leak into the next.
    const Case cases[] = {
        {"no customer, a volume half typed", {{"customer_id", nullptr}, {"volume", "8,"}}, {}},
        {"a volume that is no number",
         {{"volume", "eight"}, {"recipe_id", 1}},
         {"{volume}: {value_not_a_number}"}},
        {"an unknown recipe", {{"recipe_id", 999}, {"volume", 8}}, {}},
        {"a recipe id that is no id", {{"recipe_id", "C 25"}, {"contract_id", "x"}}, {}},
        {"a deleted truck and an unknown zone", {{"vehicle_id", 77}, {"zone_id", 88}}, {}},
        {"surcharge lines with values that cannot be read",
         {{"surcharges", {{{"name", "Odd"}, {"price", "a lot"}, {"price_type", 1}}, "line"}}},
         {}},
        {"a posted item that is no mapping at all", {{"_sent_data", "nonsense"}}, {}},
    };
    for (const Case& one : cases) {
        Answer answer = ask(item, one.typed);
        // Each case must give status 200; the boxes show which of them also produce a warning.
        ASSERT_EQ(answer.status, 200) << one.name;
        EXPECT_EQ(boxes(answer.body["form"]), one.boxes) << one.name;
    }
    // "8," reads as what it shows so far.
    Answer answer = ask(item, {{"volume", "8,"}, {"recipe_id", 1}});
    // With no customer, recipe 1 costs the default list's 2000, and 2000 times 8 gives 16000.
    EXPECT_EQ(answer.body["item"]["price_concrete_calculated"], "16000,00");
    EXPECT_EQ(answer.body["item"]["price_concrete"], 2000.0);
}

TEST_F(ExpeditionForm, ACopiedOrderFillsTheFormWithoutItsSurcharges) {
    // An order with one delivery, whose driver, truck and price per km are to come back into the
    // form when the order is copied.
    run_script(R"(
INSERT INTO "Order" ("id", "number", "t", "recipe", "recipe_name", "volume", "customer",
    "customer_name", "construction_site", "construction_site_name", "contract", "status",
    "continuous_mode", "comment", "distance_driven", "distance_driven_modified", "pricelist")
    VALUES (5, 40, 1714737909, 1, 'C 25/30', 7.0, 1, 'Stavby', 1, 'Most', 1, 2, 0, 'Again',
    12.5, 15.0, 1);
INSERT INTO "Delivery" ("id", "order", "t", "vehicle", "car_registration_number", "driver",
    "price_per_km_modified") VALUES (5, 5, 1714737909, 1, '1A2 3456', 1, 33.0);
)");
    Value item = first_item();
    // The load_instance action with _id asks the form to fill itself from that order.
    item["_action"] = "load_instance";
    item["_id"] = 5;
    Answer answer = ask(item);
    item = answer.body["item"];
    // The action is not echoed back, so the next request does not copy the order again.
    EXPECT_FALSE(item.contains("_action"));
    EXPECT_EQ(item["contract_id"], 1);
    EXPECT_EQ(item["customer_id"], 1);
    EXPECT_EQ(item["_customer_note"], "Pays late");
    EXPECT_EQ(item["recipe_id"], 1);
    EXPECT_EQ(item["vehicle_id"], 1);
    EXPECT_EQ(item["driver_id"], 1);
    // The price per km is taken from the order's delivery, not from the car's 40.
    EXPECT_EQ(item["price_per_km_modified"], 33.0);
    EXPECT_EQ(item["volume"], 7.0);
    EXPECT_EQ(item["comment"], "Again");
    // The contract's create_taxdocument of 1 does not show here; the copied form leaves it false.
    EXPECT_EQ(item["create_taxdocument"], false);
    EXPECT_EQ(item["distance_driven_modified"], 15.0);
    EXPECT_EQ(item["construction_site_id"], 1);
    EXPECT_EQ(item["zone_id"], 2) << "the zones reloaded for the copied distance";
    // The order's price list, "Regulars", prices recipe 1 at 1900, below the default list's 2000.
    EXPECT_EQ(item["price_concrete"], 1900.0) << "recipe 1 in the list 'Regulars'";

    // An order that does not exist copies nothing.
    Value unknown = first_item();
    unknown["_action"] = "load_instance";
    unknown["_id"] = 999;
    // With no order of that id, the form stays as empty as the first item.
    EXPECT_EQ(ask(unknown).body["item"]["recipe_id"], nullptr);
}

TEST_F(ExpeditionForm, WhatIsSavedMeanwhileIsOfferedAtTheNextRequest) {
    // The option lists are kept between requests of a thread until anything is committed.
    const Value item = first_item();
    // This request builds the option lists that the following one would reuse if nothing had been
    // committed in between.
    Answer answer = ask(item);
    EXPECT_EQ(field(answer.body["form"], "vehicle_id")["options"].size(), 3U);
    // Both statements go through the app's connection, each committing on its own, which is what
    // lets the next request see them.
    db::database().execute("INSERT INTO \"Car\" (\"id\", \"registration_number\") VALUES (3, "
                           "'3C4 5678')");
    db::database().execute("UPDATE \"Recipe\" SET \"name\" = 'C 25/30 XC2' WHERE id = 1");
    answer = ask(item);
    const Value cars = field(answer.body["form"], "vehicle_id")["options"];
    ASSERT_EQ(cars.size(), 4U);
    // The new car is the last option, after the entry at index 0 and cars 1 and 2.
    EXPECT_EQ(cars[3]["title"], "3C4 5678");
    bool renamed = false;
    const Value recipes = field(answer.body["form"], "recipe_id")["options"];
    // The recipe's title is searched for the new name rather than compared whole, since the title
    // also carries number and price.
    for (const auto& option : recipes) {
        renamed = renamed || (option["id"] == 1 && option["title"].get<std::string>().find(
                                                       "C 25/30 XC2") != std::string::npos);
    }
    EXPECT_TRUE(renamed);
}

TEST_F(ExpeditionForm, EveryChangeOfWhatAnOptionListShowsIsOfferedAtTheNextRequest) {
    // The lists are kept between requests, each against the tables it was built from: every
    // change of those, by any path, shows in the next answer.
    const auto option_title = [](const Answer& answer, const char* key, long long id) {
        const Value choice = field(answer.body["form"], key);
        for (const auto& option : choice["options"]) {
            if (option["id"] == id) {
                return option["title"];
            }
        }
        return Value(nullptr);
    };
    // A separate SQLite connection to the same file, so the write happens outside the app's own
    // connection and transactions.
    const auto another_process_writes = [this](const char* sql) {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "expedition.sqlite3").c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    };
    struct Case {
        const char* change;
        std::function<void()> make;
        const char* key;
        long long id;
        // The expected title, or null when the option must disappear from the list.
        Value title; // null: no longer offered
    };
    const Case cases[] = {
        {"a customer saved",
         [] {
             Record customer = customer_model().new_record();
             customer.set(customer::name, std::optional<std::string>("Tunely"));
             customer_model().save(customer);
         },
         "customer_id", 3, "Tunely"},
        {"a customer hidden",
         [] { run_script(R"(UPDATE "Customer" SET hidden = 1 WHERE id = 2)"); }, "customer_id", 2,
         nullptr},
        {"a recipe with its first material line",
         [] {
             run_script(R"(INSERT INTO "RecipeMaterial" ("recipe", "material", "weight")
                           VALUES (3, 1, 250.0))");
         },
         "recipe_id", 3, "Empty"},
        {"a recipe's price in the default list",
         [] {
             // Only the default list's price changes; "Regulars" keeps its 1900 for recipe 1.
             run_script(R"(UPDATE "PricelistRecipe" SET price = 2100.0
                           WHERE recipe = 1 AND pricelist IS NULL)");
         },
         "recipe_id", 1, "R1: C 25/30, 2100 Kč / m³"},
        {"the currency of the setup",
         [] {
             // The title still shows 2100 because the price case before this one already raised
             // it; the cases run in order on one database.
             set_setup({{setup::currency_symbol.name, "EUR"}});
         },
         "recipe_id", 1, "R1: C 25/30, 2100 EUR / m³"},
        {"the name of a truck's transport type",
         [] { run_script(R"(UPDATE "TransportType" SET name = 'Pump' WHERE id = 1)"); },
         "vehicle_id", 1, "1A2 3456 (Pump)"},
        {"a contract written by another process",
         [&] {
             another_process_writes(R"(INSERT INTO "Contract" ("id", "name", "customer",
                                       "construction_site") VALUES (2, 'Tunnel', 2, 2))");
         },
         "contract_id", 2, "Tunnel: Mosty, Road"},
        {"the name of a site, which a contract's title shows",
         [] { run_script(R"(UPDATE "ConstructionSite" SET name = 'Viaduct' WHERE id = 1)"); },
         "contract_id", 1, "Bridge: Stavby, Viaduct, C 30/37, R2"},
    };
    const Value item = first_item();
    // For each case, one request builds the lists as they are, the change is made, and the next
    // request must already show it.
    for (const auto& one : cases) {
        ask(item); // the lists as they are, kept
        one.make();
        EXPECT_EQ(option_title(ask(item), one.key, one.id), one.title) << one.change;
    }
}

TEST_F(ExpeditionForm, WithoutTheModulesTheFormIsOneColumnOfFreeText) {
    // With every module switched off in glo::setup, only the free-text fields remain.
    for (const char* module : {"module_prices", "module_cars", "module_contracts",
                               "module_delivery_sheets", "transport_zones"}) {
        glo::setup[module] = false;
    }
    Answer answer = ask(first_item(), {{"recipe_id", 1}});
    // The fields are read as one flat list, not as columns.
    EXPECT_EQ(
        route_testing::record_keys(answer.body["form"]["fields"]),
        std::vector<std::string>({"customer_name", "construction_site_name", "recipe_id",
                                  "without_water", "volume", "volume_returned",
                                  "vehicle_identification_number", "driver_name", "comment"}));
    // With prices switched off, the item carries no total.
    EXPECT_FALSE(answer.body["item"].contains("price_total"));
}

} // namespace
} // namespace qeldispatch::web
