#include "common/http/origin.hpp"

#include <algorithm>
#include <cctype>

namespace qel::http {

namespace {

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

// "host:port" with the default port of plain HTTP left out.
std::string without_default_port(std::string authority) {
    if (authority.ends_with(":80")) {
        authority.resize(authority.size() - 3);
    }
    return authority;
}

} // namespace

bool is_state_changing(Method method) {
    return method != Method::GET && method != Method::HEAD && method != Method::OPTIONS;
}

bool is_origin_allowed(const Request& request, const std::vector<std::string>& allowed_origins) {
    const std::optional<std::string> origin_field = request.header("Origin");
    if (!origin_field) {
        return true;
    }
    std::string origin = lower(*origin_field);
    while (origin.ends_with('/')) {
        origin.pop_back();
    }
    for (const std::string& allowed : allowed_origins) {
        std::string listed = lower(allowed);
        while (listed.ends_with('/')) {
            listed.pop_back();
        }
        // An entry that is empty, or was only slashes, matches nothing, so the list never admits
        // an empty Origin.
        if (!listed.empty() && listed == origin) {
            return true;
        }
    }
    constexpr std::string_view SCHEME = "http://";
    const std::optional<std::string> host = request.header("Host");
    if (!host || host->empty() || !origin.starts_with(SCHEME)) {
        return false;
    }
    return without_default_port(origin.substr(SCHEME.size())) == without_default_port(lower(*host));
}

} // namespace qel::http
