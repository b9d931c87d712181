// A small HTTP client for the tests of the HTTP layer, over libcurl, as an outside client
// would talk to the server.
#pragma once

#include "common/http/message.hpp"

#include <optional>
#include <string>

namespace qel::http::testing {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

struct ClientResponse {
    long status = 0;
    Headers headers;
    std::string body;
};

// Sends the URL as written ("/../" stays). Throws std::runtime_error when no answer comes.
ClientResponse send(const ClientRequest& request);

ClientResponse get(const std::string& url, Headers headers = {});

} // namespace qel::http::testing
