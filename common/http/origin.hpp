// Which origins may send a request that changes something: a web page open in the same browser
// on another site must not post to the server (the browser adds the session cookie, and with
// login off nothing else would stop it).
#pragma once

#include "common/http/message.hpp"

#include <string>
#include <vector>

namespace qel::http {

// GET, HEAD and OPTIONS change nothing; every other method may.
bool is_state_changing(Method method);

// Whether the request may come from its origin: true when it has no "Origin" field (scripts,
// the print client, REST clients), when the origin is the server's own ("http://" followed by
// the "Host" field, the port 80 written or not) or when it is one of `allowed_origins` (such as
// "https://dispatch.example.com", compared without regard to letter case; "null" only if
// listed).
bool is_origin_allowed(const Request& request, const std::vector<std::string>& allowed_origins);

} // namespace qel::http
