// The failures of the REST API and their JSON envelope:
//   {"error": {"code", "message", "http_status", optional "field", optional "details"}}
// Every failure under "/api/v1" is answered this way, also for paths that no route matches and
// when the API is not mounted at all.
#pragma once

#include "common/http/message.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace qeldispatch {

inline constexpr const char* API_PREFIX = "/api/v1";

class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message, int status = 500,
                      std::string code = "internal_error")
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}

    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::optional<std::string>& field() const { return field_; }
    const std::optional<nlohmann::ordered_json>& details() const { return details_; }

    ApiError& with_field(std::string field) {
        field_ = std::move(field);
        return *this;
    }
    ApiError& with_details(nlohmann::ordered_json details) {
        details_ = std::move(details);
        return *this;
    }

    // {"error": {...}} as described at the top.
    nlohmann::ordered_json envelope() const;

private:
    int status_;
    std::string code_;
    std::optional<std::string> field_;
    std::optional<nlohmann::ordered_json> details_;
};

class BadRequest : public ApiError {
public:
    explicit BadRequest(const std::string& message) : ApiError(message, 400, "bad_request") {}
};

class NotFound : public ApiError {
public:
    explicit NotFound(const std::string& message) : ApiError(message, 404, "not_found") {}
};

class Conflict : public ApiError {
public:
    explicit Conflict(const std::string& message) : ApiError(message, 409, "conflict") {}
};

class ValidationFailed : public ApiError {
public:
    explicit ValidationFailed(const std::string& message)
        : ApiError(message, 422, "validation_failed") {}
};

class FeatureDisabled : public ApiError {
public:
    explicit FeatureDisabled(const std::string& message)
        : ApiError(message, 422, "feature_disabled") {}
};

// Whether the path belongs to the REST API.
bool is_api_path(const std::string& path);

// An error of the HTTP layer (unknown path, wrong method, unreadable body) as an ApiError with
// the same status, the status's standard description as message and the code of its status.
ApiError from_http_exception(const qel::http::HttpError& error);

// Answers any failure of a request under "/api/v1" with its envelope, first match wins: an
// ApiError; a record the database does not hold (404 "not_found"); an HTTP error of the layer
// (its "Allow" field kept); anything else is logged with its trace as "Unhandled API exception
// at <url>" and answered 500 "Internal server error".
void answer_api_failure(const qel::http::Request& request, qel::http::Response& response,
                        const std::exception_ptr& error);

} // namespace qeldispatch
