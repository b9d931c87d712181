#include "common/http/app.hpp"
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/model/db/database.hpp"
#include "qeldispatch/model/session.hpp"
#include "qeldispatch/model/user.hpp"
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
    Value saved_setup = glo::setup;
    qel::http::App app;
    std::string cookie; // what the browser keeps

    void SetUp() override {
        model::set_password_work_factor(3);
        db::mount_and_migrate_db(dir / "session.sqlite3", QEL_SOURCE_DIR "/migrations");
        glo::setup["module_login"] = true;
        model::install_user_rules();
        app.set_handler_wrapper(with_request_session);
        app.route(Method::POST, "/login", [](Request& request, Response& response) {
            response.set_json(model::login(request.json()));
        });
        app.route(Method::POST, "/logout",
                  [](Request&, Response& response) { response.set_json(model::logout()); });
        app.route(Method::GET, "/whoami", [](Request&, Response& response) {
            const auto name = model::session_user::username();
            response.set_json({{"user", name ? Value(*name) : Value(nullptr)}});
        });
        Record user = model::user_model().new_record();
        model::user_model().from_enhanced_dict(user, {{"username", "anna"}, {"_password", "heslo"}},
                                               true);
    }
    void TearDown() override {
        set_session_user_resolver(nullptr);
        model::set_table_lock_rule(nullptr);
        model::set_quickadd_lock_rule(nullptr);
        glo::setup = saved_setup;
        db::unbind_database();
        model::set_password_work_factor(model::DEFAULT_PASSWORD_WORK_FACTOR);
    }

    Response send(Method method, const std::string& target, const std::string& body = {}) {
        qel::http::Headers headers;
        if (!cookie.empty()) {
            headers.set("Cookie", "session=" + cookie);
        }
        Request request(method, target, headers, body);
        Response response;
        app.handle(request, response);
        for (const auto& line : response.headers().get_all("Set-Cookie")) {
            const auto value = line.substr(line.find('=') + 1, line.find(';') - line.find('=') - 1);
            cookie = line.find("Max-Age=0") != std::string::npos ? "" : value;
        }
        return response;
    }
    Value whoami() { return Value::parse(send(Method::GET, "/whoami").body())["user"]; }
};

TEST_F(SessionCookie, LoginTravelsInASignedHttpOnlyCookie) {
    const Response login =
        send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    EXPECT_EQ(login.status(), 200);
    const auto set_cookie = login.headers().get_all("Set-Cookie");
    ASSERT_EQ(set_cookie.size(), 1U);
    EXPECT_NE(set_cookie[0].find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie[0].find("SameSite=Lax"), std::string::npos);
    EXPECT_EQ(set_cookie[0].find("Max-Age"), std::string::npos); // a session cookie
    EXPECT_EQ(whoami(), "anna");

    send(Method::POST, "/logout");
    EXPECT_TRUE(cookie.empty());
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, TamperedOrForeignCookiesGiveNoUser) {
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    const std::string good = cookie;
    for (const std::string& bad :
         {good.substr(0, good.size() - 2), std::string("x") + good, std::string("garbage"),
          good.substr(0, good.find('.')) + ".AAAA"}) {
        cookie = bad;
        const Response response = send(Method::GET, "/whoami");
        EXPECT_EQ(response.status(), 200);
        EXPECT_TRUE(Value::parse(response.body())["user"].is_null()) << bad;
    }
    cookie = good;
    model::set_session_key("the key of another start");
    EXPECT_TRUE(whoami().is_null());
}

TEST_F(SessionCookie, PasswordChangeEndsTheSession) {
    send(Method::POST, "/login", R"({"username":"anna","password":"heslo"})");
    ASSERT_EQ(whoami(), "anna");
    Record user = *model::user_model().select().first();
    model::user_model().from_enhanced_dict(user, {{"_password", "nove heslo"}}, false);
    EXPECT_TRUE(whoami().is_null());
}

} // namespace
} // namespace qeldispatch::web
