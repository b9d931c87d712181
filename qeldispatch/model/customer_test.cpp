// Customers, construction sites and contracts: uniqueness, the site distance with its note and
// option title, the contract title, default and produced volume, and the customer form.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/record/enumeration.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/setup.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

// Each test starts from a freshly migrated database in its own temporary directory.
class Parties : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    void SetUp() override {
        db::mount_and_migrate_db(dir / "parties.sqlite3", QEL_SOURCE_DIR + "/migrations");
    }
    void TearDown() override {
        // Settings a test puts into glo::setup, such as switched-off registers or precisions, are
        // cleared here so they cannot leak into the next test.
        glo::setup = Value::object();
        db::unbind_database();
    }

    static Record saved(const Model& model, const Value& fields) {
        Record record = model.new_record();
        // id_of dereferences the id, so it relies on from_json_dict storing the record.
        model.from_json_dict(record, fields);
        return record;
    }
    static long long id_of(const Model& model, const Value& fields) {
        return *saved(model, fields).id();
    }
    static std::vector<std::string> keys(const Value& rows) {
        std::vector<std::string> found;
        for (const auto& row : rows) {
            // Group rows are reported as "group". Single button rows, which have no "k", are
            // reported as empty text.
            found.push_back(row.contains("group") ? "group" : row.value("k", ""));
        }
        return found;
    }
};

TEST_F(Parties, DistanceNoteIsTheWayThereAndBack) {
    const struct {
        std::optional<double> distance;
        int precision;
        const char* note;
    } cases[] = {
        {12.5, 0, "{distance_driven_info}25 km"},        {12.3, 0, "{distance_driven_info}25 km"},
        {12.25, 2, "{distance_driven_info}24.5 km"},     {10.0, 2, "{distance_driven_info}20 km"},
        {std::nullopt, 0, "{distance_driven_info}0 km"}, {0.0, 2, "{distance_driven_info}0 km"},
    };
    for (const auto& test_case : cases) {
        glo::setup["distance_rounding_precision"] = test_case.precision;
        EXPECT_EQ(distance_note(test_case.distance), test_case.note)
            << test_case.distance.value_or(-1) << " / " << test_case.precision;
    }
}

TEST_F(Parties, SiteDistanceIsRefusedBelowZeroAndShownInTheOption) {
    const ConstructionSiteModel& sites = construction_site_model();
    Record refused = sites.new_record();
    refused.set(construction_site::name.name, "Minus");
    refused.set(construction_site::distance.name, -0.5);
    // The refused save stores nothing, so the first site saved below gets id 1.
    EXPECT_THROW(sites.save(refused), ValueError);
    EXPECT_EQ(sites.select().count(), 0);

    const struct {
        Value fields;
        const char* title;
    } cases[] = {
        {{{"name", "Dam"}, {"city", "Brno"}, {"distance", 12.3}}, "Dam (Brno) (12 km)"},
        {{{"name", "Bridge"}, {"distance", 0}}, "Bridge"},
        {{{"name", "Road"}, {"city", "Lhota"}}, "Road (Lhota)"},
    };
    for (const auto& test_case : cases) {
        const Record site = saved(sites, test_case.fields);
        EXPECT_EQ(sites.as_form_option(site)["title"], test_case.title);
    }
    // Site 1 is Dam: its 12.3 km doubles to 24.6, which the default precision shows as 25.
    EXPECT_EQ(sites.get_item_by_id(1)["_distance_note"], "{distance_driven_info}25 km");
}

TEST_F(Parties, SiteFormNoteFollowsTheTypedDistance) {
    const ConstructionSiteModel& sites = construction_site_model();
    const auto note = [&](const Value& data) {
        return sites.get_form(data).data.value("_distance_note", Value());
    };
    // The typed text "7.5" is parsed, doubled to 15 and overrides the stale note. An explicit null
    // distance gives 0 km, a note without a distance key is kept, and empty data gets 0 km.
    EXPECT_EQ(note({{"distance", "7.5"}, {"_distance_note", "{distance_driven_info}2 km"}}),
              "{distance_driven_info}15 km");
    EXPECT_EQ(note({{"distance", nullptr}, {"_distance_note", "x"}}), "{distance_driven_info}0 km");
    EXPECT_EQ(note({{"_distance_note", "kept"}}), "kept");
    EXPECT_EQ(note(Value::object()), "{distance_driven_info}0 km");
}

TEST_F(Parties, CustomersOfOneNameDifferByCompanyNumber) {
    const CustomerModel& customers = customer_model();
    saved(customers, {{"name", "Novák"}});
    saved(customers, {{"name", "Novák"}});
    saved(customers, {{"name", "Novák"}, {"company_idnum", "123"}});
    // Only a repeated name and number pair breaks the uniqueness, so three customers remain.
    EXPECT_THROW(saved(customers, {{"name", "Novák"}, {"company_idnum", "123"}}),
                 db::IntegrityError);
    EXPECT_EQ(customers.select().count(), 3);
    // Customer 3 carries the company number, which its option title shows as the extra.
    EXPECT_EQ(customers.as_form_option(customers.get(3))["title"], "Novák (123)");
    EXPECT_EQ(customers.get_item_by_id(1)["payment_type"], 0);
    EXPECT_EQ(customers.get_item_by_id(1)["_pricelist_name"], "");
}

TEST_F(Parties, ContractTitleDefaultsAndProducedVolume) {
    const long long customer = id_of(customer_model(), {{"name", "Stavby a.s."}});
    const long long site = id_of(construction_site_model(), {{"name", "Most"}});
    const long long numbered = id_of(recipe_model(), {{"name", "C 25/30"}, {"number", "R7"}});
    const long long plain = id_of(recipe_model(), {{"name", "C 30/37"}});
    const ContractModel& contracts = contract_model();
    const auto title = [&](const Value& recipe) {
        // Each contract's name comes from the recipe value's JSON text, so the null recipe gives
        // "Contract null".
        const Record contract = saved(contracts, {{"name", "Contract " + recipe.dump()},
                                                  {"customer", customer},
                                                  {"construction_site", site},
                                                  {"recipe", recipe}});
        return contracts.as_form_option(contract)["title"];
    };
    EXPECT_EQ(title(numbered),
              "Contract " + std::to_string(numbered) + ": Stavby a.s., Most, C 25/30, R7");
    EXPECT_EQ(title(plain), "Contract " + std::to_string(plain) + ": Stavby a.s., Most, C 30/37");
    // Without a recipe only the customer and site names follow the colon.
    EXPECT_EQ(title(nullptr), "Contract null: Stavby a.s., Most");

    // A new contract starts with the Setup's choice of a tax document.
    EXPECT_EQ(contracts.get_default_item(), Value({{"create_taxdocument", true}}));
    Record setup = setup_model().singleton();
    setup.set(setup::company_name.name, "Beton");
    setup.set(setup::create_taxdocument.name, false);
    // Once the Setup singleton is saved with the flag off, the contract default follows it.
    setup_model().save(setup);
    EXPECT_EQ(contracts.get_default_item(), Value({{"create_taxdocument", false}}));

    // Without finished orders nothing was produced.
    const Value mapping = contracts.get_item_by_id(1);
    EXPECT_EQ(mapping["_produced_volume_so_far"], nullptr);
    EXPECT_EQ(mapping["_customer_name"], "Stavby a.s.");
    EXPECT_EQ(mapping["_recipe_name"], "C 25/30");
    EXPECT_EQ(mapping["_vehicle_registration_number"], "");
}

TEST_F(Parties, ProducedVolumeSumsTheFinishedOrders) {
    const long long customer = id_of(customer_model(), {{"name", "C"}});
    const long long site = id_of(construction_site_model(), {{"name", "S"}});
    const long long contract = id_of(
        contract_model(), {{"name", "K"}, {"customer", customer}, {"construction_site", site}});
    const long long other = id_of(
        contract_model(), {{"name", "L"}, {"customer", customer}, {"construction_site", site}});
    const auto order = [](long long contract_id, OrderStatus status, const Value& volume) {
        Record made = order_model().new_record();
        made.set(order::number.name, 1);
        made.set(order::t.name, 1700000000);
        made.set(order::recipe_name.name, "C 25/30");
        made.set(order::contract.name, contract_id);
        made.set(order::status.name, static_cast<long long>(status));
        made.set(order::volume.name, volume);
        order_model().save(made);
    };
    // Before any order exists the contract has no produced volume.
    EXPECT_EQ(contract_model().get_produced_volume_so_far(contract_model().get(contract)),
              std::nullopt);
    order(contract, OrderStatus::FINISHED, 8.004);
    order(contract, OrderStatus::FINISHED, 4.0);
    order(contract, OrderStatus::FINISHED, nullptr);
    order(contract, OrderStatus::PRODUCTION, 7.0);
    order(contract, OrderStatus::ABORTED, 3.0);
    order(other, OrderStatus::FINISHED, 100.0);
    // Only this contract's finished orders count: 8.004 + 4.0 = 12.004, rounded to 12.0. The null
    // volume, the orders in production or aborted, and the other contract's order are left out.
    EXPECT_EQ(contract_model().get_produced_volume_so_far(contract_model().get(contract)), 12.0);
    EXPECT_EQ(contract_model().get_item_by_id(other)["_produced_volume_so_far"], 100.0);
    // Deleting a contract leaves its orders, which forget it.
    Record gone = contract_model().get(other);
    contract_model().delete_instance(gone);
    EXPECT_EQ(order_model()
                  .select()
                  .where(order::volume.name, "=", 100.0)
                  .first()
                  ->get(order::contract.name),
              nullptr);
}

TEST_F(Parties, CustomerFormOffersTheEnabledLookUps) {
    const CustomerModel& customers = customer_model();
    const auto fields = [&](const Value& data) { return customers.get_form(data).form["fields"]; };
    // With the default setup both registers are on and prices are off. The group sits right after
    // company_idnum, and there is no pricelist row, so index 10 is payment_type.
    Value form = fields(Value::object());
    EXPECT_EQ(keys(form), std::vector<std::string>({"name", "company_idnum", "group", "vat_idnum",
                                                    "address", "city", "zip", "phone", "fax",
                                                    "email", "payment_type", "comment"}));
    EXPECT_EQ(form[2]["group"][0]["_action"], "ares");
    EXPECT_EQ(form[2]["group"][0]["disabled"], true);
    EXPECT_EQ(form[2]["group"][1]["_action"], "rpo");
    EXPECT_EQ(form[10]["options"][0], Value({{"id", nullptr}, {"title", "{not_set}"}}));
    // A typed company number enables the buttons.
    EXPECT_EQ(fields({{"company_idnum", "123"}})[2]["group"][1]["disabled"], false);

    // One register alone is a single button; an action of a switched-off register does nothing.
    glo::setup = {{"ares_disabled", true}, {"module_prices", true}};
    saved(pricelist_model(), {{"name", "Velkoodběr"}});
    // The ares action is asked for while ares is off: no box is added and the returned data no
    // longer holds "_action".
    const model::FormAndData result =
        customers.get_form({{"company_idnum", "123"}, {"name", "Typed"}, {"_action", "ares"}});
    form = result.form["fields"];
    EXPECT_EQ(form[2]["_action"], "rpo");
    EXPECT_EQ(result.data, Value({{"company_idnum", "123"}, {"name", "Typed"}}));
    EXPECT_EQ(keys(form).back(), "comment");
    // With prices on, the pricelist row appears. The single rpo button at index 2 keeps it at
    // index 10.
    const Value pricelist = form[10];
    EXPECT_EQ(pricelist["k"], "pricelist");
    EXPECT_EQ(pricelist["options"], Value::parse(R"([{"id": null, "title": "{DefaultPricelist}"},
                               {"id": 1, "title": "Velkoodběr"}])"));
    // With prices on, the pricelist name is the last list column.
    EXPECT_EQ(customers.list_columns().back()["k"], "_pricelist_name");
}

} // namespace
} // namespace qeldispatch::model
