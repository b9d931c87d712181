// Users, their password digests, sessions, rights and table locks, and the route wrappers.
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/model/vehicle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace qeldispatch::model {
namespace {

using qel::testing::LogCapture;
using qel::testing::TempDir;
using namespace session_user;

// SHA-256 of "abc" (FIPS 180-2): a digest of the older, unsalted form.
constexpr const char* LEGACY_ABC =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Fixture that sets the password work factor to 3 before each test, which is why the later tests
// expect digests to start with "pbkdf2_sha256$3$". TearDown puts the default back so that later
// tests see the usual factor again.
class WorkFactor : public ::testing::Test {
protected:
    void SetUp() override { set_password_work_factor(3); }
    void TearDown() override { set_password_work_factor(DEFAULT_PASSWORD_WORK_FACTOR); }
};

using PasswordDigest = WorkFactor;

// Two hashes of the same password differ, yet both verify, so the salt must travel inside each
// digest. The regex fixes the layout: algorithm name, iteration count, 32 hex characters of salt
// and 64 hex characters of key, with '$' between them.
TEST_F(PasswordDigest, SaltedSelfDescribingFormThatChecks) {
    const std::string first = UserModel::calc_hash("tajné heslo");
    const std::string second = UserModel::calc_hash("tajné heslo");
    EXPECT_NE(first, second) << "a fresh salt each time";
    EXPECT_TRUE(
        std::regex_match(first, std::regex(R"(pbkdf2_sha256\$3\$[0-9a-f]{32}\$[0-9a-f]{64})")))
        << first;
    EXPECT_TRUE(UserModel::check_password("tajné heslo", first));
    EXPECT_TRUE(UserModel::check_password("tajné heslo", second));
    // A password that differs only in one accent is refused.
    EXPECT_FALSE(UserModel::check_password("tajne heslo", first));
    // The empty password does not match a real digest.
    EXPECT_FALSE(UserModel::check_password("", first));
    // A salted digest is never taken for the older unsalted form.
    EXPECT_FALSE(UserModel::is_legacy_digest(first));

    // A digest keeps the work factor it was made with.
    set_password_work_factor(5);
    EXPECT_TRUE(UserModel::check_password("tajné heslo", first));
    // A new digest takes the factor in force when it is made, here 5.
    EXPECT_TRUE(UserModel::calc_hash("x").starts_with("pbkdf2_sha256$5$"));
}

TEST_F(PasswordDigest, ChecksAgainstPublishedVectors) {
    // PBKDF2-HMAC-SHA256, P = "passwd", S = "salt", c = 1 (RFC 7914, first 32 bytes).
    const std::string pbkdf2 = "pbkdf2_sha256$1$73616c74$"
                               "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    EXPECT_TRUE(UserModel::check_password("passwd", pbkdf2));
    // One trailing space in the password is enough to break the match against the fixed key.
    EXPECT_FALSE(UserModel::check_password("passwd ", pbkdf2));

    // A bare 64-character lowercase hex digest counts as legacy and still verifies against its
    // plain SHA-256 input.
    EXPECT_TRUE(UserModel::is_legacy_digest(LEGACY_ABC));
    EXPECT_TRUE(UserModel::check_password("abc", LEGACY_ABC));
    EXPECT_FALSE(UserModel::check_password("abd", LEGACY_ABC));
}

// Each entry is broken in exactly one way: empty, uppercase legacy hex, an iteration count that is
// zero, negative, not a number or too large, a salt that is empty or not hex, a key one character
// short, an extra field, or another algorithm name. check_password must answer false for every one
// of them; gtest would report a thrown exception as a failure.
TEST_F(PasswordDigest, MalformedDigestsNeverMatch) {
    // This is the key of the valid vector, so each malformed entry fails only because of its own
    // defect.
    const std::string key = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    const std::vector<std::string> malformed = {
        "",
        "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", // legacy is lowercase
        "pbkdf2_sha256$0$73616c74$" + key,
        "pbkdf2_sha256$-1$73616c74$" + key,
        "pbkdf2_sha256$1x$73616c74$" + key,
        "pbkdf2_sha256$99999999999$73616c74$" + key,
        "pbkdf2_sha256$1$$" + key,
        "pbkdf2_sha256$1$7361ZZ$" + key,
        "pbkdf2_sha256$1$73616c74$" + key.substr(1),
        "pbkdf2_sha256$1$73616c74$" + key + "$",
        "pbkdf2_sha1$1$73616c74$" + key,
    };
    for (const auto& digest : malformed) {
        EXPECT_FALSE(UserModel::check_password("passwd", digest)) << digest;
    }
}

TEST(MasterPassword, ComparesTheUnsaltedDigest) {
    // The master password is compared with an unsalted digest, and an empty stored digest matches
    // no password.
    EXPECT_TRUE(matches_master_password("abc", LEGACY_ABC));
    EXPECT_FALSE(matches_master_password("abd", LEGACY_ABC));
    EXPECT_FALSE(matches_master_password("abc", ""));
}

// A migrated database with the login module on, the user rules installed and a fixed key.
class Users : public WorkFactor {
protected:
    // Each test gets its own database file in a fresh temporary directory.
    TempDir dir;
    // Copy of the global setup taken when the fixture is built and restored in TearDown, so that
    // set_module_login in one test does not leak into the next.
    Value saved_setup = glo::setup;

    // Every test starts from a freshly migrated database with the login module on, a fixed session
    // key and the user rules installed.
    void SetUp() override {
        WorkFactor::SetUp();
        db::mount_and_migrate_db(dir / "users.sqlite3", QEL_SOURCE_DIR + "/migrations");
        set_module_login(true);
        set_session_key("a key of the tests");
        install_user_rules();
    }
    // Undoes SetUp: the three rule hooks are reset to null, the setup copy is restored and the
    // database is unbound before the work factor returns to its default.
    void TearDown() override {
        set_session_user_resolver(nullptr);
        set_table_lock_rule(nullptr);
        set_quickadd_lock_rule(nullptr);
        glo::setup = saved_setup;
        db::unbind_database();
        WorkFactor::TearDown();
    }

    static void set_module_login(bool on) { glo::setup["module_login"] = on; }

    // Creates and saves a user through from_enhanced_dict, the same path a form takes. The plain
    // password goes in as "_password" and is turned into the stored digest there, as stored_digest
    // shows. Extra fields can be passed in `more`.
    static Record add_user(const std::string& name, const std::string& password,
                           Value more = Value::object()) {
        Record record = user_model().new_record();
        more["username"] = name;
        more["_password"] = password;
        user_model().from_enhanced_dict(record, more, true);
        return record;
    }
    // Saves a lock on `table` for `user` through from_json_dict. It throws ValueError for a table
    // that is not lockable (see LockRecords).
    static Record add_lock(const Record& user, const std::string& table) {
        Record lock = locked_table_model().new_record();
        locked_table_model().from_json_dict(lock, {{"user", *user.id()}, {"table_name", table}});
        return lock;
    }
    // Reads the digest back from the database, not from the record passed in, so writes made
    // later, such as the legacy upgrade during login, are seen.
    static std::string stored_digest(const Record& user) {
        return *user_model().get(*user.id()).get(user::password_hash_sha256);
    }

    // One request of a browser: `work` runs with the browser's session, which is given back as
    // the browser keeps it for its next request.
    static Session request(Session session, const std::function<void()>& work) {
        // The scope makes `session` the current one while `work` runs. Whatever login, logout, put
        // or clear changed is read back before the scope ends.
        RequestScope scope(std::move(session));
        work();
        return scope.session();
    }
    static Session logged_in(const std::string& name, const std::string& password) {
        // Starts from an empty session, as a browser without a cookie would, and returns the
        // session that login left behind.
        return request({}, [&] { login({{"username", name}, {"password", password}}); });
    }
};

// With the login module off, every right is granted and no user is named, even for a browser that
// holds a valid session. The login_required wrapper still runs its route.
TEST_F(Users, ModuleOffGivesEveryRightAndKeepsNoSession) {
    Record user = add_user("jana", "heslo", {{"can_edit_users", false}, {"can_produce", false}});
    add_lock(user, "Recipe");
    const Session named = logged_in("jana", "heslo");
    // Makes sure the session really holds a login, so the later checks show the switch ignoring it
    // rather than an empty session.
    ASSERT_FALSE(named.entries().empty());

    set_module_login(false);
    int calls = 0;
    const auto route = login_required([&] { return ++calls; });
    request(named, [&] {
        EXPECT_TRUE(is_logged_in());
        EXPECT_TRUE(can_edit_users());
        EXPECT_TRUE(can_produce());
        EXPECT_EQ(username("anonym"), "anonym");
        // With no argument, username gives nullopt where the first call gave its fallback.
        EXPECT_EQ(username(), std::nullopt);
        EXPECT_FALSE(get());
        EXPECT_FALSE(current_user());
        // jana's lock on Recipe is not enforced while the module is off.
        EXPECT_NO_THROW(raise_if_table_locked("Recipe"));
        EXPECT_EQ(route(), 1);
    });

    // While the module is off, put and login write nothing into the session and do not mark it
    // modified.
    Session stored = request({}, [&] { put(user); });
    EXPECT_TRUE(stored.entries().empty());
    EXPECT_FALSE(stored.modified());
    stored = logged_in("jana", "heslo");
    EXPECT_TRUE(stored.entries().empty());

    // clear works whatever the switch.
    EXPECT_TRUE(request(named, [] { clear(); }).entries().empty());
}

// With no RequestScope, put and clear change nothing, and every query reports that no user is
// logged in.
TEST_F(Users, OutsideARequestThereIsNoSession) {
    Record user = add_user("jana", "heslo");
    put(user);
    clear();
    EXPECT_FALSE(get());
    EXPECT_FALSE(is_logged_in());
    EXPECT_FALSE(current_user());
    // No session exists outside a request, so current_session gives a null pointer.
    EXPECT_EQ(current_session(), nullptr);
    EXPECT_NO_THROW(raise_if_table_locked("Recipe"));
}

TEST_F(Users, LoginAndLogout) {
    LogCapture log;
    Record user = add_user("jana", "tajné heslo");
    add_lock(user, "TransportType");
    Value answer;
    Session browser = request({}, [&] {
        // The username carries surrounding spaces, and the login still succeeds as jana, so the
        // name is trimmed before the look-up.
        answer = login({{"username", " jana "}, {"password", "tajné heslo"}});
    });
    // The answer carries the message, the user's produce right and the user's locks. Each lock
    // comes with a braced plural display name, such as "{TransportTypes}".
    EXPECT_EQ(answer["message"], "{Logged in}");
    EXPECT_EQ(answer["can_produce"], true);
    ASSERT_EQ(answer["user_locks"].size(), 1U);
    EXPECT_EQ(answer["user_locks"][0]["table_name"], "TransportType");
    EXPECT_EQ(answer["user_locks"][0]["_table_name_str"], "{TransportTypes}");
    // The debug line shows the name as typed, spaces included, and only the length of the
    // password. "tajné heslo" is 11 characters but 12 bytes in UTF-8, so the length counts
    // characters.
    EXPECT_TRUE(
        log.contains("DEBUG: Login attempt of user  jana  with a password of 11 characters"));
    EXPECT_TRUE(log.contains("INFO: User jana logged in"));

    // The session names the user by a check value, never by the digest.
    EXPECT_TRUE(browser.modified());
    // The session stores the user id and a 64-character check value. The stored digest itself
    // appears nowhere in the dumped entries.
    EXPECT_EQ(browser.entries()[LOGGED_IN_USER_ID], *user.id());
    const std::string check = browser.entries()[LOGGED_IN_USER_HASH];
    EXPECT_EQ(check.size(), 64U);
    EXPECT_EQ(browser.entries().dump().find(stored_digest(user)), std::string::npos);

    browser = request(browser, [&] {
        EXPECT_TRUE(is_logged_in());
        EXPECT_EQ(username("anonym"), "jana");
        ASSERT_TRUE(current_user());
        EXPECT_EQ(current_user()->id, *user.id());
        // logout answers with its message and empties the session at once, within the same
        // request.
        EXPECT_EQ(logout(), Value({{"message", "{Logged out}"}}));
        EXPECT_FALSE(is_logged_in());
    });
    EXPECT_TRUE(log.contains("INFO: User jana logged out"));
    // The emptied session goes back to the browser, so its next request is anonymous.
    EXPECT_TRUE(browser.entries().empty());
    request(browser, [] { EXPECT_FALSE(is_logged_in()); });
    // No log line contains any part of the password.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("tajn"), std::string::npos) << line;
    }
}

// The stored digest is overwritten with a known message, so the check value that put writes can be
// compared with a fixed HMAC-SHA256 result keyed by the session key. This shows the check value is
// an HMAC of the stored digest, written in hex.
TEST_F(Users, CheckValueIsHmacOfTheStoredDigest) {
    // HMAC-SHA256 with key "Jefe" of "what do ya want for nothing?" (RFC 4231, case 2).
    set_session_key("Jefe");
    Record user = add_user("jana", "heslo");
    db::database().execute("UPDATE \"User\" SET \"password_hash_sha256\" = ? WHERE id = ?",
                           {"what do ya want for nothing?", *user.id()});
    // The user is read again from the database, so put sees the overwritten digest and not the one
    // held in memory.
    const Session browser = request({}, [&] { put(user_model().get(*user.id())); });
    EXPECT_EQ(browser.entries()[LOGGED_IN_USER_HASH],
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Every failed attempt raises the same UserInputError with status 400 and also empties the session
// that the browser had from an earlier login. The attempts are: wrong case, a missing or
// non-string password, an unknown user, a wrong password for a user whose password is empty, a
// non-string username, a missing username, and an array instead of an object.
TEST_F(Users, WrongCredentialsFailAndClearTheSession) {
    LogCapture log;
    add_user("jana", "heslo");
    // petr's password is empty; the end of the test uses him to show that a missing password
    // counts as "".
    add_user("petr", "");
    const Session browser = logged_in("jana", "heslo");
    const std::vector<Value> attempts = {
        {{"username", "jana"}, {"password", "Heslo"}},
        {{"username", "jana"}},
        {{"username", "jana"}, {"password", 42}},
        {{"username", "nikdo"}, {"password", "heslo"}},
        {{"username", "petr"}, {"password", "x"}},
        {{"username", 5}, {"password", "heslo"}},
        {{"password", "heslo"}},
        Value::array(),
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.dump());
        const Session after = request(browser, [&] {
            try {
                login(attempt);
                FAIL() << "logged in";
            } catch (const UserInputError& error) {
                // The message is the same whatever the cause of the failure.
                EXPECT_EQ(error.message(), "{Login failed}");
                EXPECT_EQ(error.status(), 400);
            }
            EXPECT_FALSE(is_logged_in());
        });
        // The browser's earlier login as jana is gone after each failed attempt.
        EXPECT_TRUE(after.entries().empty());
    }
    EXPECT_TRUE(log.contains("INFO: User login failed."));

    // A missing password is the empty text.
    request({}, [] {
        EXPECT_NO_THROW(login({{"username", "petr"}}));
        EXPECT_EQ(username(), "petr");
    });
}

// Sessions are tied to the stored digest and to the session key. A password change ends the user's
// other sessions but leaves other users alone, a new key ends every session, and deleting a user
// ends that user's sessions.
TEST_F(Users, PasswordChangeDeletionOrNewKeyEndSessions) {
    Record jana = add_user("jana", "old");
    Record petr = add_user("petr", "his");
    const Session office = logged_in("jana", "old");
    const Session laptop = logged_in("jana", "old");
    const Session petrs = logged_in("petr", "his");
    const auto guarded = login_required([] { return true; });

    // The password is changed from inside the office session. The laptop session was made with the
    // old digest, so it no longer resolves to a user.
    request(office, [] {
        Record me = *get();
        user_model().from_enhanced_dict(me, {{"_password", "new"}}, false);
    });
    request(laptop, [&] {
        EXPECT_FALSE(get());
        // login_required throws UnauthorizedUser when the session resolves to no user.
        EXPECT_THROW(guarded(), UnauthorizedUser);
    });
    request(petrs, [&] { EXPECT_TRUE(guarded()); });
    request(logged_in("jana", "new"), [] { EXPECT_EQ(username(), "jana"); });

    // A check value does not fit another user's id.
    Session forged = petrs;
    // Only the id entry changes; the check value is still the one computed for petr.
    forged.set(LOGGED_IN_USER_ID, *jana.id());
    request(forged, [] { EXPECT_FALSE(get()); });

    // A new key changes every check value, so sessions made under the old key stop resolving.
    set_session_key("after a restart");
    request(petrs, [] { EXPECT_FALSE(is_logged_in()); });
    const Session again = logged_in("petr", "his");
    // The session taken after the key change ends once its user is deleted.
    user_model().delete_instance(petr);
    request(again, [] { EXPECT_FALSE(is_logged_in()); });
}

// A null can_edit_users counts as false, while a null can_produce counts as true. Each case gives
// the stored pair of values and the rights that follow from it.
TEST_F(Users, NullRightsProduceButDoNotAdminister) {
    struct Case {
        Value can_edit_users;
        Value can_produce;
        bool administers;
        bool produces;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, false, true},
        {true, false, true, false},
        {false, true, false, true},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        const Case& rights = cases[index];
        const std::string name = "user" + std::to_string(index);
        SCOPED_TRACE(name);
        const Record user = add_user(
            name, "x",
            {{"can_edit_users", rights.can_edit_users}, {"can_produce", rights.can_produce}});
        // The null is stored as given, not replaced by a default; the nullable right is read as
        // true only when it is used.
        EXPECT_EQ(user_model().get(*user.id()).get("can_produce"), rights.can_produce);
        Value answer;
        request({}, [&] {
            answer = login({{"username", name}, {"password", "x"}});
            EXPECT_EQ(can_edit_users(), rights.administers);
            EXPECT_EQ(can_produce(), rights.produces);
        });
        EXPECT_EQ(answer["can_produce"], rights.produces);

        // Only users who administer get the add button and the two row actions in the user list.
        const Value list = user_model().get_list_form(RequestUser{*user.id(), name});
        EXPECT_EQ(list["add_button"], rights.administers);
        EXPECT_EQ(list["actions"].size(), rights.administers ? 2U : 0U);
    }
    // An anonymous request has neither right, and username returns its fallback.
    request({}, [] {
        EXPECT_FALSE(can_edit_users());
        EXPECT_FALSE(can_produce());
        EXPECT_EQ(username("anonym"), "anonym");
    });
    // Without a caller (module off, or the login page) the list offers everything.
    EXPECT_EQ(user_model().get_list_form(std::nullopt)["add_button"], true);
}

// A lock refuses writes to the exact table name only. "recipe" in lowercase passes, and a user
// without locks, or no user at all, is never refused.
TEST_F(Users, LocksRefuseWritesOfTheLockedTableOnly) {
    Record admin = add_user("admin", "x", {{"can_edit_users", true}});
    add_lock(admin, "Recipe");
    add_user("free", "y");
    request(logged_in("admin", "x"), [] {
        try {
            raise_if_table_locked("Recipe");
            FAIL() << "not refused";
        } catch (const UserInputError& error) {
            // TableLocked is a UserInputError, so a caller that catches UserInputError gets it
            // too, with status 400.
            EXPECT_NE(dynamic_cast<const TableLocked*>(&error), nullptr);
            EXPECT_EQ(error.message(), "User 'admin' can't write into table 'Recipe'");
            EXPECT_EQ(error.status(), 400);
        }
        for (const char* table : {"Car", "Material", "recipe", "TaxDocument", "Order"}) {
            EXPECT_NO_THROW(raise_if_table_locked(table)) << table;
        }
    });
    request(logged_in("free", "y"), [] { EXPECT_NO_THROW(raise_if_table_locked("Recipe")); });
    request({}, [] { EXPECT_NO_THROW(raise_if_table_locked("Recipe")); });
}

TEST_F(Users, LocksShowInListsAndSmartFields) {
    const Model& cars = car_model();
    // Defaults is not among the lockable tables, so it keeps quick-add even for a user who holds a
    // lock.
    const Model defaults(TableSpec("Defaults", PLAIN, {text_field("name")}));
    const Model recipes(TableSpec("Recipe", PLAIN, {text_field("name")}));
    add_lock(add_user("locked", "x"), "Recipe");
    add_user("free", "y");

    request(logged_in("locked", "x"), [&] {
        // Any lock withholds quick-add from every lockable table, and only from those.
        EXPECT_FALSE(make_smart_field(cars.select(), "car").contains("quickadd_path"));
        EXPECT_EQ(make_smart_field(defaults.select(), "defaults")["quickadd_path"], "Defaults.new");
        const auto caller = current_user();
        ASSERT_TRUE(caller);
        // In the list of the locked Recipe table, the locked user loses the add button and every
        // row action. Car, which this user has not locked, keeps its add button.
        const Value locked = recipes.get_list_form(caller);
        EXPECT_EQ(locked["add_button"], false);
        EXPECT_TRUE(locked["actions"].empty());
        EXPECT_EQ(cars.get_list_form(caller)["add_button"], true);
    });
    // A user with no locks gets quick-add on Car back.
    request(logged_in("free", "y"),
            [&] { EXPECT_EQ(make_smart_field(cars.select(), "car")["quickadd_path"], "Car.new"); });
}

// The legacy digest is inserted with raw SQL, since from_enhanced_dict always computes a new one.
// A wrong password leaves it as it was. The right one logs in and rewrites it in salted form with
// the current factor 3, and a second login leaves the upgraded digest unchanged.
TEST_F(Users, LegacyDigestLogsInAndIsReplaced) {
    db::database().execute(
        "INSERT INTO \"User\" (\"username\", \"password_hash_sha256\") VALUES ('stary', ?)",
        {LEGACY_ABC});
    // This user is the only row in the table.
    const Record user = *user_model().select().first();

    request({}, [] {
        EXPECT_THROW(login({{"username", "stary"}, {"password", "abd"}}), UserInputError);
    });
    EXPECT_EQ(stored_digest(user), LEGACY_ABC);

    const Session browser = logged_in("stary", "abc");
    const std::string upgraded = stored_digest(user);
    EXPECT_TRUE(upgraded.starts_with("pbkdf2_sha256$3$")) << upgraded;
    EXPECT_TRUE(UserModel::check_password("abc", upgraded));
    request(browser, [] { EXPECT_EQ(username(), "stary"); });

    logged_in("stary", "abc");
    EXPECT_EQ(stored_digest(user), upgraded);
}

// The password comes only from "_password". Leaving it out of a new user fails, and so does a
// non-string value, whose message names the field but not the value. A password_hash_sha256 given
// in the input is ignored.
TEST_F(Users, PasswordComesFromTheFormOnly) {
    Record nameless = user_model().new_record();
    EXPECT_THROW(user_model().from_enhanced_dict(nameless, {{"username", "bez"}}, true),
                 ValueError);
    try {
        user_model().from_enhanced_dict(nameless, {{"username", "bez"}, {"_password", 1234}}, true);
        FAIL() << "saved";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "User._password: String expected") << "shows no password";
    }
    // Neither failed attempt saved a row.
    EXPECT_EQ(user_model().select().count(), 0);

    // The legacy digest passed in is ignored; the stored digest is the one made from "heslo".
    Record jana = add_user("jana", "heslo", {{"password_hash_sha256", LEGACY_ABC}});
    const std::string digest = stored_digest(jana);
    EXPECT_TRUE(UserModel::check_password("heslo", digest));

    // An empty "_password" and a supplied digest both leave the stored digest as it is, while the
    // phone still updates.
    user_model().from_enhanced_dict(
        jana, {{"phone", "777"}, {"_password", ""}, {"password_hash_sha256", LEGACY_ABC}}, false);
    user_model().from_enhanced_dict(jana, {{"phone", "778"}}, false);
    EXPECT_EQ(stored_digest(jana), digest);
    EXPECT_EQ(user_model().get(*jana.id()).get("phone"), "778");

    user_model().from_enhanced_dict(jana, {{"_password", "nové"}}, false);
    EXPECT_TRUE(UserModel::check_password("nové", stored_digest(jana)));
}

TEST_F(Users, UserRecordsAndListNeverCarryTheDigest) {
    // The capital J shows that the search string is lowercased: "Jana" with phone "777 123" gives
    // "jana 777 123".
    const Record jana = add_user("Jana", "heslo", {{"phone", "777 123"}});
    const Value item = user_model().get_item_by_id(*jana.id());
    EXPECT_FALSE(item.contains("password_hash_sha256"));
    EXPECT_EQ(item["username"], "Jana");
    // Neither the item dict nor the template dict carries the digest.
    EXPECT_FALSE(user_model().as_template_dict(jana).contains("password_hash_sha256"));

    const Value list = user_model().get_list_form(std::nullopt);
    std::vector<std::string> keys;
    for (const auto& column : list["columns"]) {
        keys.push_back(column["k"]);
        // Each list column sorts by its own key.
        EXPECT_EQ(column["order_by"], column["k"]);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"username", "can_edit_users", "can_produce", "phone"}));
    // Searching covers the name and the phone, nothing of the digest.
    EXPECT_EQ(user_model().get(*jana.id()).get("_search_string"), "jana 777 123");
}

// The password field is second in the form. It is required with no hint for a new user, and
// optional with a hint for an existing one. The header of an existing user adds its id in
// brackets.
TEST_F(Users, UserFormAsksForThePasswordOfNewUsersOnly) {
    const auto [new_form, new_item] = user_model().get_form(Value::object());
    EXPECT_EQ(new_form["header"], "{User}");
    const Value& new_password = new_form["fields"][1];
    EXPECT_EQ(new_password["k"], "_password");
    EXPECT_EQ(new_password["required"], true);
    EXPECT_FALSE(new_password.contains("hint"));

    const Record jana = add_user("jana", "heslo");
    const auto [form, item] = user_model().get_form(user_model().get_item_by_id(*jana.id()));
    EXPECT_EQ(form["header"], "{User} [" + std::to_string(*jana.id()) + "]");
    const Value expected = Value::parse(R"([
        {"k": "username", "title": "{Username}", "required": true},
        {"k": "_password", "title": "{Password}", "required": false,
         "hint": "{Leave password field empty if you do not want to change it}"},
        {"k": "phone", "title": "{phone}"},
        {"k": "can_edit_users", "label": "{can_edit_users}", "_bool": true},
        {"k": "can_produce", "label": "{can_produce}", "_bool": true}])");
    EXPECT_EQ(form["fields"], expected);
}

// The lock form for jana offers only the lockable tables she has not locked yet. Of the nine
// lockable tables, her Car and Recipe drop out, and petr's lock on Pump does not count, which
// leaves seven after the "---" entry with id 0.
TEST_F(Users, LockFormOffersOnlyTablesNotYetLocked) {
    const Record jana = add_user("jana", "x");
    add_lock(jana, "Car");
    add_lock(jana, "Recipe");
    add_lock(add_user("petr", "y"), "Pump");

    const auto options_for = [](const Value& item) {
        return locked_table_model().get_form(item).form["fields"][0]["options"];
    };
    const Value options = options_for({{"user", *jana.id()}});
    EXPECT_EQ(options[0], Value({{"id", 0}, {"title", "---"}}));
    std::set<std::string> offered;
    for (size_t index = 1; index < options.size(); ++index) {
        offered.insert(options[index]["id"].get<std::string>());
        // Each title is the table name plus "s", in braces.
        EXPECT_EQ(options[index]["title"], "{" + options[index]["id"].get<std::string>() + "s}");
    }
    EXPECT_EQ(offered, (std::set<std::string>{"Pump", "Driver", "Contract", "Customer", "Material",
                                              "TransportType", "ConstructionSite"}));
    // For an item with no user, all nine tables are offered plus "---", which makes 10.
    EXPECT_EQ(options_for(Value::object()).size(), 10U);
}

// A table that is not lockable is refused with a message listing the lockable ones, and nothing is
// saved. A second lock of the same table for the same user raises IntegrityError. Locks have no
// search string, and their list offers no add button, only delete.
TEST_F(Users, LockRecords) {
    const Record jana = add_user("jana", "x");
    Record lock = locked_table_model().new_record();
    try {
        locked_table_model().from_json_dict(lock, {{"user", *jana.id()}, {"table_name", "Order"}});
        FAIL() << "saved";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(),
                     "Table 'Order' is not lockable, use one of [Contract, TransportType, Car, "
                     "Pump, Driver, ConstructionSite, Customer, Material, Recipe]");
    }
    EXPECT_EQ(locked_table_model().select().count(), 0);

    const Record sites = add_lock(jana, "ConstructionSite");
    EXPECT_THROW(add_lock(jana, "ConstructionSite"), db::IntegrityError);
    EXPECT_EQ(locked_table_model().as_enhanced_dict(sites)["_table_name_str"],
              "{ConstructionSites}");
    EXPECT_TRUE(locked_table_model().get(*sites.id()).get("_search_string").is_null());

    const Value list = locked_table_model().get_list_form(std::nullopt);
    EXPECT_EQ(list["add_button"], false);
    EXPECT_EQ(list["columns"],
              Value::parse(R"([{"k": "_table_name_str", "title": "{table_name}"}])"));
    EXPECT_EQ(list["actions"], Value::parse(R"([{"icon": "fa-trash text-danger",
        "name": "{Delete record}", "callback_name": "delete"}])"));

    // Deleting the user takes the user's locks with it.
    user_model().delete_instance(jana);
    EXPECT_EQ(locked_table_model().select().count(), 0);
}

// Stands for an HTTP error of the web framework.
class NotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// rich_template_error wraps a callable so that arguments and results pass through and the given
// error type is rethrown unchanged. Any other exception becomes a TemplateError with status 500, a
// cause and a traceback. The traceback has one line per line of text, outermost exception first,
// each with its type name in front and trailing spaces cut.
TEST(RichTemplateError, FrameworkErrorsPassEverythingElseBecomesTemplateError) {
    // The argument 4 and the result 8 pass through the wrapper untouched.
    EXPECT_EQ(rich_template_error<NotFound>([](int value) { return value * 2; })(4), 8);
    EXPECT_THROW(rich_template_error<NotFound>([] { throw NotFound("no such printout"); })(),
                 NotFound);

    const std::vector<std::function<void()>> failures = {
        [] { throw InstanceNotFound("Record Order[7] does not exist"); },
        [] { throw std::runtime_error("template broke   \n  at line 3  "); },
        [] {
            try {
                throw UserInputError("{wrong_date_or_time_format}");
            } catch (...) {
                // The nested runtime_error carries the UserInputError, so the traceback has two
                // lines, the outer message first.
                std::throw_with_nested(std::runtime_error("rendering failed"));
            }
        },
    };
    const std::vector<std::vector<std::string>> expected_parts = {
        {"InstanceNotFound: Record Order[7] does not exist"},
        {"std::runtime_error: template broke", "  at line 3"},
        {"rendering failed", "UserInputError: {wrong_date_or_time_format}"},
    };
    for (size_t index = 0; index < failures.size(); ++index) {
        SCOPED_TRACE(index);
        try {
            rich_template_error<NotFound>(failures[index])();
            FAIL() << "no failure";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.message(), "Template error");
            EXPECT_EQ(error.status(), 500);
            ASSERT_TRUE(error.cause());
            const auto& lines = error.traceback();
            ASSERT_EQ(lines.size(), expected_parts[index].size());
            for (size_t line = 0; line < lines.size(); ++line) {
                EXPECT_NE(lines[line].find(expected_parts[index][line]), std::string::npos)
                    << lines[line];
                EXPECT_FALSE(lines[line].ends_with(' '));
            }
        }
    }
}

} // namespace
} // namespace qeldispatch::model
