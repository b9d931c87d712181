/*
 * Turns failures raised while serving the REST API into the JSON error envelope.
 * answer_api_failure rethrows the stored exception and picks a branch by its type. Every branch
 * ends in write_envelope, which sets the response status and body from one ApiError. HTTP-layer
 * errors become ApiErrors through from_http_exception, which takes its code from code_of_status,
 * and database misses are rebuilt as NotFound.
 */
#include "qeldispatch/base/api_error.hpp"

#include "common/util/exception_text.hpp"
#include "qeldispatch/base/exceptions.hpp"

#include <spdlog/spdlog.h>

namespace qeldispatch {

namespace {

// Maps a status to its envelope code. Any status not listed, such as 413 or 500, gets the plain
// "error".
std::string code_of_status(int status) {
    switch (status) {
    case 400:
        return "bad_request";
    case 401:
        return "unauthenticated";
    case 403:
        return "forbidden";
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 409:
        return "conflict";
    case 415:
        return "unsupported_media_type";
    case 422:
        return "validation_failed";
    default:
        return "error";
    }
}

void write_envelope(const ApiError& error, qel::http::Response& response) {
    response.set_status(error.status());
    response.set_json(error.envelope());
}

} // namespace

nlohmann::ordered_json ApiError::envelope() const {
    // ordered_json keeps insertion order, so the dumped envelope lists code, message and
    // http_status, then field and details when they are set.
    nlohmann::ordered_json body = {{"code", code_}, {"message", what()}, {"http_status", status_}};
    if (field_) {
        body["field"] = *field_;
    }
    if (details_) {
        body["details"] = *details_;
    }
    return {{"error", std::move(body)}};
}

bool is_api_path(const std::string& path) {
    const std::string_view prefix = API_PREFIX;
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

ApiError from_http_exception(const qel::http::HttpError& error) {
    return ApiError(std::string(qel::http::reason_phrase(error.status())), error.status(),
                    code_of_status(error.status()));
}

void answer_api_failure(const qel::http::Request& request, qel::http::Response& response,
                        const std::exception_ptr& error) {
    try {
        // Rethrowing inside the try lets the catch clauses sort the failure by type. ApiError
        // comes first, so its subclasses keep their own status and code.
        std::rethrow_exception(error);
    } catch (const ApiError& failure) {
        write_envelope(failure, response);
    } catch (const InstanceNotFound& failure) {
        // The model layer's own look-up of a record by id.
        write_envelope(NotFound(failure.message()), response);
    } catch (const DoesNotExist& failure) {
        write_envelope(NotFound(failure.what()), response);
    } catch (const qel::http::HttpError& failure) {
        // The fields of the error ("Allow") are on the response already.
        write_envelope(from_http_exception(failure), response);
    } catch (...) {
        // Any other failure lands here, including ApiException kinds other than InstanceNotFound.
        // Its text and trace go only to the log, and the client gets a fixed 500 message.
        spdlog::error("Unhandled API exception at {}\n{}", request.url(),
                      qel::format_exception(error));
        write_envelope(ApiError("Internal server error"), response);
    }
}

} // namespace qeldispatch
