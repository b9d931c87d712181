#include "qeldispatch/web/request_session.hpp"

#include "common/http/cookies.hpp"
#include "common/http/signed_cookie.hpp"
#include "qeldispatch/base/request_context.hpp"
#include "qeldispatch/model/session.hpp"

namespace qeldispatch::web {

void with_request_session(qel::http::Request& request, qel::http::Response& response,
                          const std::function<void()>& handler) {
    const qel::http::SignedCookieCodec codec(model::session_key());
    Session session;
    if (const auto cookie = request.cookie(SESSION_COOKIE)) {
        if (auto entries = codec.decode(*cookie)) {
            session = Session(std::move(*entries));
        }
    }
    RequestScope scope(std::move(session));
    handler();
    const Session& after = scope.session();
    if (!after.modified()) {
        return;
    }
    if (after.entries().empty()) {
        response.delete_cookie(SESSION_COOKIE);
    } else {
        qel::http::Cookie cookie;
        cookie.name = SESSION_COOKIE;
        cookie.value = codec.encode(after.entries());
        response.set_cookie(cookie);
    }
}

} // namespace qeldispatch::web
