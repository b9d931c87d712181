/*
 * Wraps each GUI request: a state-changing request from an origin that is not allowed is refused
 * first. Otherwise the session is decoded from its signed cookie and installed as the request
 * scope while the handler runs. Afterwards a cookie is written or deleted only when the handler
 * modified the session. The origin check reads `glo::setup` on every request, so a changed
 * `allowed_origins` applies from the next request on. The same setup JSON also gives the web
 * server's options.
 */
#include "qeldispatch/web/request_session.hpp"

#include "common/http/cookies.hpp"
#include "common/http/origin.hpp"
#include "common/http/signed_cookie.hpp"
#include "common/text/excerpt.hpp"
#include "qeldispatch/base/exceptions.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/session.hpp"

#include <spdlog/spdlog.h>

#include <optional>

namespace qeldispatch::web {

namespace {

// Methods that are not state-changing skip the origin check entirely. The tests show a POST with
// no Origin header passes, while one with origin "null" is refused.
void refuse_foreign_origin(const qel::http::Request& request) {
    if (!qel::http::is_state_changing(request.method()) ||
        qel::http::is_origin_allowed(request, allowed_origins(glo::setup))) {
        return;
    }
    // A missing Origin header logs as an empty text. Header and target go through `loggable`
    // before reaching the log or the error message.
    const std::string origin = qel::text::loggable(request.header("Origin").value_or(""));
    spdlog::warn("{} refused {} {} from origin {}: not the server's own origin and not in "
                 "allowed_origins",
                 request.client_address(), qel::http::method_name(request.method()),
                 qel::text::loggable(request.target()), origin);
    // Thrown before the cookie is read, so a refused request never runs the handler and never
    // touches the session cookie.
    throw InsufficientPrivileges("Requests from origin " + origin + " are not allowed");
}

// A positive whole number of the setting, else nothing (with a WARNING when it is set).
std::optional<long long> positive_setting(const nlohmann::ordered_json& setup, const char* key) {
    // An absent key falls back silently, with no warning.
    if (!setup.contains(key)) {
        return std::nullopt;
    }
    const auto& value = setup[key];
    // Zero, negatives, fractions, texts and booleans all reach the warning. For example, "many"
    // logs as setting http_max_connections="many" because the value is shown by its JSON dump.
    if (value.is_number_integer() && value.get<long long>() > 0) {
        return value.get<long long>();
    }
    spdlog::warn("setting {}={} is not a positive whole number; the default is used", key,
                 qel::text::loggable(value.dump()));
    return std::nullopt;
}

} // namespace

void with_request_session(qel::http::Request& request, qel::http::Response& response,
                          const std::function<void()>& handler) {
    refuse_foreign_origin(request);
    // The key is fetched on each request. After `set_session_key` changes it, cookies signed with
    // the old key fail to decode and give an empty session.
    const qel::http::SignedCookieCodec codec(model::session_key());
    Session session;
    // A missing cookie and a failed decode both leave the default empty Session.
    if (const auto cookie = request.cookie(SESSION_COOKIE)) {
        if (auto entries = codec.decode(*cookie)) {
            session = Session(std::move(*entries));
        }
    }
    // The handler reaches the session through this scope, and `scope.session()` afterwards shows
    // whatever the handler changed.
    RequestScope scope(std::move(session));
    // If the handler throws, the exception leaves this function and no cookie is written.
    handler();
    const Session& after = scope.session();
    // Read-only requests send no Set-Cookie, so the browser keeps its cookie unchanged.
    if (!after.modified()) {
        return;
    }
    // A session emptied by the handler, as at logout, deletes the cookie. The test browser
    // recognises that by Max-Age=0.
    if (after.entries().empty()) {
        response.delete_cookie(SESSION_COOKIE);
    } else {
        // Only name and value are set here. The test expects the resulting header to carry
        // HttpOnly and SameSite=Lax and no Max-Age.
        qel::http::Cookie cookie;
        cookie.name = SESSION_COOKIE;
        cookie.value = codec.encode(after.entries());
        response.set_cookie(cookie);
    }
}

std::vector<std::string> allowed_origins(const nlohmann::ordered_json& setup) {
    std::vector<std::string> origins;
    if (setup.contains("allowed_origins") && setup["allowed_origins"].is_array()) {
        for (const auto& origin : setup["allowed_origins"]) {
            if (origin.is_string()) {
                origins.push_back(origin.get<std::string>());
            }
        }
    }
    return origins;
}

qel::http::ServerOptions server_options(const nlohmann::ordered_json& setup) {
    qel::http::ServerOptions options;
    if (const auto connections = positive_setting(setup, "http_max_connections")) {
        options.max_connections = static_cast<std::size_t>(*connections);
    }
    if (const auto seconds = positive_setting(setup, "http_request_timeout")) {
        // One setting drives both timeouts.
        options.header_timeout = std::chrono::seconds(*seconds);
        options.body_timeout = std::chrono::seconds(*seconds);
    }
    return options;
}

} // namespace qeldispatch::web
