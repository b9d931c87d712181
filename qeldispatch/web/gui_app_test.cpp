/*
 * Drives the GUI application from make_gui_app in-process, with no server. The GuiApp fixture
 * mounts a migrated temporary database and adds two small tables, TSite and TOrder, plus a probe
 * composite form. It builds the app and then adds a /fail route that throws each kind of failure
 * handle_errors knows. send turns a method, path and body into a Request, runs app->handle and
 * keeps the session cookie as a browser would. Tests then check status codes, JSON bodies, audit
 * lines and rows left untouched. The recipe tests count the SQL statements in the query log to
 * show related rows are read per table, not per recipe.
 */
#include "common/log/log.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/material.hpp"
#include "qeldispatch/model/recipe.hpp"
#include "qeldispatch/model/registry.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/list_query.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace qeldispatch::web {
namespace {

namespace fs = std::filesystem;
using namespace model;
using qel::http::Method;
using qel::http::Request;
using qel::http::Response;
using qel::testing::LogCapture;
using qel::testing::write_file;

// A hideable site with a unique name and an order that must keep its site (deleting a site in
// use is refused by the database).
class TestSite : public Model {
public:
    // SCHEMA creates the matching table, with the hidden and _search_string columns beside the two
    // declared fields; name is unique both here and in the SQL, so a duplicate name fails in the
    // database.
    TestSite()
        : Model(
              TableSpec("TSite", HIDEABLE | SEARCHABLE,
                        {text_field("name").set_unique(), real_field("distance").set_nullable()})) {
    }
    // Two list columns, each an object whose "k" names a field.
    Value list_columns() const override { return {{{"k", "name"}}, {{"k", "distance"}}}; }
};

// Each order must point at a site, and RESTRICT makes the database refuse to delete a site that an
// order still refers to; the delete and toggle_hidden tests rely on site 1 being referenced and
// site 2 not.
class TestOrder : public Model {
public:
    // Flags 0: not hideable, so /toggle_hidden/TOrder/1 is refused with "Instance of TOrder can
    // not be hidden".
    TestOrder()
        : Model(TableSpec("TOrder", 0,
                          {foreign_key("site", "TSite", OnDelete::RESTRICT),
                           real_field("volume").set_nullable()})) {}
};

// A composite form that answers what it was given, marked.
class ProbeForm : public BaseForm {
public:
    // The base that /detail puts posted values over: posting {"until": 2} gives the item {"since":
    // 1, "until": 2, "_seen": true}.
    Value get_default_item() const override { return {{"since", 1}}; }
    // Marking the data with "_seen" shows the test that /detail passed its merged item through
    // get_form and answered the data that came back.
    FormAndData get_form(Value data) const override {
        data["_seen"] = true;
        return {{{"fields", Value::array()}}, std::move(data)};
    }
};

// Site 1 ("used") is referenced by order 1 and site 2 ("free") by nothing. The tables are STRICT,
// so a value of the wrong type is refused by SQLite itself.
const char* const SCHEMA = R"(
CREATE TABLE "TSite" ("id" INTEGER PRIMARY KEY, "name" TEXT NOT NULL UNIQUE, "distance" REAL,
    "hidden" INTEGER NOT NULL DEFAULT 0, "_search_string" TEXT) STRICT;
CREATE TABLE "TOrder" ("id" INTEGER PRIMARY KEY,
    "site" INTEGER NOT NULL REFERENCES "TSite" ("id") ON DELETE RESTRICT, "volume" REAL) STRICT;
INSERT INTO "TSite" ("id", "name") VALUES (1, 'used'), (2, 'free');
INSERT INTO "TOrder" ("id", "site", "volume") VALUES (1, 1, 8.0);
)";

// What send gathers from one response, for the assertions.
struct Answer {
    int status;
    Value body; // null when the body is no JSON
    // The raw body, shown when an assertion fails and compared for non-JSON pages.
    std::string text;
    qel::http::Headers headers;
};

class GuiApp : public ::testing::Test {
protected:
    // Holds the database file, the templates and the static folder, so each test starts from fresh
    // files.
    qel::testing::TempDir dir;
    // Copies taken when the fixture is built, before SetUp changes module_login; TearDown puts
    // them back so one test's settings cannot reach the next.
    Value saved_setup = glo::setup;
    Value saved_captions = glo::captions;
    TestSite sites;
    TestOrder orders;
    ProbeForm probe;
    std::shared_ptr<qel::http::App> app;
    std::string cookie; // what the browser keeps

    // The captions are set before make_gui_app because /captions answers them as they are when the
    // app is made.
    void SetUp() override {
        // A low work factor for the password hashing done by add_user and log_in; TearDown
        // restores the default.
        set_password_work_factor(3);
        db::mount_and_migrate_db(dir / "gui.sqlite3", QEL_SOURCE_DIR + "/migrations");
        // The test tables come from SCHEMA in one transaction, after the migrations have built the
        // application's own tables.
        db::database().with_transaction([] { db::database().connection().execute_script(SCHEMA); });
        // Registered tables become reachable through the generic routes, such as /add/TSite and
        // /detail/TSite/2.
        register_test_model(sites, true);
        register_test_model(orders, true);
        // Reached as /detail/NonModel_Probe.
        register_nonmodel_form("Probe", probe);
        // Off by default; tests that need a login turn it on, and log_in does so itself.
        glo::setup["module_login"] = false;
        install_user_rules();
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static/delivery_sheet/logo");
        // With no value for x, the section renders nothing, so "/" answers "<p>dispatch</p>\n".
        write_file(dir / "templates/index.html", "<p>dispatch{{#x}} {{x}}{{/x}}</p>\n");
        // The default logo, and below it a file outside the logo folder that /logo must never
        // reach but /static/ may.
        write_file(dir / "static/delivery_sheet/logo/logo.jpg", "JPEG");
        write_file(dir / "static/secret.txt", "not a logo");
        glo::captions = {{"Order", {{"cs", "Zakázka"}, {"en", "Order"}}}};
        // More routes may still be added here, before any request is handled.
        app = make_gui_app({dir / "templates", dir / "static"});
        // /fail/template gives a TemplateError (500 with "traceback"), /fail/missing a
        // DoesNotExist (404), and any other kind a plain runtime_error (500, logged with its
        // trace).
        app->route(Method::GET, "/fail/<kind>", [](Request& request, Response&) {
            const std::string& kind = request.param("kind");
            if (kind == "template") {
                throw TemplateError("Template error",
                                    std::make_exception_ptr(std::runtime_error("x")),
                                    {"std::runtime_error", "x"});
            }
            if (kind == "missing") {
                throw DoesNotExist("Order");
            }
            throw std::runtime_error("disk on fire");
        });
    }
    // Resets every global the tests touch: the registered models, the session and lock rules, the
    // settings, the captions, the export flag and the database binding.
    void TearDown() override {
        unregister_test_models();
        set_session_user_resolver(nullptr);
        set_table_lock_rule(nullptr);
        set_quickadd_lock_rule(nullptr);
        glo::setup = saved_setup;
        glo::captions = saved_captions;
        glo::export_material_ini.store(false);
        db::unbind_database();
        set_password_work_factor(DEFAULT_PASSWORD_WORK_FACTOR);
    }

    Answer send(Method method, const std::string& target, const std::string& body = {}) {
        qel::http::Headers headers{{"Host", "plant"}};
        if (!cookie.empty()) {
            headers.set("Cookie", std::string(SESSION_COOKIE) + "=" + cookie);
        }
        Request request(method, target, headers, body);
        Response response;
        app->handle(request, response);
        // The value is taken between the first '=' and the first ';', so "name=abc; Path=/" keeps
        // "abc"; a cookie with Max-Age=0 clears the stored one, as logging out would.
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            const auto start = line.find('=') + 1;
            cookie = line.find("Max-Age=0") != std::string::npos
                         ? ""
                         : line.substr(start, line.find(';') - start);
        }
        // Parsed without exceptions, so a body that is not JSON yields a discarded value, which
        // the tests check with is_discarded.
        return {response.status(), Value::parse(response.body(), nullptr, false), response.body(),
                response.headers()};
    }
    // The default body is the empty object "{}".
    Answer post(const std::string& target, const Value& body = Value::object()) {
        return send(Method::POST, target, body.dump());
    }

    // Every user gets the password "heslo", which log_in sends; the returned id shows the call
    // stored the record.
    long long add_user(const std::string& name, bool admin) {
        Record user = user_model().new_record();
        user_model().from_enhanced_dict(
            user, {{"username", name}, {"_password", "heslo"}, {"can_edit_users", admin}}, true);
        return *user.id();
    }
    // The login module is switched on before posting, since /login is what opens the session whose
    // cookie send keeps.
    void log_in(const std::string& name) {
        glo::setup["module_login"] = true;
        ASSERT_EQ(post("/login", {{"username", name}, {"password", "heslo"}}).status, 200);
    }
    // The stored row as a dictionary, read straight from the model, not through a route.
    Value site(long long id) { return sites.get_item_by_id(id); }
};

// Covers route_model: which table a generic route may reach depends on the route's set and on the
// user's rights.
TEST_F(GuiApp, GenericRoutesFindTheirTableByTheSetsAndTheUserRights) {
    const long long admin = add_user("admin", true);
    add_user("clerk", false);
    struct Case {
        const char* user; // nullptr: login module off
        Method method;
        std::string target;
        int status;
        std::string error; // empty: success
    };
    // With the login module off, User and LockedTable are refused 403; a clerk without
    // can_edit_users is refused with "Need superuser privileges" but may still select LockedTable;
    // the admin may update a user. Names outside a route's set, such as Batch for update or
    // PreferredOrdering for detail, answer 404.
    const Case cases[] = {
        {nullptr, Method::POST, "/add/User", 403, "User editing not allowed - module_login needed"},
        {nullptr, Method::POST, "/delete/LockedTable/1", 403,
         "LockedTable editing not allowed - module_login needed"},
        {"clerk", Method::POST, "/add/User", 403,
         "User editing not allowed - Need superuser privileges"},
        {"clerk", Method::POST, "/update/LockedTable/1", 403,
         "LockedTable editing not allowed - Need superuser privileges"},
        {"clerk", Method::GET, "/select/LockedTable", 200, ""},
        {"admin", Method::POST, "/update/User/" + std::to_string(admin), 200, ""},
        {nullptr, Method::POST, "/update/Batch/1", 404, "Model Batch does not exist"},
        {nullptr, Method::GET, "/select/Nope", 404, "Model Nope does not exist"},
        {nullptr, Method::GET, "/detail/PreferredOrdering", 404,
         "Model PreferredOrdering does not exist"},
        {nullptr, Method::GET, "/detail/NonModel_Unknown", 404,
         "NonModel NonModel_Unknown does not exist"},
    };
    // Each case starts logged out, with the module off, so no case inherits the previous one's
    // session.
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target);
        cookie.clear();
        glo::setup["module_login"] = false;
        if (item.user != nullptr) {
            log_in(item.user);
        }
        // A POST carries the empty object, so only the table lookup can refuse it.
        const Answer answer =
            send(item.method, item.target, item.method == Method::POST ? "{}" : "");
        EXPECT_EQ(answer.status, item.status);
        if (!item.error.empty()) {
            EXPECT_EQ(answer.body, Value({{"error", item.error}}));
        }
    }
}

// With the login module on and nobody logged in, each guarded route answers 401 "Login required".
TEST_F(GuiApp, LoginGuardsEveryRouteButTheOpenOnes) {
    glo::setup["module_login"] = true;
    for (const auto& [method, target] :
         std::vector<std::pair<Method, std::string>>{{Method::GET, "/select/TSite"},
                                                     {Method::GET, "/detail/TSite/1"},
                                                     {Method::POST, "/add/TSite"},
                                                     {Method::POST, "/update/TSite/1"},
                                                     {Method::POST, "/delete/TSite/2"},
                                                     {Method::POST, "/toggle_hidden/TSite/2"},
                                                     {Method::POST, "/do_reexport_materials"}}) {
        const Answer answer = send(method, target, "{}");
        EXPECT_EQ(answer.status, 401) << target;
        EXPECT_EQ(answer.body, Value({{"error", "Login required"}})) << target;
    }
    // The refused requests changed nothing: the export flag stays down and site 2 stays visible.
    EXPECT_FALSE(glo::export_material_ini.load());
    EXPECT_EQ(site(2)["hidden"], false);
    // These routes answer without a login, /select/User included.
    for (const std::string target : {"/", "/captions", "/config", "/logo", "/select/User"}) {
        EXPECT_EQ(send(Method::GET, target).status, 200) << target;
    }
}

TEST_F(GuiApp, AddAndUpdateAnswerTheRecordAndWriteTheAuditLineFirst) {
    LogCapture log;
    // Nobody is logged in, so the audit line names the user None; the answer is the stored record
    // with its id and the message {record_added}.
    const Answer added = post("/add/TSite", {{"name", "Mlýnská"}, {"distance", 12.5}, {"_x", 1}});
    ASSERT_EQ(added.status, 200) << added.text;
    EXPECT_EQ(added.body["message"], "{record_added}");
    EXPECT_EQ(added.body["name"], "Mlýnská");
    const long long id = added.body["id"].get<long long>();
    EXPECT_EQ(site(id)["distance"], 12.5);
    EXPECT_TRUE(log.contains("AUDIT: added new TSite, user None"));

    // Only distance is sent; the answer still carries the stored name, so an update keeps the
    // fields not sent.
    const Answer updated = post("/update/TSite/" + std::to_string(id), {{"distance", 3}});
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.body["message"], "{record_updated}");
    EXPECT_EQ(updated.body["name"], "Mlýnská");
    EXPECT_EQ(site(id)["distance"], 3.0);

    // The record is missing, yet the audit line "updated TSite.99" was written, so the audit comes
    // before the write is tried.
    const Answer missing = post("/update/TSite/99", {{"distance", 3}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Value({{"error", "{TSite} {does not exist}"}}));
    EXPECT_TRUE(log.contains("AUDIT: updated TSite.99, user None"));
}

TEST_F(GuiApp, RefusedWritesChangeNothing) {
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string error_start;
    };
    // An unknown field and an unconvertible number fall outside the table of failure kinds, so
    // they answer 500 and are logged. A duplicate name or a reference to a missing site is a
    // database integrity error (400). A body that is not an object, or not JSON at all, answers
    // 400 with its text unchecked.
    const Case cases[] = {
        {"/add/TSite", R"({"name": "x", "colour": "red"})", 500, "Field colour does not exist"},
        {"/add/TSite", R"({"name": "used"})", 400, "UNIQUE constraint failed"},
        {"/add/TOrder", R"({"site": 77, "volume": 1})", 400, "Referenced record TOrder.site[77]"},
        {"/update/TOrder/1", R"({"site": 77})", 400, "Referenced record TOrder.site[77]"},
        {"/add/TSite", R"({"name": "y", "distance": "far"})", 500,
         "TSite.distance='far': could not convert"},
        {"/add/TSite", R"(["name"])", 400, ""},
        {"/add/TSite", R"({"name": )", 400, ""},
    };
    LogCapture log;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target + " " + item.body);
        const Answer answer = send(Method::POST, item.target, item.body);
        EXPECT_EQ(answer.status, item.status);
        if (!item.error_start.empty()) {
            // Only the beginning is compared, since the rest is the database's own wording.
            EXPECT_TRUE(answer.body["error"].get<std::string>().starts_with(item.error_start))
                << answer.text;
        }
    }
    // After all refusals, the two sites and the one order are still there, and the order still
    // points at site 1.
    EXPECT_EQ(sites.select().count(), 2);
    EXPECT_EQ(orders.select().count(), 1);
    EXPECT_EQ(orders.get(1).get("site"), 1);
    // Unexpected failures are logged with their trace; the user's mistakes are not.
    EXPECT_TRUE(log.contains("Exception when calling http://plant/add/TSite"));
}

TEST_F(GuiApp, DeleteKeepsRowsThatOthersReferTo) {
    LogCapture log;
    // Site 1 is referenced by order 1, so the delete is refused 400; with no "deleted TSite.1" in
    // the log, this refusal comes before the audit line.
    const Answer used = post("/delete/TSite/1");
    EXPECT_EQ(used.status, 400);
    EXPECT_EQ(used.body, Value({{"error", "TSite[1] {instance_used_no_delete}"}}));
    EXPECT_TRUE(sites.find(1).has_value());
    EXPECT_FALSE(log.contains("deleted TSite.1"));

    // A missing record on delete answers "TSite.9 does not exist", worded unlike update's "{TSite}
    // {does not exist}".
    const Answer missing = post("/delete/TSite/9");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Value({{"error", "TSite.9 does not exist"}}));

    const Answer deleted = post("/delete/TSite/2");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, Value({{"message", "{record_deleted}"}}));
    EXPECT_FALSE(sites.find(2).has_value());
    EXPECT_TRUE(log.contains("AUDIT: deleted TSite.2, user None"));
}

TEST_F(GuiApp, ToggleHidden) {
    // A site still in use cannot be hidden.
    const Answer used = post("/toggle_hidden/TSite/1");
    EXPECT_EQ(used.status, 400);
    EXPECT_EQ(used.body, Value({{"error", "{can_not_hide}"}}));
    EXPECT_EQ(site(1)["hidden"], false);

    // Each call flips the flag: hiding answers {hidden}, showing again answers an empty message.
    EXPECT_EQ(post("/toggle_hidden/TSite/2").body, Value({{"message", "{hidden}"}}));
    EXPECT_EQ(site(2)["hidden"], true);
    EXPECT_EQ(post("/toggle_hidden/TSite/2").body, Value({{"message", ""}}));
    EXPECT_EQ(site(2)["hidden"], false);

    // Each of these refusals answers 400 with plain text, even for a record that does not exist.
    for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
             {"/toggle_hidden/Nope/1", "Unknown table Nope"},
             {"/toggle_hidden/TSite/9", "Unknown record TSite[9]"},
             {"/toggle_hidden/TOrder/1", "Instance of TOrder can not be hidden"}}) {
        const Answer answer = post(target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(answer.body, Value({{"error", error}})) << target;
    }
}

// A lock row stops even the admin, who may edit users, from writing into Material.
TEST_F(GuiApp, LockedTablesRefuseWritesBeforeAnythingElse) {
    const long long admin = add_user("admin", true);
    Record lock = locked_table_model().new_record();
    // The lock ties the admin's id to the table name "Material".
    locked_table_model().from_json_dict(lock, {{"user", admin}, {"table_name", "Material"}});
    log_in("admin");
    // The same refusal, naming the user and the table, for add, update, delete and toggle_hidden.
    for (const std::string target : {"/add/Material", "/update/Material/1", "/delete/Material/1",
                                     "/toggle_hidden/Material/1"}) {
        const Answer answer = post(target);
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_EQ(answer.body, Value({{"error", "User 'admin' can't write into table 'Material'"}}))
            << target;
    }
    // The menu shows the lock; the other entries stay open.
    const Value menu = send(Method::GET, "/config").body["menu"];
    // In the menu, the Materials entry must carry locked=true; every other entry with a locked
    // flag, apart from /users, must be unlocked.
    bool materials_locked = false;
    for (const auto& entry : menu) {
        for (const auto& child : entry.value("children", Value::array())) {
            if (child["to"] == "/materials") {
                materials_locked = child["locked"].get<bool>();
            } else if (child.contains("locked") && child["to"] != "/users") {
                EXPECT_FALSE(child["locked"].get<bool>()) << child.dump();
            }
        }
    }
    EXPECT_TRUE(materials_locked);
}

TEST_F(GuiApp, DetailMergesPostedValuesOverTheItem) {
    // The stored item with the table's form, whose "fields" the GUI draws.
    const Answer stored = send(Method::GET, "/detail/TSite/2");
    ASSERT_EQ(stored.status, 200) << stored.text;
    EXPECT_EQ(stored.body["item"]["name"], "free");
    EXPECT_TRUE(stored.body["form"].contains("fields"));

    // Posted values replace the stored ones in the answer, but the id stays 2.
    const Answer posted = post("/detail/TSite/2", {{"name", "typed"}, {"_action", "copy"}});
    EXPECT_EQ(posted.body["item"]["name"], "typed");
    EXPECT_EQ(posted.body["item"]["id"], 2);
    // An unreadable body counts as none.
    EXPECT_EQ(send(Method::POST, "/detail/TSite/2", "{oops").body["item"]["name"], "free");
    // With no id, or id 0, the item is empty, as for a new record.
    EXPECT_EQ(send(Method::GET, "/detail/TSite").body["item"], Value::object());
    EXPECT_EQ(send(Method::GET, "/detail/TSite/0").body["item"], Value::object());

    // A third wording for a missing record, "Record TSite[99] does not exist".
    const Answer missing = send(Method::GET, "/detail/TSite/99");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Value({{"error", "Record TSite[99] does not exist"}}));

    // The probe's default, the posted value and get_form's mark all end up in one item.
    const Answer composite = post("/detail/NonModel_Probe", {{"until", 2}});
    EXPECT_EQ(composite.body["item"], Value({{"since", 1}, {"until", 2}, {"_seen", true}}));
}

TEST_F(GuiApp, ErrorAnswers) {
    LogCapture log;
    // An unexpected failure answers its own text with 500.
    const Answer unexpected = send(Method::GET, "/fail/other");
    EXPECT_EQ(unexpected.status, 500);
    EXPECT_EQ(unexpected.body, Value({{"error", "disk on fire"}}));
    // Exactly one log entry holds both the URL, followed by a line break, and the message, so the
    // trace is logged once and in the same entry.
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find(
                                           "Exception when calling http://plant/fail/other\n") !=
                                           std::string::npos &&
                                       line.find("disk on fire") != std::string::npos;
                            }),
              1);

    // The TemplateError's third argument is answered as "traceback".
    const Answer template_error = send(Method::GET, "/fail/template");
    EXPECT_EQ(template_error.status, 500);
    EXPECT_EQ(template_error.body,
              Value({{"error", "Template error"}, {"traceback", {"std::runtime_error", "x"}}}));

    // DoesNotExist("Order") answers 404 with the model name in braces.
    const Answer missing = send(Method::GET, "/fail/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Value({{"error", "{Order} {does not exist}"}}));

    // The HTTP layer's own answers outside the REST API, the envelope inside it.
    const Answer unknown = send(Method::GET, "/no/such/page");
    // Outside the REST prefix, a route that does not exist gets the HTTP layer's own 404, whose
    // body is not JSON.
    EXPECT_EQ(unknown.status, 404);
    EXPECT_TRUE(unknown.body.is_discarded());
    // A known path with the wrong method answers 405, and the Allow header lists the methods the
    // route takes.
    const Answer wrong_method = send(Method::PUT, "/captions");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.headers.get("Allow"), "GET, HEAD, OPTIONS");

    // Under /api/v1, the same 404 comes in the REST envelope with code, message and status.
    const Answer api_unknown = send(Method::GET, "/api/v1/customers/abc");
    EXPECT_EQ(api_unknown.status, 404);
    EXPECT_EQ(api_unknown.body,
              Value({{"error",
                      {{"code", "not_found"}, {"message", "Not Found"}, {"http_status", 404}}}}));
    // The prefix path itself counts as under the prefix.
    EXPECT_EQ(send(Method::GET, "/api/v1").body["error"]["code"], "not_found");
    // Not under the prefix: a path that merely begins with the same letters.
    EXPECT_TRUE(send(Method::GET, "/api/v10").body.is_discarded());
}

TEST_F(GuiApp, PagesAndFiles) {
    // The index is the template rendered with no values.
    const Answer index = send(Method::GET, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.text, "<p>dispatch</p>\n");
    EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");

    // With no stored setup, /logo serves logo.jpg, the default logo_fn; /static/ serves any file
    // of the static folder.
    const Answer logo = send(Method::GET, "/logo");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.text, "JPEG");
    EXPECT_EQ(send(Method::GET, "/static/secret.txt").text, "not a logo");

    // /captions and /config stay open with the login module on; config carries the settings and a
    // menu whose last entry is {Log out}.
    glo::setup["module_login"] = true;
    EXPECT_EQ(send(Method::GET, "/captions").body,
              Value({{"Order", {{"cs", "Zakázka"}, {"en", "Order"}}}}));
    const Value config = send(Method::GET, "/config").body;
    EXPECT_EQ(config["setup"], glo::setup);
    EXPECT_EQ(config["standby_mode"], false);
    EXPECT_EQ(config["menu"].back()["name"], "{Log out}");

    // An unclosed section makes "/" answer 500, so the template is read again on each request and
    // not only when the app is made.
    write_file(dir / "templates/index.html", "{{#broken}}");
    EXPECT_EQ(send(Method::GET, "/").status, 500);
}

// Every rejected name fails with the same message as a missing file, quoting the name as sent:
// parent paths, sub-folders, ".", "..", the empty name, a backslash path and an absolute path.
TEST(ServeLogo, OnlyPlainNamesOfTheLogoFolder) {
    qel::testing::TempDir dir;
    fs::create_directories(dir / "logo");
    write_file(dir / "logo/firm.png", "PNG");
    write_file(dir / "outside.png", "secret");
    qel::http::Response response;
    // The file's bytes become the response body.
    serve_logo(dir / "logo", "firm.png", response);
    EXPECT_EQ(response.body(), "PNG");
    for (const std::string& name :
         std::vector<std::string>{"../outside.png", "sub/firm.png", "..", ".", "", "missing.png",
                                  "..\\outside.png", (dir / "outside.png")}) {
        try {
            serve_logo(dir / "logo", name, response);
            // Reached only when serve_logo did not throw.
            ADD_FAILURE() << name;
        } catch (const InstanceNotFound& error) {
            EXPECT_EQ(error.message(), "Logo file `" + name + "` not found");
        }
    }
}

TEST(BoolFromParam, TrueOnlyForTheThreeWords) {
    // Only an absent value takes the default; any given text decides on its own.
    EXPECT_FALSE(_bool_from_param(std::nullopt));
    EXPECT_TRUE(_bool_from_param(std::nullopt, true));
    for (const std::string text : {"1", "t", "T", "true", "TRUE", "True"}) {
        EXPECT_TRUE(_bool_from_param(text, false)) << text;
    }
    // The empty text, other words and " true" with a leading space are all false, even with the
    // default true.
    for (const std::string text : {"", "0", "yes", "on", "false", " true", "2"}) {
        EXPECT_FALSE(_bool_from_param(text, true)) << text;
    }
}

TEST_F(GuiApp, SetupThroughTheGenericRoutes) {
    // With no Setup row stored, /detail/Setup gives the defaults: logo_fn "logo.jpg",
    // _order_num_counter_orig 0 and no _order_num_counter_max.
    const Answer fresh = send(Method::GET, "/detail/Setup");
    ASSERT_EQ(fresh.status, 200) << fresh.text;
    EXPECT_EQ(fresh.body["item"]["logo_fn"], "logo.jpg");
    EXPECT_EQ(fresh.body["item"]["_order_num_counter_orig"], 0);
    EXPECT_TRUE(fresh.body["item"]["_order_num_counter_max"].is_null());
    EXPECT_EQ(fresh.body["form"]["header"], "{Setup}");
    // Keys of form fields and titles of form sections in one list, so both fields and sections can
    // be looked for.
    const auto titles = [](const Value& form) {
        std::vector<std::string> keys;
        for (const auto& field : form["fields"]) {
            keys.push_back(field.value("k", field.value("title", "")));
        }
        return keys;
    };
    const auto has = [](const std::vector<std::string>& keys, const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    std::vector<std::string> keys = titles(fresh.body["form"]);
    // The form follows glo::setup on each request: without module_prices there is no Prices
    // section and no tax-document fields; turning it on adds them.
    EXPECT_FALSE(has(keys, "{Prices}"));
    EXPECT_FALSE(has(keys, "_taxdocument_num_counter"));
    EXPECT_FALSE(has(keys, "taxdocument_fn"));
    EXPECT_TRUE(has(keys, "_order_num_counter_max"));
    glo::setup["module_prices"] = true;
    keys = titles(send(Method::GET, "/detail/Setup").body["form"]);
    EXPECT_TRUE(has(keys, "{Prices}"));
    EXPECT_TRUE(has(keys, "_materialsale_num_counter"));

    // The fresh item with three changes, added as the first Setup row.
    Value item = fresh.body["item"];
    item["company_name"] = "Beton Kolín";
    item["logo_fn"] = "firm.png";
    item["_order_num_counter"] = 40;
    const Answer added = post("/add/Setup", item);
    ASSERT_EQ(added.status, 200) << added.text;
    const long long id = added.body["id"].get<long long>();
    // Once stored, /config answers the row as setup_user, and /detail/Setup without an id shows
    // its values; by id, _order_num_counter_orig equals the stored counter, 40.
    EXPECT_EQ(send(Method::GET, "/config").body["setup_user"]["company_name"], "Beton Kolín");
    EXPECT_EQ(send(Method::GET, "/detail/Setup").body["item"]["_order_num_counter"], 40);
    EXPECT_EQ(send(Method::GET, "/detail/Setup/" + std::to_string(id))
                  .body["item"]["_order_num_counter_orig"],
              40);

    // An unconvertible vat_rate answers 500, naming table, field and value.
    const Answer refused = post("/update/Setup/" + std::to_string(id), {{"vat_rate", "x"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body["error"],
              "Setup.vat_rate='x': invalid literal for int() with base 10: 'x'");
    // The answer is the whole record: company_name, not sent, is kept.
    const Answer updated = post("/update/Setup/" + std::to_string(id), {{"vat_rate", 21}});
    EXPECT_EQ(updated.body["vat_rate"], 21);
    EXPECT_EQ(updated.body["company_name"], "Beton Kolín");

    // The logo follows the setting; the stored name must stay inside the logo folder.
    EXPECT_EQ(send(Method::GET, "/logo").status, 404);
    // A stored name that climbs out of the logo folder counts as missing, so /logo answers 404
    // with the name as stored.
    post("/update/Setup/" + std::to_string(id), {{"logo_fn", "../../secret.txt"}});
    const Answer outside = send(Method::GET, "/logo");
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body, Value({{"error", "Logo file `../../secret.txt` not found"}}));
}

// The route only raises the export flag; TearDown lowers it again.
TEST_F(GuiApp, ReexportRaisesTheFlag) {
    EXPECT_EQ(post("/do_reexport_materials").body,
              Value({{"message", "{reexported_materials_ini}"}}));
    EXPECT_TRUE(glo::export_material_ini.load());
}

// ---- recipes ----

long long add_material(const std::string& type, const std::string& name) {
    // A material needs only a type and a name here; save stores it and gives it the id returned.
    Record material = material_model().new_record();
    material.set(material::type.name, type);
    material.set(material::name.name, name);
    material_model().save(material);
    return *material.id();
}

// `data` may carry "_materials", the recipe's lines, each a material id with a weight.
long long add_recipe(const Value& data) {
    Record recipe = recipe_model().new_record();
    recipe_model().from_enhanced_dict(recipe, data, true);
    return *recipe.id();
}

TEST_F(GuiApp, SampleTakenRecordsASampleAfterTheAuditLine) {
    const long long recipe = add_recipe({{"name", "C25"}});
    LogCapture log;
    // The recipe exists, so a sample with the comment is stored and answered "Sample taken".
    const Answer taken = post("/sample/taken/" + std::to_string(recipe), {{"comment", "kostka 3"}});
    ASSERT_EQ(taken.status, 200) << taken.text;
    EXPECT_EQ(taken.body, Value({{"message", "Sample taken"}}));
    const auto lines = log.lines();
    const auto audit = std::find(lines.begin(), lines.end(),
                                 "INFO: AUDIT: sample was taken for Recipe." +
                                     std::to_string(recipe) + ", user None");
    const auto sample = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO: Sample of C25 was taken by 'None' at 0.0 m3");
    });
    // The audit line must come before the line reporting the sample.
    EXPECT_LT(audit, sample) << "the audit line comes first";
    ASSERT_NE(sample, lines.end());
    const auto samples = sample_model().select().all();
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].get(sample::comment), "kostka 3");

    // An unknown recipe answers 404, yet its audit line was still written and no sample was
    // stored.
    const Answer missing = post("/sample/taken/999", {{"comment", nullptr}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Value({{"error", "{Recipe} {does not exist}"}}));
    EXPECT_TRUE(log.contains("AUDIT: sample was taken for Recipe.999, user None"));
    EXPECT_EQ(sample_model().select().count(), 1);

    // With the login module on and no session, the request is refused 401 and no second sample
    // appears.
    glo::setup["module_login"] = true;
    EXPECT_EQ(post("/sample/taken/" + std::to_string(recipe)).status, 401);
    EXPECT_EQ(sample_model().select().count(), 1);
}

// The SQL statements that the database layer runs while `work` runs, from its query log.
std::vector<std::string> statements_of(const std::function<void()>& work) {
    // Query logging is on only while `work` runs, and only lines starting with "DEBUG: " are kept,
    // so any other DEBUG line written then would count as a statement.
    LogCapture log;
    qel::log::set_query_logging(true);
    work();
    qel::log::set_query_logging(false);
    std::vector<std::string> statements;
    for (const auto& line : log.lines()) {
        // "DEBUG: " is seven characters, so substr(7) leaves the statement text.
        if (line.starts_with("DEBUG: ")) {
            statements.push_back(line.substr(7));
        }
    }
    return statements;
}

// One string of all statements, shown when a count assertion fails.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST_F(GuiApp, RecipeListAndFormReadRelatedRowsOncePerTableNotPerRecipe) {
    // Three materials and two defaults sets that the recipes refer to.
    const long long cement = add_material("Cement", "CEM I");
    const long long water = add_material("Water", "Voda");
    const long long sand = add_material("Aggregate", "Písek");
    std::vector<long long> sets;
    for (const char* name : {"Léto", "Zima"}) {
        Record defaults = defaults_model().new_record();
        defaults_model().from_enhanced_dict(defaults, {{"name", name}}, true);
        sets.push_back(*defaults.id());
    }
    int made = 0;
    // Recipe names and numbers come from the running counter `made`, which outlives each call: the
    // recipe made fifth gets number "4", name "R4" and sets[0]. Lines cycle through cement, water
    // and sand.
    const auto add_recipes = [&](int count, int lines) {
        std::vector<long long> ids;
        for (int index = 0; index < count; ++index, ++made) {
            Value entries = Value::array();
            for (int line = 0; line < lines; ++line) {
                entries.push_back(
                    {{"material", std::vector<long long>{cement, water, sand}[line % 3]},
                     {"weight", 100 + line}});
            }
            ids.push_back(add_recipe({{"number", std::to_string(made)},
                                      {"name", "R" + std::to_string(made)},
                                      {"defaults", sets[made % 2]},
                                      {"_materials", entries}}));
        }
        return ids;
    };
    // The first page of the recipe list, with no further filter.
    const auto list_page = [] {
        return select_list(recipe_model(), {{"page", "1"}}, std::nullopt);
    };

    // The first list stores the remembered ordering, so it runs before any statements are counted
    // and its extra writes stay out of both counts.
    add_recipes(3, 3);
    list_page(); // the first list stores the remembered ordering
    Value page;
    // Counted with 3 recipes, then with 12 further down; equal counts mean no statement per
    // recipe.
    const auto few = statements_of([&] { page = list_page(); });
    EXPECT_EQ(page["data"].size(), 3U);
    add_recipes(9, 3);
    const auto many = statements_of([&] { page = list_page(); });
    EXPECT_EQ(page["data"].size(), 12U);
    EXPECT_EQ(page["data"][0]["_materials"].size(), 4U);
    // The twelve recipes alternate between the two sets, so each set is used by 6 of them.
    EXPECT_EQ(page["data"][0]["_defaults"]["_recipe_names"].size(), 6U);
    EXPECT_EQ(many.size(), few.size()) << joined_lines(many);
    // Each related table is read by exactly one statement for the whole page.
    for (const char* table : {"RecipeMaterial", "RecipeProduction", "Defaults"}) {
        const std::string from = std::string("FROM \"") + table + "\" ";
        EXPECT_EQ(std::count_if(
                      many.begin(), many.end(),
                      [&](const std::string& sql) { return sql.find(from) != std::string::npos; }),
                  1)
            << table << "\n"
            << joined_lines(many);
    }

    // The statements run while building one recipe's form.
    const auto form_of = [](long long id) {
        return statements_of([id] { recipe_model().get_form(recipe_model().get_item_by_id(id)); });
    };
    // A recipe with one line and one with eight lines must need the same number of statements, so
    // the form does not query per line.
    const auto short_form = form_of(add_recipes(1, 1)[0]);
    const auto long_form = form_of(add_recipes(1, 8)[0]);
    EXPECT_EQ(long_form.size(), short_form.size()) << joined_lines(long_form);
}

} // namespace
} // namespace qeldispatch::web
