// Recipes with their material lines, copies and UFI codes, the replacement of a material in all
// recipes, the push of a defaults set into its recipes, the recipe and defaults forms and lists,
// sampling and samples.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/recipe.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

using qel::testing::LogCapture;

// Each test gets its own migrated SQLite database in a temporary directory, holding four materials
// whose ids sit in the fields below; the two cements of one type let a material be replaced by
// another of the same type, and let the form count two options under "Cement".
class Recipes : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    long long cement = 0;
    long long cement2 = 0;
    long long water = 0;
    long long ash = 0; // an addition

    void SetUp() override {
        // Every model call in the tests reads the database bound here, so this must run before any
        // material is added.
        db::mount_and_migrate_db(dir / "recipes.sqlite3", QEL_SOURCE_DIR + "/migrations");
        cement = add_material("Cement", "CEM I");
        cement2 = add_material("Cement", "CEM II");
        water = add_material("Water", "Voda");
        // The only material of type Addition: a recipe line with a nonzero k-value or k-ratio is
        // accepted only on it.
        ash = add_material("Addition", "Popílek");
    }
    void TearDown() override {
        // Clears the lock rule that a test may install, so it cannot lock the list forms of later
        // tests; this happens before the database is unbound.
        set_table_lock_rule(nullptr);
        db::unbind_database();
    }

    // The id is read after save, which gives the new row its id.
    static long long add_material(const std::string& type, const std::string& name) {
        Record material = material_model().new_record();
        material.set(material::type.name, type);
        material.set(material::name.name, name);
        material_model().save(material);
        return *material.id();
    }
    // Goes through from_enhanced_dict with create set, the path the browser's data takes, so the
    // production row, the UFI check and the `_materials` lines are all handled as in real use.
    static Record add_recipe(Value data) {
        Record recipe = recipe_model().new_record();
        recipe_model().from_enhanced_dict(recipe, std::move(data), true);
        return recipe;
    }
    // Goes through from_enhanced_dict as well, so the defaults validation (no negative real
    // parameter) applies here too.
    static long long add_defaults(const Value& data) {
        Record defaults = defaults_model().new_record();
        defaults_model().from_enhanced_dict(defaults, data, true);
        return *defaults.id();
    }
    // (material, weight) of each stored line, in line order.
    static std::vector<std::pair<long long, Value>> lines_of(long long recipe_id) {
        std::vector<std::pair<long long, Value>> lines;
        for (const auto& line : recipe_model().materials(recipe_model().get(recipe_id))) {
            // The material is dereferenced because entries without a material are never stored;
            // the weight stays a Value so a weight sent as null can be compared with the 0.0 it is
            // stored as.
            lines.emplace_back(*line.get(recipe_material::material),
                               line.get(recipe_material::weight.name));
        }
        return lines;
    }
    // get_item_by_id gives the dict that lists and forms send to the browser, with the underscore
    // keys added by as_enhanced_dict.
    static Value enhanced(long long recipe_id) { return recipe_model().get_item_by_id(recipe_id); }
};

TEST_F(Recipes, ANewRecipeGetsItsProductionRowAndReadingOneWritesNothing) {
    const Record recipe = add_recipe({{"name", "C 25/30"}});
    // A lambda so that each call queries the table again, after the raw delete below as well.
    const auto production_rows = [] { return recipe_production_model().select().count(); };
    EXPECT_EQ(production_rows(), 1);
    // A recipe of an older database, without its row: lists and forms read it as the defaults.
    db::database().execute("DELETE FROM \"RecipeProduction\"");
    // as_enhanced_dict falls back on production_or_default, so the recipe shows an unsaved row
    // with a zero total and its own id, and the count that follows stays 0.
    const Value listed = recipe_model().as_enhanced_dict(recipe_model().select().all().at(0));
    EXPECT_EQ(listed["_production"]["volume_total"], 0.0);
    EXPECT_EQ(listed["_production"]["recipe"], *recipe.id());
    EXPECT_EQ(enhanced(*recipe.id())["_sample_period_days"], nullptr);
    EXPECT_EQ(production_rows(), 0);
    // Its next save makes the row.
    Record stored = recipe_model().get(*recipe.id());
    // An update with create false goes through my_update, which writes the sampling period into
    // the production row and so creates the missing one.
    recipe_model().from_enhanced_dict(stored, {{"_sample_period_days", 7}}, false);
    EXPECT_EQ(production_rows(), 1);
    EXPECT_EQ(enhanced(*recipe.id())["_sample_period_days"], 7);
}

TEST_F(Recipes, UfiCodesAreStoredCanonicalAndMalformedOnesChangeNothing) {
    Record recipe = add_recipe({{"name", "C25"}, {"ufi_code", "ABCD1234EFGH5678"}});
    // Sixteen characters without separators are stored as four groups of four joined by dashes.
    EXPECT_EQ(recipe.get(recipe::ufi_code), "ABCD-1234-EFGH-5678");
    // Malformed in turn by an inner space, fifteen characters, an empty string and a doubled dash;
    // each is refused before anything is written, so the name change in the same data is lost too.
    for (const char* code : {"ABCD 1234EFGH5678", "ABCD1234EFGH567", "", "ABCD--1234-EFGH-5678"}) {
        SCOPED_TRACE(code);
        Record stored = recipe_model().get(*recipe.id());
        try {
            recipe_model().from_enhanced_dict(stored, {{"name", "changed"}, {"ufi_code", code}},
                                              false);
            ADD_FAILURE() << "accepted";
        } catch (const UserInputError& error) {
            EXPECT_STREQ(error.what(), "{ufi_code_invalid_format}");
        }
        EXPECT_EQ(recipe_model().get(*recipe.id()).get(recipe::name), "C25");
    }
    Record stored = recipe_model().get(*recipe.id());
    // Null, unlike the empty string above, is accepted and clears the code.
    recipe_model().from_enhanced_dict(stored, {{"ufi_code", nullptr}}, false);
    EXPECT_EQ(recipe_model().get(*recipe.id()).get(recipe::ufi_code), std::nullopt);
}

TEST_F(Recipes, AnUpdateRewritesTheLinesAndTheSamplingPeriods) {
    // The period in days arrives as the string "7" and is read back as the integer 7; the blank
    // entry and the entry with a null material are skipped, and the null weight of water is stored
    // as 0.
    Record recipe = add_recipe({{"name", "C25"},
                                {"_sample_period_volume", 50},
                                {"_sample_period_days", "7"},
                                {"_materials",
                                 {{{"material", cement}, {"weight", 300}},
                                  Value::object(),
                                  {{"material", nullptr}, {"weight", 5}},
                                  {{"material", water}, {"weight", nullptr}}}}});
    const long long id = *recipe.id();
    EXPECT_EQ(lines_of(id),
              (std::vector<std::pair<long long, Value>>{{cement, 300.0}, {water, 0.0}}));
    const Value item = enhanced(id);
    EXPECT_EQ(item["_sample_period_volume"], 50.0);
    EXPECT_EQ(item["_sample_period_days"], 7);
    EXPECT_EQ(item["_production"]["recipe"], id);
    // Three entries: the two stored lines and the blank one appended for the form.
    ASSERT_EQ(item["_materials"].size(), 3U);
    EXPECT_EQ(item["_materials"][0], Value({{"recipe", id},
                                            {"material", cement},
                                            {"weight", 300.0},
                                            {"delay", nullptr},
                                            {"declared_type", nullptr},
                                            {"k_value", nullptr},
                                            {"k_ratio", nullptr}}));
    EXPECT_EQ(item["_materials"][2], Value::object());
    // The note is a translation text whose placeholders are filled in by the form, not here.
    EXPECT_EQ(
        item["_produced_note"],
        "{Produced __produced_amount m3. Last sample: __last_sample_amount m3, date: __date}");

    // The browser sends back what it got, with the lines in a new order and one removed.
    Value data = item;
    // The lines come back in a new order, with the first cement swapped for cement2 without a
    // weight, which is stored as 0.
    data["_materials"] = {{{"material", water}, {"weight", 170}}, {{"material", cement2}}};
    // With the key absent from the data, the period in days ends up null.
    data.erase("_sample_period_days");
    Record stored = recipe_model().get(id);
    recipe_model().from_enhanced_dict(stored, data, false);
    EXPECT_EQ(lines_of(id),
              (std::vector<std::pair<long long, Value>>{{water, 170.0}, {cement2, 0.0}}));
    EXPECT_EQ(enhanced(id)["_sample_period_days"], nullptr);
    // The update reuses the recipe's production row rather than adding a second one.
    EXPECT_EQ(recipe_production_model().select().count(), 1) << "one production row per recipe";

    Record empty = add_recipe({{"name", "bez materiálu"}});
    // With no lines the list is empty: no blank entry is appended here.
    EXPECT_EQ(enhanced(*empty.id())["_materials"], Value::array());
}

TEST_F(Recipes, ARefusedLineUndoesTheWholeUpdate) {
    const long long id =
        *add_recipe({{"name", "C25"}, {"_materials", {{{"material", cement}, {"weight", 300}}}}})
             .id();
    struct Case {
        Value line;
        std::string error;
    };
    // A material id that does not exist, a k-value on water, and a k-ratio given as the string "1"
    // on a cement; the last two fail the same line validation.
    const Case cases[] = {
        {{{"material", 999}, {"weight", 1}}, "Material matching query does not exist."},
        {{{"material", water}, {"k_value", 0.4}},
         "Cannot set k_value or k_ratio for RecipeMaterial, which is not of type 'Addition'"},
        {{{"material", cement2}, {"k_ratio", "1"}},
         "Cannot set k_value or k_ratio for RecipeMaterial, which is not of type 'Addition'"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.line.dump());
        Record stored = recipe_model().get(id);
        try {
            // The ash line before the bad one is valid; since name, period and lines are written
            // in one exclusive transaction, the bad line must undo the name, the period and the
            // ash line as well.
            recipe_model().from_enhanced_dict(
                stored,
                {{"name", "changed"},
                 {"_sample_period_days", 3},
                 {"_materials", {{{"material", ash}, {"weight", 20}}, item.line}}},
                false);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), item.error);
        }
        EXPECT_EQ(recipe_model().get(id).get(recipe::name), "C25");
        EXPECT_EQ(lines_of(id), (std::vector<std::pair<long long, Value>>{{cement, 300.0}}));
        // The period in days is still null, so the production row's change was undone too.
        EXPECT_EQ(enhanced(id)["_sample_period_days"], nullptr);
    }
    // k-values with a zero value, and any on an addition, are accepted.
    Record stored = recipe_model().get(id);
    // A k-value of 0 on a cement passes, since only a nonzero value needs an Addition.
    recipe_model().from_enhanced_dict(stored,
                                      {{"_materials",
                                        {{{"material", cement}, {"k_value", 0}},
                                         {{"material", ash}, {"k_value", 0.4}, {"k_ratio", 1}}}}},
                                      false);
    EXPECT_EQ(lines_of(id).size(), 2U);
}

TEST_F(Recipes, ACopyNeedsANewNumberAndGetsItsOwnLinesAndProduction) {
    Record original = add_recipe({{"number", "101"},
                                  {"name", "C25"},
                                  {"_sample_period_volume", 50},
                                  {"_materials", {{{"material", cement}, {"weight", 300}}}}});
    const long long id = *original.id();
    // Raw SQL gives the original a production total of 80, to show that the copy does not inherit
    // it.
    db::database().execute("UPDATE RecipeProduction SET volume_total = 80 WHERE recipe = ?", {id});

    Value data = enhanced(id);
    data["_action"] = "copy";
    Record target = recipe_model().get(id);
    // The copy keeps the original's number "101", the database refuses it with IntegrityError, and
    // no recipe is added.
    EXPECT_THROW(recipe_model().from_enhanced_dict(target, data, false), db::IntegrityError);
    EXPECT_EQ(recipe_model().select().count(), 1);

    data["number"] = "102";
    // With a new number the copy is saved and `target` becomes the new record, not the original.
    recipe_model().from_enhanced_dict(target, data, false);
    ASSERT_NE(target.id(), id) << "the record becomes the copy";
    const Value copy = enhanced(*target.id());
    EXPECT_EQ(copy["number"], "102");
    EXPECT_EQ(copy["name"], "C25");
    EXPECT_EQ(lines_of(*target.id()), lines_of(id));
    // The sampling period is copied, while the copy's production total starts at 0 and the
    // original keeps its 80.
    EXPECT_EQ(copy["_sample_period_volume"], 50.0);
    EXPECT_EQ(copy["_production"]["volume_total"], 0.0);
    EXPECT_EQ(enhanced(id)["_production"]["volume_total"], 80.0);
    EXPECT_EQ(enhanced(id)["number"], "101");
}

TEST_F(Recipes, OptionTitlesListColumnsAndSearch) {
    const long long defaults = add_defaults({{"name", "Léto"}});
    const Record numbered = add_recipe(
        {{"number", "101"}, {"name", "Beton Žďár"}, {"description", "S3"}, {"defaults", defaults}});
    const Record plain = add_recipe({{"name", "Potěr"}});
    // A recipe without number or description gets just its name as title.
    EXPECT_EQ(recipe_model().as_form_option(numbered)["title"], "101: Beton Žďár (S3)");
    EXPECT_EQ(recipe_model().as_form_option(plain)["title"], "Potěr");

    const Value item = enhanced(*numbered.id());
    EXPECT_EQ(item["_defaults_name"], "Léto");
    // `_defaults` carries the set's own enhanced dict, whose `_recipe_names` lists the option
    // titles of the recipes that follow it.
    EXPECT_EQ(item["_defaults"]["_recipe_names"], Value({"101: Beton Žďár (S3)"}));
    EXPECT_EQ(enhanced(*plain.id())["_defaults"], Value::object());
    EXPECT_EQ(enhanced(*plain.id())["_defaults_name"], nullptr);

    // The search ignores case and diacritics ("zdar" finds "Žďár") and also matches the defaults
    // set's name ("leto"); the produced note is not searched, and an empty query finds both
    // recipes.
    for (const auto& [query, expected] : std::vector<std::pair<std::string, long long>>{
             {"zdar", 1}, {"BETON leto", 1}, {"produced", 0}, {"potěr", 1}, {"", 2}}) {
        EXPECT_EQ(recipe_model().select().search(query).count(), expected) << query;
    }

    // The list form without a user offers three actions, the second of them the copy route.
    const Value list = recipe_model().get_list_form(std::nullopt);
    EXPECT_EQ(list["order_by_default"], "number");
    ASSERT_EQ(list["actions"].size(), 3U);
    EXPECT_EQ(
        list["actions"][1],
        Value({{"icon", "fa-copy"}, {"name", "{Duplicate recipe}"}, {"route", "Recipe.copy"}}));
    // With a lock rule that answers true for every model and user, the list form for a user offers
    // no actions.
    set_table_lock_rule([](const Model&, const RequestUser&) { return true; });
    EXPECT_EQ(recipe_model().get_list_form(RequestUser{1, "clerk"})["actions"], Value::array());
}

TEST_F(Recipes, ReplacingAMaterial) {
    // Lines without a weight, which are stored with weight 0.
    const long long a = *add_recipe({{"name", "A"}, {"_materials", {{{"material", cement}}}}}).id();
    const long long b =
        *add_recipe(
             {{"name", "B"}, {"_materials", {{{"material", cement}}, {{"material", water}}}}})
             .id();
    const auto names = [](const std::vector<Record>& recipes) {
        std::vector<std::string> result;
        for (const auto& recipe : recipes) {
            result.push_back(*recipe.get(recipe::name));
        }
        return result;
    };
    // The dry run returns the recipe of each cement line, A then B, and leaves the lines as they
    // were.
    EXPECT_EQ(names(recipe_model().replace_materials(cement, cement2, true)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(lines_of(a)[0].first, cement) << "a dry run changes nothing";

    try {
        // B already holds cement, so moving its water to cement is refused; A holds no water and
        // is not named in the message.
        recipe_model().replace_materials(water, cement, false);
        ADD_FAILURE() << "accepted";
    } catch (const UserInputError& error) {
        EXPECT_STREQ(error.what(), "{material_already_in_recipes}: B");
    }
    // The refusal left B's water line in place.
    EXPECT_EQ(lines_of(b)[1].first, water);

    // Without the flag the move is real; B's water line is untouched because only lines of the
    // moved material change.
    EXPECT_EQ(names(recipe_model().replace_materials(cement, cement2)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(lines_of(a)[0].first, cement2);
    EXPECT_EQ(lines_of(b)[0].first, cement2);
    EXPECT_EQ(lines_of(b)[1].first, water);
}

TEST_F(Recipes, PushingDefaultsChangesOnlyTheValuesThatStillFollowTheSet) {
    // `following` holds the set's value 90, `changed` differs from it, and `other` follows no set,
    // though its value equals the set's.
    const long long set = add_defaults({{"name", "Zima"}, {"mixing_duration", 90}});
    const long long following =
        *add_recipe({{"name", "follows"}, {"defaults", set}, {"mixing_duration", 90}}).id();
    const long long changed =
        *add_recipe({{"name", "by hand"}, {"defaults", set}, {"mixing_duration", 120}}).id();
    const long long other = *add_recipe({{"name", "other"}, {"mixing_duration", 90}}).id();
    const auto value = [](long long id, const char* key) { return enhanced(id)[key]; };

    // A negative value refuses everything, the push included.
    Record defaults = defaults_model().get(set);
    // The negative k-value fails the set's validation with ValueError; because the push shares one
    // exclusive transaction with the set's update, neither the recipes nor the set change.
    EXPECT_THROW(
        defaults_model().from_enhanced_dict(
            defaults, {{"mixing_duration", 100}, {"k_value", -1}, {"_do_replace", true}}, false),
        ValueError);
    EXPECT_EQ(value(following, "mixing_duration"), 90.0);
    EXPECT_EQ(defaults_model().get(set).get("mixing_duration"), 90.0);

    // Captures the log so the per-recipe message of the push can be checked.
    LogCapture log;
    // Both values are pushed: mixing goes from 90 to 100 only where the recipe still held 90, and
    // the opening duration reaches every recipe of the set whose value, like the set's old one,
    // was null.
    defaults_model().from_enhanced_dict(
        defaults, {{"mixing_duration", 100}, {"mixer_opening_duration", 4}, {"_do_replace", true}},
        false);
    EXPECT_EQ(value(following, "mixing_duration"), 100.0);
    EXPECT_EQ(value(following, "mixer_opening_duration"), 4.0) << "both were null";
    EXPECT_EQ(value(changed, "mixing_duration"), 120.0);
    EXPECT_EQ(value(changed, "mixer_opening_duration"), 4.0);
    EXPECT_EQ(value(other, "mixing_duration"), 90.0);
    // One INFO line per updated recipe, naming the set and the recipe by id and name.
    EXPECT_TRUE(log.contains("INFO: updated default " + std::to_string(set) + " (Zima) in recipe " +
                             std::to_string(following) + " (follows)"));

    // With `_do_replace` false only the set's own value changes.
    defaults_model().from_enhanced_dict(defaults, {{"mixing_duration", 60}, {"_do_replace", false}},
                                        false);
    EXPECT_EQ(value(following, "mixing_duration"), 100.0);
    EXPECT_EQ(defaults_model().get(set).get("mixing_duration"), 60.0);
}

TEST_F(Recipes, TheDefaultsFormAsksBeforeTouchingItsRecipes) {
    const long long set = add_defaults({{"name", "Zima"}});
    // No recipe follows the set yet, so the form asks nothing.
    Value form = defaults_model().get_form(defaults_model().get_item_by_id(set)).form;
    EXPECT_FALSE(form.contains("confirmation_popup"));
    add_recipe({{"number", "7"}, {"name", "C30"}, {"defaults", set}});
    form = defaults_model().get_form(defaults_model().get_item_by_id(set)).form;
    const Value& popup = form["confirmation_popup"];
    EXPECT_EQ(popup["subtitle_items"], Value({"7: C30"}));
    // Cancel, then two buttons that post the form to the same update route, one with `_do_replace`
    // true and one with false.
    ASSERT_EQ(popup["buttons"].size(), 3U);
    EXPECT_EQ(popup["buttons"][0]["callbacks"], Value({"cancel"}));
    for (const auto& [index, replace] : {std::pair{1, true}, std::pair{2, false}}) {
        EXPECT_EQ(popup["buttons"][index]["url"], "update/Defaults/" + std::to_string(set));
        EXPECT_EQ(popup["buttons"][index]["data"], Value({{"_do_replace", replace}}));
        EXPECT_EQ(popup["buttons"][index]["callbacks"], Value({"confirm", "back"}));
    }
}

// The recipe form's field of a key, searched in the two columns.
Value form_field(const Value& form, const std::string& key) {
    // The first two entries of `fields` are the form's two columns; a key found in neither gives
    // null.
    for (const auto& group : {form["fields"][0], form["fields"][1]}) {
        for (const auto& field : group) {
            // Entries without a "k" compare as the empty string and never match a real key.
            if (field.value("k", "") == key) {
                return field;
            }
        }
    }
    return nullptr;
}

// The texts of the top-level infobox entries of the form, in the form's order.
std::vector<std::string> warnings(const Value& form) {
    std::vector<std::string> texts;
    for (const auto& field : form["fields"]) {
        if (field.is_object() && field.contains("_infobox")) {
            texts.push_back(field["text"]);
        }
    }
    return texts;
}

TEST_F(Recipes, TheRecipeFormWarnsAboutCementAndDurations) {
    struct Case {
        Value lines;
        bool cement_warning;
    };
    // Only water, a cement weighing 0, and a cement with weight "300" given as a string: only the
    // last counts as having cement.
    const Case cases[] = {
        {{{{"material", water}, {"weight", 170}}}, true},
        {{{{"material", cement}, {"weight", 0}}}, true},
        {{{{"material", water}, {"weight", 170}}, {{"material", cement}, {"weight", "300"}}},
         false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.lines.dump());
        // The mixing duration is set, the opening duration is an empty string and the semi-opening
        // duration is absent, so those two are warned about every time.
        const auto [form, data] = recipe_model().get_form({{"name", "C25"},
                                                           {"mixing_duration", 60},
                                                           {"mixer_opening_duration", ""},
                                                           {"_materials", item.lines}});
        // The cement infobox is there in every case, with empty text when cement is present, so
        // the list always has three entries.
        const std::string cement_text = item.cement_warning ? "{missing_recipe_cement}" : "";
        EXPECT_EQ(warnings(form), (std::vector<std::string>{
                                      cement_text, "{missing_recipe_mixer_semi_opening_duration}",
                                      "{missing_recipe_mixer_opening_duration}"}));
        // A blank entry ends the lines, and each line gets the type of its material.
        EXPECT_EQ(data["_materials"].back(), Value::object());
        EXPECT_EQ(data["_materials"][0]["type"],
                  item.lines[0]["material"] == water ? "Water" : "Cement");
    }
    const auto [form, data] =
        recipe_model().get_form({{"name", "C25"},
                                 {"ufi_code", "abcd1234efgh5678"},
                                 {"_materials",
                                  {{{"material", cement}, {"weight", 300.004}},
                                   Value::object(),
                                   {{"material", water}, {"weight", 170}}}}});
    // The form puts the UFI code in dashed groups but keeps the case it was given.
    EXPECT_EQ(data["ufi_code"], "abcd-1234-efgh-5678");
    // Two lines and one blank entry: the blank in the middle is dropped and one is added at the
    // end.
    EXPECT_EQ(data["_materials"].size(), 3U) << "the blank entry moves to the end";
    EXPECT_TRUE(form["buttons_after_children"]);
    const Value& lines = form["fields"].back();
    EXPECT_EQ(lines["_materials"], data["_materials"]);
    EXPECT_EQ(lines["_locked"], false);
    EXPECT_EQ(lines["_all_materials"]["Cement"].size(), 2U);
    const Value& header = form["fields"][form["fields"].size() - 2];
    // The total 300.004 + 170 = 470.004 comes out as 470.0, so the header's weight is rounded.
    EXPECT_EQ(header["_translation_args"]["__weight"], 470.0);
    // The unsaved recipe has no production data, so each placeholder of the note reads unknown.
    EXPECT_EQ(form_field(form, "_produced_note")["_translation_args"],
              Value({{"__produced_amount", "{unknown}"},
                     {"__last_sample_amount", "{unknown}"},
                     {"__date", "{unknown}"}}));
}

TEST_F(Recipes, TheRecipeFormAppliesDefaultsAndHintsWhereTheRecipeDiffers) {
    // The set has a null k-value and values for the batch limit and mixing duration.
    const long long set = add_defaults({{"name", "Léto"},
                                        {"batch_volume_limit", 2},
                                        {"mixing_duration", 90},
                                        {"k_value", nullptr}});
    const long long id = *add_recipe({{"name", "C25"},
                                      {"defaults", set},
                                      {"batch_volume_limit", 1.5},
                                      {"mixing_duration", "90.0"}})
                              .id();
    // The batch limit 1.5 differs from the set's 2 and gets a hint; mixing "90.0" equals 90, both
    // k-values are null, and name and number are no parameters, so none of these gets one.
    auto [form, data] = recipe_model().get_form(enhanced(id));
    EXPECT_EQ(form_field(form, "batch_volume_limit")["hint"], "{Value modified}\n{Default}: 2");
    for (const char* key : {"mixing_duration", "k_value", "name", "number"}) {
        EXPECT_FALSE(form_field(form, key).contains("hint")) << key;
    }
    EXPECT_TRUE(form_field(form, "defaults")["_field_defaults"]);
    // The defaults choice opens with an empty option of null id and title.
    EXPECT_EQ(form_field(form, "defaults")["options"],
              Value({{{"id", nullptr}, {"title", nullptr}}, {{"id", set}, {"title", "Léto"}}}));

    Value item = enhanced(id);
    // The "apply" action copies the set's values into the form data and is itself removed from the
    // data; the null k-value of the set is not applied, so the 0.3 set here stays and now differs
    // from it.
    item["_action"] = "apply";
    item["k_value"] = 0.3;
    FormAndData applied = recipe_model().get_form(item);
    form = std::move(applied.form);
    data = std::move(applied.data);
    EXPECT_FALSE(data.contains("_action"));
    EXPECT_EQ(data["batch_volume_limit"], 2.0);
    EXPECT_EQ(data["k_value"], 0.3) << "a default without a value is not applied";
    EXPECT_FALSE(form_field(form, "batch_volume_limit").contains("hint"));
    EXPECT_EQ(form_field(form, "k_value")["hint"], "{Value modified}\n{Default}: {not_set}");
}

TEST_F(Recipes, SamplesAreDueByVolumeOrByTime) {
    const RecipeProductionModel& productions = recipe_production_model();
    // 86400 seconds; the time rule compares whole periods of days in seconds.
    constexpr double DAY = 24 * 3600;
    struct Case {
        Value period_volume, period_days;
        double total, last_volume, last_t, now;
        bool due;
    };
    // By volume, due when the total exceeds the last sample by the period: 149.9 - 100 = 49.9 is
    // not due, 150 - 100 = 50 is; zero periods never make a sample due; by time, with last sample
    // at 1e9, due at 1e9 + 604800 and not one second earlier.
    const Case cases[] = {
        {50, nullptr, 149.9, 100, 0, 1e9, false},
        {50, nullptr, 150, 100, 0, 1e9, true},
        {0, 0, 1000, 0, 0, 1e9, false},
        {nullptr, 7, 0, 0, 0, 1e9, true},
        {nullptr, 7, 0, 0, 1e9, 1e9 + 7 * DAY - 1, false},
        {nullptr, 7, 0, 0, 1e9, 1e9 + 7 * DAY, true},
    };
    for (const Case& item : cases) {
        // An unsaved record is enough: the check reads only the values set on it.
        Record production = productions.new_record();
        production.set(recipe_production::sample_period_volume.name, item.period_volume);
        production.set(recipe_production::sample_period_days.name, item.period_days);
        production.set(recipe_production::volume_total.name, item.total);
        production.set(recipe_production::sample_last_volume.name, item.last_volume);
        production.set(recipe_production::sample_last_t.name, item.last_t);
        EXPECT_EQ(productions.is_time_to_take_sample(production, item.now), item.due)
            << item.total << " " << item.now;
    }
}

TEST_F(Recipes, TakingASampleMovesTheLastSampleAndRecordsIt) {
    const Record recipe = add_recipe({{"name", "C25 Hrubá"}, {"_sample_period_volume", 50}});
    Record production = recipe_model().get_or_create_production(recipe);
    // The stored total becomes 150 while the record in memory still holds the old one, so the
    // sample must read the row as stored now.
    db::database().execute("UPDATE RecipeProduction SET volume_total = 150 WHERE id = ?",
                           {*production.id()});
    LogCapture log;
    // The empty comment is stored as null and the fractional time is cut to whole seconds.
    recipe_production_model().take_sample(production, "", 1700000000.7);
    EXPECT_TRUE(log.contains("INFO: Sample of C25 Hrubá was taken by 'None' at 150.0 m3 of total "
                             "production"));
    const Record stored = recipe_production_model().get(*production.id());
    EXPECT_EQ(stored.get(recipe_production::sample_last_volume), 150.0);
    EXPECT_EQ(stored.get(recipe_production::sample_last_t), 1700000000);
    // Right after the sample the total equals the last sampled volume, so the volume rule is not
    // due at that moment.
    EXPECT_FALSE(recipe_production_model().is_time_to_take_sample(stored, 1700000000));

    const auto samples = sample_model().select().all();
    ASSERT_EQ(samples.size(), 1U);
    const Value sample = sample_model().as_enhanced_dict(samples[0]);
    EXPECT_EQ(sample["recipe"], *recipe.id());
    EXPECT_EQ(sample["t"], 1700000000);
    EXPECT_EQ(sample["comment"], nullptr);
    // A new sample gets equal, nonzero creation and change times.
    EXPECT_EQ(sample["audit_created_at"], sample["audit_changed_at"]);
    EXPECT_NE(sample["audit_created_at"], 0);
    EXPECT_EQ(sample["_recipe_name"], "C25 Hrubá");
    // Two decimals, a no-break space, then the unit.
    EXPECT_EQ(sample["_volume_total_str"], "150.00\u00A0m³");
    // Samples are found through their recipe's name, again ignoring diacritics.
    EXPECT_EQ(sample_model().select().search("hruba").count(), 1);

    const Value list = sample_model().get_list_form(std::nullopt);
    EXPECT_EQ(list["order_by_default"], "!t");
    // Samples come only from take_sample: their list has no add button and no actions.
    EXPECT_EQ(list["add_button"], false);
    EXPECT_EQ(list["actions"], Value::array());

    Record referenced = recipe_model().get(*recipe.id());
    // The sample refers to the recipe, so deleting the recipe raises IntegrityError.
    EXPECT_THROW(recipe_model().delete_instance(referenced), db::IntegrityError);
}

} // namespace
} // namespace qeldispatch::model
