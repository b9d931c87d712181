/*
 * Signs and checks cookie values. encode writes a JSON object as compact JSON, base64url-encodes
 * it, then appends a dot and the base64url HMAC-SHA256 of that encoded payload under key_,
 * refusing results over MAX_VALUE_SIZE. decode runs the reverse path: it splits at the last dot,
 * verifies the MAC in constant time before decoding or parsing the payload, and turns every
 * failure, thrown or not, into nullopt. Both base64url helpers share ALPHABET, and alphabet_index
 * is its inverse. The HMAC helper fetches one OpenSSL algorithm object lazily and builds a fresh
 * context on each call.
 */
#include "common/http/signed_cookie.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace qel::http {

namespace {

// Index i holds the character for the 6-bit value i; alphabet_index must stay the exact inverse of
// this string.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// SHA-256 output length in bytes; both the computed MAC and the decoded MAC must have exactly this
// size.
constexpr std::size_t MAC_SIZE = 32;

// Returns the 6-bit value of a base64url character, or -1 for anything else, including '=', '+'
// and '/'; for example 'a' gives 26 and '9' gives 61.
int alphabet_index(char character) {
    if (character >= 'A' && character <= 'Z') {
        return character - 'A';
    }
    if (character >= 'a' && character <= 'z') {
        return character - 'a' + 26;
    }
    if (character >= '0' && character <= '9') {
        return character - '0' + 52;
    }
    if (character == '-') {
        return 62;
    }
    if (character == '_') {
        return 63;
    }
    return -1;
}

// Fetched once: the algorithm object is shared between threads, each call has its own context.
EVP_MAC* hmac_algorithm() {
    // If the fetch fails, the static stays null and every later call throws again rather than
    // retrying.
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (algorithm == nullptr) {
        throw std::runtime_error("OpenSSL offers no HMAC");
    }
    return algorithm;
}

} // namespace

// Runs one init, update and final cycle on a context owned by a unique_ptr, so the context is
// freed when this throws. Any failing step, or an output length other than MAC_SIZE, throws
// runtime_error.
std::string hmac_sha256(std::string_view key, std::string_view message) {
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
        EVP_MAC_CTX_new(hmac_algorithm()), &EVP_MAC_CTX_free);
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, so a mutable array is needed; a
    // size of 0 makes OpenSSL take the length from the terminator.
    char digest_name[] = "SHA256";
    const std::array<OSSL_PARAM, 2> parameters = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    std::array<unsigned char, MAC_SIZE> mac{};
    std::size_t mac_size = 0;
    if (!context ||
        EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     parameters.data()) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(context.get(), mac.data(), &mac_size, mac.size()) != 1 ||
        mac_size != MAC_SIZE) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Each full group of 3 bytes becomes 4 characters; a remainder of 1 or 2 bytes gives 2 or 3
// characters, with no padding. For example, "fo" packs to 0x666f00, and its top three 6-bit fields
// (25, 38, 60) give "Zm8".
std::string base64url_encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const auto group = static_cast<unsigned>(static_cast<unsigned char>(bytes[index])) << 16 |
                           static_cast<unsigned>(static_cast<unsigned char>(bytes[index + 1]))
                               << 8 |
                           static_cast<unsigned>(static_cast<unsigned char>(bytes[index + 2]));
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        text += ALPHABET[(group >> 6) & 63];
        text += ALPHABET[group & 63];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest > 0) {
        unsigned group = static_cast<unsigned>(static_cast<unsigned char>(bytes[index])) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[index + 1])) << 8;
        }
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        if (rest == 2) {
            text += ALPHABET[(group >> 6) & 63];
        }
    }
    return text;
}

// Accumulates 6 bits per character and emits a byte whenever 8 are available, so 2, 3 and 4
// characters give 1, 2 and 3 bytes. A length of 1 mod 4 cannot carry a whole byte, so it is
// refused up front.
std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned group = 0;
    int bits = 0;
    for (const char character : text) {
        const int value = alphabet_index(character);
        if (value < 0) {
            return std::nullopt;
        }
        // group is never cleared; old bits shift out of the unsigned value harmlessly because only
        // its low bits are ever read.
        group = (group << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xff);
        }
    }
    // The bits left over must be zero, or two texts would give the same bytes.
    if ((group & ((1U << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

SignedCookieCodec::SignedCookieCodec(std::string key) : key_(std::move(key)) {
    if (key_.empty()) {
        throw std::invalid_argument("the cookie signing key is empty");
    }
}

std::string SignedCookieCodec::encode(const nlohmann::ordered_json& object) const {
    if (!object.is_object()) {
        throw std::invalid_argument("a signed cookie holds a JSON object");
    }
    const std::string payload = base64url_encode(object.dump(-1, ' ', true));
    std::string value = payload + "." + base64url_encode(hmac_sha256(key_, payload));
    // The limit is checked after signing because the 32-byte MAC always adds 43 characters plus
    // the dot.
    if (value.size() > MAX_VALUE_SIZE) {
        throw std::length_error("the session is too large for a cookie");
    }
    return value;
}

std::optional<nlohmann::ordered_json>
SignedCookieCodec::decode(std::string_view value) const noexcept {
    try {
        // Refusing oversized input before any hashing keeps the work bounded.
        if (value.size() > MAX_VALUE_SIZE) {
            return std::nullopt;
        }
        // Base64url text holds no dot, so any earlier dot stays inside the payload part, which
        // encode never signs.
        const std::size_t dot = value.rfind('.');
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view payload = value.substr(0, dot);
        const std::optional<std::string> mac = base64url_decode(value.substr(dot + 1));
        // This size check must come before CRYPTO_memcmp, which reads MAC_SIZE bytes from both
        // strings.
        if (!mac || mac->size() != MAC_SIZE) {
            return std::nullopt;
        }
        // The MAC is checked before anything of the payload is read.
        const std::string expected = hmac_sha256(key_, payload);
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (CRYPTO_memcmp(expected.data(), mac->data(), MAC_SIZE) != 0) {
            return std::nullopt;
        }
        const std::optional<std::string> text = base64url_decode(payload);
        if (!text) {
            return std::nullopt;
        }
        // With exceptions off, bad JSON yields a discarded value, which is_object rejects together
        // with arrays, strings and numbers.
        auto object = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (!object.is_object()) {
            return std::nullopt;
        }
        return object;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace qel::http
