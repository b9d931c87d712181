/*
 * Tests the session wrapper end to end through an in-memory App. A fixture plays a browser that
 * keeps the session cookie from each Set-Cookie line and sends it back. With it, the tests cover
 * login, logout, tampered and copied cookies, password changes and throttled failed logins.
 * Separate tests check the origin guard through a minimal error hook, and the parsing of server
 * options and allowed origins. The fixture changes shared globals (setup, password work factor,
 * rule hooks, database binding) in SetUp, and TearDown must restore each of them for later tests.
 */
#include "common/http/app.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
#include "qeldispatch/web/gui_app.hpp"
#include "qeldispatch/web/request_session.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::web {
namespace {

using qel::http::Method;
using qel::http::Request;
using qel::http::Response;
using Value = nlohmann::ordered_json;
using model::Record;

// A browser against a small application: the session travels in its cookie only.
class SessionCookie : public ::testing::Test {
protected:
    qel::testing::TempDir dir;
    // Copied when the fixture is constructed, before SetUp edits `glo::setup`, so TearDown can put
    // it back.
    Value saved_setup = glo::setup;
    qel::http::App app;
    // Empty means no Cookie header is sent; `send` and `send_request` update it from every
    // Set-Cookie line of the answer.
    std::string cookie; // what the browser keeps

    void SetUp() override {
        // Lowered for the fixture and reset to DEFAULT_PASSWORD_WORK_FACTOR in TearDown.
        model::set_password_work_factor(3);
        db::mount_and_migrate_db(dir / "session.sqlite3", QEL_SOURCE_DIR + "/migrations");
        glo::setup["module_login"] = true;
        model::install_user_rules();
        // Every route runs inside `with_request_session`. `handle_errors` turns thrown failures
        // into answers such as the 400 and 429 checked below.
        app.set_handler_wrapper(with_request_session);
        app.set_error_hook(handle_errors);
        app.route(Method::POST, "/login", [](Request& request, Response& response) {
            response.set_json(model::login(request.json(), request.client_address()));
        });
        app.route(Method::POST, "/logout",
                  [](Request&, Response& response) { response.set_json(model::logout()); });
        app.route(Method::GET, "/whoami", [](Request&, Response& response) {
            const auto name = model::session_user::username();
            response.set_json({{"user", name ? Value(*name) : Value(nullptr)}});
        });
        // Creates the single user the tests log in as, with a known password.
        Record user = model::user_model().new_record();
        model::user_model().from_enhanced_dict(user, {{"username", "anna"}, {"_password", "heslo"}},
                                               true);
    }
    void TearDown() override {
        // Undoes the hooks and settings changed for the test so the next test starts from the
        // shared defaults.
        set_session_user_resolver(nullptr);
        model::set_table_lock_rule(nullptr);
        model::set_quickadd_lock_rule(nullptr);
        glo::setup = saved_setup;
        db::unbind_database();
        model::set_password_work_factor(model::DEFAULT_PASSWORD_WORK_FACTOR);
    }

    // Sends no Origin header, so state-changing requests pass the origin guard.
    Response send(Method method, const std::string& target, const std::string& body = {}) {
        qel::http::Headers headers;
        if (!cookie.empty()) {
            headers.set("Cookie", "session=" + cookie);
        }
        Request request(method, target, headers, body);
        Response response;
        app.handle(request, response);
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            // The value is the text between the first "=" and the first ";", so "session=abc;
            // HttpOnly" gives "abc". A line containing Max-Age=0 is a deletion and empties the
            // kept cookie.
            const auto value = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
            cookie = line.find("Max-Age=0") != std::string::npos ? "" : value;
        }
        return response;
    }
    // Gives the user field: a name, or null when nobody is logged in.
    Value whoami() { return Value::parse(send(Method::GET, "/whoami").body())["user"]; }

    // The request as sent, with the browser's cookie; the cookie it gets back is kept.
    Response send_request(Request request) {
        // Unlike `send`, this keeps the request's own headers and client address, which lets the
        // throttle test vary the address.
        qel::http::Headers headers = request.headers();
        if (!cookie.empty()) {
            headers.set("Cookie", "session=" + cookie);
        }
        Request with_cookie(request.method(), request.target(), headers, request.body(),
                            request.client_address());
        Response response;
        app.handle(with_cookie, response);
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            const auto value = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
            cookie = line.find("Max-Age=0") != std::string::npos ? "" : value;
        }
        return response;
    }
};

TEST_F(SessionCookie, LoginTravelsInASignedHttpOnlyCookie) {
    const Response login =
        send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    EXPECT_EQ(login.status(), 200);
    const auto set_cookie = login.headers().get_all("Set-Cookie");
    // Exactly one Set-Cookie, since the login modified the session.
    ASSERT_EQ(set_cookie.size(), 1U);
    EXPECT_NE(set_cookie[0].find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie[0].find("SameSite=Lax"), std::string::npos);
    EXPECT_EQ(set_cookie[0].find("Max-Age"), std::string::npos); // a session cookie
    EXPECT_EQ(whoami(), "anna");

    // Logout empties the session, so the cookie is deleted and `send` clears the kept copy.
    send(Method::POST, "/logout");
    EXPECT_TRUE(cookie.empty());
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, TamperedOrForeignCookiesGiveNoUser) {
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    const std::string good = cookie;
    // Four forgeries: the last two characters cut off, a character prepended, unrelated text, and
    // the part before the first dot with a different tail. Each must decode to nothing while the
    // request still answers 200.
    for (const std::string& bad :
         {good.substr(0, good.size() - 2), std::string("x") + good, std::string("garbage"),
          good.substr(0, good.find('.')) + ".AAAA"}) {
        cookie = bad;
        const Response response = send(Method::GET, "/whoami");
        EXPECT_EQ(response.status(), 200);
        EXPECT_TRUE(Value::parse(response.body())["user"].is_null()) << bad;
    }
    cookie = good;
    // The unchanged good cookie now fails its signature check under the new key.
    model::set_session_key("the key of another start");
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, PasswordChangeEndsTheSession) {
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    ASSERT_EQ(whoami(), "anna");
    Record user = *model::user_model().select().first();
    // The password is changed outside any request. The earlier cookie then names no user at its
    // next use.
    model::user_model().from_enhanced_dict(user, {{"_password", "nove heslo"}}, false);
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, LogoutEndsACopiedCookieToo) {
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    const std::string copied = cookie;
    cookie.clear(); // another browser
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    const std::string other_browser = cookie;
    ASSERT_EQ(whoami(), "anna");
    // Both cookies work before the logout, which is then sent with the copied one.
    cookie = copied;
    ASSERT_EQ(whoami(), "anna");

    send(Method::POST, "/logout");
    // `send` emptied the kept cookie on logout, so the copy is set again by hand to show it no
    // longer works.
    cookie = copied;
    EXPECT_TRUE(whoami().is_null());
    // The same user's session in another browser lives on.
    cookie = other_browser;
    EXPECT_EQ(whoami(), "anna");
    // So does a failed login from that browser end its session for good.
    const std::string before_failure = cookie;
    send(Method::POST, "/login", R"({"username":"anna","password":"wrong"})");
    // The failed login was sent with this browser's cookie. Reusing that cookie afterwards shows
    // its session is gone.
    cookie = before_failure;
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, RepeatedFailedLoginsAreSlowedDownPerNameAndAddress) {
    qel::testing::LogCapture log;
    // Throttle state is global, so it is reset before counting and again before the final
    // successful login.
    model::reset_login_throttle();
    const auto login_from = [this](const std::string& address, const std::string& password) {
        Request request(Method::POST, "/login", {},
                        Value{{"username", "anna"}, {"password", password}}.dump(), address);
        return send_request(request);
    };
    // Failures up to the free count answer a plain 400 with no warning. The expected log text then
    // counts six failures, which holds while FREE_LOGIN_FAILURES is five.
    for (int attempt = 0; attempt < model::FREE_LOGIN_FAILURES; ++attempt) {
        EXPECT_EQ(login_from("10.0.0.9", "wrong").status(), 400) << attempt;
    }
    EXPECT_FALSE(log.contains("WARNING"));
    EXPECT_EQ(login_from("10.0.0.9", "wrong").status(), 400);
    EXPECT_TRUE(log.contains("WARNING: 6 failed logins in a row for user anna, 6 from 10.0.0.9: "
                             "the next attempt must wait 1 s"));
    // Too soon: refused without looking at the password, even the right one, and from
    // another address, since the name is slowed down too.
    for (const char* address : {"10.0.0.9", "10.0.0.10"}) {
        const Response refused = login_from(address, "heslo");
        EXPECT_EQ(refused.status(), 429) << address;
        EXPECT_EQ(Value::parse(refused.body()),
                  Value({{"error", "{Too many failed logins, try again later}"}}));
    }
    model::reset_login_throttle();
    // After the reset, the right password succeeds from the second address.
    EXPECT_EQ(login_from("10.0.0.10", "heslo").status(), 200);
}

TEST(RequestOrigin, StateChangingRequestsFromOtherOriginsAreRefused) {
    qel::testing::LogCapture log;
    const Value saved_setup = glo::setup;
    // Besides this listed origin, the server's own origin comes from the Host header set below.
    glo::setup["allowed_origins"] = {"https://dispatch.example.com"};
    qel::http::App app;
    app.set_handler_wrapper(with_request_session);
    app.set_error_hook([](const Request&, Response& response, const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const ApiException& failure) {
            response.set_status(failure.status());
            response.set_json({{"error", failure.message()}});
        }
    });
    // Counts handler runs, so refused requests can be shown never to reach the handler.
    int handled = 0;
    app.route({Method::GET, Method::POST}, "/add/Material",
              [&](Request&, Response&) { ++handled; });
    const auto status = [&](Method method, std::optional<std::string> origin) {
        qel::http::Headers headers{{"Host", "plant-pc:7781"}};
        if (origin) {
            headers.add("Origin", *origin);
        }
        Request request(method, "/add/Material", headers, "{}", "10.0.0.7");
        Response response;
        app.handle(request, response);
        return response.status();
    };
    // No Origin, the server's own origin and the listed origin pass. A GET passes from any origin
    // because it changes nothing.
    EXPECT_EQ(status(Method::POST, std::nullopt), 200);
    EXPECT_EQ(status(Method::POST, "http://plant-pc:7781"), 200);
    EXPECT_EQ(status(Method::POST, "https://dispatch.example.com"), 200);
    EXPECT_EQ(status(Method::GET, "http://evil.example"), 200);
    EXPECT_EQ(handled, 4);
    // A foreign origin and the opaque "null" origin are refused with 403, and the handler count
    // stays at 4.
    EXPECT_EQ(status(Method::POST, "http://evil.example"), 403);
    EXPECT_EQ(status(Method::POST, "null"), 403);
    EXPECT_EQ(handled, 4);
    EXPECT_TRUE(log.contains("WARNING: 10.0.0.7 refused POST /add/Material from origin "
                             "http://evil.example"));
    glo::setup = saved_setup;
}

TEST(WebSettings, ServerOptionsAndAllowedOriginsFromTheConfiguration) {
    qel::testing::LogCapture log;
    // An empty object keeps every default; each is compared against a default-constructed
    // ServerOptions.
    const auto defaults = server_options(Value::object());
    EXPECT_EQ(defaults.max_connections, qel::http::ServerOptions{}.max_connections);
    const auto set = server_options({{"http_max_connections", 50}, {"http_request_timeout", 5}});
    EXPECT_EQ(set.max_connections, 50U);
    EXPECT_EQ(set.header_timeout, std::chrono::seconds(5));
    EXPECT_EQ(set.body_timeout, std::chrono::seconds(5));
    // A text value keeps the default and is logged by its JSON dump, quotes included.
    const auto wrong = server_options({{"http_max_connections", "many"}});
    EXPECT_EQ(wrong.max_connections, qel::http::ServerOptions{}.max_connections);
    EXPECT_TRUE(log.contains("WARNING: setting http_max_connections=\"many\""));
    EXPECT_EQ(allowed_origins({{"allowed_origins", {"http://a", 3, "http://b"}}}),
              (std::vector<std::string>{"http://a", "http://b"}));
    // A single text rather than a list yields no origins.
    EXPECT_TRUE(allowed_origins({{"allowed_origins", "http://a"}}).empty());
}

} // namespace
} // namespace qeldispatch::web
