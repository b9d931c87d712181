// Recipes through the HTTP routes of the running program: creating, listing, searching, copying
// and updating recipes with their material lines, pushing a defaults set into its recipes, taking
// samples, and the refusals that must leave the data as it was.
#include "web_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qel::e2e;

// One server is shared by every test of the suite, so records made by one test stay visible to the
// others; each test uses recipe names and numbers of its own.
class Recipes : public ::testing::Test {
protected:
    // The suite start-up cannot fail a test itself, so each test checks the shared server here and
    // stops early when it is missing.
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        // Three materials of the types Cement, Water and Addition are inserted straight into the
        // database; their ids are then looked up by name, because the insert does not return them.
        server = std::make_unique<DispatchServer>(ServerSetup{});
        auto db = server->database();
        for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
                 {"Cement", "CEM I 42,5"}, {"Water", "Voda"}, {"Addition", "Popílek"}}) {
            db.query("INSERT INTO Material (type, name) VALUES (?, ?)", {type, name});
        }
        cement = material_id("CEM I 42,5");
        water = material_id("Voda");
        ash = material_id("Popílek");
    }

    static void TearDownTestSuite() { stop_shared_server(server); }

    // std::stoll throws when the name is not found and single returns no digits.
    static long long material_id(const std::string& name) {
        return std::stoll(
            server->database().single("SELECT id FROM Material WHERE name = ?", {name}));
    }

    // Adds a recipe through the GUI; its id.
    static long long add_recipe(Browser& browser, const Json& data) {
        // When the answer carries no id the result is 0, and the failed status check has already
        // been recorded.
        const Answer answer = browser.post("/add/Recipe", data);
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body.value("id", 0LL);
    }

    // The stored lines of a recipe as "material:weight", in line order.
    static std::vector<std::string> lines_of(long long recipe) {
        std::vector<std::string> lines;
        for (const auto& row : server->database().query(
                 "SELECT material, weight FROM RecipeMaterial WHERE recipe = ? "
                 "ORDER BY sequence_number",
                 {std::to_string(recipe)})) {
            // Both values come back as the database's text, so a weight of 300 reads "300.0".
            lines.push_back(row[0] + ":" + row[1]);
        }
        return lines;
    }

    // A NULL column comes back as an empty string, as the k_value check of the defaults test
    // relies on.
    static std::string recipe_value(long long recipe, const std::string& column) {
        return server->database().single("SELECT \"" + column + "\" FROM Recipe WHERE id = ?",
                                         {std::to_string(recipe)});
    }

    // `query` goes into the URL as it is, so the caller must percent-encode it.
    static std::vector<std::string> names_found(Browser& browser, const std::string& query) {
        const Answer answer = browser.get("/select/Recipe?page=1&query=" + query);
        EXPECT_EQ(answer.status, 200) << answer.text;
        // The names come back as JSON text, quotes included, which is why the expected values are
        // quoted.
        return column(answer.body["data"], "name");
    }

    static inline std::unique_ptr<DispatchServer> server;
    static inline long long cement = 0;
    static inline long long water = 0;
    static inline long long ash = 0;
};

TEST_F(Recipes, CreateListSearchUpdateAndCopyWithTheirLines) {
    Browser browser(*server);
    // The material list holds a full line, an empty object and a line whose weight is null.
    const Answer added =
        browser.post("/add/Recipe", Json{{"number", "E-100"},
                                         {"name", "Beton Žďár"},
                                         {"description", "S3"},
                                         {"ufi_code", "ABCD1234EFGH5678"},
                                         {"_sample_period_volume", 50},
                                         {"_materials",
                                          {{{"material", cement}, {"weight", 300}},
                                           Json::object(),
                                           {{"material", water}, {"weight", nullptr}}}}});
    ASSERT_EQ(added.status, 200) << added.text;
    EXPECT_EQ(added.body["message"], "{record_added}");
    // A 16-character UFI code is returned in four groups of four joined by hyphens.
    EXPECT_EQ(added.body["ufi_code"], "ABCD-1234-EFGH-5678");
    // The answer keeps all three entries, while only two lines are stored: the blank entry gets no
    // row and the null weight is stored as 0.0.
    EXPECT_EQ(added.body["_materials"].size(), 3U) << "two lines and the blank entry";
    const long long id = added.body["id"].get<long long>();
    EXPECT_EQ(lines_of(id), (std::vector<std::string>{std::to_string(cement) + ":300.0",
                                                      std::to_string(water) + ":0.0"}));

    // The search ignores case and diacritics: "ZDAR" finds "Žďár".
    EXPECT_EQ(names_found(browser, "ZDAR"), (std::vector<std::string>{"\"Beton Žďár\""}));
    EXPECT_EQ(names_found(browser, "beton%20%C5%BE%C4%8F%C3%A1r"),
              (std::vector<std::string>{"\"Beton Žďár\""}));
    // A query whose first word matches but whose second does not finds nothing.
    EXPECT_TRUE(names_found(browser, "beton%20brno").empty());
    const Answer list = browser.get("/select/Recipe?page=1");
    EXPECT_EQ(list.body["form"]["actions"][1]["route"], "Recipe.copy");

    // The browser opens the recipe, changes a line and saves what it shows.
    const Answer detail = browser.get("/detail/Recipe/" + std::to_string(id));
    ASSERT_EQ(detail.status, 200) << detail.text;
    EXPECT_EQ(detail.body["form"]["header"], "{Recipe} [" + std::to_string(id) + "]");
    Json item = detail.body["item"];
    EXPECT_EQ(item["_sample_period_volume"], 50.0);
    // The weight is sent as the string "175" and stored as 175.0; the stored order follows the
    // posted order, water before cement.
    item["_materials"] = {{{"material", water}, {"weight", "175"}},
                          {{"material", cement}, {"weight", 320}}};
    const Answer updated = browser.post("/update/Recipe/" + std::to_string(id), item);
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(lines_of(id), (std::vector<std::string>{std::to_string(water) + ":175.0",
                                                      std::to_string(cement) + ":320.0"}));

    // A copy must change the number; it gets the lines and a production row of its own.
    item["_action"] = "copy";
    const Answer same_number = browser.post("/add/Recipe", item);
    EXPECT_EQ(same_number.status, 400);
    EXPECT_NE(same_number.error().find("UNIQUE constraint failed"), std::string::npos)
        << same_number.text;
    item["number"] = "E-101";
    const Answer copied = browser.post("/add/Recipe", item);
    ASSERT_EQ(copied.status, 200) << copied.text;
    const long long copy = copied.body["id"].get<long long>();
    EXPECT_NE(copy, id);
    EXPECT_EQ(lines_of(copy), lines_of(id));
    EXPECT_EQ(copied.body["_sample_period_volume"], 50.0);
    // Original and copy each have one production row, which makes a count of 2.
    EXPECT_EQ(
        server->database().single("SELECT COUNT(*) FROM RecipeProduction WHERE recipe IN (?, ?)",
                                  {std::to_string(id), std::to_string(copy)}),
        "2");
}

TEST_F(Recipes, RefusedWritesLeaveTheRecipeAsItWas) {
    Browser browser(*server);
    const long long id =
        add_recipe(browser, {{"number", "F-1"},
                             {"name", "Původní"},
                             {"_materials", {{{"material", cement}, {"weight", 300}}}}});
    const std::vector<std::string> lines = lines_of(id);
    struct Case {
        std::string target;
        Json body;
        int status;
        std::string error;
    };
    const std::string update = "/update/Recipe/" + std::to_string(id);
    // Each update case mixes something valid with one invalid value: in the second case the first
    // line uses the Addition material and only the cement line is refused, and in the third the
    // water line is fine and only the unknown material 987654 is refused.
    const Case cases[] = {
        {update,
         {{"name", "x"}, {"ufi_code", "ABCD 1234EFGH5678"}},
         400,
         "{ufi_code_invalid_format}"},
        {update,
         {{"name", "x"},
          {"_materials",
           {{{"material", ash}, {"k_value", 0.4}}, {{"material", cement}, {"k_value", 0.4}}}}},
         500,
         "Cannot set k_value or k_ratio for RecipeMaterial, which is not of type 'Addition'"},
        {update,
         {{"name", "x"},
          {"_materials", {{{"material", water}, {"weight", 150}}, {{"material", 987654}}}}},
         404,
         "{Material} {does not exist}"},
        {"/add/Recipe", {{"number", "F-1"}, {"name", "x"}}, 400, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.body.dump());
        const Answer answer = browser.post(item.target, item.body);
        EXPECT_EQ(answer.status, item.status) << answer.text;
        if (!item.error.empty()) {
            EXPECT_EQ(answer.error(), item.error);
        }
        // After every refusal the name and the lines are unchanged, so nothing of a refused write
        // is kept.
        EXPECT_EQ(recipe_value(id, "name"), "Původní");
        EXPECT_EQ(lines_of(id), lines);
    }
    // No recipe named "x" exists, so the refused add created nothing either.
    EXPECT_EQ(server->database().single("SELECT COUNT(*) FROM Recipe WHERE name = 'x'"), "0");
}

TEST_F(Recipes, ADefaultsSetPushesItsNewValuesOnlyWhenAskedAndValid) {
    Browser browser(*server);
    const Answer added =
        browser.post("/add/Defaults", Json{{"name", "Zima"}, {"mixing_duration", 90}});
    ASSERT_EQ(added.status, 200) << added.text;
    const long long set = added.body["id"].get<long long>();
    // "follows" keeps the set's own mixing_duration of 90, while "by hand" differs from it with
    // 120.
    const long long follows =
        add_recipe(browser, {{"name", "follows"}, {"defaults", set}, {"mixing_duration", 90}});
    const long long by_hand =
        add_recipe(browser, {{"name", "by hand"}, {"defaults", set}, {"mixing_duration", 120}});
    const std::string target = "/update/Defaults/" + std::to_string(set);

    const Answer form = browser.get("/detail/Defaults/" + std::to_string(set));
    // The confirmation popup of the set lists the recipes linked to it.
    EXPECT_EQ(form.body["form"]["confirmation_popup"]["subtitle_items"],
              Json({"follows", "by hand"}));

    // A negative k_value refuses the whole push: the valid mixing_duration does not reach the
    // recipes either.
    const Answer negative = browser.post(
        target, Json{{"mixing_duration", 100}, {"k_value", -1}, {"_do_replace", true}});
    EXPECT_EQ(negative.status, 500);
    EXPECT_EQ(negative.error(), "Defaults: negative value is not allowed");
    EXPECT_EQ(recipe_value(follows, "mixing_duration"), "90.0");
    EXPECT_EQ(recipe_value(follows, "k_value"), "");

    const Answer pushed = browser.post(
        target, Json{{"name", "Zima"}, {"mixing_duration", 100}, {"_do_replace", true}});
    ASSERT_EQ(pushed.status, 200) << pushed.text;
    // Only the recipe whose value equalled the set's old value takes the new one; "by hand" keeps
    // 120.
    EXPECT_EQ(recipe_value(follows, "mixing_duration"), "100.0");
    EXPECT_EQ(recipe_value(by_hand, "mixing_duration"), "120.0");
    EXPECT_TRUE(server->wait_for_log("updated default " + std::to_string(set) +
                                     " (Zima) in recipe " + std::to_string(follows) +
                                     " (follows)"));

    // With _do_replace false the set itself is updated to 80 while its recipes keep their values.
    const Answer kept = browser.post(target, Json{{"mixing_duration", 80}, {"_do_replace", false}});
    ASSERT_EQ(kept.status, 200) << kept.text;
    EXPECT_EQ(recipe_value(follows, "mixing_duration"), "100.0");
    EXPECT_EQ(server->database().single("SELECT mixing_duration FROM Defaults WHERE id = ?",
                                        {std::to_string(set)}),
              "80.0");
}

TEST_F(Recipes, TakingASampleKeepsTheRecipeFromBeingDeleted) {
    Browser browser(*server);
    // The recipe is given a sample period in days, with no material lines.
    const long long id = add_recipe(browser, {{"name", "Vzorkovaný"}, {"_sample_period_days", 7}});
    const std::string recipe = std::to_string(id);
    const Answer taken = browser.post("/sample/taken/" + recipe, Json{{"comment", "krychle"}});
    ASSERT_EQ(taken.status, 200) << taken.text;
    EXPECT_EQ(taken.body, Json({{"message", "Sample taken"}}));
    // The audit line names user None here, as this server runs without the login module.
    EXPECT_TRUE(
        server->wait_for_log("AUDIT: sample was taken for Recipe." + recipe + ", user None"));

    // The sample list is searched without diacritics and still finds the sample by its recipe's
    // name.
    const Answer samples = browser.get("/select/Sample?page=1&query=vzorkovany");
    ASSERT_EQ(samples.status, 200) << samples.text;
    ASSERT_EQ(samples.body["data"].size(), 1U) << samples.text;
    EXPECT_EQ(samples.body["data"][0]["_recipe_name"], "Vzorkovaný");
    EXPECT_EQ(samples.body["data"][0]["comment"], "krychle");
    // Taking the sample sets the recipe's production row's last sample time to something other
    // than 0.
    EXPECT_NE(server->database().single(
                  "SELECT sample_last_t FROM RecipeProduction WHERE recipe = ?", {recipe}),
              "0");

    // The sample now refers to the recipe, so its deletion is refused and the recipe stays.
    const Answer refused = browser.post("/delete/Recipe/" + recipe);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "Recipe[" + recipe + "] {instance_used_no_delete}");
    EXPECT_EQ(recipe_value(id, "name"), "Vzorkovaný");

    // A recipe id that does not exist gives 404, even with a null comment.
    const Answer missing = browser.post("/sample/taken/987654", Json{{"comment", nullptr}});
    EXPECT_EQ(missing.status, 404);
}

} // namespace
