/*
 * Reads and writes cookie fields. parse_cookie_header splits the Cookie header at each ';' and
 * each part at its first '=', trims spaces and tabs, and drops a pair of surrounding double
 * quotes. find_cookie returns the first exact name match from that list. format_set_cookie checks
 * the name against the HTTP token set and the value against the cookie-octet set, and only then
 * writes the field with the same fixed attributes for every cookie.
 */
#include "common/http/cookies.hpp"

#include <algorithm>
#include <stdexcept>

namespace qel::http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Refuses empty names, control characters, the space, bytes from 7F up and the HTTP separators;
// only what is left may form a name.
bool is_token(std::string_view name) {
    constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={} \t";
    if (name.empty()) {
        return false;
    }
    for (const char character : name) {
        const auto code = static_cast<unsigned char>(character);
        if (code <= 0x20 || code >= 0x7f || SEPARATORS.find(character) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The cookie-octet set of RFC 6265.
bool is_cookie_value(std::string_view value) {
    // An empty value passes, which a deletion written as "name=" needs.
    for (const char character : value) {
        const auto code = static_cast<unsigned char>(character);
        if (code <= 0x20 || code >= 0x7f || character == '"' || character == ',' ||
            character == ';' || character == '\\') {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> cookies;
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        const std::string_view part = header.substr(0, end);
        // The last part, with no ';' after it, empties the header and ends the loop. A trailing
        // ';' leaves an empty part, which has no '=' and is skipped.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        // The first '=' splits, so "token=a=b==" gives the value "a=b==".
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(part.substr(0, equals));
        std::string_view value = trim(part.substr(equals + 1));
        if (name.empty()) {
            continue;
        }
        // Quotes come off only as a pair at both ends; a lone '"' stays in the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        cookies.emplace_back(std::string(name), std::string(value));
    }
    return cookies;
}

std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
    for (auto& [cookie_name, value] : parse_cookie_header(header)) {
        if (cookie_name == name) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

std::string format_set_cookie(const Cookie& cookie) {
    if (!is_token(cookie.name)) {
        throw std::invalid_argument("not a cookie name: \"" + cookie.name + "\"");
    }
    if (!is_cookie_value(cookie.value)) {
        throw std::invalid_argument("cookie \"" + cookie.name +
                                    "\" has a value that a cookie cannot carry");
    }
    std::string field = cookie.name + "=" + cookie.value;
    if (cookie.max_age) {
        // A negative age is written as 0, which deletes the cookie instead of producing a field
        // with a minus sign.
        field += "; Max-Age=" + std::to_string(std::max<long long>(0, cookie.max_age->count()));
    }
    field += "; Path=/; HttpOnly; SameSite=Lax";
    return field;
}

} // namespace qel::http
