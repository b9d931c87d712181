/*
 * Checks is_origin_allowed() against a table of Origin and Host pairs with one listed origin, then
 * is_state_changing() for five methods.
 */
#include "common/http/origin.hpp"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

TEST(Origin, OnlyTheServersOwnOrListedOriginsMayChangeThings) {
    struct Case {
        std::optional<std::string> origin;
        std::string host;
        bool allowed;
    };
    // Capitals and a trailing slash make the listed-origin case exercise the lowering and trimming
    // on the list side.
    const std::vector<std::string> listed = {"https://Dispatch.Example.com/"};
    const std::vector<Case> cases = {
        {std::nullopt, "localhost:7781", true},
        {"http://localhost:7781", "localhost:7781", true},
        {"http://LOCALHOST:7781/", "localhost:7781", true},
        {"http://[::1]:7781", "[::1]:7781", true},
        {"http://plant-pc", "plant-pc:80", true},
        {"http://plant-pc:80", "plant-pc", true},
        {"https://dispatch.example.com", "10.0.0.5:7781", true},
        {"http://localhost:7782", "localhost:7781", false},
        {"https://localhost:7781", "localhost:7781", false},
        {"http://evil.example", "localhost:7781", false},
        {"http://localhost:7781.evil.example", "localhost:7781", false},
        {"null", "localhost:7781", false},
        {"", "localhost:7781", false},
        {"http://localhost:7781", "", false},
    };
    for (const Case& origin_case : cases) {
        Headers headers;
        if (origin_case.origin) {
            headers.add("Origin", *origin_case.origin);
        }
        // An empty host in the table means the request carries no Host field at all.
        if (!origin_case.host.empty()) {
            headers.add("Host", origin_case.host);
        }
        // Method and body do not take part; is_origin_allowed() reads only the two header fields.
        const Request request(Method::POST, "/add/Material", headers, "{}");
        EXPECT_EQ(is_origin_allowed(request, listed), origin_case.allowed)
            << origin_case.origin.value_or("(none)") << " to " << origin_case.host;
    }
    EXPECT_FALSE(is_state_changing(Method::GET));
    EXPECT_FALSE(is_state_changing(Method::HEAD));
    EXPECT_FALSE(is_state_changing(Method::OPTIONS));
    EXPECT_TRUE(is_state_changing(Method::POST));
    EXPECT_TRUE(is_state_changing(Method::DELETE));
}

} // namespace
} // namespace qel::http
