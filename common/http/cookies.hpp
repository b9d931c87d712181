// Cookies: reading the Cookie header of a request and writing the Set-Cookie field of an
// answer. Every cookie this server sets is HttpOnly, SameSite=Lax and valid for the whole site.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::http {

struct Cookie {
    std::string name;
    std::string value;
    // Absent: a session cookie that the browser forgets when it closes. Zero: delete it now.
    std::optional<std::chrono::seconds> max_age;
};

// The name-value pairs of a Cookie header in order. Blanks around names and values and the
// double quotes around a quoted value are dropped; a part without "=" is skipped.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

// The value of the first cookie of that name.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name);

// "name=value; Path=/; HttpOnly; SameSite=Lax", with "; Max-Age=N" when the cookie has one.
// Throws std::invalid_argument for a name that is no HTTP token or a value with a character
// a cookie cannot carry (control characters, blanks, '"', ',', ';', '\').
std::string format_set_cookie(const Cookie& cookie);

} // namespace qel::http
