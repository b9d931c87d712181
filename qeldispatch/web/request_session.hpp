// The session of each GUI request: read from its signed cookie, open for the handler as the
// request context, and written back as a cookie when the handler changed it.
#pragma once

#include "common/http/message.hpp"

#include <functional>

namespace qeldispatch::web {

inline constexpr const char* SESSION_COOKIE = "session";

// The handler wrapper of the GUI application. A missing, tampered, truncated or foreign cookie
// gives an empty session (nobody logged in), never an error answer.
void with_request_session(qel::http::Request& request, qel::http::Response& response,
                          const std::function<void()>& handler);

} // namespace qeldispatch::web
