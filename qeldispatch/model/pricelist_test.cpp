// Price lists and special prices: the look-up with its fallback to the default list, the whole
// rewrite of a list's prices, the value notation and uniqueness of special prices, their display,
// and the choice of an order's unit price.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/customer.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/order_calc.hpp"
#include "qeldispatch/model/pricelist.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/special_price.hpp"
#include "qeldispatch/model/surcharge.hpp"
#include "qeldispatch/model/transport_zone.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

using std::nullopt;

// Each test gets a fresh SQLite file in a temporary directory, so ids start from 1 again; later
// expectations rely on this (recipe is 1, other_recipe is 2).
class Prices : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    long long recipe = 0;       // R: 2000 in the default list, 1900 in list L
    long long other_recipe = 0; // R2: 1000 in the default list
    // Priced in no list at all, so every look-up for it yields nothing.
    long long unpriced = 0;
    long long list = 0;       // L
    long long empty_list = 0; // a list without prices
    // One customer with two construction sites, used by the special-price tests.
    long long customer = 0;
    long long site = 0;
    long long other_site = 0;

    // Recipes and lists are created before price() so that the price rows can refer to their ids.
    void SetUp() override {
        db::mount_and_migrate_db(dir / "prices.sqlite3", QEL_SOURCE_DIR + "/migrations");
        Record setup = setup_model().new_record();
        // The currency symbol appears in option titles and display strings ("Kč"), and the 21 %
        // VAT rate in the order total.
        setup_model().from_enhanced_dict(
            setup, {{"company_name", "Betonárna"}, {"currency_symbol", "Kč"}, {"vat_rate", 21}},
            true);
        recipe = id_of(recipe_model(), {{"name", "C 25/30"}, {"number", "C25"}});
        other_recipe = id_of(recipe_model(), {{"name", "C 16/20"}});
        unpriced = id_of(recipe_model(), {{"name", "Potěr"}});
        list = id_of(pricelist_model(), {{"name", "Stálí zákazníci"}});
        empty_list = id_of(pricelist_model(), {{"name", "Prázdný"}});
        // No list means the default list: the row is stored with a null pricelist.
        price(nullopt, recipe, 2000);
        price(list, recipe, 1900);
        price(nullopt, other_recipe, 1000);
        customer = id_of(customer_model(), {{"name", "Stavby a.s."}});
        site = id_of(construction_site_model(), {{"name", "Most"}});
        other_site = id_of(construction_site_model(), {{"name", "Silnice"}});
    }
    // glo::setup is global and some tests change it (module_prices), so it is reset here;
    // otherwise it would leak into the next test. Unbinding lets the next SetUp mount a new file.
    void TearDown() override {
        glo::setup = Value::object();
        db::unbind_database();
    }

    // The id is dereferenced right after from_json_dict, so that call is expected to save the
    // record.
    static long long id_of(const Model& model, const Value& fields) {
        Record record = model.new_record();
        model.from_json_dict(record, fields);
        return *record.id();
    }
    // A missing list is written as JSON null, which puts the price in the default list.
    static void price(std::optional<long long> pricelist, long long recipe_id, double value) {
        id_of(pricelist_recipe_model(),
              {{"pricelist", pricelist ? Value(*pricelist) : Value(nullptr)},
               {"recipe", recipe_id},
               {"price", value}});
    }
    // A special price added through the form.
    static Record special(const Value& data) {
        // Goes through from_enhanced_dict with create = true, so `_value` parsing and the
        // uniqueness rules run as they would for a form. Their exceptions reach the test.
        Record record = special_price_model().new_record();
        special_price_model().from_enhanced_dict(record, data, true);
        return record;
    }
};

// L has its own price, 1900. The empty list and no list both fall back to the default 2000.
// unpriced has no price anywhere, so it yields nothing even with a list.
TEST_F(Prices, RecipePriceFallsBackToTheDefaultList) {
    EXPECT_EQ(get_recipe_price(recipe, list), 1900.0);
    EXPECT_EQ(get_recipe_price(recipe, empty_list), 2000.0);
    EXPECT_EQ(get_recipe_price(recipe, nullopt), 2000.0);
    EXPECT_EQ(get_recipe_price(unpriced, list), nullopt);
    EXPECT_EQ(get_recipe_price(unpriced, nullopt), nullopt);

    const long long cement = id_of(material_model(), {{"type", "Cement"}, {"name", "CEM I"}});
    id_of(pricelist_material_model(),
          {{"pricelist", nullptr}, {"material", cement}, {"price", 2.5}});
    EXPECT_EQ(get_material_price(cement, list), 2.5);
    // cement + 1 is an id that no material has.
    EXPECT_EQ(get_material_price(cement + 1, list), nullopt);

    // A price in the default list alone counts as having a price.
    EXPECT_TRUE(recipe_model().has_price(recipe_model().get(other_recipe)));
    EXPECT_FALSE(recipe_model().has_price(recipe_model().get(unpriced)));
}

// The price suffix ", <price> Kč / m³" is added only while module_prices is set. A numbered recipe
// is prefixed "C25: ", and a recipe without a price shows its bare name.
TEST_F(Prices, RecipeOptionShowsTheDefaultPriceWithThePricesModule) {
    const Record numbered = recipe_model().get(recipe);
    EXPECT_EQ(recipe_model().as_form_option(numbered)["title"], "C25: C 25/30");
    glo::setup["module_prices"] = true;
    EXPECT_EQ(recipe_model().as_form_option(numbered)["title"], "C25: C 25/30, 2000 Kč / m³");
    EXPECT_EQ(recipe_model().as_form_option(recipe_model().get(unpriced))["title"], "Potěr");
    // An option list reads the prices of all its recipes at once.
    const Value options = get_form_options(recipe_model().select(), false);
    // The first option, C 16/20, shows its default price of 1000.
    EXPECT_EQ(options[0]["title"], "C 16/20, 1000 Kč / m³");
}

// "1850" as a string is accepted. Entries with price 0, a null price or a null recipe are dropped,
// so exactly one row remains for L.
TEST_F(Prices, ListUpdateRewritesThePricesOfTheKindsItCarries) {
    const PricelistModel& lists = pricelist_model();
    Record edited = lists.get(list);
    lists.from_enhanced_dict(edited,
                             {{"name", "Stálí"},
                              {"_pricelist_recipes",
                               {{{"recipe", recipe}, {"price", "1850"}},
                                {{"recipe", other_recipe}, {"price", 0}},
                                {{"recipe", unpriced}, {"price", nullptr}},
                                {{"recipe", nullptr}, {"price", 10}}}}},
                             false);
    EXPECT_EQ(get_recipe_price(recipe, list), 1850.0);
    EXPECT_EQ(get_recipe_price(other_recipe, list), 1000.0) << "0 leaves it to the default list";
    // Only the 1850 row remains; other_recipe falls back to the default list.
    EXPECT_EQ(pricelist_recipe_model().select().where("pricelist", "=", list).count(), 1);

    // The name alone keeps the prices.
    lists.from_enhanced_dict(edited, {{"name", "Stálí zákazníci"}}, false);
    EXPECT_EQ(get_recipe_price(recipe, list), 1850.0);

    // A price of a recipe that does not exist undoes the whole edit.
    EXPECT_ANY_THROW(lists.from_enhanced_dict(
        edited,
        {{"name", "Nový název"},
         {"_pricelist_recipes",
          {{{"recipe", recipe}, {"price", 1}}, {{"recipe", 999}, {"price", 5}}}}},
        false));
    EXPECT_EQ(lists.get(list).get(pricelist::name), "Stálí zákazníci");
    EXPECT_EQ(get_recipe_price(recipe, list), 1850.0);

    // The mapping carries only the list's own prices, and each price is a double.
    const Value mapping = lists.get_item_by_id(list);
    EXPECT_EQ(mapping["_pricelist_recipes"], Value::parse(R"([{"recipe": 1, "price": 1850.0}])"));
    // The form offers every recipe by name, with the list's price or null.
    const FormAndData form = lists.get_form(mapping);
    const Value& entries = form.data["_pricelist_recipes"];
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0],
              Value::parse(R"({"recipe": 2, "recipe_name": "C 16/20", "price": null})"));
    EXPECT_EQ(entries[1]["recipe_name"], "C25: C 25/30");
    EXPECT_EQ(entries[1]["price"], 1850.0);
    EXPECT_EQ(form.form["buttons_after_children"], true);

    // Deleting the list deletes its prices; the default list stays.
    lists.delete_instance(lists.get(list));
    EXPECT_EQ(pricelist_recipe_model().select().count(), 2);
}

// A plain number, as text or as a number, is absolute. A leading sign makes the value relative. A
// trailing % makes it a percentage, and with a sign a relative percentage. Spaces are allowed. The
// modifier always has one decimal and starts with "=" for absolute and percentage values. `_value`
// shows an absolute amount as a number and every other kind as a string.
TEST_F(Prices, ValueNotationOfSpecialPrices) {
    const struct {
        Value value;
        long long type;
        double amount;
        const char* modifier;
        Value shown;
    } cases[] = {
        {"950", PRICE_TYPE_ABSOLUTE, 950.0, "=950.0", 950.0},
        {"  950  ", PRICE_TYPE_ABSOLUTE, 950.0, "=950.0", 950.0},
        {950, PRICE_TYPE_ABSOLUTE, 950.0, "=950.0", 950.0},
        {"0", PRICE_TYPE_ABSOLUTE, 0.0, "=0.0", 0.0},
        {"-50", PRICE_TYPE_RELATIVE, -50.0, "-50.0", "-50.0"},
        {"+100", PRICE_TYPE_RELATIVE, 100.0, "+100.0", "+100.0"},
        {"90%", PRICE_TYPE_PERCENT, 90.0, "=90.0%", "90.0%"},
        {"-10%", PRICE_TYPE_RELATIVE_PERCENT, -10.0, "-10.0%", "-10.0%"},
        {"+5 %", PRICE_TYPE_RELATIVE_PERCENT, 5.0, "+5.0%", "+5.0%"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.value.dump());
        const Record record = special({{"customer", customer}, {"_value", item.value}});
        EXPECT_EQ(record.get(special_price::type), item.type);
        EXPECT_EQ(record.get(special_price::amount), item.amount);
        const Value mapping = special_price_model().as_enhanced_dict(record);
        EXPECT_EQ(mapping["_modifier"], item.modifier);
        EXPECT_EQ(mapping["_value"], item.shown);
        // Deleted so that the next case is not refused by the rule that allows one
        // recipe-independent price per customer.
        special_price_model().delete_instance(record);
    }
    // A null, empty or blank value is a UserInputError, and so is a missing key. Text that does
    // not parse, including a bare "%", is a ValueError.
    for (const Value& missing : {Value(nullptr), Value(""), Value("   ")}) {
        EXPECT_THROW(special({{"customer", customer}, {"_value", missing}}), UserInputError)
            << missing.dump();
    }
    EXPECT_THROW(special({{"customer", customer}}), UserInputError);
    EXPECT_THROW(special({{"customer", customer}, {"_value", "levně"}}), ValueError);
    EXPECT_THROW(special({{"customer", customer}, {"_value", "%"}}), ValueError);
    // None of the refused entries left a row behind.
    EXPECT_EQ(special_price_model().select().count(), 0);
}

// -50.004 is shown rounded as "-50 Kč". A negative relative value is marked as a discount.
TEST_F(Prices, SpecialPriceDisplay) {
    const Record relative = special({{"customer", customer},
                                     {"recipe", recipe},
                                     {"construction_site", site},
                                     {"_value", "-50.004"}});
    const Value mapping = special_price_model().as_enhanced_dict(relative);
    EXPECT_EQ(mapping["_customer_name"], "Stavby a.s.");
    EXPECT_EQ(mapping["_construction_site_name"], "Most");
    EXPECT_EQ(mapping["_recipe_name"], "C25: C 25/30");
    EXPECT_EQ(mapping["_value_str"], "-50 Kč");
    EXPECT_EQ(mapping["_value_comment"],
              Value::parse(R"({"element": ".bold.text-success", "text": "{discount}"})"));

    const struct {
        const char* value;
        Value comment;
    } comments[] = {
        {"950", nullptr},
        {"+5%", {{"element", ".bold.text-danger"}, {"text", "{Surcharge}"}}},
        {"90%", {{"element", ".bold.text-success"}, {"text", "{discount}"}}},
        {"110%", {{"element", ".bold.text-danger"}, {"text", "{Surcharge}"}}},
    };
    for (const auto& item : comments) {
        const Record record = special({{"customer", customer}, {"_value", item.value}});
        const Value shown = special_price_model().as_enhanced_dict(record);
        EXPECT_EQ(shown["_value_comment"], item.comment) << item.value;
        // A price without a recipe or site shows empty strings, not null.
        EXPECT_EQ(shown["_recipe_name"], "");
        EXPECT_EQ(shown["_construction_site_name"], "");
        special_price_model().delete_instance(record);
    }
    // After the loop only `relative` is left, and the lower-case words find it through its
    // customer and site names.
    EXPECT_EQ(special_price_model().select().search("stavby most").count(), 1);
}

// A customer is required. Per customer there is one price without a recipe, whatever its site. Per
// customer and recipe there is one price without a site. Site-bound prices are limited only by the
// database's unique triple.
TEST_F(Prices, SpecialPriceUniquenessRules) {
    EXPECT_THROW(special({{"_value", "950"}}), RuleViolation);
    special({{"customer", customer}, {"construction_site", site}, {"_value", "+5%"}});
    try {
        special({{"customer", customer}, {"construction_site", other_site}, {"_value", "900"}});
        ADD_FAILURE() << "a second recipe-independent price was saved";
    } catch (const RuleViolation& error) {
        EXPECT_STREQ(error.what(),
                     "SpecialPrice for customer 'Stavby a.s.' and no recipe already exists.");
    }
    special({{"customer", customer}, {"recipe", recipe}, {"_value", "-100"}});
    try {
        special({{"customer", customer}, {"recipe", recipe}, {"_value", "1800"}});
        ADD_FAILURE() << "a second site-independent price of the recipe was saved";
    } catch (const RuleViolation& error) {
        EXPECT_STREQ(error.what(), "SpecialPrice for customer 'Stavby a.s.', recipe 'C 25/30' "
                                   "and no construction site already exists.");
    }
    // Bound to sites they may repeat; the same triple is refused by the database.
    special({{"customer", customer},
             {"recipe", recipe},
             {"construction_site", site},
             {"_value", "1800"}});
    EXPECT_THROW(special({{"customer", customer},
                          {"recipe", recipe},
                          {"construction_site", site},
                          {"_value", "1700"}}),
                 db::IntegrityError);
    // Saving a price again is no second one.
    Record first = special_price_model().get(1);
    EXPECT_NO_THROW(special_price_model().save(first));
    // Three prices: +5%, -100 and the site-bound 1800.
    EXPECT_EQ(special_price_model().select().count(), 3);
}

// For example, recipe at site with no list: 2000 − 100 = 1900; with L: 1900 − 100 = 1800.
// other_recipe at other_site falls to +5%: 1000 × 1.05 = 1050. Without a customer the list or
// default price is used. unpriced with +5% yields 0.0. Novák's 1500 is bound to site, so at
// other_site 90 % of 2000 = 1800 applies.
TEST_F(Prices, TheMostSpecificSpecialPriceWins) {
    const long long other_customer = id_of(customer_model(), {{"name", "Novák"}});
    special({{"customer", customer},
             {"recipe", recipe},
             {"construction_site", site},
             {"_value", "-100"}});
    special({{"customer", customer}, {"_value", "+5%"}});
    special({{"customer", other_customer}, {"_value", "90%"}});
    special({{"customer", other_customer},
             {"recipe", recipe},
             {"construction_site", site},
             {"_value", "1500"}});
    const SpecialPriceModel& prices = special_price_model();
    const std::string m1 =
        "Using special price defined for customer 'Stavby a.s.', construction site 'Most',";
    const std::string m2 = "Using special price defined for customer 'Stavby a.s.'";
    const struct {
        std::optional<long long> recipe, customer, site, pricelist;
        std::optional<double> price;
        std::string note;
        std::optional<std::string> modifier;
    } cases[] = {
        {recipe, customer, site, nullopt, 1900.0, m1 + " and recipe", "-100.0"},
        {recipe, customer, site, list, 1800.0, m1 + " and recipe", "-100.0"},
        {other_recipe, customer, other_site, nullopt, 1050.0, m2 + " and every recipe", "+5.0%"},
        {recipe, customer, nullopt, nullopt, 2100.0, m2 + " and every recipe", "+5.0%"},
        {recipe, nullopt, site, list, 1900.0, "Using price directly from recipe", nullopt},
        {recipe, nullopt, nullopt, empty_list, 2000.0, "Using price directly from recipe", nullopt},
        {unpriced, nullopt, nullopt, nullopt, nullopt, "Using price directly from recipe", nullopt},
        {unpriced, customer, nullopt, nullopt, 0.0, m2 + " and every recipe", "+5.0%"},
        // A site-bound price of the customer applies at its own site only.
        {recipe, other_customer, other_site, nullopt, 1800.0,
         "Using special price defined for customer 'Novák' and every recipe", "=90.0%"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.note);
        const BestPrice best = prices.get_best_price(item.recipe, item.customer, item.site);
        EXPECT_EQ(best.note, item.note);
        // The modifier is compared only when a special price was chosen.
        EXPECT_EQ(best.special_price ? std::optional(prices.modifier(*best.special_price))
                                     : std::nullopt,
                  item.modifier);
        EXPECT_EQ(prices.calc_best_price(item.recipe, item.customer, item.site, best.special_price,
                                         item.pricelist),
                  item.price);
    }

    // Without a recipe a percentage cannot be computed and is passed over; an absolute price is
    // taken.
    BestPrice quotation = prices.get_best_price(nullopt, customer, nullopt);
    EXPECT_FALSE(quotation.special_price);
    EXPECT_EQ(quotation.note, "Unable to find price");
    EXPECT_THROW(prices.calc_best_price(nullopt, customer, nullopt, nullopt, nullopt),
                 std::invalid_argument);
    const long long third = id_of(customer_model(), {{"name", "Třetí"}});
    special({{"customer", third}, {"_value", "1200"}});
    EXPECT_EQ(prices.calc_best_price(nullopt, third, nullopt, nullopt, nullopt), 1200.0);
    EXPECT_EQ(prices.get_best_price(nullopt, third, site).note,
              "Using special price defined for customer 'Třetí' and every recipe");
}

// set_pricelist copies the list's name into the order. An unknown id throws ValueError and leaves
// the previous list. set_recipe stores the recipe's price in the order's list.
TEST_F(Prices, AnOrdersPriceIsChosenOnceAndPricedFromItsSnapshots) {
    Record order = order_model().new_record();
    order.set(order::number.name, 5);
    order.set(order::t.name, 1714737909);
    order.set(order::volume.name, 8.0);
    set_pricelist(order, list);
    EXPECT_EQ(order.get(order::pricelist_name), "Stálí zákazníci");
    EXPECT_THROW(set_pricelist(order, 999), ValueError);
    EXPECT_EQ(order.get(order::pricelist), list) << "a refused list changes nothing";
    order_model().set_recipe(order, recipe);
    EXPECT_EQ(order.get(order::recipe_price), 1900.0) << "the recipe's price in the order's list";
    order_model().set_customer(order, customer_model().get(customer));
    // The customer has no special price in this test, so the recipe price is used.
    set_price(order, recipe);
    EXPECT_EQ(order.get(order::best_price), 1900.0);
    EXPECT_EQ(order.get(order::best_price_note), "Using price directly from recipe");
    EXPECT_EQ(order.get(order::best_price_modifier), nullopt);
    order.set(order::distance_driven.name, 24.0);
    order_model().save(order);
    Record load = delivery_model().new_record();
    load.set(delivery::order.name, *order.id());
    load.set(delivery::t.name, 1714737909);
    load.set(delivery::car_price_per_km.name, 50.0);
    delivery_model().save(load);
    // price_type 3 with percentage 5 gives 5 % of 15 200 = 760. The second surcharge is the fixed
    // 150.
    order_surcharge_model().update_surcharges(
        order, {{{"name", "Zima"}, {"price_type", 3}, {"percentage", 5}, {"unit_name", nullptr}},
                {{"name", "Hadice"}, {"price", 150}, {"unit_name", nullptr}}});

    // 8 × 1900 = 15 200, transport 24 × 50 = 1 200, surcharges 760 + 150: 17 310, with 21 %
    // VAT 20 945.10, to pay 20 945.
    const OrderCalc calc(order_model().get(*order.id()));
    EXPECT_EQ(calc.get_price_concrete(), 15200.0);
    EXPECT_EQ(calc.get_price_transport(), 1200.0);
    EXPECT_EQ(calc.calc_price_surcharges(), 910.0);
    EXPECT_EQ(calc.calc_price_total(), 17310.0);
    EXPECT_EQ(calc.calc_price_grand_total(), 20945.0);
    // 20 945.10 is rounded to 20 945, so the rounding is −0.1.
    EXPECT_EQ(calc.calc_rounding(), -0.1);

    // Later changes of the price lists and special prices leave the order's price alone.
    price(list, other_recipe, 500);
    Record listed = pricelist_recipe_model().select().where("pricelist", "=", list).first().value();
    listed.set(pricelist_recipe::price.name, 2500.0);
    pricelist_recipe_model().save(listed);
    special({{"customer", customer}, {"_value", "100"}});
    const OrderCalc later(order_model().get(*order.id()));
    EXPECT_EQ(later.calc_price_total(), 17310.0);
    EXPECT_EQ(order_model().get(*order.id()).get(order::recipe_price), 1900.0);

    // Choosing again would take the new special price.
    set_price(order, recipe);
    EXPECT_EQ(order.get(order::best_price), 100.0);
    EXPECT_EQ(order.get(order::best_price_modifier), "=100.0");
}

TEST_F(Prices, ThePreferredZoneFitsTheDistanceAndTheTruck) {
    const long long tipper = id_of(transport_type_model(), {{"name", "Sklápěč"}});
    const long long mixer = id_of(transport_type_model(), {{"name", "Mix"}});
    const auto zone = [](long long low, bool low_in, long long high, bool high_in,
                         std::optional<long long> type) {
        return id_of(transport_zone_model(),
                     {{"distance_km_min", low},
                      {"distance_min_inclusive", low_in},
                      {"distance_km_max", high},
                      {"distance_max_inclusive", high_in},
                      {"price_per_m3", 100},
                      {"transport_type", type ? Value(*type) : Value(nullptr)}});
    };
    // Bounds are in km with per-side inclusivity flags: any_wide is (5, 15), tipper_near (0, 10],
    // mixer_near [0, 10], far [20, 50).
    const long long any_wide = zone(5, false, 15, false, nullopt);
    const long long tipper_near = zone(0, false, 10, true, tipper);
    const long long mixer_near = zone(0, true, 10, true, mixer);
    const long long far = zone(20, true, 50, false, nullopt);
    const long long tipper_truck =
        id_of(car_model(), {{"registration_number", "1A1 0001"}, {"transport_type", tipper}});
    const long long plain_truck = id_of(car_model(), {{"registration_number", "1A1 0002"}});
    const long long mixer_truck =
        id_of(car_model(), {{"registration_number", "1A1 0003"}, {"transport_type", mixer}});
    const struct {
        std::optional<double> distance;
        std::optional<long long> car;
        std::optional<long long> preferred;
    } cases[] = {
        {10.0, tipper_truck, tipper_near}, // the truck's type before any type
        {10.0, plain_truck, any_wide},     // a zone of another type is never preferred
        {10.0, mixer_truck, mixer_near},   {10.0, nullopt, any_wide},
        {0.0, tipper_truck, nullopt},   // only a zone of another type fits
        {0.0, mixer_truck, mixer_near}, // inclusive bounds fit
        {17.0, tipper_truck, nullopt},  // nothing fits: no zone
        {20.0, plain_truck, far},          {nullopt, tipper_truck, nullopt}, // no distance, no zone
    };
    for (const auto& item : cases) {
        EXPECT_EQ(preferred_zone_id(item.distance, item.car), item.preferred)
            << item.distance.value_or(-1) << " km, car " << item.car.value_or(0);
    }
    // The list still offers every zone once, the fitting ones first.
    std::vector<long long> order;
    // All four zones are listed. The two that fit a tipper at 10 km come first, with the typed one
    // ahead.
    for (const Record& listed : get_zones(10.0, tipper_truck)) {
        order.push_back(*listed.id());
    }
    EXPECT_EQ(order, std::vector<long long>({tipper_near, any_wide, mixer_near, far}));
}

} // namespace
} // namespace qeldispatch::model
