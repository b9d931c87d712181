#include "common/http/message.hpp"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

TEST(HttpRequest, DecodesPathAndQuery) {
    const Request request(Method::GET,
                          "/detail/Z%C3%A1mek/a+b%2Fc?x=1+2&y=%26&x=3&flag&&=v&bad=%zz%4");
    // The path decodes %XX escapes, %2F included, so an encoded slash reads as a plain one, but
    // keeps '+' as written; only the query turns '+' into a space.
    EXPECT_EQ(request.path(), "/detail/Z\u00e1mek/a+b/c");
    EXPECT_EQ(request.query("x"), "1 2");
    // query() gives the first value of a repeated key, query_all() every value in order.
    EXPECT_EQ(request.query_all("x"), (std::vector<std::string>{"1 2", "3"}));
    EXPECT_EQ(request.query("y"), "&");
    // A key with no '=' has an empty value; the empty pair between "&&" stores no key, which is
    // why the empty key below finds "v" from "=v".
    EXPECT_EQ(request.query("flag"), "");
    EXPECT_EQ(request.query(""), "v");
    // Escapes that are not two hex digits stay as written instead of failing the request.
    EXPECT_EQ(request.query("bad"), "%zz%4");
    EXPECT_EQ(request.query("missing"), std::nullopt);
    // target() keeps the raw, undecoded text.
    EXPECT_EQ(request.target(), "/detail/Z%C3%A1mek/a+b%2Fc?x=1+2&y=%26&x=3&flag&&=v&bad=%zz%4");
}

TEST(HttpRequest, HeadersCookiesAndUrl) {
    const Request request(Method::GET, "/a?b=1",
                          {{"host", "plant:7781"}, {"Cookie", "theme=dark; session=abc.def"}});
    // Header names match without regard to letter case.
    EXPECT_EQ(request.header("HOST"), "plant:7781");
    EXPECT_EQ(request.cookie("session"), "abc.def");
    // Cookie names must match whole, so "sess" does not find "session".
    EXPECT_EQ(request.cookie("sess"), std::nullopt);
    EXPECT_EQ(request.url(), "http://plant:7781/a?b=1");
}

TEST(HttpRequest, PathParameters) {
    Request request(Method::GET, "/detail/Order/12");
    request.set_params({{"name", "Order"}, {"id", "12"}});
    EXPECT_EQ(request.param("name"), "Order");
    EXPECT_EQ(request.int_param("id"), 12);
    // A missing parameter and one that is not an integer both throw std::out_of_range.
    EXPECT_THROW(request.param("model"), std::out_of_range);
    EXPECT_THROW(request.int_param("name"), std::out_of_range);
}

TEST(HttpRequest, JsonBodyOrAClear400) {
    const Request good(Method::POST, "/x", {}, R"({"b": 1, "a": [true, null]})");
    // Keys keep their written order (b before a) and the dump has no spaces.
    EXPECT_EQ(good.json().dump(), R"({"b":1,"a":[true,null]})");

    // Runs json() on a body and reports the HttpError's status and text, or {0, ""} when nothing
    // is thrown.
    const auto status_and_message = [](std::string body) -> std::pair<int, std::string> {
        try {
            Request(Method::POST, "/x", {}, std::move(body)).json();
        } catch (const HttpError& error) {
            return {error.status(), error.what()};
        }
        return {0, ""};
    };
    EXPECT_EQ(status_and_message(""),
              std::make_pair(400, std::string("The request has no JSON body.")));
    const auto [status, message] = status_and_message("{\"a\": 1,");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(message,
              "The request body is not valid JSON: parse error at line 1, column 9: syntax "
              "error while parsing object key - unexpected end of input; expected string "
              "literal");
    // A lone 0xff byte inside a string is refused as well.
    EXPECT_EQ(status_and_message("\"\xff\"").first, 400);
    // A number beyond the range of a double is reported as an overflow, quoting the text read.
    EXPECT_EQ(status_and_message("{\"volume\": 8888888E8888}"),
              std::make_pair(400, std::string("The request body is not valid JSON: number "
                                              "overflow parsing '8888888E8888'")));
}

TEST(HttpRequest, HostileJsonBodiesAreA400BeforeAnythingWalksThem) {
    const auto status_and_message = [](std::string body) -> std::pair<int, std::string> {
        try {
            Request(Method::POST, "/login", {}, std::move(body)).json();
        } catch (const HttpError& error) {
            return {error.status(), error.what()};
        }
        return {0, ""};
    };
    // Sixty thousand nested arrays are refused by the 64-level limit, with that limit named in the
    // message.
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    EXPECT_EQ(status_and_message(deep),
              std::make_pair(400, std::string("The request body is not valid JSON: it nests "
                                              "arrays and objects deeper than 64 levels.")));
    // Brackets inside strings do not count; 64 levels are fine.
    const std::string nested =
        std::string(63, '[') + R"({"a": "[[[[{{{{\"[["})" + std::string(63, ']');
    // Status 0 means json() returned without throwing: 63 arrays plus the object make exactly 64
    // levels, and the brackets and escaped quote inside the string are not counted.
    EXPECT_EQ(status_and_message(nested).first, 0);
    EXPECT_TRUE(nests_deeper_than(std::string(65, '{'), 64));
    // The escaped backslash does not hide the closing quote, so "]]]]" is read as a string and the
    // deepest nesting is 3, which is not deeper than 3.
    EXPECT_FALSE(nests_deeper_than(R"(["\\", "]]]]", [[]]])", 3));

    EXPECT_EQ(status_and_message(R"({"volume": 1e999})"),
              std::make_pair(400, std::string("The request body is not valid JSON: number "
                                              "overflow parsing '1e999'")));
    // The explicit length keeps the embedded NUL, which follows the 8 characters of {"a": 1}.
    EXPECT_EQ(status_and_message(std::string("{\"a\": 1}\0garbage", 16)),
              std::make_pair(400, std::string("The request body is not valid JSON: a NUL byte "
                                              "at position 8.")));
    // The parser's message quotes what it read: cut, with its length.
    const auto [status, message] =
        status_and_message("{\"a\": \"" + std::string(10 * 1024 * 1024, 'x') + "\n\"}");
    // A raw newline is not allowed inside a JSON string, so the parse fails only after reading
    // about 10 MiB.
    EXPECT_EQ(status, 400);
    EXPECT_LT(message.size(), 600U) << message.size();
    EXPECT_NE(message.find("bytes)"), std::string::npos) << message;

    // The forgiving reading for optional bodies refuses only the deep one.
    EXPECT_EQ(Request(Method::POST, "/detail/Material", {}, "{\"a\": ").json_if_readable(),
              std::nullopt);
    EXPECT_EQ(Request(Method::POST, "/detail/Material", {}, "").json_if_readable(), std::nullopt);
    EXPECT_THROW(Request(Method::POST, "/detail/Material", {}, deep).json_if_readable(), HttpError);
    // A readable body comes back as the same ordered_json value a direct parse gives.
    EXPECT_EQ(Request(Method::POST, "/detail/Material", {}, "[1]").json_if_readable(),
              nlohmann::ordered_json::parse("[1]"));
}

TEST(HttpResponse, JsonIsCompactWithAsciiEscapes) {
    Response response;
    nlohmann::ordered_json value;
    value["name"] = "Z\u00e1mek";
    value["list"] = {1, 2.5};
    response.set_json(value);
    EXPECT_EQ(response.body(), R"({"name":"Z\u00e1mek","list":[1,2.5]})");
    // set_json() also sets the content type, found here by its lower-case name.
    EXPECT_EQ(response.header("content-type"), "application/json");
}

} // namespace
} // namespace qel::http
