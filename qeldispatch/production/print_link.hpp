// Signed printout links. With the login module on, the printouts answer only a logged-in
// browser or a link that the server signed: the print client's Chromium fetches the page of a
// job without a session, so each job carries its path signed with the process's session key and
// a short expiry. A restart makes a new key, which also ends the links of older jobs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qeldispatch::production {

// How long a signed link opens its printout, in seconds.
inline constexpr long long PRINT_LINK_LIFETIME = 15 * 60;

// `url` (a path with or without a query) followed by "expires=<now + lifetime>" and
// "signature=<HMAC-SHA256 of everything before it, base64url>" as its last two parameters.
std::string sign_print_url(std::string_view url, std::string_view key, long long now);

// Whether `target` (path and query as requested) ends in a signature of `key` over the rest,
// whose "expires" has not passed at `now`. Never throws.
bool has_valid_print_signature(std::string_view target, std::string_view key, long long now);

// The url a print job carries: signed with the session key when the login module is on, else
// as it is.
std::string print_job_url(const std::string& url);

} // namespace qeldispatch::production
