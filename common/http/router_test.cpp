/*
 * Tests Router against a table of overlapping patterns, int and path placeholders and literal
 * overrides. Each case resolves a method and path, runs the handler, and compares the body naming
 * the route and the captured parameters, or, on HttpError, the status and Allow field. Further
 * tests cover allowed_methods(), has_own_options() and the patterns add() refuses.
 */
#include "common/http/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::http {
namespace {

// Each handler answers with the name of its route, so a case can tell which route won.
Handler named(const std::string& name) {
    // The name is captured by value, so each handler keeps its own copy after named() returns.
    return [name](Request& /*request*/, Response& response) { response.set_text(name); };
}

Router dispatch_routes() {
    Router router;
    router.add(Method::GET, "/", named("root"));
    // Registered before its literal override, so the choice of "/select/User" comes from
    // specificity, not from order.
    router.add(Method::GET, "/select/<model>", named("select"));
    router.add(Method::GET, "/select/User", named("select-user"));
    router.add({Method::GET, Method::POST}, "/detail/<name>", named("detail"));
    router.add({Method::GET, Method::POST}, "/detail/<name>/<int:id>", named("detail-id"));
    router.add(Method::POST, "/update/<model>/<int:id>", named("update"));
    // Both /items routes match "/items/7"; the int one wins though added later.
    router.add(Method::GET, "/items/<name>", named("item-by-name"));
    router.add(Method::GET, "/items/<int:id>", named("item-by-id"));
    // Also matches "/static/special/a", where the literal route wins; "/static/special/a/b" has
    // too many segments for that route and falls to this one.
    router.add(Method::GET, "/static/<path:file>", named("static"));
    router.add(Method::GET, "/static/special/<name>", named("static-special"));
    return router;
}

struct RouteCase {
    Method method;
    std::string path;
    // The winning route, or the status of the HttpError.
    std::string route;
    // Read only in the catch branch; success cases carry 200 for the reader.
    int status;
    PathParameters parameters;
    // The expected Allow field, nullopt when the error carries none.
    std::optional<std::string> allow;
};

TEST(Router, ResolvesTheMostSpecificRouteOrFailsWith404Or405) {
    const Router router = dispatch_routes();
    const std::vector<RouteCase> cases = {
        {Method::GET, "/", "root", 200, {}, std::nullopt},
        {Method::GET, "/select/Order", "select", 200, {{"model", "Order"}}, std::nullopt},
        {Method::GET, "/select/User", "select-user", 200, {}, std::nullopt},
        {Method::HEAD, "/select/User", "select-user", 200, {}, std::nullopt},
        {Method::POST,
         "/detail/NonModel_Expeditions",
         "detail",
         200,
         {{"name", "NonModel_Expeditions"}},
         std::nullopt},
        {Method::GET,
         "/detail/Order/12",
         "detail-id",
         200,
         {{"name", "Order"}, {"id", "12"}},
         std::nullopt},
        {Method::GET, "/items/7", "item-by-id", 200, {{"id", "7"}}, std::nullopt},
        {Method::GET, "/items/seven", "item-by-name", 200, {{"name", "seven"}}, std::nullopt},
        {Method::GET, "/static/js/app.js", "static", 200, {{"file", "js/app.js"}}, std::nullopt},
        {Method::GET, "/static/special/a", "static-special", 200, {{"name", "a"}}, std::nullopt},
        {Method::GET,
         "/static/special/a/b",
         "static",
         200,
         {{"file", "special/a/b"}},
         std::nullopt},
        {Method::GET, "/detail/Order/x12", "", 404, {}, std::nullopt},
        {Method::GET, "/detail/Order/-1", "", 404, {}, std::nullopt},
        {Method::GET, "/detail/Order/99999999999999999999", "", 404, {}, std::nullopt},
        {Method::GET, "/detail/Order/", "", 404, {}, std::nullopt},
        {Method::GET, "/select/", "", 404, {}, std::nullopt},
        {Method::GET, "/static/", "", 404, {}, std::nullopt},
        {Method::GET, "/nowhere", "", 404, {}, std::nullopt},
        {Method::GET, "select/Order", "", 404, {}, std::nullopt},
        {Method::GET, "", "", 404, {}, std::nullopt},
        {Method::GET, "/update/Car/3", "", 405, {}, "POST, OPTIONS"},
        {Method::DELETE, "/detail/Order", "", 405, {}, "GET, HEAD, POST, OPTIONS"},
        {Method::POST, "/select/User", "", 405, {}, "GET, HEAD, OPTIONS"},
    };
    // An error case that resolve() fails to throw for meets its empty expected route in the body
    // check and fails there.
    for (const RouteCase& route_case : cases) {
        SCOPED_TRACE(std::string(method_name(route_case.method)) + " " + route_case.path);
        PathParameters parameters;
        try {
            const Handler& handler = router.resolve(route_case.method, route_case.path, parameters);
            Request request(route_case.method, route_case.path);
            Response response;
            handler(request, response);
            EXPECT_EQ(response.body(), route_case.route);
            // parameters holds just the placeholders of the winning route; literal segments add
            // nothing.
            EXPECT_EQ(parameters, route_case.parameters);
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), route_case.status);
            EXPECT_EQ(error.headers().get("Allow"), route_case.allow);
        }
    }
}

TEST(Router, AllowedMethodsOfAPath) {
    const Router router = dispatch_routes();
    // HEAD comes from GET and OPTIONS is added, though neither was registered.
    EXPECT_EQ(join_methods(router.allowed_methods("/detail/Order")), "GET, HEAD, POST, OPTIONS");
    EXPECT_EQ(join_methods(router.allowed_methods("/update/Car/1")), "POST, OPTIONS");
    EXPECT_TRUE(router.allowed_methods("/nowhere").empty());
    // The OPTIONS added by allowed_methods() does not count as the path's own.
    EXPECT_FALSE(router.has_own_options("/detail/Order"));
}

TEST(Router, RefusesMalformedAndDuplicatePatterns) {
    // Each pattern fails for its own reason: no leading slash, an empty or unclosed placeholder,
    // text beside a placeholder, an unknown kind, a repeated name, a path not last, a name
    // starting with a digit or holding a hyphen.
    for (const std::string pattern :
         {"", "detail", "/a/<>", "/a/<name", "/a/b<name>", "/a/<float:x>", "/a/<x>/<x>",
          "/<path:rest>/tail", "/a/<1x>", "/a/<na-me>"}) {
        SCOPED_TRACE(pattern);
        // A fresh router each time, so every throw comes from the pattern itself and not from a
        // duplicate.
        Router router;
        EXPECT_THROW(router.add(Method::GET, pattern, named("x")), std::invalid_argument);
    }
    Router router;
    router.add(Method::GET, "/detail/<name>", named("get"));
    // The same shape under other placeholder names is the same route.
    EXPECT_THROW(router.add({Method::POST, Method::GET}, "/detail/<other>", named("again")),
                 std::invalid_argument);
    // The same shape under a method not yet used is accepted.
    EXPECT_NO_THROW(router.add(Method::POST, "/detail/<name>", named("post")));
    // A null handler is refused even for a valid pattern.
    EXPECT_THROW(router.add(Method::GET, "/x", nullptr), std::invalid_argument);
}

} // namespace
} // namespace qel::http
