/*
 * Tests reading Cookie headers and finding one cookie by name. It also tests writing Set-Cookie
 * fields, both directly and through Response, and refusing names and values that the field cannot
 * carry.
 */
#include "common/http/cookies.hpp"
#include "common/http/message.hpp"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Cookie, ParsesTheCookieHeader) {
    // In "novalue; =anonymous; empty=", the part without '=' and the part without a name are
    // skipped, leaving only "empty" with an empty value. Duplicates are kept, in header order.
    const std::vector<std::pair<std::string, Pairs>> cases = {
        {"session=abc.def; theme=dark", {{"session", "abc.def"}, {"theme", "dark"}}},
        {"  a = 1 ;\tb=\"quoted\"", {{"a", "1"}, {"b", "quoted"}}},
        {"token=a=b==", {{"token", "a=b=="}}},
        {"novalue; =anonymous; empty=", {{"empty", ""}}},
        {"a=1; a=2", {{"a", "1"}, {"a", "2"}}},
        {"", {}},
        {";;", {}},
    };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(parse_cookie_header(header), expected);
    }
    // Browsers send the cookie of the more specific path first; that one wins.
    EXPECT_EQ(find_cookie("a=1; a=2", "a"), "1");
    // Names match exactly, not by prefix.
    EXPECT_EQ(find_cookie("ab=1", "a"), std::nullopt);
}

TEST(Cookie, SetCookieIsHttpOnlyLaxAndSiteWide) {
    EXPECT_EQ(format_set_cookie({"session", "abc.def-_", std::nullopt}),
              "session=abc.def-_; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(format_set_cookie({"lang", "cs", std::chrono::hours(1)}),
              "lang=cs; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax");

    // Each cookie must become its own Set-Cookie field, in call order. Deleting writes an empty
    // value with Max-Age=0.
    Response response;
    response.set_cookie({"a", "1", std::nullopt});
    response.delete_cookie("session");
    EXPECT_EQ(response.headers().get_all("Set-Cookie"),
              (std::vector<std::string>{"a=1; Path=/; HttpOnly; SameSite=Lax",
                                        "session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax"}));
}

TEST(Cookie, RefusesWhatTheHeaderCannotCarry) {
    // A ';' or a CR LF in a value would let it add attributes or fields of its own, and a
    // non-ASCII value lies outside the cookie-octet set. Every row must throw.
    const std::vector<Cookie> bad = {
        {"", "v", std::nullopt},
        {"a b", "v", std::nullopt},
        {"a;b", "v", std::nullopt},
        {"a=b", "v", std::nullopt},
        {"a", "two words", std::nullopt},
        {"a", "x;Domain=evil", std::nullopt},
        {"a", "\"q\"", std::nullopt},
        {"a", "line\r\nX: y", std::nullopt},
        {"a", "caf\xc3\xa9", std::nullopt},
    };
    for (const Cookie& cookie : bad) {
        SCOPED_TRACE(cookie.name + "=" + cookie.value);
        EXPECT_THROW(format_set_cookie(cookie), std::invalid_argument);
    }
}

} // namespace
} // namespace qel::http
