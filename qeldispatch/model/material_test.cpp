// Materials: the save rules, the type change of a used material, the request for a new material
// list, the browser mappings, option titles, the form and the list.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/stock_movement.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qeldispatch::model {
namespace {

// Each test runs against a fresh SQLite database file in its own temporary directory, migrated
// from the source tree's migrations, with the global list-export flag and the setup reset around
// it, so no test sees another test's rows or flags.
class Materials : public ::testing::Test {
protected:
    // Kept as a member so the directory, and the database file in it, outlive SetUp and last until
    // the fixture is destroyed after TearDown.
    qel::testing::TempDir dir;
    void SetUp() override {
        db::mount_and_migrate_db(dir / "materials.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // The flag starts false so that a test reading it after its own saves sees only what those
        // saves did.
        glo::export_material_ini.store(false);
    }
    void TearDown() override {
        // The glo values are process-wide: resetting them here stops a test that turns on a flag
        // or a module from changing the next test's results.
        glo::export_material_ini.store(false);
        glo::setup = Value::object();
        db::unbind_database();
    }

    // A material saved directly (no list request).
    Record add(const std::string& type, const std::string& name, const Value& long_name = nullptr) {
        // add goes through save alone and never through the mapping methods, which is why the
        // list-request test expects the export flag to stay false after it.
        Record record = material_model().new_record();
        record.set(material::type.name, type);
        record.set(material::name.name, name);
        record.set(material::long_name.name, long_name);
        material_model().save(record);
        return record;
    }

    // Puts the material into a recipe line, as a recipe update would.
    void use_in_recipe(const Record& material) {
        // Every call inserts a new Recipe row under the same name; max(id) below then picks the
        // row just inserted.
        db::database().execute("INSERT INTO \"Recipe\" (\"name\") VALUES ('C 25/30')");
        const long long recipe_id =
            db::database().scalar("SELECT max(id) FROM Recipe").get<long long>();
        // This recipe line of weight 300 references the material, and that reference is what makes
        // the type-change and delete tests treat the material as used.
        db::database().execute("INSERT INTO \"RecipeMaterial\" (\"recipe\", \"material\", "
                               "\"weight\") VALUES (?, ?, 300)",
                               {recipe_id, *material.id()});
    }

    static long long count() { return material_model().select().count(); }
};

TEST_F(Materials, SaveRulesRefuseMoistureOfNonAggregatesAndDensityOutOfRange) {
    const char* moisture_error =
        "Value of internal_moisture can be set only for Material of type Aggregate";
    const char* density_error =
        "Value of density must be in range [0.1, 10]. Density is measured in kg/l.";
    // Each case is saved through from_enhanced_dict with create set. A null error means the save
    // must succeed and add one row; otherwise it must throw RuleViolation with exactly that text
    // and add nothing. Worked: density 0.05 is below 0.1 and gives the density message, while
    // density 0.0 counts as unset and saves.
    struct Case {
        const char* type;
        Value density;
        Value moisture;
        const char* error; // nullptr: saved
    };
    const std::vector<Case> cases = {
        {"Aggregate", nullptr, 3.5, nullptr},
        {"Aggregate", 2.65, 0.0, nullptr},
        {"Cement", nullptr, 3.5, moisture_error},
        {"Water", nullptr, 0.0, moisture_error}, // a set 0 is still a moisture
        {"Cement", 0.0, nullptr, nullptr},       // 0: not set
        {"Cement", 0.1, nullptr, nullptr},
        {"Cement", 10.0, nullptr, nullptr},
        {"Cement", 0.05, nullptr, density_error},
        {"Cement", 10.5, nullptr, density_error},
        {"Cement", -1.0, nullptr, density_error},
    };
    // The running number gives each case its own name (M1, M2, ...), so a refused case never turns
    // into a failure on a taken name in a later case.
    int number = 0;
    for (const auto& test : cases) {
        const std::string label = std::string(test.type) + " density " + test.density.dump() +
                                  " moisture " + test.moisture.dump();
        Record record = material_model().new_record();
        const long long before = count();
        const Value data = {{"type", test.type},
                            {"name", "M" + std::to_string(++number)},
                            {"density", test.density},
                            {"internal_moisture", test.moisture}};
        if (test.error == nullptr) {
            EXPECT_NO_THROW(material_model().from_enhanced_dict(record, data, true)) << label;
            EXPECT_EQ(count(), before + 1) << label;
            continue;
        }
        // Only RuleViolation is caught: any other exception leaves the test body and fails the
        // test.
        try {
            material_model().from_enhanced_dict(record, data, true);
            ADD_FAILURE() << label << " was saved";
        } catch (const RuleViolation& error) {
            EXPECT_STREQ(error.what(), test.error) << label;
        }
        // A refused save must neither add a row nor give the record an id.
        EXPECT_EQ(count(), before) << label;
        EXPECT_FALSE(record.id()) << label;
    }
}

TEST_F(Materials, ChangingTheTypeOfAnAggregateKeepsItsMoistureRule) {
    Record sand = material_model().new_record();
    // The first save stores moisture 3.5. The type change below posts only the type, so the stored
    // moisture stays in the record and the rule refuses a Cement with moisture.
    material_model().from_enhanced_dict(
        sand, {{"type", "Aggregate"}, {"name", "Sand 0/4"}, {"internal_moisture", 3.5}}, true);
    EXPECT_THROW(material_model().from_enhanced_dict(sand, {{"type", "Cement"}}, false),
                 RuleViolation);
    EXPECT_EQ(material_model().get(*sand.id()).get(material::type), "Aggregate");
    // Clearing the moisture in the same post lets the type change through.
    material_model().from_enhanced_dict(sand, {{"type", "Cement"}, {"internal_moisture", nullptr}},
                                        false);
    EXPECT_EQ(material_model().get(*sand.id()).get(material::type), "Cement");
}

TEST_F(Materials, TypeChangeOfAMaterialUsedInARecipeIsRefused) {
    // A material that is in no recipe line may change its type freely.
    Record unused = add("Cement", "CEM II");
    material_model().from_enhanced_dict(unused, {{"type", "Addition"}}, false);
    EXPECT_EQ(material_model().get(*unused.id()).get(material::type), "Addition");

    Record used = add("Cement", "CEM I");
    use_in_recipe(used);
    // refused_as_used true means the change must fail with UserInputError "{material_used}" and
    // status 400; false means it must not fail that way, though a ValueError from the type field
    // itself is allowed.
    struct Case {
        Value data;
        bool refused_as_used;
    };
    const std::vector<Case> cases = {
        {{{"type", "Cement"}, {"comment", "ok"}}, false},
        {{{"type", "Addition"}}, true},
        // Only the letter case differs: no change for this rule (the field itself refuses it).
        {{{"type", "CEMENT"}}, false},
        // The browser always sends the type; a mapping without it reads as the empty type.
        {{{"comment", "no type"}}, true},
    };
    for (const auto& test : cases) {
        // Each case starts from the stored row, so a refused case leaves nothing behind for the
        // next one.
        Record record = material_model().get(*used.id());
        bool refused_as_used = false;
        try {
            material_model().from_enhanced_dict(record, test.data, false);
        } catch (const UserInputError& error) {
            EXPECT_STREQ(error.what(), "{material_used}");
            EXPECT_EQ(error.status(), 400);
            refused_as_used = true;
        } catch (const ValueError&) {
        }
        EXPECT_EQ(refused_as_used, test.refused_as_used) << test.data.dump();
    }
    // Only the first case saved: the type is still Cement and its comment "ok" is kept.
    EXPECT_EQ(material_model().get(*used.id()).get(material::type), "Cement");
    EXPECT_EQ(material_model().get(*used.id()).get(material::comment), "ok");
}

TEST_F(Materials, GuiChangesAndDeletesAskForANewListButFailedSavesAndDirectSavesDoNot) {
    // Order matters here: the flag is checked after a direct save, then after two failed saves,
    // and exchange(false) reads and clears it so the rename and the delete are each checked on
    // their own.
    Record cement = add("Cement", "CEM I");
    EXPECT_FALSE(glo::export_material_ini.load()) << "a direct save";

    Record record = material_model().new_record();
    EXPECT_THROW(
        material_model().from_enhanced_dict(record, {{"type", "Cement"}, {"name", "CEM I"}}, true),
        db::IntegrityError); // the name is taken
    // Density 50 lies outside [0.1, 10], so this JSON save is refused.
    EXPECT_THROW(material_model().from_json_dict(cement, {{"density", 50.0}}), RuleViolation);
    EXPECT_FALSE(glo::export_material_ini.load()) << "failed saves";

    material_model().from_json_dict(cement, {{"name", "CEM I 42,5"}});
    EXPECT_TRUE(glo::export_material_ini.exchange(false));

    material_model().delete_instance(cement);
    EXPECT_TRUE(glo::export_material_ini.exchange(false));
    EXPECT_EQ(count(), 0);
}

// Deleting a material that a recipe line references fails in the database itself, and the row
// stays.
TEST_F(Materials, DeletingAMaterialUsedInARecipeIsRefusedByTheDatabase) {
    Record cement = add("Cement", "CEM I");
    use_in_recipe(cement);
    EXPECT_THROW(material_model().delete_instance(cement), db::IntegrityError);
    EXPECT_EQ(count(), 1);
}

// _name is the long name when that is not empty and the name otherwise, as Water with an empty
// long name shows. Searching "aggregate" finds nothing although Sand is an Aggregate, so the type
// caption stays out of the search text.
TEST_F(Materials, EnhancedMappingAndSearchLeaveTheTypeCaptionOut) {
    const Record sand = add("Aggregate", "Sand", "Washed sand 0/4");
    const Record water = add("Water", "Water", "");
    const Value sand_mapping = material_model().as_enhanced_dict(sand);
    EXPECT_EQ(sand_mapping["_name"], "Washed sand 0/4");
    EXPECT_EQ(sand_mapping["_type_str"], "{Aggregate}");
    EXPECT_EQ(material_model().as_enhanced_dict(water)["_name"], "Water");

    EXPECT_EQ(material_model().select().search("washed").count(), 1);
    EXPECT_EQ(material_model().select().search("aggregate").count(), 0);
}

// Worked: name "CEM I" with long name "CEM I 42,5 R" gives "CEM I (42,5 R)". A long name equal to
// the name, or equal but for trailing blanks, adds nothing; an unrelated long name is added whole
// in brackets; null and empty add nothing.
TEST_F(Materials, OptionTitleAppendsWhatTheLongNameAdds) {
    struct Case {
        const char* name;
        Value long_name;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"CEM I", "CEM I 42,5 R", "CEM I (42,5 R)"},
        {"CEM III", "CEM III", "CEM III"},
        {"CEM II", "CEM II   ", "CEM II"},
        {"Sand", "Washed sand 0/4", "Sand (Washed sand 0/4)"},
        {"Water", nullptr, "Water"},
        {"Plasticiser", "", "Plasticiser"},
    };
    for (const auto& test : cases) {
        const Record record = add("Admixture", test.name, test.long_name);
        EXPECT_EQ(material_model().as_form_option(record)["title"], test.title) << test.name;
    }
    // The option lists and the recipe form's groups use the same titles.
    const Value options = get_form_options(material_model().select(), false);
    EXPECT_EQ(options[0]["title"], "CEM I (42,5 R)");
    EXPECT_EQ(material_model().get_by_types()["Admixture"][0]["title"], "CEM I (42,5 R)");
    // An empty title stays empty.
    const Record record = material_model().select().first().value();
    EXPECT_EQ(material_model().as_form_option(record, "comment")["title"], "");
}

TEST_F(Materials, ListSectionHoldsTheFourKeysInOrder) {
    const Record cement = add("Cement", "CEM I", "CEM I 42,5 R");
    const Record water = add("Water", "Water");
    // The dumped texts are compared, so the key order id, Type, Name, LongName counts as well as
    // the values.
    EXPECT_EQ(material_model().as_ini_section(cement).dump(), Value({{"id", *cement.id()},
                                                                     {"Type", "Cement"},
                                                                     {"Name", "CEM I"},
                                                                     {"LongName", "CEM I 42,5 R"}})
                                                                  .dump());
    // A long name that was never set stays null rather than becoming empty text.
    EXPECT_TRUE(material_model().as_ini_section(water)["LongName"].is_null());
}

TEST_F(Materials, FormOffersMoistureOnlyForAggregates) {
    // keys collects the field keys of the form in the order the form lists them.
    const auto keys = [](const Value& data) {
        std::vector<std::string> found;
        const Value form = material_model().get_form(data).form;
        for (const auto& field : form["fields"]) {
            found.push_back(field["k"].get<std::string>());
        }
        return found;
    };
    const std::vector<std::string> base = {"type",           "name",    "long_name",
                                           "name_for_print", "density", "comment"};
    EXPECT_EQ(keys(Value::object()), base);
    EXPECT_EQ(keys({{"type", "Cement"}}), base);
    // Only the Aggregate type inserts internal_moisture, right after density.
    EXPECT_EQ(keys({{"type", "Aggregate"}}),
              std::vector<std::string>({"type", "name", "long_name", "name_for_print", "density",
                                        "internal_moisture", "comment"}));

    // With an id in the data the header shows it in brackets; the type field offers every allowed
    // type, the third being Cement with a translated title, and the name field is required.
    const Value form = material_model().get_form({{"id", 4}, {"type", "Cement"}}).form;
    EXPECT_EQ(form["header"], "{Material} [4]");
    const Value& type = form["fields"][0];
    EXPECT_EQ(type["options"].size(), ALLOWED_TYPES.size());
    EXPECT_EQ(type["options"][2], Value({{"id", "Cement"}, {"title", "{Cement}"}}));
    EXPECT_EQ(form["fields"][1]["required"], true);
}

TEST_F(Materials, ListOffersStockMovementsOnlyWithTheStockModule) {
    const auto action_names = [](const Value& form) {
        std::vector<std::string> names;
        for (const auto& action : form["actions"]) {
            names.push_back(action["name"].get<std::string>());
        }
        return names;
    };
    Value form = material_model().get_list_form(std::nullopt);
    // Without the stock module the row actions are edit, hide and delete.
    EXPECT_EQ(form["order_by_default"], "name");
    EXPECT_EQ(action_names(form),
              std::vector<std::string>({"{Edit record}", "{Hide record}", "{Delete record}"}));
    std::vector<std::string> orderable;
    // Each orderable column orders by its own key; the type caption column at index 1 has no
    // order_by and so is left out of the orderable list.
    for (const auto& column : form["columns"]) {
        if (column.contains("order_by")) {
            EXPECT_EQ(column["order_by"], column["k"]);
            orderable.push_back(column["k"].get<std::string>());
        }
    }
    EXPECT_EQ(form["columns"][1], Value({{"k", "_type_str"}, {"title", "{type}"}}));
    EXPECT_EQ(orderable, std::vector<std::string>({"name", "long_name", "name_for_print", "density",
                                                   "internal_moisture", "comment"}));

    // Turning the stock module on adds the stock movements action as the second one; TearDown
    // resets glo::setup afterwards.
    glo::setup = {{"module_stock", true}};
    form = material_model().get_list_form(std::nullopt);
    EXPECT_EQ(action_names(form), std::vector<std::string>({"{Edit record}", "{StockMovements}",
                                                            "{Hide record}", "{Delete record}"}));
    EXPECT_EQ(form["actions"][1], Value({{"icon", "fa-layer-group"},
                                         {"name", "{StockMovements}"},
                                         {"route", "StockMovement.list"}}));
}

TEST_F(Materials, StockMovementSearchTextIsTheOneItsWholeMappingGives) {
    const Record cement = add("Cement", "CEM I", "Cement Mokrá 42,5");
    const Record sand = add("Aggregate", "0/4");
    const auto& movements = stock_movement_model();
    // Each case saves a movement and checks that the text stored in SEARCH_STRING equals both
    // search_text and the text built from its enhanced mapping. The tokens show that the text
    // holds the long name lower-cased and without its accent ("mokra"), holds the aggregate name
    // "0/4", and writes a zero weight with its sign as "+0".
    const struct {
        const Record* material;
        double weight;
        Value sheet_number;
        Value comment;
        const char* expected; // a token the text must hold
    } cases[] = {
        {&cement, -320.5, nullptr, "Used to produce order 7, batch 3", "mokra"},
        {&sand, 20000.0, "DL-12", nullptr, "0/4"},
        {&sand, 0.0, nullptr, nullptr, "+0"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.expected);
        Record movement = movements.new_record();
        movement.set(stock_movement::material.name, *test_case.material->id());
        movement.set(stock_movement::weight.name, test_case.weight);
        // A fixed timestamp keeps the text independent of the clock.
        movement.set(stock_movement::t.name, 1719813909LL);
        movement.set(stock_movement::sheet_number.name, test_case.sheet_number);
        movement.set(stock_movement::comment.name, test_case.comment);
        movements.save(movement);
        // Reading the row back makes the comparison use the stored search string, not only the
        // record held in memory.
        movement = movements.get(*movement.id());
        const std::string text = movements.search_text(movement);
        EXPECT_EQ(text, movements.search_text_from(movements.as_enhanced_dict(movement)));
        EXPECT_NE(text.find(test_case.expected), std::string::npos) << text;
        EXPECT_EQ(movement.get(SEARCH_STRING), text);
    }
}

} // namespace
} // namespace qeldispatch::model
