// The HTTP server of the program, run as a process against a temporary root: logins and
// sessions, the GUI routes with their answers and refusals, and the stop with a request open.
#include "web_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qel::e2e;

// ---- module_login on: a shared server, with an administrator and a clerk ----

class WebWithLogin : public ::testing::Test {
protected:
    // Runs before each test of the suite, so every test stops with a plain failure when the shared
    // server is missing instead of following a null pointer.
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        // Runs once for the whole suite: one server process with module_login on. Every test
        // shares its database, its sessions and its log, so each test uses user names of its own
        // and reads log lines that other tests may also have written.
        server =
            std::make_unique<DispatchServer>(ServerSetup{"{\n  module_login: true\n}\n", {}, {}});
        // insert_user writes the row straight into the database file the running server has open,
        // with the bare SHA-256 digest of SECRET. The ids are kept for routes such as
        // /update/User/<id>.
        admin_id = server->insert_user("admin", true);
        clerk_id = server->insert_user("clerk", false);
    }

    // Stops the shared process, expects exit code 0 and resets the pointer; a suite whose server
    // never started is skipped there.
    static void TearDownTestSuite() { stop_shared_server(server); }

    // A fresh Browser that holds the session cookie. A refused login is only a non-fatal failure,
    // so the test goes on with a browser without a session, whose later requests answer 401.
    static Browser logged_in(const std::string& name, const std::string& password = SECRET) {
        Browser browser(*server);
        const Answer answer = browser.login(name, password);
        EXPECT_EQ(answer.status, 200) << name << ": " << answer.text;
        return browser;
    }

    // Adds a user through the GUI as the administrator; its id.
    static long long add_user(Browser& admin, const Json& fields) {
        // The id comes back as 0 when the answer has no "id", as a refused add does; callers check
        // it with ASSERT_GT.
        const Answer answer = admin.post("/add/User", fields);
        EXPECT_EQ(answer.status, 200) << answer.text;
        return answer.body.value("id", 0LL);
    }

    // Reads the stored digest from the database, because Browser::send fails any test whose answer
    // carries such a digest. It is "" when no row matches, since single returns "" for an empty
    // result.
    static std::string stored_digest(const std::string& name) {
        return server->database().single("SELECT password_hash_sha256 FROM User WHERE username = ?",
                                         {name});
    }

    // Static inline members live across all tests of the suite: null until SetUpTestSuite and
    // reset again by stop_shared_server.
    static inline std::unique_ptr<DispatchServer> server;
    static inline long long admin_id = 0;
    static inline long long clerk_id = 0;
};

TEST_F(WebWithLogin, LoginOpensTheSessionAndLogoutOrAFailedLoginEndsIt) {
    Browser browser(*server);
    Answer answer = browser.get("/select/LockedTable");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, Json({{"error", "Login required"}}));

    // Each case is refused in its own way: a password that differs only in letter case, an empty
    // or missing password, an unknown user, the stored digest itself sent as the password, and an
    // empty object. All six get the identical body, so the answer does not tell an unknown user
    // from a wrong password.
    const std::vector<Json> refused = {
        {{"username", "clerk"}, {"password", "Secret"}},
        {{"username", "clerk"}, {"password", ""}},
        {{"username", "clerk"}},
        {{"username", "nobody"}, {"password", SECRET}},
        {{"username", "clerk"}, {"password", SECRET_SHA256}},
        Json::object(),
    };
    for (const auto& credentials : refused) {
        answer = browser.post("/login", credentials);
        EXPECT_EQ(answer.status, 400) << credentials.dump();
        EXPECT_EQ(answer.body, Json({{"error", "{Login failed}"}})) << credentials.dump();
    }
    // None of the refused attempts left a session cookie in the browser.
    EXPECT_FALSE(browser.has_session());

    answer = browser.login("clerk", SECRET);
    EXPECT_EQ(answer.status, 200) << answer.text;
    // A clerk without locks gets an empty "user_locks" list, and "can_produce" comes back true.
    EXPECT_EQ(
        answer.body,
        Json({{"message", "{Logged in}"}, {"user_locks", Json::array()}, {"can_produce", true}}));
    // ASSERT because every later step needs the session; without it they would only repeat the
    // failure.
    ASSERT_TRUE(browser.has_session());
    answer = browser.get("/select/LockedTable");
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_TRUE(answer.body["data"].is_array()) << answer.text;
    // The unsalted digest of an older version is replaced at the first login.
    EXPECT_TRUE(stored_digest("clerk").starts_with("pbkdf2_sha256$")) << stored_digest("clerk");

    // A failed attempt from the same browser logs its user out.
    EXPECT_EQ(browser.login("clerk", "wrong").status, 400);
    // The 401 shows that the failed attempt ended the session the browser had before.
    EXPECT_EQ(browser.get("/select/LockedTable").status, 401);

    // The salted digest stored by the first login lets the user in again.
    ASSERT_EQ(browser.login("clerk", SECRET).status, 200);
    // This second login checks the salted digest written at the first login, because the bare
    // digest is gone by now.
    EXPECT_EQ(browser.get("/select/LockedTable").status, 200);
    answer = browser.post("/logout");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"message", "{Logged out}"}}));
    // The logout answer expired the cookie: Browser clears its session when a Set-Cookie carries
    // Max-Age=0.
    EXPECT_FALSE(browser.has_session());
    answer = browser.get("/select/LockedTable");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.error(), "Login required");

    // The log belongs to the whole suite, so these lines show that such events were logged, not
    // when they were logged.
    EXPECT_TRUE(server->log_contains("INFO: User clerk logged in"));
    EXPECT_TRUE(server->log_contains("INFO: User login failed."));
    EXPECT_TRUE(server->log_contains("INFO: User clerk logged out"));
    // "Secret", the refused password from the list above, must not reach the log.
    EXPECT_FALSE(server->log_contains("Secret"));
}

TEST_F(WebWithLogin, OnlyTheOpenRoutesAnswerWithoutLogin) {
    struct Case {
        std::string method;
        std::string path;
    };
    // The closed routes include an unknown non-model and POSTs to records that may not exist. All
    // answer 401 all the same, so the login is checked before the route looks up its model or
    // record.
    const std::vector<Case> closed = {
        {"GET", "/select/LockedTable"},
        {"GET", "/select/Order"},
        {"GET", "/detail/User"},
        {"POST", "/detail/User/1"},
        {"GET", "/detail/NonModel_Unknown"},
        {"POST", "/add/User"},
        {"POST", "/add/Material"},
        {"POST", "/update/User/1"},
        {"POST", "/delete/User/1"},
        {"POST", "/toggle_hidden/User/1"},
        {"POST", "/do_reexport_materials"},
    };
    // This browser never logs in, so every request goes without a cookie.
    Browser browser(*server);
    for (const auto& c : closed) {
        // A POST gets the body "{}", so a refusal cannot come from a body that fails to parse.
        const Answer answer = browser.send(
            c.method, c.path, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(answer.status, 401) << c.method << " " << c.path << ": " << answer.text;
        EXPECT_EQ(answer.error(), "Login required") << c.method << " " << c.path;
    }
    // Open without a session: the entry page, captions, configuration, the user list that the
    // login page shows, and logout, which answers 200 even with no session to end.
    const std::vector<Case> open = {{"GET", "/"},
                                    {"GET", "/captions"},
                                    {"GET", "/config"},
                                    {"GET", "/select/User"},
                                    {"POST", "/logout"}};
    for (const auto& c : open) {
        // An empty POST body still goes out as a body with its JSON Content-Type, the way
        // Browser::post sends one.
        const Answer answer = browser.send(
            c.method, c.path, c.method == "POST" ? std::optional<std::string>("") : std::nullopt);
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.path << ": " << answer.text;
    }
    // The login page lists the users.
    const Answer users = browser.get("/select/User");
    // column dumps each value as JSON, so strings keep their quotes; hence "\"admin\"" below.
    const auto names = column(users.body["data"], "username");
    EXPECT_NE(std::find(names.begin(), names.end(), "\"admin\""), names.end()) << users.text;
    EXPECT_NE(std::find(names.begin(), names.end(), "\"clerk\""), names.end()) << users.text;
}

TEST_F(WebWithLogin, AdministratorAddsChangesAndDeletesAUser) {
    Browser admin = logged_in("admin");
    // The form sends a password_hash_sha256 beside _password. The server makes its own salted
    // digest from _password and ignores the one that was sent.
    Answer answer = admin.post("/add/User", Json{{"username", "mira"},
                                                 {"_password", "pw-1"},
                                                 {"phone", "123"},
                                                 {"password_hash_sha256", SECRET_SHA256}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body.value("message", ""), "{record_added}");
    EXPECT_EQ(answer.body.value("username", ""), "mira");
    EXPECT_EQ(answer.body.value("phone", ""), "123");
    const long long id = answer.body.value("id", 0LL);
    ASSERT_GT(id, 0);
    const std::string path_id = std::to_string(id);
    // A digest sent by the browser is ignored: the password is what counts.
    EXPECT_TRUE(stored_digest("mira").starts_with("pbkdf2_sha256$")) << stored_digest("mira");
    // Logging in with SECRET fails, which shows that the digest of SECRET sent in the form was not
    // stored.
    EXPECT_EQ(Browser(*server).login("mira", SECRET).status, 400);

    answer = admin.get("/detail/User/" + path_id);
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["item"].value("username", ""), "mira");
    EXPECT_EQ(answer.body["item"].value("id", 0LL), id);
    EXPECT_EQ(answer.body["form"].value("header", ""), "{User} [" + path_id + "]");
    answer = admin.get("/detail/User");
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["item"], Json::object());
    EXPECT_EQ(answer.body["form"].value("header", ""), "{User}");

    // Mira logs in with a browser of her own, so the test can watch how the admin's later changes
    // affect her session.
    Browser mira(*server);
    ASSERT_EQ(mira.login("mira", "pw-1").status, 200);

    // An empty password keeps the old one, and with it the user's session.
    answer = admin.post("/update/User/" + path_id, Json{{"phone", "456"}, {"_password", ""}});
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body.value("message", ""), "{record_updated}");
    EXPECT_EQ(answer.body.value("phone", ""), "456");
    EXPECT_EQ(answer.body.value("username", ""), "mira");
    // Mira's session outlived the update because the password stayed the same.
    EXPECT_EQ(mira.get("/select/LockedTable").status, 200);

    // A new password ends the sessions of the old one.
    answer = admin.post("/update/User/" + path_id, Json{{"_password", "pw-2"}});
    EXPECT_EQ(answer.status, 200) << answer.text;
    // After the new password, the session opened with pw-1 answers 401 and pw-1 no longer logs in,
    // while pw-2 does.
    EXPECT_EQ(mira.get("/select/LockedTable").status, 401);
    EXPECT_EQ(Browser(*server).login("mira", "pw-1").status, 400);
    ASSERT_EQ(mira.login("mira", "pw-2").status, 200);

    // Deleting the user also ends her open session; her record then answers 404 and her row is
    // gone.
    answer = admin.post("/delete/User/" + path_id);
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body, Json({{"message", "{record_deleted}"}}));
    EXPECT_EQ(mira.get("/select/LockedTable").status, 401);
    EXPECT_EQ(admin.get("/detail/User/" + path_id).status, 404);
    EXPECT_EQ(server->database().single("SELECT count(*) FROM User WHERE username = 'mira'"), "0");

    // The audit lines name the table, the record id and the acting user; the password pw-1 appears
    // nowhere in the log.
    EXPECT_TRUE(server->log_contains("INFO: AUDIT: added new User, user admin"));
    EXPECT_TRUE(server->log_contains("INFO: AUDIT: updated User." + path_id + ", user admin"));
    EXPECT_TRUE(server->log_contains("INFO: AUDIT: deleted User." + path_id + ", user admin"));
    EXPECT_FALSE(server->log_contains("pw-1"));
}

TEST_F(WebWithLogin, LockRefusesWritesIntoItsTableEvenToAnAdministrator) {
    Browser admin = logged_in("admin");
    // This user has the administrator right, so a refusal below comes from the lock and not from
    // missing rights.
    const long long id =
        add_user(admin, {{"username", "lockee"}, {"_password", "pw-l"}, {"can_edit_users", true}});
    ASSERT_GT(id, 0);
    // The answer echoes the lock with "_table_name_str", the caption key of the locked table.
    Answer answer = admin.post("/add/LockedTable", Json{{"user", id}, {"table_name", "Material"}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body.value("message", ""), "{record_added}");
    EXPECT_EQ(answer.body.value("table_name", ""), "Material");
    EXPECT_EQ(answer.body.value("_table_name_str", ""), "{Materials}");

    // The form for the next lock of that user, worked out from the posted values, no longer
    // offers the locked table.
    answer = admin.post("/detail/LockedTable", Json{{"user", id}});
    // Posting to /detail builds the form from the posted values, here the user, and leaves out the
    // tables that user has locked already.
    ASSERT_EQ(answer.status, 200) << answer.text;
    const Json& options = answer.body["form"]["fields"][0]["options"];
    // The first option is the "---" placeholder with id 0.
    EXPECT_EQ(options[0], Json({{"id", 0}, {"title", "---"}}));
    const auto offered = column(options, "id");
    EXPECT_EQ(offered.size(), 9U) << options.dump();
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "\"Material\""), offered.end());
    EXPECT_NE(std::find(offered.begin(), offered.end(), "\"Recipe\""), offered.end());

    Browser lockee(*server);
    answer = lockee.login("lockee", "pw-l");
    ASSERT_EQ(answer.status, 200) << answer.text;
    // The login answer lists the locks of the user, each with its caption key.
    ASSERT_EQ(answer.body["user_locks"].size(), 1U) << answer.text;
    EXPECT_EQ(answer.body["user_locks"][0].value("table_name", ""), "Material");
    EXPECT_EQ(answer.body["user_locks"][0].value("_table_name_str", ""), "{Materials}");

    // The lock is checked before anything else of the request.
    for (const char* path : {"/add/Material", "/update/Material/1", "/delete/Material/1",
                             "/toggle_hidden/Material/1"}) {
        // The body "{}" would fail for other reasons (missing fields, record 1 not found), yet
        // every route answers with the lock error, so the lock is checked first.
        answer = lockee.post(path, "{}");
        EXPECT_EQ(answer.status, 400) << path << ": " << answer.text;
        EXPECT_EQ(answer.error(), "User 'lockee' can't write into table 'Material'") << path;
    }
    // Other tables and other users are not bound by it: their writes get as far as the record.
    answer = lockee.post("/add/Recipe", "{}");
    // A NOT NULL error shows that the write got as far as the insert, which means the lock did not
    // stop it.
    EXPECT_EQ(answer.status, 400) << answer.text;
    EXPECT_EQ(answer.error(), "NOT NULL constraint failed: Recipe.name");
    // Only the error text is compared: the administrator holds no lock, so the write into Material
    // reaches the insert as well.
    EXPECT_EQ(admin.post("/add/Material", "{}").error(),
              "NOT NULL constraint failed: Material.type");

    // The locks go with their user.
    ASSERT_EQ(admin.post("/delete/User/" + std::to_string(id)).status, 200);
    // Deleting the user removed its LockedTable rows too.
    EXPECT_EQ(server->database().single("SELECT count(*) FROM LockedTable WHERE user = ?",
                                        {std::to_string(id)}),
              "0");
}

TEST_F(WebWithLogin, UserWithoutTheAdministratorRightCannotEditUsers) {
    Browser clerk = logged_in("clerk");
    const std::string own = std::to_string(clerk_id);
    // The refused writes include updating and deleting the clerk's own record.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/add/User", "User"},
        {"/update/User/" + own, "User"},
        {"/delete/User/" + own, "User"},
        {"/add/LockedTable", "LockedTable"},
    };
    for (const auto& [path, table] : cases) {
        // One body fills the fields of both tables, so that a refusal cannot come from a missing
        // field.
        const Answer answer = clerk.post(path, Json{{"username", "clerk2"},
                                                    {"_password", "x"},
                                                    {"user", clerk_id},
                                                    {"table_name", "Car"}});
        // The error names the table that was refused, User or LockedTable.
        EXPECT_EQ(answer.status, 403) << path << ": " << answer.text;
        EXPECT_EQ(answer.error(), table + " editing not allowed - Need superuser privileges")
            << path;
    }
    // Neither the user clerk2 nor a lock for the clerk was written.
    EXPECT_EQ(server->database().single("SELECT count(*) FROM User WHERE username = 'clerk2'"),
              "0");
    EXPECT_EQ(server->database().single("SELECT count(*) FROM LockedTable WHERE user = ?", {own}),
              "0");
    // Reading the users and the locks needs no right.
    EXPECT_EQ(clerk.get("/select/LockedTable").status, 200);
    // The clerk may read its own record and the locks.
    EXPECT_EQ(clerk.get("/detail/User/" + own).status, 200);
}

TEST_F(WebWithLogin, RefusedWritesLeaveNothingBehind) {
    Browser admin = logged_in("admin");
    struct Case {
        std::string path;
        Json body;
        long status;
        std::string error; // the start of the error text
    };
    // Failures with a single cause each: unknown fields and a missing _password answer 500, a
    // duplicate name and a missing user referenced by a lock answer 400, and a table that cannot
    // be locked answers 500 with the list of lockable tables.
    const std::vector<Case> cases = {
        {"/add/User",
         {{"username", "ghost"}, {"_password", "x"}, {"bogus", 1}},
         500,
         "Field bogus does not exist in User"},
        {"/add/User", {{"username", "ghost"}}, 500, "User._password"},
        {"/update/User/" + std::to_string(clerk_id),
         {{"nickname", "ghost"}},
         500,
         "Field nickname does not exist in User"},
        {"/add/User", {{"username", "clerk"}, {"_password", "x"}}, 400, "UNIQUE constraint"},
        {"/add/LockedTable",
         {{"user", clerk_id}, {"table_name", "Order"}},
         500,
         "Table 'Order' is not lockable, use one of [Contract, TransportType, Car, Pump, Driver, "
         "ConstructionSite, Customer, Material, Recipe]"},
        {"/add/LockedTable", {{"user", 999999}, {"table_name", "Car"}}, 400, "Referenced record"},
    };
    // All users with their phones joined into one string: any added, changed or removed user
    // changes it between the two snapshots.
    const std::string users_sql =
        "SELECT group_concat(username || ':' || coalesce(phone, ''), ',') FROM User";
    const std::string users_before = server->database().single(users_sql);
    const std::string locks_before = server->database().single("SELECT count(*) FROM LockedTable");
    // Every case is sent before the database is checked, so one comparison covers all six cases.
    for (const auto& c : cases) {
        const Answer answer = admin.post(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body.dump() << ": " << answer.text;
        // Only the start of each error is compared, because the text may go on past it.
        EXPECT_TRUE(answer.error().starts_with(c.error)) << c.body.dump() << ": " << answer.text;
    }
    // No user and no lock was added or changed by any refused write.
    EXPECT_EQ(server->database().single(users_sql), users_before);
    EXPECT_EQ(server->database().single("SELECT count(*) FROM LockedTable"), locks_before);
    // An unexpected failure goes to the log with its trace.
    EXPECT_TRUE(server->log_contains("ERROR: Exception when calling " + server->url("/add/User")));
}

TEST_F(WebWithLogin, RoutesAnswerTheirFailures) {
    Browser admin = logged_in("admin");
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        long status;
        // An empty "error" expects an answer with no "error" key at all, such as the plain error
        // page or an answer that is not JSON.
        std::string error; // the "error" of a JSON answer; empty for the plain error page
        std::string allow; // a method that the "Allow" field of a 405 names
    };
    const std::string admin_path = std::to_string(admin_id);
    // Unknown paths and malformed or non-object bodies get the plain error page. Unknown models
    // and records get a JSON error whose wording differs from route to route; Batch is a model
    // name the routes do not accept. A 405 must list the method that is allowed.
    const std::vector<Case> cases = {
        {"GET", "/nope", std::nullopt, 404, "", ""},
        {"POST", "/select/User/extra", "{}", 404, "", ""},
        {"GET", "/add/User", std::nullopt, 405, "", "POST"},
        {"POST", "/captions", "{}", 405, "", "GET"},
        {"DELETE", "/delete/User/1", std::nullopt, 405, "", "POST"},
        {"POST", "/login", "{\"username\": ", 400, "", ""},
        {"POST", "/add/User", "[1, 2]", 400, "", ""},
        {"GET", "/select/Nope", std::nullopt, 404, "Model Nope does not exist", ""},
        {"POST", "/add/Nope", "{}", 404, "Model Nope does not exist", ""},
        {"POST", "/update/Batch/1", "{}", 404, "Model Batch does not exist", ""},
        {"GET", "/detail/User/999", std::nullopt, 404, "Record User[999] does not exist", ""},
        {"POST", "/update/User/999", "{}", 404, "{User} {does not exist}", ""},
        {"POST", "/delete/User/999", "", 404, "User.999 does not exist", ""},
        {"GET", "/detail/NonModel_Unknown", std::nullopt, 404,
         "NonModel NonModel_Unknown does not exist", ""},
        {"POST", "/toggle_hidden/User/" + admin_path, "", 400, "Instance of User can not be hidden",
         ""},
        {"POST", "/toggle_hidden/Nope/1", "", 400, "Unknown table Nope", ""},
        {"POST", "/toggle_hidden/User/999", "", 400, "Unknown record User[999]", ""},
    };
    for (const auto& c : cases) {
        const Answer answer = admin.send(c.method, c.path, c.body);
        const std::string label = c.method + " " + c.path + ": " + answer.text;
        EXPECT_EQ(answer.status, c.status) << label;
        // An answer that is not JSON parses to a discarded value, which is not an object, so it
        // passes this check.
        if (c.error.empty()) {
            EXPECT_FALSE(answer.body.is_object() && answer.body.contains("error")) << label;
        } else {
            EXPECT_EQ(answer.body, Json({{"error", c.error}})) << label;
        }
        if (!c.allow.empty()) {
            const std::string allow = answer.headers.get("Allow").value_or("");
            EXPECT_NE(allow.find(c.allow), std::string::npos) << label << " Allow: " << allow;
            // The Allow header must not name the method that was refused.
            EXPECT_EQ(allow.find(c.method), std::string::npos) << label << " Allow: " << allow;
        }
    }
    // The admin was not hidden, and is still logged in.
    EXPECT_EQ(admin.get("/detail/User/" + admin_path).status, 200);
}

TEST_F(WebWithLogin, UnknownApiPathAnswersInTheErrorEnvelope) {
    // The same check runs in both suites, so the API error shape does not depend on the login
    // module.
    expect_not_found_envelope(*server);
}

// ---- module_login off (and the REST API switched on) ----

class WebWithoutLogin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server) << "the server did not start"; }

    static void SetUpTestSuite() {
        server = std::make_unique<DispatchServer>(
            ServerSetup{"{\n  module_login: false\n  module_prices: true\n}\n", {"--api"}, {}});
    }

    static void TearDownTestSuite() { stop_shared_server(server); }

    static inline std::unique_ptr<DispatchServer> server;
};

TEST_F(WebWithoutLogin, EntryPageCaptionsConfigurationAndMissingLogo) {
    Browser browser(*server);
    Answer answer = browser.get("/");
    EXPECT_EQ(answer.status, 200);
    // The entry page is HTML and carries the header "Access-Control-Allow-Origin: *".
    EXPECT_TRUE(answer.headers.get("Content-Type").value_or("").starts_with("text/html"));
    EXPECT_NE(answer.text.find("<html"), std::string::npos) << answer.text;
    EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin").value_or(""), "*");

    answer = browser.get("/captions");
    EXPECT_EQ(answer.status, 200);
    // /captions returns the captions.json that the fixture wrote into the root.
    EXPECT_EQ(answer.body, Json::parse(CAPTIONS));

    answer = browser.get("/config");
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(answer.body.is_object()) << answer.text;
    // The configuration has exactly four keys. Each value() default is the opposite of the
    // expected value, so a missing key fails the check.
    EXPECT_EQ(answer.body.size(), 4U) << answer.text;
    EXPECT_EQ(answer.body["setup"].value("module_login", true), false) << answer.text;
    EXPECT_EQ(answer.body["setup"].value("module_prices", false), true) << answer.text;
    EXPECT_TRUE(answer.body["menu"].is_array()) << answer.text;
    EXPECT_FALSE(answer.body["menu"].empty()) << answer.text;
    EXPECT_TRUE(answer.body["setup_user"].is_object()) << answer.text;
    EXPECT_EQ(answer.body["standby_mode"], false) << answer.text;

    // With no program_files, the program runs from its build folder, and there the test expects no
    // logo file and a JSON 404.
    answer = browser.get("/logo");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, Json({{"error", "Logo file `logo.jpg` not found"}}));
}

TEST_F(WebWithoutLogin, RoutesAreOpenButUsersCannotBeEdited) {
    Browser browser(*server);
    for (const char* path : {"/select/User", "/select/LockedTable", "/detail/User"}) {
        const Answer answer = browser.get(path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.text;
    }
    Answer answer = browser.get("/select/NoSuchTable");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.error(), "Model NoSuchTable does not exist");
    // Without login, the re-export and logout routes are open, and logout answers 200 with no
    // session to end.
    answer = browser.post("/do_reexport_materials");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"message", "{reexported_materials_ini}"}}));
    answer = browser.post("/logout");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"message", "{Logged out}"}}));

    // User and lock editing is refused for another reason than under login: the module itself is
    // needed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/add/User", "User"},
        {"/update/User/1", "User"},
        {"/delete/User/1", "User"},
        {"/add/LockedTable", "LockedTable"},
    };
    for (const auto& [path, table] : cases) {
        answer = browser.post(path, Json{{"username", "someone"}, {"_password", "x"}});
        EXPECT_EQ(answer.status, 403) << path << ": " << answer.text;
        EXPECT_EQ(answer.error(), table + " editing not allowed - module_login needed") << path;
    }
    // Not a single user was written, since this suite inserted none.
    EXPECT_EQ(server->database().single("SELECT count(*) FROM User"), "0");
}

TEST_F(WebWithoutLogin, SameServerAnswersOnBothLoopbackAddresses) {
    for (const bool ipv6 : {false, true}) {
        const auto answer = qel::http::testing::get(server->url("/captions", ipv6));
        EXPECT_EQ(answer.status, 200) << (ipv6 ? "[::1]" : "127.0.0.1");
        EXPECT_EQ(Json::parse(answer.body, nullptr, false), Json::parse(CAPTIONS));
    }
    // wait_for_log polls for up to ten seconds, because the access line may be written after the
    // answer.
    EXPECT_TRUE(server->wait_for_log("DEBUG: 127.0.0.1 \"GET /captions HTTP/1.1\" 200"));
    EXPECT_TRUE(server->wait_for_log("DEBUG: ::1 \"GET /captions HTTP/1.1\" 200"));
}

TEST_F(WebWithoutLogin, UnknownApiPathAnswersInTheErrorEnvelope) {
    expect_not_found_envelope(*server);
}

// A request without a body need not say so: without Content-Length or Transfer-Encoding its
// body is empty, and the answer comes at once.
TEST_F(WebWithoutLogin, PostWithoutContentLengthHasAnEmptyBody) {
    // A raw socket sends a POST with neither Content-Length nor Transfer-Encoding, which the test
    // client does not produce.
    RawConnection connection(server->port());
    connection.send("POST /logout HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // read_answer takes the body length from Content-Length and returns at EOF or when the
    // 20-second receive limit runs out, so a server that waits for a body fails here instead of
    // hanging.
    const std::string answer = connection.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("{Logged out}"), std::string::npos) << answer;
}

// ---- servers of their own ----

TEST(WebLogo, FileFromTheStaticFolderBesideTheProgram) {
    // The array holds an embedded zero byte. Building the string from sizeof(bytes) - 1 keeps it
    // and the bytes after it, and drops only the terminator.
    constexpr char bytes[] = "\xFF\xD8\xFF\xE0 a small logo\0\x01";
    const std::string logo(bytes, sizeof(bytes) - 1);
    // Setting program_files makes the server run from a private copy of the program with the file
    // placed under static/. The configuration is empty, so no dispatch.hjson is written.
    DispatchServer server({"", {}, {{"static/delivery_sheet/logo/logo.jpg", logo}}});
    const auto answer = qel::http::testing::get(server.url("/logo"));
    EXPECT_EQ(answer.status, 200);
    // The body must match byte for byte, the zero byte included.
    EXPECT_EQ(answer.body, logo);
    EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), "image/jpeg");
    // stop() writes the quit file and waits up to ten seconds; an empty result means the process
    // did not end.
    const auto result = server.stop();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->standard_error;
}

// A client that sends its request slowly holds up neither the stop nor the backup.
TEST(WebStop, EndsWhileARequestIsStillArriving) {
    // One round stops the server with the quit file (0), the other with SIGTERM, and each round
    // gets a fresh server.
    for (const int signal_number : {0, SIGTERM}) {
        const std::string how = signal_number == 0 ? "quit file" : "SIGTERM";
        DispatchServer server({"", {}, {}});
        RawConnection slow(server.port());
        // The head announces 1000 bytes of body, but only a fragment is sent, so the request stays
        // open.
        slow.send("POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n{\"username\": \"adm");
        // The server serves others meanwhile.
        EXPECT_EQ(qel::http::testing::get(server.url("/captions")).status, 200) << how;
        // The request to stop comes while the login request is still unfinished.
        server.request_stop(signal_number);
        // The body keeps arriving, a byte at a time, so the request never times out: a server
        // that waited for it would not end.
        std::optional<ProcessResult> result;
        // The loop waits 200 ms at a time for up to ten seconds and sends one more byte after each
        // wait. try_send's result is ignored because the server may already have closed the
        // socket.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!(result = server.wait(200ms)) && std::chrono::steady_clock::now() < until) {
            slow.try_send(" ");
        }
        ASSERT_TRUE(result) << how << ": the server did not stop within ten seconds";
        EXPECT_EQ(result->exit_code, 0) << how << ": " << result->standard_error;
        // The main loop ended and the database was backed up before exit, even with a request
        // still open.
        EXPECT_TRUE(server.log_contains("DEBUG: after loop")) << how;
        EXPECT_TRUE(server.log_contains("INFO: Database backed up to ")) << how;
    }
}

} // namespace
