// The session of each GUI request: read from its signed cookie, open for the handler as the
// request context, and written back as a cookie when the handler changed it. Also the guard
// against requests from other sites and the web server's settings from the HJSON file.
#pragma once

#include "common/http/message.hpp"
#include "common/http/server.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qeldispatch::web {

inline constexpr const char* SESSION_COOKIE = "session";

// The handler wrapper of the GUI application. A missing, tampered, truncated or foreign cookie
// gives an empty session (nobody logged in), never an error answer. A request that changes
// something and comes from another origin than the server's own, unless the setting
// `allowed_origins` lists it, is refused with InsufficientPrivileges (403) and a WARNING before
// the handler runs.
void with_request_session(qel::http::Request& request, qel::http::Response& response,
                          const std::function<void()>& handler);

// The origins of the setting `allowed_origins` (a list of texts such as
// "https://dispatch.example.com"); none when absent. Other values are ignored.
std::vector<std::string> allowed_origins(const nlohmann::ordered_json& setup);

// The web server's options from the settings `http_max_connections` (connections served at
// once, default 200) and `http_request_timeout` (seconds for a request's header and again for its
// body, default 30). A value that is not a positive whole number is logged as a WARNING and the
// default is kept.
qel::http::ServerOptions server_options(const nlohmann::ordered_json& setup);

} // namespace qeldispatch::web
