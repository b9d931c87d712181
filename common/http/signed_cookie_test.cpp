/*
 * Tests the signing pieces from the bottom up. hmac_sha256 is checked against a published vector,
 * and base64url is checked both ways along with its refusal of non-canonical text. The codec is
 * then checked for its round trip, its refusal of many altered or foreign values, and its errors
 * when asked to sign what it cannot. A fixture shares one codec over a fixed key and one two-field
 * session that includes a non-ASCII string.
 */
#include "common/http/signed_cookie.hpp"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

// Lowercase hex, two digits per byte, so raw MAC bytes can be compared with a written digest.
std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        text += DIGITS[static_cast<unsigned char>(byte) >> 4];
        text += DIGITS[static_cast<unsigned char>(byte) & 15];
    }
    return text;
}

TEST(SignedCookie, HmacSha256MatchesTheReferenceVector) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SignedCookie, Base64UrlBothWaysAndOnlyCanonicalText) {
    // Each pair is checked both ways, so the encoder's text is also what the decoder accepts; the
    // last pair covers '-' and '_'.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64url_encode(bytes), text);
        EXPECT_EQ(base64url_decode(text), bytes);
    }
    // These are refused in turn: '=' padding, lengths of 1 mod 4 ("Z", "Zm9vY"), a nonzero
    // leftover bit ("Zh"), the standard-alphabet '+' and '/', and a space.
    for (const std::string bad : {"Zg==", "Zg=", "Z", "Zh", "Zm9v+", "Zm9v/", "Zm 9v", "Zm9vY"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(base64url_decode(bad), std::nullopt);
    }
}

constexpr const char* KEY = "3f0a5e6c7b0d4e2f9a8c1b6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f";

class SignedCookieCodecTest : public ::testing::Test {
protected:
    SignedCookieCodecTest() {
        session["logged_in_user_id"] = 7;
        // The non-ASCII character checks that a string survives the escaped JSON and comes back
        // equal.
        session["logged_in_user_hash"] = "9f86d0\u00e9";
    }

    const SignedCookieCodec codec{KEY};
    nlohmann::ordered_json session;
};

TEST_F(SignedCookieCodecTest, RoundTripKeepsTheObject) {
    const std::string value = codec.encode(session);
    // A cookie value may contain only the base64url alphabet and the separating dot.
    EXPECT_EQ(value.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    EXPECT_EQ(codec.decode(value), session);
    // The empty object is the smallest valid session and must round-trip as well.
    EXPECT_EQ(codec.decode(codec.encode(nlohmann::ordered_json::object())),
              nlohmann::ordered_json::object());
}

TEST_F(SignedCookieCodecTest, EveryKindOfBadValueGivesNothing) {
    const std::string value = codec.encode(session);
    // find gives the same dot as decode's rfind, because neither encoded part contains a dot.
    const std::size_t dot = value.find('.');
    const std::string payload = value.substr(0, dot);
    const std::string mac = value.substr(dot + 1);
    const auto flip = [](std::string text, std::size_t index) {
        // Swaps between 'A' and 'B', so the chosen character always changes.
        text[index] = text[index] == 'A' ? 'B' : 'A';
        return text;
    };
    // Correctly signed under the key, but not what the codec writes.
    const auto signed_text = [](const std::string& encoded_payload) {
        return encoded_payload + "." + base64url_encode(hmac_sha256(KEY, encoded_payload));
    };
    // The MAC's last character carries four bits and two zero bits; set the lowest one.
    constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string stray_bits_mac = mac;
    // OR-ing 1 into the last character's value keeps it in the alphabet but sets a leftover bit,
    // which decode must refuse.
    stray_bits_mac.back() = ALPHABET[ALPHABET.find(stray_bits_mac.back()) | 1];

    // The "signed ..." cases pass the MAC check, so they reach the later decoding and parsing
    // steps; "huge" is caught first by the length limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"payload changed", flip(value, 3)},
        {"mac changed", flip(value, dot + 5)},
        {"mac truncated", value.substr(0, value.size() - 1)},
        {"mac missing", payload + "."},
        {"no dot", payload},
        {"payload only and dot", "." + mac},
        {"parts swapped", mac + "." + payload},
        {"other key", SignedCookieCodec("another key").encode(session)},
        {"payload extended", payload + "AA." + mac},
        {"padding", value + "="},
        {"stray bits in mac", payload + "." + stray_bits_mac},
        {"not base64", "!!!!." + mac},
        {"signed array", signed_text(base64url_encode("[1]"))},
        {"signed non-JSON", signed_text(base64url_encode("{not json"))},
        {"signed not base64", signed_text("@@@")},
        {"empty", ""},
        {"dots only", "..."},
        {"huge", std::string(SignedCookieCodec::MAX_VALUE_SIZE + 1, 'A') + "." + mac},
    };
    for (const auto& [name, bad_value] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(codec.decode(bad_value), std::nullopt);
    }
}

TEST_F(SignedCookieCodecTest, RefusesWhatItCannotSign) {
    EXPECT_THROW(SignedCookieCodec(""), std::invalid_argument);
    EXPECT_THROW(codec.encode(nlohmann::ordered_json::array()), std::invalid_argument);
    nlohmann::ordered_json large;
    large["data"] = std::string(SignedCookieCodec::MAX_VALUE_SIZE, 'x');
    EXPECT_THROW(codec.encode(large), std::length_error);
}

} // namespace
} // namespace qel::http
