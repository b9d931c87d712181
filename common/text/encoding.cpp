/*
 * Converts between UTF-8 and named encodings through iconv, keeping one open converter per thread
 * and direction. decode returns ASCII-only input unchanged when the encoding is ASCII-compatible.
 * encode refuses tag characters before calling iconv. Both turn the failing offset into an
 * EncodingError message. unwritable_for_plant walks the text one UTF-8 sequence at a time and
 * encodes each alone, to find the first one that cannot be written; it reports it with a position
 * counted in characters from 1.
 */
#include "common/text/encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

namespace qel::text {

namespace {

// One converter per thread and direction, opened on first use.
class Converter {
public:
    Converter(const std::string& to, const std::string& from)
        : handle_(iconv_open(to.c_str(), from.c_str())) {
        // iconv_open returns (iconv_t)-1 when it does not support the pair of encodings.
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            throw EncodingError("unknown encoding conversion " + from + " -> " + to);
        }
    }
    ~Converter() { iconv_close(handle_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts all of `input`; `position` receives the input offset of a failure.
    bool convert(std::string_view input, std::string& output, size_t& position) {
        // Resets any shift state left by an earlier call on the same thread.
        iconv(handle_, nullptr, nullptr, nullptr, nullptr); // reset the shift state
        output.clear();
        // Starts at four output bytes per input byte plus 16, so 10 input bytes get 56 bytes of
        // room.
        output.resize(input.size() * 4 + 16);
        char* in = const_cast<char*>(input.data());
        size_t in_left = input.size();
        char* out = output.data();
        size_t out_left = output.size();
        while (in_left > 0) {
            if (iconv(handle_, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
                // On E2BIG the buffer doubles and writing resumes after the bytes already
                // produced; any other failure reports how much input was consumed.
                if (errno == E2BIG) {
                    const size_t used = output.size() - out_left;
                    output.resize(output.size() * 2);
                    out = output.data() + used;
                    out_left = output.size() - used;
                    continue;
                }
                position = input.size() - in_left;
                return false;
            }
        }
        // Trims the buffer to the bytes actually written.
        output.resize(output.size() - out_left);
        return true;
    }

private:
    iconv_t handle_;
};

Converter& converter(const std::string& to, const std::string& from) {
    // thread_local gives each thread its own converters, so no locking is needed; the key joins
    // the source and target names with a newline.
    thread_local std::map<std::string, std::unique_ptr<Converter>> converters;
    auto& slot = converters[from + "\n" + to];
    // When the constructor throws, the slot stays empty and the next call tries again.
    if (!slot) {
        slot = std::make_unique<Converter>(to, from);
    }
    return *slot;
}

std::string hex_byte(unsigned char byte) {
    static const char* digits = "0123456789abcdef";
    // High nibble, then low nibble: 0xE9 gives "0xe9".
    return std::string("0x") + digits[byte >> 4U] + digits[byte & 0x0FU];
}

// Offset of the first tag character U+E0000..U+E007F (UTF-8 F3 A0 80 80 .. F3 A0 81 BF), which
// iconv drops silently instead of refusing.
size_t find_tag_character(std::string_view text) {
    // Only positions with at least four bytes from there to the end are tested.
    for (size_t index = 0; index + 3 < text.size(); ++index) {
        if (static_cast<unsigned char>(text[index]) == 0xF3 &&
            static_cast<unsigned char>(text[index + 1]) == 0xA0 &&
            (static_cast<unsigned char>(text[index + 2]) & 0xFEU) == 0x80) {
            return index;
        }
    }
    return std::string_view::npos;
}

// Encodings whose bytes below 0x80 are the ASCII characters, each alone: text of such bytes
// alone reads the same in them as in UTF-8.
bool extends_ascii(const std::string& encoding) {
    std::string name = encoding;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    // Names are compared in capitals, so "cp1250" and "Windows-1250" both match.
    return name.starts_with("CP125") || name.starts_with("WINDOWS-125") ||
           name.starts_with("ISO-8859-") || name == "UTF-8" || name == "ASCII" ||
           name == "US-ASCII";
}

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

} // namespace

std::string decode(std::string_view bytes, const std::string& encoding) {
    // ASCII-only input in an ASCII-compatible encoding is returned without calling iconv.
    if (is_ascii(bytes) && extends_ascii(encoding)) {
        return std::string(bytes);
    }
    std::string output;
    size_t position = 0;
    if (!converter("UTF-8", encoding).convert(bytes, output, position)) {
        // position is the input offset where iconv stopped, so the byte named is the one it
        // refused.
        throw EncodingError("'" + encoding + "' codec can't decode byte " +
                            hex_byte(static_cast<unsigned char>(bytes[position])) +
                            " in position " + std::to_string(position));
    }
    return output;
}

std::string encode(std::string_view text, const std::string& encoding) {
    std::string output;
    // A tag character skips the conversion; its offset goes straight to the error below.
    size_t position = find_tag_character(text);
    if (position == std::string_view::npos &&
        converter(encoding, "UTF-8").convert(text, output, position)) {
        return output;
    }
    // Name the character that failed, as far as it can be read.
    size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[position]);
    // Sequence length from the lead byte: 0xF0 and above gives 4, 0xE0 gives 3, 0xC0 gives 2, and
    // anything lower is reported as one byte.
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    throw EncodingError("'" + encoding + "' codec can't encode character '" +
                        std::string(text.substr(position, length)) + "' in position " +
                        std::to_string(position));
}

std::optional<std::string> unwritable_for_plant(std::string_view text,
                                                const std::string& encoding) {
    // Counts characters, not bytes, starting at 1.
    size_t position = 1;
    size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        // Lead bytes from 0x80 to 0xDF are all taken as starting a two-byte sequence; the broken
        // check below sorts out stray continuation bytes.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string where = " at position " + std::to_string(position);
        // NUL and carriage return are checked before encoding, since CP1250 would encode both.
        if (lead == 0) {
            return "a NUL character" + where;
        }
        if (lead == '\r') {
            return "a carriage return" + where;
        }
        const std::string_view character = text.substr(index, length);
        try {
            // Encoding one character alone shows whether this character is the one that fails.
            encode(character, encoding);
        } catch (const EncodingError&) {
            // A sequence is broken when its lead is a continuation byte, when it runs past the
            // end, or when a following byte is not of the form 10xxxxxx.
            const bool broken = lead < 0xC0 || index + length > text.size() ||
                                std::any_of(character.begin() + 1, character.end(), [](char byte) {
                                    return (static_cast<unsigned char>(byte) & 0xC0U) != 0x80U;
                                });
            if (broken) {
                return "a byte that is not UTF-8" + where;
            }
            // The code point, for a reader who cannot see the character itself.
            unsigned code_point = lead & (length == 2 ? 0x1FU : length == 3 ? 0x0FU : 0x07U);
            // For F0 9F 98 80 the lead gives 0, then 0x1F, then 0x7D8, then 0x1F600.
            for (size_t offset = 1; offset < length; ++offset) {
                code_point =
                    (code_point << 6U) | (static_cast<unsigned char>(character[offset]) & 0x3FU);
            }
            char hex[16];
            // %04X pads to at least four hex digits.
            std::snprintf(hex, sizeof(hex), "U+%04X", code_point);
            return "the character '" + std::string(character) + "' (" + hex + ")" + where;
        }
        // Advances by a whole sequence in bytes and by one in characters.
        index += length;
        ++position;
    }
    return std::nullopt;
}

} // namespace qel::text
