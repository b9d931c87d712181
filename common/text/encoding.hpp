// Strict conversion between UTF-8 and the single-byte encodings of the plant's files
// (Windows-1250 above all): a byte that the encoding does not define fails the decoding, a
// character that it cannot represent fails the encoding. Safe to use from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::text {

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes in `encoding` (an iconv name such as "CP1250" or "UTF-8") to UTF-8.
std::string decode(std::string_view bytes, const std::string& encoding);

// UTF-8 to bytes in `encoding`. Invalid UTF-8 fails too.
std::string encode(std::string_view text, const std::string& encoding);

// The encoding of the files that the plant's controller reads.
inline constexpr const char* PLANT_ENCODING = "CP1250";

// Why `text` (UTF-8) cannot be written into a file for the plant: the first character that
// `encoding` cannot represent, a NUL or a carriage return (which would end the line in the
// file), or invalid UTF-8, as "the character '😀' (U+1F600) at position 4" with the position
// counted in characters from 1. Nothing when the text can be written.
std::optional<std::string> unwritable_for_plant(std::string_view text,
                                                const std::string& encoding = PLANT_ENCODING);

} // namespace qel::text
