// Session cookies signed with HMAC-SHA256: the browser keeps the session, the server keeps only
// the key. The value is "<payload>.<mac>", both base64url without padding, the payload being
// the session object as compact JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qel::http {

// HMAC-SHA256 of `message` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet, impossible lengths and stray bits in the
// last character, so that every byte string has exactly one accepted text.
std::optional<std::string> base64url_decode(std::string_view text);

class SignedCookieCodec {
public:
    // Browsers drop cookies beyond about 4 kB without a word, so larger values are refused.
    static constexpr std::size_t MAX_VALUE_SIZE = 4000;

    // `key`: the secret bytes; the server makes a new random one at every start, which ends
    // every session. Throws std::invalid_argument when it is empty.
    explicit SignedCookieCodec(std::string key);

    // Throws std::invalid_argument for a value that is not a JSON object, std::length_error
    // when the cookie would exceed MAX_VALUE_SIZE.
    std::string encode(const nlohmann::ordered_json& object) const;

    // The object, or nothing for a value that is tampered with, truncated, signed under another
    // key or not of this form at all. Never throws.
    std::optional<nlohmann::ordered_json> decode(std::string_view value) const noexcept;

private:
    std::string key_;
};

} // namespace qel::http
