/*
 * Prepares outside values for messages. excerpt cuts at a byte limit without splitting a UTF-8
 * character, and escape_controls rewrites control bytes. loggable cuts first and escapes
 * afterwards, so the added escapes never count toward the limit.
 */
#include "common/text/excerpt.hpp"

namespace qel::text {

std::string excerpt(std::string_view text, std::size_t most) {
    if (text.size() <= most) {
        return std::string(text);
    }
    std::size_t end = most;
    // Back to the start of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string escape_controls(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters survive; only bytes
        // below 0x20 and DEL are escaped.
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += character;
        } else if (character == '\n') {
            escaped += "\\n";
        } else if (character == '\r') {
            escaped += "\\r";
        } else if (character == '\t') {
            escaped += "\\t";
        } else {
            escaped += "\\x";
            escaped += DIGITS[byte >> 4U];
            escaped += DIGITS[byte & 0x0FU];
        }
    }
    return escaped;
}

std::string loggable(std::string_view text, std::size_t most) {
    return escape_controls(excerpt(text, most));
}

} // namespace qel::text
