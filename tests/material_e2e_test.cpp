// Materials through the running program: the generic routes with their refusals, and the
// material list that the main loop writes for the manager after a change or on request.
#include "web_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qel::e2e;

// The material list of a root, as the manager finds it.
fs::path material_list(const DispatchServer& server) {
    // The path is under the server's temporary root, so each server has its own list.
    return server.root.path() / "comm/material/material.ini";
}

// Waits up to ten seconds (some turns of the main loop) for the file to hold exactly `bytes`.
::testing::AssertionResult file_becomes(const fs::path& file, const std::string& bytes) {
    // Polls every 50 ms. On failure the message shows the last contents read, or "(no file)" when
    // the file never appeared.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string seen = "(no file)";
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(file)) {
            seen = read_file(file);
            if (seen == bytes) {
                return ::testing::AssertionSuccess();
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << file << " holds\n" << seen << "\ninstead of\n" << bytes;
}

// Adds a material through the route and returns the id from the answer, or 0 when the answer has
// none. Failed expectations are recorded, but the test goes on with that id.
long long added_id(Browser& browser, const Json& fields) {
    const Answer answer = browser.post("/add/Material", fields);
    EXPECT_EQ(answer.status, 200) << fields.dump() << ": " << answer.text;
    EXPECT_EQ(answer.body.value("message", ""), "{record_added}") << answer.text;
    return answer.body.value("id", 0LL);
}

// ---- one server for the routes ----

class MaterialRoutes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        // This server is shared by both tests of the suite. Their material names start with
        // "Routes" or "Refusal", and the searches and counts below rely on that prefix to see only
        // their own rows.
        server = std::make_unique<DispatchServer>(ServerSetup{});
        // The folder of the list must exist before changes, or the main loop's write of the list
        // fails.
        fs::create_directories(material_list(*server).parent_path());
    }

    static void TearDownTestSuite() { stop_shared_server(server); }

    // A recipe with one line of the material, written beside the running server.
    static void use_in_recipe(long long material_id) {
        // Writes straight into the database while the server runs. max(id) is taken as the new
        // recipe's id, which holds only while nothing else inserts a recipe between the two
        // statements.
        auto db = server->database();
        db.query("INSERT INTO Recipe (name) VALUES (?)",
                 {"Recipe of " + std::to_string(material_id)});
        const std::string recipe = db.single("SELECT max(id) FROM Recipe");
        db.query("INSERT INTO RecipeMaterial (recipe, material, weight) VALUES (?, ?, 300)",
                 {recipe, std::to_string(material_id)});
    }

    static inline std::unique_ptr<DispatchServer> server;
};

TEST_F(MaterialRoutes, CreatedMaterialsAreListedByNameAndFoundBySearch) {
    Browser browser(*server);
    added_id(browser, {{"type", "Cement"}, {"name", "Routes CEM I"}, {"long_name", "Portlandský"}});
    const long long sand = added_id(browser, {{"type", "Aggregate"},
                                              {"name", "Routes Písek 0/4"},
                                              {"internal_moisture", 3.5},
                                              {"density", 2.6}});
    added_id(browser, {{"type", "Water"}, {"name", "Routes Voda"}});

    // "routes" matches all three new materials, and the rows come back ordered by name.
    Answer answer = browser.get("/select/Material?query=routes");
    ASSERT_EQ(answer.status, 200) << answer.text;
    // `column` yields each value as JSON text, hence the quotes inside the expected strings.
    EXPECT_EQ(
        column(answer.body["data"], "name"),
        std::vector<std::string>({"\"Routes CEM I\"", "\"Routes Písek 0/4\"", "\"Routes Voda\""}));
    EXPECT_EQ(answer.body["form"]["order_by"], "name");
    EXPECT_EQ(column(answer.body["data"], "_type_str"),
              std::vector<std::string>({"\"{Cement}\"", "\"{Aggregate}\"", "\"{Water}\""}));
    // The first row, "Routes CEM I", must carry its long_name "Portlandský" as `_name`.
    EXPECT_EQ(answer.body["data"][0]["_name"], "Portlandský");

    // Search folds case and marks, and every word must match; type captions are not searched.
    for (const auto& [query, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"pisek", {"\"Routes Písek 0/4\""}},
             {"ROUTES portland", {"\"Routes CEM I\""}},
             {"routes aggregate", {}},
         }) {
        // Spaces become %20 so that a query of several words stays in one URL.
        answer = browser.get("/select/Material?query=" +
                             std::regex_replace(query, std::regex(" "), "%20"));
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(column(answer.body["data"], "name"), names) << query;
    }

    answer = browser.get("/detail/Material/" + std::to_string(sand));
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["item"]["internal_moisture"], 3.5);
    // The header combines the caption placeholder with the id in brackets; for id 12 it reads
    // "{Material} [12]".
    EXPECT_EQ(answer.body["form"]["header"], "{Material} [" + std::to_string(sand) + "]");
}

TEST_F(MaterialRoutes, RefusedWritesAnswerBadInputAndChangeNothing) {
    Browser browser(*server);
    const long long used = added_id(browser, {{"type", "Cement"}, {"name", "Refusal CEM I"}});
    // A recipe now uses this material, which is what makes the type change and the delete below
    // refused.
    use_in_recipe(used);
    const std::string used_path = "/" + std::to_string(used);
    const std::string count_sql = "SELECT count(*) FROM Material";
    // The count taken before all the refused writes must be unchanged after them.
    const std::string before = server->database().single(count_sql);

    struct Case {
        std::string path;
        Json body;
        std::string error; // a whole error text, or the start of one ending in "..."
    };
    // The cases cover: moisture on a non-aggregate, density 0.05 below the 0.1 minimum, density
    // 10.5 above 10 on update, a type change of a used material, a duplicate name with another
    // type, and deleting a used material.
    const std::vector<Case> cases = {
        {"/add/Material",
         {{"type", "Cement"}, {"name", "Refusal wet cement"}, {"internal_moisture", 1.0}},
         "Value of internal_moisture can be set only for Material of type Aggregate"},
        {"/add/Material",
         {{"type", "Cement"}, {"name", "Refusal light"}, {"density", 0.05}},
         "Value of density must be in range [0.1, 10]. Density is measured in kg/l."},
        {"/update/Material" + used_path,
         {{"type", "Cement"}, {"density", 10.5}},
         "Value of density must be in range [0.1, 10]. Density is measured in kg/l."},
        {"/update/Material" + used_path, {{"type", "Addition"}}, "{material_used}"},
        {"/add/Material",
         {{"type", "Water"}, {"name", "Refusal CEM I"}},
         "UNIQUE constraint failed: Material.name..."},
        {"/delete/Material" + used_path, nullptr,
         "Material[" + std::to_string(used) + "] {instance_used_no_delete}"},
    };
    for (const auto& test : cases) {
        const Answer answer =
            test.body.is_null() ? browser.post(test.path) : browser.post(test.path, test.body);
        EXPECT_EQ(answer.status, 400)
            << test.path << " " << test.body.dump() << ": " << answer.text;
        // A trailing "..." marks a prefix: the three dots are stripped and only the start of the
        // error is compared.
        if (test.error.ends_with("...")) {
            EXPECT_TRUE(answer.error().starts_with(test.error.substr(0, test.error.size() - 3)))
                << answer.text;
        } else {
            EXPECT_EQ(answer.error(), test.error) << answer.text;
        }
    }
    EXPECT_EQ(server->database().single(count_sql), before);
    // "Cement none" shows that the refused update neither set the density of 10.5 nor changed the
    // type.
    EXPECT_EQ(server->database().single("SELECT type || ' ' || coalesce(density, 'none') FROM "
                                        "Material WHERE id = ?",
                                        {std::to_string(used)}),
              "Cement none");

    // The same type in other letters is no type change; a material no recipe uses may change.
    const long long unused = added_id(browser, {{"type", "Cement"}, {"name", "Refusal CEM II"}});
    Answer answer =
        browser.post("/update/Material/" + std::to_string(unused), Json{{"type", "Addition"}});
    EXPECT_EQ(answer.status, 200) << answer.text;
    answer =
        browser.post("/update/Material" + used_path, Json{{"type", "Cement"}, {"comment", "kept"}});
    EXPECT_EQ(answer.status, 200) << answer.text;
}

// ---- the material list ----

// A server of its own, so that the list holds only the materials of the test.
class MaterialListFile : public ::testing::Test {
protected:
    // Each test gets a fresh server. Stopping it must succeed with exit code 0, or the test fails
    // with the server's standard error.
    void TearDown() override {
        const auto result = server.stop();
        ASSERT_TRUE(result) << "the server did not stop";
        EXPECT_EQ(result->exit_code, 0) << result->standard_error;
    }

    DispatchServer server{ServerSetup{}};
};

TEST_F(MaterialListFile, FollowsEveryChangeWithinATurnAndIsRewrittenOnRequest) {
    // The folder is created only after the server started, so the list appears on a later turn of
    // the main loop.
    fs::create_directories(material_list(server).parent_path());
    Browser browser(server);
    const long long cement = added_id(
        browser,
        {{"type", "Cement"}, {"name", "CEM I 42,5 R"}, {"long_name", "Portlandský cement"}});
    const long long gravel = added_id(browser, {{"type", "Aggregate"}, {"name", "Štěrk 8/16"}});
    // Windows-1250: ý 0xFD, Š 0x8A, ě 0xEC.
    const std::string cement_section = "[Cement0]\nid=" + std::to_string(cement) +
                                       "\nType=Cement\nName=CEM I 42,5 R\n"
                                       "LongName=Portlandsk\xfd cement\n\n";
    const std::string gravel_section = "[Aggregate0]\nid=" + std::to_string(gravel) +
                                       "\nType=Aggregate\nName=\x8at\xec"
                                       "rk 8/16\nLongName=\n\n";
    // The expected file is one section per material in the order they were added. Each section
    // ends with an empty line, and LongName stays empty when none was given.
    EXPECT_TRUE(file_becomes(material_list(server), cement_section + gravel_section));

    Answer answer = browser.post("/update/Material/" + std::to_string(gravel),
                                 Json{{"name", "Štěrk 16/22"}, {"type", "Aggregate"}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string renamed = "[Aggregate0]\nid=" + std::to_string(gravel) +
                                "\nType=Aggregate\nName=\x8at\xec"
                                "rk 16/22\nLongName=\n\n";
    // After the rename, only the gravel section changes; the cement section is kept as it was.
    EXPECT_TRUE(file_becomes(material_list(server), cement_section + renamed));

    // Hiding keeps a material in the list; deleting takes it out.
    answer = browser.post("/toggle_hidden/Material/" + std::to_string(gravel));
    ASSERT_EQ(answer.status, 200) << answer.text;
    answer = browser.post("/delete/Material/" + std::to_string(cement));
    ASSERT_EQ(answer.status, 200) << answer.text;
    // After the toggle and the delete, only the hidden gravel section remains.
    EXPECT_TRUE(file_becomes(material_list(server), renamed));

    // With the file removed, only the explicit request can bring it back here, since no material
    // changes in between.
    fs::remove(material_list(server));
    answer = browser.post("/do_reexport_materials");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body, Json({{"message", "{reexported_materials_ini}"}}));
    EXPECT_TRUE(file_becomes(material_list(server), renamed));
    // The list must be the folder's only entry, so no temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(material_list(server).parent_path())) {
        EXPECT_EQ(entry.path().filename().string(), "material.ini") << "no temporary file stays";
    }
}

TEST_F(MaterialListFile, AMissingFolderIsLoggedAndTheNextRequestWritesTheList) {
    Browser browser(server);
    // This test never creates the folder, so the write after the add fails and is logged.
    const long long water = added_id(browser, {{"type", "Water"}, {"name", "Voda"}});
    EXPECT_TRUE(server.wait_for_log("comm/material/material.ini failed, the old one stays"));
    EXPECT_EQ(browser.get("/select/Material").status, 200) << "the server goes on";

    // Once the folder exists, the reexport request alone writes the list, holding the one
    // material.
    fs::create_directories(material_list(server).parent_path());
    ASSERT_EQ(browser.post("/do_reexport_materials").status, 200);
    EXPECT_TRUE(file_becomes(material_list(server), "[Water0]\nid=" + std::to_string(water) +
                                                        "\nType=Water\nName=Voda\nLongName=\n\n"));
}

} // namespace
