// The application layer over the server: routes, one wrapper around every handler (the
// application opens its per-request context there), one error hook, cross-origin answers for
// any origin without credentials, and answers to OPTIONS preflight requests.
#pragma once

#include "common/http/message.hpp"
#include "common/http/router.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace qel::http {

class App {
public:
    // Runs around every routed handler; it must call `handler` once (or answer by itself, as a
    // refusal). Failures of the handler are already answered when `handler` returns, through the
    // error hook, so the wrapper also sees and may amend error answers (session cookies).
    using HandlerWrapper = std::function<void(Request& request, Response& response,
                                              const std::function<void()>& handler)>;

    // Turns any failure into an answer: those of handlers, of the wrapper and the router's
    // HttpError (404, 405, unreadable JSON). The response comes in fresh, holding only the
    // fields of an HttpError (such as "Allow"). If the hook itself throws, the answer is a plain
    // 500 and "request handler failed" is logged. Without a hook an HttpError is answered by
    // write_error_answer and anything else the same way as a failing hook.
    using ErrorHook = std::function<void(const Request& request, Response& response,
                                         const std::exception_ptr& error)>;

    // Register everything before the server starts; the routes are read without locks.
    void route(Method method, std::string_view pattern, Handler handler);
    void route(std::initializer_list<Method> methods, std::string_view pattern, Handler handler);
    const Router& router() const { return router_; }

    void set_handler_wrapper(HandlerWrapper wrapper) { wrapper_ = std::move(wrapper); }
    void set_error_hook(ErrorHook hook) { error_hook_ = std::move(hook); }

    // Answers one request into `response`. Safe to call from many threads at once. Never
    // throws: whatever escapes ends as an answer.
    void handle(Request& request, Response& response) const noexcept;

private:
    void answer_preflight(const Request& request, Response& response,
                          const std::vector<Method>& allowed) const;
    void answer_failure(const Request& request, Response& response,
                        const std::exception_ptr& error) const noexcept;

    Router router_;
    HandlerWrapper wrapper_;
    ErrorHook error_hook_;
};

// The layer's own answer to an HttpError: its status, its fields, its message as plain text.
// For error hooks that keep this answer outside their own areas (the REST API has its own).
void write_error_answer(const HttpError& error, Response& response);

// Plain 500 "Internal Server Error" without any detail of the failure.
void write_internal_error(Response& response);

} // namespace qel::http
