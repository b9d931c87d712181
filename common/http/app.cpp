/*
 * Answers each request through a fixed path. It checks that the path and query are UTF-8, then
 * either answers an OPTIONS preflight from the router's allowed methods or resolves a handler and
 * runs it inside the optional wrapper. Every failure, whether from the router, the handler or the
 * wrapper, ends in answer_failure. That uses the error hook if one is set, otherwise the
 * HttpError's own answer or a bare 500 that is logged. Every answer finally gets a wildcard
 * Access-Control-Allow-Origin unless one is already set.
 */
#include "common/http/app.hpp"

#include "common/util/exception_text.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace qel::http {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    // Each step decodes one sequence. The lead byte gives its length and the smallest code point
    // that length may hold, and each continuation byte adds six bits. For é, bytes C3 A9: C3 & 1F
    // is 3, and (3 << 6) | 29 is E9 in hex, at least 80, so it passes and index moves by 2.
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        unsigned minimum = 0;
        unsigned code_point = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            minimum = 0x80;
            code_point = lead & 0x1fU;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            minimum = 0x800;
            code_point = lead & 0x0fU;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            minimum = 0x10000;
            code_point = lead & 0x07U;
        } else {
            // A continuation byte used as a lead, and any byte from F8 up, ends up here.
            return false;
        }
        // A sequence cut off by the end of the text is refused before any byte beyond it is read.
        if (index + length > text.size()) {
            return false;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto next = static_cast<unsigned char>(text[index + offset]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3fU);
        }
        // The minimum catches overlong forms: C0 AF decodes to 2F, which is below 80, so it is
        // refused.
        if (code_point < minimum || code_point > 0x10ffff ||
            (code_point >= 0xd800 && code_point <= 0xdfff)) {
            return false;
        }
        index += length;
    }
    return true;
}

bool is_readable(const Request& request) {
    // Only the path and the names and values of query parameters are checked; headers and body are
    // left to the handlers.
    return is_valid_utf8(request.path()) &&
           std::all_of(request.query_parameters().begin(), request.query_parameters().end(),
                       [](const auto& parameter) {
                           return is_valid_utf8(parameter.first) && is_valid_utf8(parameter.second);
                       });
}

} // namespace

void App::route(Method method, std::string_view pattern, Handler handler) {
    router_.add(method, pattern, std::move(handler));
}

void App::route(std::initializer_list<Method> methods, std::string_view pattern, Handler handler) {
    router_.add(methods, pattern, std::move(handler));
}

void App::handle(Request& request, Response& response) const noexcept {
    // Starts from a blank response, so nothing from an earlier use of the object reaches this
    // answer.
    response.reset();
    try {
        // Names from the path end up in JSON answers, which must be UTF-8.
        if (!is_readable(request)) {
            throw HttpError(400, "The request path or query is not valid UTF-8.");
        }
        // An OPTIONS request is answered here as a preflight unless a route registered OPTIONS for
        // this path itself. A path that no route matches gets 404.
        if (request.method() == Method::OPTIONS && !router_.has_own_options(request.path())) {
            const std::vector<Method> allowed = router_.allowed_methods(request.path());
            if (allowed.empty()) {
                throw HttpError(404, "The requested URL was not found on the server.");
            }
            answer_preflight(request, response, allowed);
        } else {
            PathParameters parameters;
            // resolve fills `parameters` and may throw the router's HttpError; the outer catch
            // turns that into an answer.
            const Handler& handler = router_.resolve(request.method(), request.path(), parameters);
            request.set_params(std::move(parameters));
            // The handler's failures are answered inside this lambda, so the wrapper gets control
            // back with an answer already written and can still amend it. The lambda captures by
            // reference and is valid only while handle runs.
            const std::function<void()> run_handler = [&] {
                try {
                    handler(request, response);
                } catch (...) {
                    answer_failure(request, response, std::current_exception());
                }
            };
            // A throw from the wrapper itself reaches the outer catch. answer_failure then resets
            // the response, dropping whatever the wrapper had set.
            if (wrapper_) {
                wrapper_(request, response, run_handler);
            } else {
                run_handler();
            }
        }
    } catch (...) {
        answer_failure(request, response, std::current_exception());
    }
    // Any origin may read the answers; no credentials are allowed, so "*" is enough.
    if (!response.headers().contains("Access-Control-Allow-Origin")) {
        response.set_header("Access-Control-Allow-Origin", "*");
    }
}

void App::answer_preflight(const Request& request, Response& response,
                           const std::vector<Method>& allowed) const {
    const std::string methods = join_methods(allowed);
    response.set_status(204);
    response.set_header("Allow", methods);
    response.set_header("Access-Control-Allow-Methods", methods);
    if (auto asked = request.header("Access-Control-Request-Headers")) {
        response.set_header("Access-Control-Allow-Headers", std::move(*asked));
    }
    response.set_header("Access-Control-Max-Age", "600");
}

void App::answer_failure(const Request& request, Response& response,
                         const std::exception_ptr& error) const noexcept {
    try {
        // Drops a half-written answer from the handler before the failure is answered.
        response.reset();
        // The exception object lives as long as `error` does.
        const HttpError* http_error = nullptr;
        // Rethrowing is how the exception inside an exception_ptr is reached. Anything that is not
        // an HttpError leaves the pointer null.
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& caught) {
            http_error = &caught;
        } catch (...) {
        }
        // An HttpError's fields, such as "Allow" on a 405, go in before the hook runs, so the hook
        // finds them in place.
        if (http_error != nullptr) {
            for (const auto& [name, value] : http_error->headers()) {
                response.add_header(name, value);
            }
        }
        // The text is built before the hook runs, so that a failing hook can append its own
        // failure to it for the log.
        std::string failure = format_exception(error);
        if (error_hook_) {
            try {
                error_hook_(request, response, error);
                // A hook that returns has answered, and nothing is logged.
                return;
            } catch (...) {
                failure +=
                    "\nwhile answering it, the error hook failed: " + format_current_exception();
            }
        } else if (http_error != nullptr) {
            write_error_answer(*http_error, response);
            return;
        }
        // Reached for a failing hook, or, without a hook, for anything that is not an HttpError.
        // The detail goes only to the log; the client gets a bare 500.
        spdlog::error("{} request handler failed: {} {}\n{}", request.client_address(),
                      method_name(request.method()), request.target(), failure);
        write_internal_error(response);
    } catch (...) {
        // Out of memory while answering: whatever still works.
        try {
            write_internal_error(response);
        } catch (...) {
        }
    }
}

void write_error_answer(const HttpError& error, Response& response) {
    response.set_status(error.status());
    for (const auto& [name, value] : error.headers()) {
        response.set_header(name, value);
    }
    // The exception's what() text goes to the client as it stands.
    response.set_text(error.what());
}

void write_internal_error(Response& response) {
    // Resets first, so that no field or body text about the failure survives into the 500.
    response.reset();
    response.set_status(500);
    response.set_text(std::string(reason_phrase(500)));
}

} // namespace qel::http
