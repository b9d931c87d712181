// Surcharges: the line total of each price type, the template rule and how the form data meets
// it, the browser mapping, the comparison of a line with its template and the surcharge lines of
// the order forms.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/order.hpp"
#include "qeldispatch/model/setup.hpp"
#include "qeldispatch/model/surcharge.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

using Type = SurchargePriceType;
using std::nullopt;

// Each test gets its own freshly migrated SQLite database in a temporary directory and one setup
// record; the expected texts below depend on that record's currency symbol "Kč" and its VAT rate
// of 21.
class Surcharges : public ::testing::Test {
protected:
    // The database file lives under this directory, so it is declared before SetUp uses it and
    // outlives every statement of the test.
    qel::testing::TempDir dir;
    void SetUp() override {
        // Migrating on every SetUp means each test starts with empty surcharge, order and line
        // tables, so counts such as the 3 templates or the 0 remaining lines can be exact.
        db::mount_and_migrate_db(dir / "surcharges.sqlite3", QEL_SOURCE_DIR + "/migrations");
        Record setup = setup_model().new_record();
        // The VAT rate 21 gives the VAT of a 150 line as 150 × 21 / 100 = 31.5, and the symbol
        // gives texts such as "150,00 Kč".
        setup_model().from_enhanced_dict(
            setup, {{"company_name", "Betonárna"}, {"currency_symbol", "Kč"}, {"vat_rate", 21}},
            true);
    }
    void TearDown() override {
        // Tests change glo::setup directly (currency_rounding_precision, module_prices); resetting
        // it to an empty object keeps those changes from reaching the next test before the
        // database is unbound.
        glo::setup = Value::object();
        db::unbind_database();
    }

    // A template added the way the generic routes add it.
    static Record added(const SurchargeTemplateModel& model, const Value& data) {
        // A record made with create set to true goes through the form path, so the fields that its
        // price type does not use are emptied before the template rule runs.
        Record record = model.new_record();
        // The tests read the id of what this returns, so the record comes back stored.
        model.from_enhanced_dict(record, data, true);
        return record;
    }
    // An order of 8 m³ at 1500 per m³ (a concrete price of 12 000).
    static Record make_order() {
        // Only these fields are set; the volume of 8 is what per-m³ lines multiply by, and 8 ×
        // 1500 is the price that percentage lines take, so 5 % gives 600.
        Record order = order_model().new_record();
        order.set(order::number.name, 17);
        order.set(order::t.name, 1714737909);
        order.set(order::recipe_name.name, "C 25/30");
        order.set(order::volume.name, 8.0);
        order.set(order::best_price.name, 1500.0);
        order_model().save(order);
        return order;
    }
    static std::vector<Record> lines_of(const Record& order) {
        // Ordering by id returns the lines in the order in which update_surcharges inserted them,
        // which follows the order of the form lines.
        return order_surcharge_model().select().where("order", "=", *order.id()).order_by(ID).all();
    }
    static std::vector<std::string> keys(const Value& fields) {
        // Fields without a "k" are collected as empty strings, so a missing key still shows up as
        // a position in the compared list.
        std::vector<std::string> found;
        for (const auto& field : fields) {
            found.push_back(field.value("k", ""));
        }
        return found;
    }
};

// Every price type with the value it needs present and absent: FIXED ignores volume, amount and
// percentage; a zero volume gives 0 rather than an empty total; 35 × 3 = 105; 12000 × 5 / 100 =
// 600 and a negative percentage gives -1200.
TEST(SurchargePriceCalc, EachTypeAndEachMissingValue) {
    const struct {
        Type type;
        std::optional<double> price, volume, amount, percentage, total;
    } cases[] = {
        {Type::FIXED, 150.0, 8.0, nullopt, nullopt, 150.0},
        {Type::FIXED, 150.0, nullopt, nullopt, nullopt, 150.0},
        {Type::FIXED, -200.0, 8.0, 3.0, 5.0, -200.0},
        {Type::FIXED, nullopt, 8.0, 3.0, 5.0, nullopt},
        {Type::PER_CUBIC_METER, 20.0, 8.0, nullopt, nullopt, 160.0},
        {Type::PER_CUBIC_METER, 20.0, 0.0, nullopt, nullopt, 0.0},
        {Type::PER_CUBIC_METER, 20.0, nullopt, 3.0, nullopt, nullopt},
        {Type::PER_CUBIC_METER, nullopt, 8.0, nullopt, nullopt, nullopt},
        {Type::PER_OTHER_UNIT, 35.0, 8.0, 3.0, nullopt, 105.0},
        {Type::PER_OTHER_UNIT, 35.0, 8.0, nullopt, nullopt, nullopt},
        {Type::PER_OTHER_UNIT, nullopt, 8.0, 3.0, nullopt, nullopt},
        {Type::PRICE_CONCRETE_PERCENTAGE, 12000.0, 8.0, nullopt, 5.0, 600.0},
        {Type::PRICE_CONCRETE_PERCENTAGE, 12000.0, 8.0, nullopt, -10.0, -1200.0},
        {Type::PRICE_CONCRETE_PERCENTAGE, 12000.0, 8.0, 3.0, nullopt, nullopt},
        {Type::PRICE_CONCRETE_PERCENTAGE, nullopt, 8.0, nullopt, 5.0, nullopt},
    };
    for (const auto& item : cases) {
        // Optionals are printed through value_or(-1) so that a failing case shows which inputs
        // were missing.
        EXPECT_EQ(price_calc(item.type, item.price, item.volume, item.amount, item.percentage),
                  item.total)
            << static_cast<int>(item.type) << " price " << item.price.value_or(-1) << " volume "
            << item.volume.value_or(-1) << " amount " << item.amount.value_or(-1) << " percentage "
            << item.percentage.value_or(-1);
    }
}

// Values are put on the record directly and then saved, so validate sees them unchanged; a 0 price
// on the percentage type and a 0 percentage on another type pass, since the rule refuses only
// values other than 0.
TEST_F(Surcharges, SaveRefusesFieldsThatThePriceTypeDoesNotUse) {
    const struct {
        const SurchargeTemplateModel* table;
        Value fields;
        const char* refusal; // nullptr: saved
    } cases[] = {
        {&surcharge_model(), {{"price_type", 0}, {"price", 150}}, nullptr},
        {&surcharge_model(), {{"price_type", 2}, {"price", 35}, {"unit_name", "h"}}, nullptr},
        {&surcharge_model(), {{"price_type", 3}, {"percentage", 5}, {"price", 0}}, nullptr},
        {&surcharge_model(), {{"price_type", 1}, {"price", 20}, {"percentage", 0}}, nullptr},
        {&surcharge_model(),
         {{"price_type", 0}, {"unit_name", "h"}},
         "Surcharge(price_type=FIXED) cannot set field 'unit_name'"},
        {&surcharge_model(),
         {{"price_type", 3}, {"percentage", 5}, {"price", 100}},
         "Surcharge(price_type=PRICE_CONCRETE_PERCENTAGE) cannot set field 'price'"},
        {&surcharge_model(),
         {{"price_type", 1}, {"price", 20}, {"percentage", 5}},
         "Surcharge(price_type=PER_CUBIC_METER) cannot set field 'percentage'"},
        {&pump_surcharge_model(),
         {{"price_type", 0}, {"unit_name", "km"}},
         "PumpSurcharge(price_type=FIXED) cannot set field 'unit_name'"},
        {&pump_surcharge_model(),
         {{"price_type", 2}, {"price", 1500}, {"unit_name", "h"}, {"export_name", "Hodiny"}},
         nullptr},
    };
    // The counter gives each record a distinct name, S1, S2 and so on, so a refusal can only come
    // from the price-type rule and never from the uniqueness of names within a catalogue.
    int number = 0;
    for (const auto& item : cases) {
        Record record = item.table->new_record();
        record.set(surcharge::name.name, "S" + std::to_string(++number));
        // Setting the fields on the record bypasses from_enhanced_dict, which would otherwise
        // empty the unused fields and hide the refusal.
        for (const auto& [key, value] : item.fields.items()) {
            record.set(key, value);
        }
        if (item.refusal == nullptr) {
            EXPECT_NO_THROW(item.table->save(record)) << item.fields.dump();
            continue;
        }
        try {
            item.table->save(record);
            ADD_FAILURE() << "saved " << item.fields.dump();
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), item.refusal);
        }
        // A refused save must leave the record without an id, whichever branch ran.
        EXPECT_FALSE(record.id()) << item.fields.dump();
    }
}

// The form path empties what the price type does not use, so data that validate would refuse is
// stored without those fields.
TEST_F(Surcharges, FormDataIsFittedToThePriceTypeBeforeTheRule) {
    const SurchargeModel& table = surcharge_model();
    // A price typed into a percentage template is not stored.
    Record percent = added(table, {{"name", "Zimní"},
                                   {"price_type", "3"},
                                   {"price", 100},
                                   {"percentage", 5},
                                   {"unit_name", "x"}});
    EXPECT_EQ(percent.get(surcharge::price), nullopt);
    EXPECT_EQ(percent.get(surcharge::percentage), 5.0);
    EXPECT_EQ(percent.get(surcharge::unit_name), nullopt);

    // Without a price type the data never sets the unit or a percentage of a new template.
    Record plain = added(table, {{"name", "Hadice"}, {"unit_name", "m"}, {"percentage", 5}});
    EXPECT_EQ(plain.get(surcharge::price_type), 0);
    EXPECT_EQ(plain.get(surcharge::unit_name), nullopt);
    EXPECT_EQ(plain.get(surcharge::percentage), nullopt);

    // A change of type clears what the old type had set, so the rule lets it through.
    Record hours =
        added(table, {{"name", "Čekání"}, {"price_type", 2}, {"price", 600}, {"unit_name", "h"}});
    // An update with create set to false is stored too, which is why the values are read back
    // through table.get; FIXED keeps the price of 600 and loses the unit.
    table.from_enhanced_dict(hours, {{"price_type", 0}}, false);
    EXPECT_EQ(table.get(*hours.id()).get(surcharge::unit_name), nullopt);
    EXPECT_EQ(table.get(*hours.id()).get(surcharge::price), 600.0);
    // Going from the percentage type to PER_CUBIC_METER empties the stored percentage of 5, so the
    // rule accepts the new price of 20.
    table.from_enhanced_dict(percent, {{"price_type", 1}, {"price", 20}}, false);
    EXPECT_EQ(table.get(*percent.id()).get(surcharge::percentage), nullopt);
    EXPECT_EQ(table.get(*percent.id()).get(surcharge::price), 20.0);

    // An update without a type keeps the stored one and its fields.
    table.from_enhanced_dict(hours, {{"price_type", 2}, {"unit_name", "h"}}, false);
    table.from_enhanced_dict(hours, {{"name", "Čekání vozu"}}, false);
    EXPECT_EQ(table.get(*hours.id()).get(surcharge::unit_name), "h");

    // A type the table does not allow is refused by the field; nothing is stored.
    EXPECT_THROW(added(pump_surcharge_model(), {{"name", "Kubíky"}, {"price_type", 1}}),
                 ValueError);
    // "sto" cannot be read as a number, so the price is refused with a ValueError.
    EXPECT_THROW(added(table, {{"name", "Cena"}, {"price", "sto"}}), ValueError);
    EXPECT_EQ(pump_surcharge_model().select().count(), 0);
    // Three templates remain in the order catalogue: Zimní, Hadice and Čekání; neither refused
    // record was stored.
    EXPECT_EQ(table.select().count(), 3);
    // Names are unique within a catalogue, not across the two.
    EXPECT_THROW(added(table, {{"name", "Hadice"}}), db::IntegrityError);
    EXPECT_NO_THROW(added(pump_surcharge_model(), {{"name", "Hadice"}}));
}

TEST_F(Surcharges, TheMappingKeepsThePriceAndShowsItRounded) {
    // A precision of 0 shows 12.5 as "12 Kč", a tie rounded to even, while the mapping's price
    // stays at 12.5.
    glo::setup["currency_rounding_precision"] = 0;
    const SurchargeModel& table = surcharge_model();
    Record fixed = added(table, {{"name", "Hadice"}, {"price", 12.5}});
    Value mapping = table.as_enhanced_dict(fixed);
    EXPECT_EQ(mapping["price"], 12.5);
    EXPECT_EQ(mapping["_price_str"], "12 Kč"); // ties to even at the display
    EXPECT_EQ(mapping["_price_type_str"], "{price_fixed}");
    EXPECT_FALSE(mapping.contains("_percentage_str"));

    // The form sends the mapping back: editing the name alone keeps the price.
    mapping["name"] = "Hadice 20 m";
    // Sending the whole mapping back, as the form does, must store the unrounded 12.5; a rounded
    // price would have saved 12.
    table.from_enhanced_dict(fixed, mapping, false);
    EXPECT_EQ(table.get(*fixed.id()).get(surcharge::price), 12.5);

    // At two decimals the percentage text always carries a sign and at least one decimal, and
    // 12.25 keeps both of its decimals.
    glo::setup["currency_rounding_precision"] = 2;
    const struct {
        double percentage;
        const char* text;
    } percentages[] = {{10.0, "+10.0 %"}, {-2.5, "-2.5 %"}, {0.0, "+0.0 %"}, {12.25, "+12.25 %"}};
    for (const auto& item : percentages) {
        const Record record = added(table, {{"name", std::string("P ") + item.text},
                                            {"price_type", 3},
                                            {"percentage", item.percentage}});
        const Value percent = table.as_enhanced_dict(record);
        EXPECT_EQ(percent["_percentage_str"], item.text);
        // A percentage template has no price, yet its price text shows as zero.
        EXPECT_EQ(percent["_price_str"], "0,00 Kč");
        EXPECT_EQ(percent["_price_type_str"], "{price_concrete_percentage}");
    }
}

TEST_F(Surcharges, SearchFindsNamePriceUnitAndExportNameButNotTheTypeCaption) {
    // The search runs with the prices module switched on.
    glo::setup["module_prices"] = true;
    added(surcharge_model(),
          {{"name", "Čerpání"}, {"price_type", 2}, {"price", 35.5}, {"unit_name", "hod"}});
    added(pump_surcharge_model(), {{"name", "Přistavení"}, {"export_name", "Doprava čerpadla"}});
    const auto found = [](const Model& table, const std::string& text) {
        return table.select().search(text).count();
    };
    // "cerpani" finds "Čerpání", so the search ignores case and accents; the price 35.5 and the
    // unit "hod" are found as well, but the caption key of the price type is not.
    EXPECT_EQ(found(surcharge_model(), "cerpani"), 1);
    EXPECT_EQ(found(surcharge_model(), "35.5"), 1);
    EXPECT_EQ(found(surcharge_model(), "hod"), 1);
    EXPECT_EQ(found(surcharge_model(), "price_per_other_unit"), 0);
    // The pump catalogue's export name is searched too.
    EXPECT_EQ(found(pump_surcharge_model(), "doprava"), 1);
}

// The rows of the template form follow the price type of the item, given as a number or as a
// string, and the prices module: with prices off, the price and percentage rows are left out.
TEST_F(Surcharges, FormRowsFollowThePriceTypeAndThePricesModule) {
    const struct {
        const SurchargeTemplateModel* table;
        bool prices;
        Value item;
        std::vector<std::string> keys;
    } cases[] = {
        {&surcharge_model(), true, Value::object(), {"name", "price_type", "price", "auto_apply"}},
        {&surcharge_model(),
         true,
         {{"price_type", 2}},
         {"name", "price_type", "price", "unit_name", "auto_apply"}},
        {&surcharge_model(),
         true,
         {{"price_type", "3"}},
         {"name", "price_type", "percentage", "auto_apply"}},
        {&surcharge_model(), false, {{"price_type", 3}}, {"name", "price_type", "auto_apply"}},
        {&surcharge_model(), false, {{"price_type", 1}}, {"name", "price_type", "auto_apply"}},
        {&pump_surcharge_model(),
         true,
         {{"price_type", 2}},
         {"name", "price_type", "price", "unit_name", "auto_apply", "export_name"}},
    };
    // glo::setup is changed per case and set back to true below, before the checks of the option
    // list and the single rows.
    for (const auto& item : cases) {
        glo::setup["module_prices"] = item.prices;
        const Value fields = item.table->get_form(item.item).form["fields"];
        EXPECT_EQ(keys(fields), item.keys) << item.table->name() << " " << item.item.dump();
    }
    glo::setup["module_prices"] = true;
    const Value fields = pump_surcharge_model().get_form(Value::object()).form["fields"];
    // The options of the price-type row list only the two types that the pump catalogue allows,
    // with their captions.
    EXPECT_EQ(fields[1]["options"], Value::parse(R"([{"id": 0, "title": "{price_fixed}"},
                                                    {"id": 2, "title": "{price_per_other_unit}"}])"));
    EXPECT_EQ(fields[0]["title"], "{name}");
    EXPECT_EQ(fields[0]["required"], true);
    EXPECT_EQ(fields[2], Value::parse(R"({"k": "price", "title": "{Price}", "number": true})"));
    EXPECT_EQ(fields[3]["_bool"], true);
    EXPECT_EQ(fields[3]["label"], "{auto_apply}");
}

TEST_F(Surcharges, ListColumnsWithAndWithoutPrices) {
    const auto columns = [](const Model& table) {
        std::vector<std::string> found;
        for (const auto& column : table.list_columns()) {
            // Each column is written as "key:order_by", with "-" when the column has no order_by;
            // the computed columns sort by their stored field, for example _price_type_str by
            // price_type.
            found.push_back(column["k"].get<std::string>() + ":" + column.value("order_by", "-"));
        }
        return found;
    };
    glo::setup["module_prices"] = true;
    EXPECT_EQ(columns(surcharge_model()),
              std::vector<std::string>({"name:name", "price:price", "_price_type_str:price_type",
                                        "unit_name:unit_name", "_percentage_str:percentage",
                                        "auto_apply:auto_apply"}));
    // With prices off, the price column is left out, and the pump catalogue adds export_name as
    // its last column.
    glo::setup["module_prices"] = false;
    EXPECT_EQ(
        columns(pump_surcharge_model()),
        std::vector<std::string>({"name:name", "_price_type_str:price_type", "unit_name:unit_name",
                                  "auto_apply:auto_apply", "export_name:export_name"}));
}

// The template mapping carries export_name, but a field counts only when it is in the list of
// compared fields.
TEST(SurchargeTemplateDiff, NamesEachChangedFieldInOrder) {
    const Value template_mapping = {{"name", "Hadice"},
                                    {"price", 120.0},
                                    {"price_type", 0},
                                    {"unit_name", nullptr},
                                    {"export_name", "Hose"}};
    const std::vector<std::string> order_fields = {"name", "price", "price_type", "unit_name"};
    std::vector<std::string> pump_fields = order_fields;
    pump_fields.emplace_back("export_name");
    const struct {
        Value line;
        const std::vector<std::string>* fields;
        Value diff;
    } cases[] = {
        {{{"name", "Hadice"}, {"price", 120.0}, {"price_type", 0}, {"unit_name", nullptr}},
         &order_fields,
         nullptr},
        {{{"name", "Hadice"}, {"price", 100.0}, {"price_type", 0}, {"unit_name", nullptr}},
         &order_fields,
         "| {changed}. ({price} 100.0 -> 120.0)"},
        {{{"name", "Hose"}, {"price", 12.5}, {"price_type", 2}, {"unit_name", "m"}},
         &order_fields,
         "| {changed}. ({name} Hose -> Hadice, {price} 12.5 -> 120.0, {price_type} 2 -> 0, "
         "{unit_name} m -> None)"},
        {{{"name", "Hadice"}, {"price", nullptr}, {"price_type", 0}, {"unit_name", ""}},
         &order_fields,
         "| {changed}. ({price} None -> 120.0)"},
        // The export name counts for pump lines only.
        {{{"name", "Hadice"}, {"price", 120}, {"price_type", 0}, {"export_name", "Hadice"}},
         &order_fields,
         nullptr},
        {{{"name", "Hadice"}, {"price", 120}, {"price_type", 0}, {"export_name", "Hadice"}},
         &pump_fields,
         "| {changed}. ({export_name} Hadice -> Hose)"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(template_diff(item.line, template_mapping, *item.fields), item.diff)
            << item.line.dump();
    }
    // Without a template the text is the same whatever the line holds.
    EXPECT_EQ(template_diff(cases[0].line, nullopt, order_fields), "| {record_deleted}.");
}

// At the currency precision, the stored 12.345 and a line of 12.35 agree, and the template's price
// is shown as 12.35 when it differs from 12.3.
TEST_F(Surcharges, PricesDifferOnlyBeyondTheCurrencyPrecision) {
    const std::vector<std::string> fields = {"price"};
    const Value stored = {{"price", 12.345}};
    EXPECT_EQ(template_diff({{"price", 12.35}}, stored, fields), nullptr) << "the shown price";
    EXPECT_EQ(template_diff({{"price", 12.345}}, stored, fields), nullptr) << "the stored one";
    EXPECT_EQ(template_diff({{"price", 12.3}}, stored, fields),
              "| {changed}. ({price} 12.3 -> 12.35)");
}

TEST_F(Surcharges, LinesOfAFormMatchTheirTemplatesOrComeFirstAsOwnChoices) {
    const Value templates =
        Value::parse(R"([{"id": 1, "name": "Hadice"}, {"id": 2, "name": "Zima"}])");
    const Value lines = Value::parse(R"json([
        {"id": 10, "template": 2, "name": "Zima", "_template": {"id": 2}, "_template_diff": null},
        {"id": 11, "template": null, "name": "Starý", "_template": null,
         "_template_diff": "| {record_deleted}."},
        {"id": 12, "template": 1, "name": "Hadice 30 m", "_template": {"id": 1},
         "_template_diff": "| {changed}. ({name} Hadice 30 m -> Hadice)"}])json");
    const SurchargeChoices choices = match_lines_to_templates(lines, templates);
    std::vector<long long> line_ids;
    for (const auto& line : choices.lines) {
        line_ids.push_back(line["id"].get<long long>());
    }
    EXPECT_EQ(line_ids, std::vector<long long>({2, -11, -12}));
    std::vector<long long> offered;
    for (const auto& choice : choices.all) {
        offered.push_back(choice["id"].get<long long>());
    }
    EXPECT_EQ(offered, std::vector<long long>({-11, -12, 1, 2}));
}

// The input mixes numbers given as strings, an empty object, a line with an empty name and a price
// that cannot be read as a number.
TEST_F(Surcharges, FormLinesDropEmptyOnesShowTheirPricesAndEndWithANewLine) {
    const Value lines = Value::parse(R"([
        {"name": "Hadice", "price_type": 0, "price": 150},
        {},
        {"name": "", "price": null},
        {"name": "Kubíky", "price_type": "1", "price": "20"},
        {"name": "Hodiny", "price_type": 2, "price": 35, "amount": 3},
        {"name": "Zima", "price_type": 3, "percentage": 5},
        {"name": "Rozbité", "price_type": 2, "price": "sto", "amount": 1}])");
    // A volume of 8 and a concrete price of 12000: Kubíky 20 × 8 = 160, Hodiny 35 × 3 = 105, Zima
    // 5 % of 12000 = 600.
    const Value shown =
        form_lines(lines, [](const Value& line) { return line_total(line, 8.0, 12000.0); });
    // The two empty lines are dropped and one empty line is added: five kept lines and the new
    // one.
    ASSERT_EQ(shown.size(), 6U);
    const char* totals[] = {"150,00 Kč", "160,00 Kč", "105,00 Kč", "600,00 Kč", "0,00 Kč"};
    // The percentage line and the unreadable price both show a unit price of 0,00 Kč, and the
    // unreadable line shows a total of 0,00 Kč as well.
    const char* prices[] = {"150,00 Kč", "20,00 Kč", "35,00 Kč", "0,00 Kč", "0,00 Kč"};
    for (size_t index = 0; index < 5; ++index) {
        EXPECT_EQ(shown[index]["_price_total_str"], totals[index]) << shown[index].dump();
        EXPECT_EQ(shown[index]["_price_str"], prices[index]) << shown[index].dump();
    }
    EXPECT_EQ(shown[5], Value::object());

    // Without a concrete price (the order form) a percentage line has no total.
    EXPECT_EQ(line_total(lines[5], 8.0), nullopt);
    // An unknown price type gives no total, while a line without a type counts as FIXED and needs
    // no volume.
    EXPECT_EQ(line_total(Value::parse(R"({"price_type": 9, "price": 1})"), 8.0), nullopt);
    EXPECT_EQ(line_total(Value::parse(R"({"price": 7})"), nullopt), 7.0) << "FIXED by default";

    // The field record holds the lines under its own key, the offered templates under
    // _all_surcharges, and is full width by default.
    const Value field = surcharge_field("_surcharges", shown, Value::array());
    EXPECT_EQ(field["k"], "_surcharges");
    EXPECT_EQ(field["_surcharges"].size(), 6U);
    EXPECT_TRUE(field["_all_surcharges"].is_array());
    EXPECT_EQ(field["full_width"], true);
}

// Only the template with auto_apply starts a new form, in its enhanced form with the price text,
// while all_enhanced returns both templates.
TEST_F(Surcharges, AutoAppliedTemplatesStartNewForms) {
    added(surcharge_model(), {{"name", "Hadice"}, {"price", 150}});
    added(surcharge_model(), {{"name", "Zima"}, {"price", 80}, {"auto_apply", true}});
    const Value applied = surcharge_model().auto_applied();
    ASSERT_EQ(applied.size(), 1U);
    EXPECT_EQ(applied[0]["name"], "Zima");
    EXPECT_EQ(applied[0]["_price_str"], "80,00 Kč");
    EXPECT_EQ(surcharge_model().all_enhanced().size(), 2U);
}

TEST_F(Surcharges, AnOrdersLinesAreReplacedWholeFromTheFormLines) {
    const Record hose = added(surcharge_model(), {{"name", "Hadice"}, {"price", 150}});
    const Record hours =
        added(surcharge_model(),
              {{"name", "Čekání"}, {"price_type", 2}, {"price", 600}, {"unit_name", "h"}});
    const Record order = make_order();
    const OrderSurchargeModel& lines = order_surcharge_model();
    // The lines cover each way a template is found: a positive id, a template key that wins over a
    // negative id, and the user's own line with no template; the whitespace-only name and the
    // empty object are not stored.
    lines.update_surcharges(
        order, {
                   // Chosen from the catalogue without an amount: one unit.
                   {{"id", *hose.id()},
                    {"name", "Hadice"},
                    {"price", 150},
                    {"price_type", 0},
                    {"unit_name", nullptr}},
                   {{"template", *hours.id()},
                    {"id", -5},
                    {"name", "Čekání"},
                    {"price", 600},
                    {"price_type", "2"},
                    {"unit_name", "h"},
                    {"amount", 1.5}},
                   // The user's own line, and the empty line the form always ends with.
                   {{"id", -3},
                    {"name", "Zima"},
                    {"price_type", 3},
                    {"percentage", 5},
                    {"unit_name", ""},
                    {"amount", ""}},
                   {{"name", "  "}, {"unit_name", nullptr}},
                   Value::object(),
               });
    const auto stored = lines_of(order);
    ASSERT_EQ(stored.size(), 3U);
    // The first line had no amount key, so its amount is 1; the string type "2" is stored as 2;
    // the own line's empty amount stays empty.
    EXPECT_EQ(stored[0].get(surcharge::template_), *hose.id());
    EXPECT_EQ(stored[0].get(surcharge::amount), 1.0);
    EXPECT_EQ(stored[1].get(surcharge::template_), *hours.id());
    EXPECT_EQ(stored[1].get(surcharge::price_type), 2);
    EXPECT_EQ(stored[1].get(surcharge::amount), 1.5);
    EXPECT_EQ(stored[2].get(surcharge::template_), nullopt);
    EXPECT_EQ(stored[2].get(surcharge::amount), nullopt);

    // The totals: fixed, per unit, and the percentage of the order's concrete price.
    const std::vector<Value> mappings = {lines.as_enhanced_dict(stored[0]),
                                         lines.as_enhanced_dict(stored[1]),
                                         lines.as_enhanced_dict(stored[2])};
    // 150 plus 21 % VAT of 31.5 is 181.50; the texts ending in _str carry a comma and the symbol,
    // those ending in _amount_str a dot and no symbol.
    EXPECT_EQ(mappings[0]["_price_total_calculated"], 150.0);
    EXPECT_EQ(mappings[0]["_price_total_calculated_vat"], 31.5);
    EXPECT_EQ(mappings[0]["_price_total_calculated_with_vat_str"], "181.50");
    EXPECT_EQ(mappings[0]["_price_str"], "150,00 Kč");
    EXPECT_EQ(mappings[0]["_price_amount_str"], "150.00");
    EXPECT_EQ(mappings[0]["_template_diff"], nullptr);
    EXPECT_EQ(mappings[0]["_template"]["name"], "Hadice");
    // 600 per hour × 1.5 hours = 900.
    EXPECT_EQ(mappings[1]["_price_total_calculated_str"], "900,00 Kč");
    // The percentage line's total is 5 % of the order's 12000; it has no unit price, and having no
    // template it reads as deleted.
    EXPECT_EQ(mappings[2]["_price_total_calculated"], 600.0);
    EXPECT_EQ(mappings[2]["_price_total_calculated_amount_str"], "600.00");
    EXPECT_EQ(mappings[2]["_price_amount_str"], nullptr);
    EXPECT_EQ(mappings[2]["_template_diff"], "| {record_deleted}.");

    // A later change of a template shows on the copies; a deletion keeps them.
    Record changed = surcharge_model().get(*hose.id());
    // The copy keeps its own 150, so after the template moves to 180 the difference shows on the
    // copy.
    surcharge_model().from_enhanced_dict(changed, {{"price", 180}}, false);
    EXPECT_EQ(lines.as_enhanced_dict(lines.get(*stored[0].id()))["_template_diff"],
              "| {changed}. ({price} 150.0 -> 180.0)");
    // After its template is deleted the line stays, with its template emptied.
    surcharge_model().delete_instance(surcharge_model().get(*hours.id()));
    const Record orphan = lines.get(*stored[1].id());
    EXPECT_EQ(orphan.get(surcharge::template_), nullopt);
    EXPECT_EQ(lines.as_enhanced_dict(orphan)["_template_diff"], "| {record_deleted}.");
    EXPECT_EQ(lines.as_enhanced_dict(orphan)["_template"], nullptr);

    // The order form offers the changed and the orphaned line as choices of their own.
    Value item = order_model().as_enhanced_dict(order_model().get(*order.id()));
    const SurchargeChoices choices = lines.order_form_lines(item);
    ASSERT_EQ(choices.lines.size(), 4U);
    // The changed line and the orphan get negated ids; the percentage line totals 0,00 Kč because
    // the form gives no concrete price; the empty new line comes last.
    EXPECT_EQ(choices.lines[0]["id"], -*stored[0].id());
    EXPECT_EQ(choices.lines[1]["_price_total_str"], "900,00 Kč");
    EXPECT_EQ(choices.lines[2]["_price_total_str"], "0,00 Kč") << "no concrete price in the form";
    EXPECT_EQ(choices.lines[3], Value::object());
    // Three negated lines in front of the one template still in the catalogue, Hadice.
    ASSERT_EQ(choices.all.size(), 4U);
    EXPECT_EQ(choices.all[0]["id"], -*stored[0].id());
    EXPECT_EQ(choices.all[3]["name"], "Hadice");

    // Deleting the order deletes its lines.
    order_model().delete_instance(order_model().get(*order.id()));
    EXPECT_EQ(lines.select().count(), 0);
}

TEST_F(Surcharges, AFailedReplacementKeepsEveryOldLine) {
    const Record order = make_order();
    const OrderSurchargeModel& lines = order_surcharge_model();
    // Each refused replacement starts from these two lines, and they must still be there after the
    // throw.
    const Value old_lines = {{{"name", "Hadice"}, {"price", 150}, {"unit_name", nullptr}},
                             {{"name", "Zima"}, {"price", 80}, {"unit_name", nullptr}}};
    lines.update_surcharges(order, old_lines);
    const struct {
        const char* what;
        Value lines;
    } refused[] = {
        {"two lines of one name",
         {{{"name", "Nová"}, {"price", 1}, {"unit_name", nullptr}},
          {{"name", "Nová"}, {"price", 2}, {"unit_name", nullptr}}}},
        {"a line without unit_name",
         {{{"name", "Nová"}, {"price", 1}, {"unit_name", nullptr}}, {{"name", "Bez jednotky"}}}},
        {"a price that is no number",
         {{{"name", "Nová"}, {"price", 1}, {"unit_name", nullptr}},
          {{"name", "Drahá"}, {"price", "hodně"}, {"unit_name", nullptr}}}},
    };
    // Each refusal happens at the second line, after the first has been written, so the check
    // shows that the whole transaction was undone.
    for (const auto& item : refused) {
        EXPECT_ANY_THROW(lines.update_surcharges(order, item.lines)) << item.what;
        const auto kept = lines_of(order);
        ASSERT_EQ(kept.size(), 2U) << item.what;
        EXPECT_EQ(kept[0].get(surcharge::name), "Hadice") << item.what;
        EXPECT_EQ(kept[1].get(surcharge::name), "Zima") << item.what;
    }
    // A template deleted while the form was open leaves the line without one.
    lines.update_surcharges(order, {{{"id", 77}, {"name", "Hadice"}, {"unit_name", nullptr}}});
    EXPECT_EQ(lines_of(order)[0].get(surcharge::template_), nullopt);
}

} // namespace
} // namespace qeldispatch::model
