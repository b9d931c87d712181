#include "common/http_client/http_client.hpp"
#include "common/testing/stand_in_server.hpp"

#include <gtest/gtest.h>

namespace qel::http_client {
namespace {

using namespace std::chrono_literals;
using qel::http::Method;
using qel::testing::StandInServer;

// Each row pairs an input with its exact encoding: "." is encoded so that ".." cannot become a
// path step, and a non-ASCII letter is encoded one UTF-8 byte at a time.
TEST(PercentEncode, KeepsOnlyLettersDigitsAndThreeMarks) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"27074358", "27074358"},
        {"CZ-27_0~4", "CZ-27_0~4"},
        {"1/../x?a=b&c#d", "1%2F%2E%2E%2Fx%3Fa%3Db%26c%23d"},
        {"..", "%2E%2E"},
        {" +%", "%20%2B%25"},
        {"Žďár", "%C5%BD%C4%8F%C3%A1r"},
        {"", ""},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(percent_encode(test_case.text), test_case.encoded) << test_case.text;
    }
}

// The handler echoes the SOAPAction header and the body joined by "|", so the answer shows that
// both reached the server unchanged; status 418 still comes back as a Response, not as a throw.
TEST(HttpClient, AnswersAnyStatusWithItsBodyAndSendsTheBody) {
    StandInServer service;
    service.app().route(
        Method::POST, "/echo", [](http::Request& request, http::Response& response) {
            response.set_status(418);
            response.set_body(request.header("SOAPAction").value_or("-") + "|" + request.body(),
                              "text/plain");
        });
    service.start();

    const Response answer = send(
        {"POST", service.base_url() + "/echo", {"SOAPAction: \"x\""}, std::string("<a/>"), 5s});
    EXPECT_EQ(answer.status, 418);
    EXPECT_FALSE(answer.is_success());
    EXPECT_EQ(answer.body, "\"x\"|<a/>");
}

// The handler calls hold, so no answer arrives in time; the 200 ms deadline must end the exchange
// with RequestFailed, whose message names the path and libcurl's timeout text.
TEST(HttpClient, TheDeadlineCoversTheWholeExchange) {
    StandInServer service;
    service.app().route(Method::GET, "/never",
                        [&service](http::Request&, http::Response&) { service.hold(); });
    service.start();

    try {
        send({"GET", service.base_url() + "/never", {}, std::nullopt, 200ms});
        FAIL() << "no time-out";
    } catch (const RequestFailed& failure) {
        EXPECT_NE(std::string(failure.what()).find("/never: Timeout was reached"),
                  std::string::npos)
            << failure.what();
    }
}

TEST(HttpClient, RefusesAddressesOtherThanHttpAndUnreachableOnes) {
    EXPECT_THROW(send({"GET", "file:///etc/passwd", {}, std::nullopt, 1s}), RequestFailed);
    // Port 1 on the loopback: nobody listens there.
    EXPECT_THROW(send({"GET", "http://127.0.0.1:1/", {}, std::nullopt, 1s}), RequestFailed);
}

} // namespace
} // namespace qel::http_client
