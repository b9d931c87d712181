/*
 * Signs printout links and checks them. sign_print_url appends an "expires" parameter (now plus
 * PRINT_LINK_LIFETIME) and then "signature=", the base64url HMAC-SHA256 of everything before it.
 * has_valid_print_signature reverses this. It splits the target at the last "&signature=",
 * computes the signature again over the part before it, compares the two in constant time, and
 * only then reads the expiry from the signed part. print_job_url signs with the session key and
 * the current clock, and only when the login module is on.
 */
#include "qeldispatch/production/print_link.hpp"

#include "common/http/signed_cookie.hpp"
#include "qeldispatch/base/modules.hpp"
#include "qeldispatch/model/session.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>

namespace qeldispatch::production {

namespace {

constexpr std::string_view SIGNATURE = "signature=";
constexpr std::string_view EXPIRES = "expires=";

// The key is passed to hmac_sha256 as its first argument and the text as its second; swapping them
// would give signatures that no link verifies.
std::string signature_of(std::string_view signed_part, std::string_view key) {
    return qel::http::base64url_encode(qel::http::hmac_sha256(key, signed_part));
}

// The value of the last "expires=" parameter of the query, or nothing.
std::optional<long long> expires_of(std::string_view signed_part) {
    // Without a '?' there are no parameters, so a signed part with no query has no expiry and
    // never verifies.
    const std::size_t query = signed_part.find('?');
    if (query == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<long long> found;
    std::string_view rest = signed_part.substr(query + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        const std::string_view parameter = rest.substr(0, end);
        // The prefix includes '=', so a parameter such as "expiresx=5" is not taken. When several
        // "expires=" parameters appear, each later one overwrites `found`, so the last one counts.
        if (parameter.starts_with(EXPIRES)) {
            const std::string_view digits = parameter.substr(EXPIRES.size());
            long long value = 0;
            const auto [last, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The whole value must be digits (optionally with a leading '-'). For "expires=12a",
            // from_chars stops at 'a', which rejects the entire signed part rather than skipping
            // that parameter.
            if (error != std::errc() || last != digits.data() + digits.size()) {
                return std::nullopt;
            }
            found = value;
        }
        // When there is no further '&', the loop ends on an empty view; otherwise it continues
        // after the separator.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return found;
}

} // namespace

std::string sign_print_url(std::string_view url, std::string_view key, long long now) {
    std::string signed_part(url);
    // The separator depends on whether the url already has a query. With now 1000000, "/print/7"
    // becomes "/print/7?expires=1000900" and "/print/7?a=1" becomes
    // "/print/7?a=1&expires=1000900".
    signed_part += signed_part.find('?') == std::string::npos ? '?' : '&';
    signed_part += std::string(EXPIRES) + std::to_string(now + PRINT_LINK_LIFETIME);
    // The signature covers the url and the expiry, so changing either one, or removing the expiry,
    // breaks verification.
    return signed_part + "&" + std::string(SIGNATURE) + signature_of(signed_part, key);
}

bool has_valid_print_signature(std::string_view target, std::string_view key, long long now) {
    // rfind picks the last "&signature=", so a "signature=" placed earlier in the query stays
    // inside the signed part. An empty key is refused even when the signature would match.
    const std::size_t at = target.rfind(std::string("&") + std::string(SIGNATURE));
    if (at == std::string_view::npos || key.empty()) {
        return false;
    }
    const std::string_view signed_part = target.substr(0, at);
    // Everything after "signature=" up to the end of the target is taken as the signature, so any
    // trailing parameter makes the lengths or bytes differ.
    const std::string_view given = target.substr(at + 1 + SIGNATURE.size());
    const std::string expected = signature_of(signed_part, key);
    // CRYPTO_memcmp compares a fixed length in time independent of where the bytes differ, so the
    // sizes are checked first to keep it within both buffers.
    if (given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        return false;
    }
    const auto expires = expires_of(signed_part);
    // The expiry is inclusive: with expires 1000900, now 1000900 passes and 1000901 fails. A link
    // whose signed part has no readable expiry is refused.
    return expires && now <= *expires;
}

std::string print_job_url(const std::string& url) {
    // With the login module off, printouts need no signature, so the url goes out unchanged.
    if (!is_on(Switch::MODULE_LOGIN)) {
        return url;
    }
    // Whole seconds since the epoch, the same unit as PRINT_LINK_LIFETIME and as the `now` that
    // the verifier is given.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return sign_print_url(url, model::session_key(), now);
}

} // namespace qeldispatch::production
