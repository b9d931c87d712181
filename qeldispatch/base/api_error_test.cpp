/*
 * Tests the error envelope: the status-to-code mapping of HTTP errors, the optional field and
 * details, the order in which answer_api_failure tries exception types, and the whole-segment
 * match of the API prefix.
 */
#include "common/testing/test_support.hpp"
#include "qeldispatch/base/api_error.hpp"
#include "qeldispatch/base/exceptions.hpp"

#include <gtest/gtest.h>

namespace qeldispatch {
namespace {

using Value = nlohmann::ordered_json;

TEST(ApiError, HttpErrorsTakeTheCodeOfTheirStatus) {
    // 413 and 500 are absent from the mapping, so both expect the fallback code "error".
    const std::pair<int, const char*> cases[] = {
        {400, "bad_request"}, {401, "unauthenticated"},        {403, "forbidden"},
        {404, "not_found"},   {405, "method_not_allowed"},     {409, "conflict"},
        {413, "error"},       {415, "unsupported_media_type"}, {422, "validation_failed"},
        {500, "error"}};
    for (const auto& [status, code] : cases) {
        const ApiError error = from_http_exception(qel::http::HttpError(status, "detail"));
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(error.code(), code) << status;
        // The message is the status's reason phrase. The error's own "detail" text is not carried
        // over.
        EXPECT_EQ(error.what(), std::string(qel::http::reason_phrase(status)));
    }
}

TEST(ApiError, EnvelopeCarriesFieldAndDetailsOnlyWhenSet) {
    EXPECT_EQ(NotFound("gone").envelope(),
              Value::parse(R"({"error":{"code":"not_found","message":"gone","http_status":404}})"));
    ValidationFailed failure("status must be one of: NEW");
    failure.with_field("status").with_details({{"got", "x"}});
    // The comparison is on the dumped text, so it also pins the key order of the envelope.
    EXPECT_EQ(failure.envelope().dump(),
              R"({"error":{"code":"validation_failed","message":"status must be one of: NEW",)"
              R"("http_status":422,"field":"status","details":{"got":"x"}}})");
}

TEST(ApiError, FailuresTranslateInOrder) {
    const qel::http::Request request(qel::http::Method::GET, "/api/v1/x", {{"Host", "plant:7781"}});
    struct Case {
        std::exception_ptr error;
        int status;
        std::string code;
        std::string message;
    };
    // One case per branch: an ApiError, a model-layer miss, an HTTP error, and a plain exception
    // that must come back with a generic message.
    const Case cases[] = {
        {std::make_exception_ptr(Conflict("taken")), 409, "conflict", "taken"},
        {std::make_exception_ptr(InstanceNotFound("Record Order[3] does not exist")), 404,
         "not_found", "Record Order[3] does not exist"},
        {std::make_exception_ptr(qel::http::HttpError(405, "no")), 405, "method_not_allowed",
         "Method Not Allowed"},
        {std::make_exception_ptr(std::runtime_error("secret detail")), 500, "internal_error",
         "Internal server error"},
    };
    qel::testing::LogCapture log;
    for (const Case& item : cases) {
        qel::http::Response response;
        answer_api_failure(request, response, item.error);
        EXPECT_EQ(response.status(), item.status);
        const Value body = Value::parse(response.body());
        EXPECT_EQ(body["error"]["code"], item.code);
        EXPECT_EQ(body["error"]["message"], item.message);
    }
    // The test expects the logged URL to combine the Host header with the request path.
    EXPECT_TRUE(log.contains("Unhandled API exception at http://plant:7781/api/v1/x"));
    // The plain exception's text reaches the log even though the response hides it.
    EXPECT_TRUE(log.contains("secret detail"));
}

TEST(ApiError, PrefixMatchesWholeSegments) {
    EXPECT_TRUE(is_api_path("/api/v1"));
    EXPECT_TRUE(is_api_path("/api/v1/orders"));
    // After the prefix comes "0", not "/", so this path is outside the API.
    EXPECT_FALSE(is_api_path("/api/v10"));
    EXPECT_FALSE(is_api_path("/select/api/v1"));
}

} // namespace
} // namespace qeldispatch
