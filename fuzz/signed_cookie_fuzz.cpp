// The session cookie decoder on any value: it never throws, accepts only what the codec itself
// signed, and what it accepts encodes back to the same value.
#include "common/http/signed_cookie.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

const qel::http::SignedCookieCodec& codec() {
    static const qel::http::SignedCookieCodec codec(std::string(32, 'k'));
    return codec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    // Half of the inputs as a forged payload under a valid signature of a known key: the
    // decoder then also gets past the MAC check and reads the payload.
    if (size > 0 && data[0] % 2 == 0) {
        const std::string payload = qel::http::base64url_encode(value.substr(1));
        const std::string signed_value =
            payload + "." +
            qel::http::base64url_encode(qel::http::hmac_sha256(std::string(32, 'k'), payload));
        if (const auto object = codec().decode(signed_value)) {
            if (!object->is_object()) {
                __builtin_trap();
            }
            (void)object->dump();
        }
        return 0;
    }
    if (const auto object = codec().decode(value)) {
        if (!object->is_object() || codec().encode(*object) != value) {
            __builtin_trap();
        }
    }
    if (const auto bytes = qel::http::base64url_decode(value)) {
        if (qel::http::base64url_encode(*bytes) != value) {
            __builtin_trap();
        }
    }
    return 0;
}
