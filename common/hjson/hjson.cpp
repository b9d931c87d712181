/*
 * Parses HJSON text into nlohmann::ordered_json, which keeps members in file order. parse first
 * drops a UTF-8 byte order mark and rejects text that is not well-formed UTF-8. A Parser then
 * walks the text by recursive descent with one cursor, at_. parse_root chooses between a braced
 * value, a brace-less root object and a lone value, and parse_value picks objects, arrays, quoted
 * or multiline strings and quoteless values by their first character. skip_white drops white space
 * and comments between tokens, and each error goes through fail_at, which turns a byte offset into
 * a line and a column; parse_file reads a whole file and puts its name before any error.
 */
#include "common/hjson/hjson.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace qel::hjson {

using Json = nlohmann::ordered_json;

ParseError::ParseError(const std::string& reason, int line, int column)
    : std::runtime_error(reason + " at line " + std::to_string(line) + ", column " +
                         std::to_string(column)),
      reason_(reason), line_(line), column_(column) {}

namespace {

// These six characters end values and may not appear in an unquoted key.
bool is_punctuator(char ch) {
    return ch == '{' || ch == '}' || ch == '[' || ch == ']' || ch == ',' || ch == ':';
}

// Reads a number in JSON form with nothing but white space after it, as HJSON does for
// quoteless values; leading zeros ("007") make a string instead.
std::optional<Json> try_parse_number(std::string_view text) {
    size_t at = 0;
    auto peek = [&] { return at < text.size() ? text[at] : '\0'; };
    auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (peek() == '-') {
        ++at;
    }
    const size_t digits_start = at;
    while (is_digit(peek())) {
        ++at;
    }
    const size_t digit_count = at - digits_start;
    if (digit_count == 0) {
        return std::nullopt;
    }
    // digits_start is past any minus sign, so "0" and "-0" are numbers while "01" and "-01" are
    // not.
    if (digit_count > 1 && text[digits_start] == '0') {
        return std::nullopt;
    }
    bool integral = true;
    if (peek() == '.') {
        integral = false;
        ++at;
        while (is_digit(peek())) {
            ++at;
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        ++at;
        if (peek() == '+' || peek() == '-') {
            ++at;
        }
        const size_t exponent_start = at;
        while (is_digit(peek())) {
            ++at;
        }
        // An exponent needs at least one digit: "1e" and "1e+" fail. A fraction may have none, so
        // "1." reads as the real 1.0.
        if (at == exponent_start) {
            return std::nullopt;
        }
    }
    const std::string number(text.substr(0, at));
    // Only ASCII blanks and controls may follow the number: "12  " is a number, "12 x" is not and
    // becomes a string.
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') {
        ++at;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    if (integral) {
        try {
            size_t used = 0;
            // "123" becomes the integer 123; a value too large for long long, such as twenty
            // nines, throws out_of_range and is read as a double instead.
            const long long value = std::stoll(number, &used);
            if (used == number.size()) {
                return Json(value);
            }
        } catch (const std::out_of_range&) {
            // too large for an integer: read as a real below
        }
    }
    const double value = std::strtod(number.c_str(), nullptr);
    // strtod returns infinity on overflow ("1e999"), which is refused so the text stays a string.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return Json(value);
}

// The length of the UTF-8 sequence that starts `text` when it is well formed (no overlong form,
// no surrogate, nothing above U+10FFFF), else 0.
size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80U) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80 to 0xBF are
    // continuation bytes, so all of them fall to the final branch.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        // In UTF-8 a lead of 0xE0 needs a second byte of at least 0xA0, ruling out overlong forms;
        // 0xED caps it at 0x9F, ruling out surrogates.
        low = lead == 0xE0U ? 0xA0U : 0x80U;
        high = lead == 0xEDU ? 0x9FU : 0xBFU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        // Likewise 0xF0 needs at least 0x90 against overlong forms, and 0xF4 caps it at 0x8F so
        // nothing passes U+10FFFF.
        low = lead == 0xF0U ? 0x90U : 0x80U;
        high = lead == 0xF4U ? 0x8FU : 0xBFU;
    } else {
        return 0;
    }
    // The size check keeps a sequence cut off by the end of text from being read past its end;
    // only the second byte has the special limits, and the rest just need to be continuation
    // bytes.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t index = 2; index < length; ++index) {
        if ((byte(index) & 0xC0U) != 0x80U) {
            return 0;
        }
    }
    return length;
}

// The position of the first byte that is not part of well-formed UTF-8, if any.
std::optional<size_t> first_invalid_utf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        // Steps over whole sequences, so the position returned is always the start of a bad
        // sequence.
        const size_t length = utf8_sequence_length(text.substr(at));
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return std::nullopt;
}

// The length of the white space character that begins `text`: the ASCII blanks and controls, and
// the Unicode white space that the reference reader trims from quoteless values (no-break space,
// the Zs spaces, the line and paragraph separators and the byte order mark); else 0.
size_t white_space_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // Every byte up to the space, control characters included, counts as one-byte white space.
    if (static_cast<unsigned char>(text[0]) <= ' ') {
        return 1;
    }
    static constexpr std::string_view UNICODE_SPACES[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
    // The first sequence that matches gives the length in bytes.
    for (const std::string_view space : UNICODE_SPACES) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    // Leading white space is removed a whole character at a time, however many bytes it has.
    while (const size_t length = white_space_length(text)) {
        text.remove_prefix(length);
    }
    bool trimmed = true;
    while (trimmed && !text.empty()) {
        trimmed = false;
        // A white space character is at most three bytes long.
        for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
            const std::string_view tail = text.substr(text.size() - length);
            // The tail must be exactly one white space character. The last byte of a multi-byte
            // character never counts alone, so longer tails are tried until a whole character
            // matches.
            if (white_space_length(tail) == length) {
                text.remove_suffix(length);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Json parse_root() {
        skip_white();
        // Empty text, or text of only white space and comments, gives an empty object.
        if (at_end()) {
            return Json::object();
        }
        if (ch() == '{' || ch() == '[') {
            return with_nothing_after(parse_value());
        }
        // The root object's braces may be left out; a lone value is accepted too, and when
        // neither reading works the object's error is the one reported.
        const size_t start = at_;
        try {
            return with_nothing_after(parse_object(true));
        } catch (const ParseError&) {
            // The first error is saved so that it survives the second attempt and can be rethrown.
            const auto object_error = std::current_exception();
            // Rewinds to retry the same text as a lone value. E.g. for the root "hello", the
            // object reading hits the end while looking for a key and fails; the value reading
            // returns the string "hello".
            at_ = start;
            try {
                return with_nothing_after(parse_value());
            } catch (const ParseError&) {
                std::rethrow_exception(object_error);
            }
        }
    }

private:
    std::string_view text_;
    size_t at_ = 0;

    Json with_nothing_after(Json value) {
        // Comments after the root are allowed because skip_white drops them before the end check.
        skip_white();
        if (!at_end()) {
            fail("Syntax error, found trailing characters");
        }
        return value;
    }

    bool at_end() const { return at_ >= text_.size(); }
    // Returns '\0' past the end, so callers can compare characters without their own bounds
    // checks.
    char ch() const { return at_end() ? '\0' : text_[at_]; }
    char peek(size_t offset) const {
        return at_ + offset < text_.size() ? text_[at_ + offset] : '\0';
    }

    [[noreturn]] void fail(const std::string& reason) const { fail_at(reason, at_); }

    [[noreturn]] void fail_at(const std::string& reason, size_t position) const {
        int line = 1;
        int column = 1;
        for (size_t index = 0; index < position && index < text_.size(); ++index) {
            const auto byte = static_cast<unsigned char>(text_[index]);
            if (byte == '\n') {
                ++line;
                column = 1;
            } else if ((byte & 0xC0U) != 0x80U) {
                ++column;
            }
        }
        throw ParseError(reason, line, column);
    }

    // Skips white space and the three kinds of comment.
    void skip_white() {
        while (!at_end()) {
            const char current = ch();
            // Only ASCII blanks and controls are skipped here; Unicode spaces are removed only by
            // trim, around quoteless values.
            if (static_cast<unsigned char>(current) <= ' ') {
                ++at_;
            } else if (current == '#' || (current == '/' && peek(1) == '/')) {
                // Stops before the newline, which the next pass skips as white space.
                while (!at_end() && ch() != '\n') {
                    ++at_;
                }
            } else if (current == '/' && peek(1) == '*') {
                const size_t start = at_;
                at_ += 2;
                while (!at_end() && !(ch() == '*' && peek(1) == '/')) {
                    ++at_;
                }
                if (at_end()) {
                    fail_at("Unterminated block comment", start);
                }
                at_ += 2;
            } else {
                break;
            }
        }
    }

    Json parse_value() {
        skip_white();
        switch (ch()) {
        case '{':
            return parse_object(false);
        case '[':
            return parse_array();
        case '"':
        case '\'':
            return parse_string();
        default:
            // This branch also takes the end of text, which parse_quoteless reports as EOF.
            return parse_quoteless();
        }
    }

    Json parse_object(bool without_braces) {
        Json object = Json::object();
        if (!without_braces) {
            ++at_;
        }
        skip_white();
        // "{}" is the empty object. A brace-less root never stops at '}', so a stray one reaches
        // parse_key and fails there.
        if (!without_braces && ch() == '}') {
            ++at_;
            return object;
        }
        while (!at_end()) {
            std::string key = parse_key();
            skip_white();
            if (ch() != ':') {
                fail(std::string("Expected ':' instead of '") + ch() + "'");
            }
            ++at_;
            skip_white();
            // A member without a value at the end of the text reads as the empty text.
            object[key] = at_end() ? Json("") : parse_value();
            skip_white();
            // The comma is optional, so members may be split by line breaks alone, and a trailing
            // comma before '}' is accepted: "{a:1,}" gives {"a":1}.
            if (ch() == ',') {
                ++at_;
                skip_white();
            }
            if (!without_braces && ch() == '}') {
                ++at_;
                return object;
            }
            skip_white();
        }
        // A brace-less root ends at the end of the text; a braced object that gets there has no
        // '}'.
        if (without_braces) {
            return object;
        }
        fail("End of input while parsing an object (missing '}')");
    }

    // Works like parse_object without keys: "[]" is empty, commas are optional and "[1,2,]" gives
    // [1,2].
    Json parse_array() {
        Json array = Json::array();
        ++at_;
        skip_white();
        if (ch() == ']') {
            ++at_;
            return array;
        }
        while (!at_end()) {
            array.push_back(parse_value());
            skip_white();
            if (ch() == ',') {
                ++at_;
                skip_white();
            }
            if (ch() == ']') {
                ++at_;
                return array;
            }
            skip_white();
        }
        fail("End of input while parsing an array (missing ']')");
    }

    std::string parse_key() {
        if (ch() == '"' || ch() == '\'') {
            return parse_string().get<std::string>();
        }
        std::string name;
        // Where the first white space after the name began, and the name's length then.
        std::optional<size_t> space_position;
        size_t length_at_space = 0;
        while (true) {
            const char current = ch();
            if (current == ':') {
                if (name.empty()) {
                    fail("Found ':' but no key name (for an empty key name use quotes)");
                }
                // Blanks between the name and the colon are fine, blanks inside it are not. "key
                // :" has the same name length at the first blank and at the colon, so it passes.
                // "my key:" reaches the colon with "mykey" after only "my" before the blank, so it
                // fails at that blank.
                if (space_position && length_at_space != name.size()) {
                    fail_at("Found whitespace in your key name (use quotes to include)",
                            *space_position);
                }
                return name;
            }
            if (at_end()) {
                fail("Found EOF while looking for a key name (check your syntax)");
            }
            if (static_cast<unsigned char>(current) <= ' ') {
                if (!space_position) {
                    space_position = at_;
                    length_at_space = name.size();
                }
            } else if (is_punctuator(current)) {
                fail(std::string("Found '") + current +
                     "' where a key name was expected (check your syntax or use quotes if the "
                     "key name includes {}[],: or whitespace)");
            } else {
                name += current;
            }
            ++at_;
        }
    }

    // Standard UTF-8 encoding by code point range, e.g. 0xE9 gives the bytes 0xC3 0xA9. Callers
    // pass at most 0x10FFFF and no surrogates.
    static void append_utf8(std::string& out, unsigned code_point) {
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out += static_cast<char>(0xE0 | (code_point >> 12));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code_point >> 18));
            out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }

    // Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9; at the end of text
    // ch() gives '\0', which fails like any other non-digit.
    unsigned read_hex4() {
        unsigned value = 0;
        for (int digit = 0; digit < 4; ++digit) {
            const char current = ch();
            value <<= 4U;
            if (current >= '0' && current <= '9') {
                value |= static_cast<unsigned>(current - '0');
            } else if (current >= 'a' && current <= 'f') {
                value |= static_cast<unsigned>(current - 'a' + 10);
            } else if (current >= 'A' && current <= 'F') {
                value |= static_cast<unsigned>(current - 'A' + 10);
            } else {
                fail("Bad \\u escape in string");
            }
            ++at_;
        }
        return value;
    }

    Json parse_string() {
        const char quote = ch();
        // Three single quotes start a multiline string; one or two start an ordinary quoted
        // string.
        if (quote == '\'' && peek(1) == '\'' && peek(2) == '\'') {
            return parse_multiline_string();
        }
        const size_t start = at_;
        ++at_;
        std::string value;
        while (!at_end()) {
            const char current = ch();
            if (current == quote) {
                ++at_;
                return value;
            }
            // A quoted string may not span lines; breaking out sends the error to the opening
            // quote.
            if (current == '\n' || current == '\r') {
                break;
            }
            if (current != '\\') {
                value += current;
                ++at_;
                continue;
            }
            ++at_;
            const char escaped = ch();
            // at_ already steps past the escape letter here, so at_ - 2 points at the backslash in
            // the error below.
            ++at_;
            switch (escaped) {
            case '"':
            case '\'':
            case '\\':
            case '/':
                value += escaped;
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'u': {
                const size_t escape_start = at_ - 2;
                unsigned code_point = read_hex4();
                if (code_point >= 0xD800 && code_point < 0xDC00 && ch() == '\\' && peek(1) == 'u') {
                    at_ += 2;
                    const unsigned low = read_hex4();
                    if (low >= 0xDC00 && low < 0xE000) {
                        code_point = 0x10000 + ((code_point - 0xD800) << 10U) + (low - 0xDC00);
                    } else {
                        fail("Bad surrogate pair in string");
                    }
                }
                // A lone surrogate has no UTF-8 form; stored, it would break every JSON
                // answer that carries the text.
                if (code_point >= 0xD800 && code_point < 0xE000) {
                    fail_at("Lone surrogate in \\u escape", escape_start);
                }
                append_utf8(value, code_point);
                break;
            }
            default:
                fail_at(std::string("Bad escape \\") + escaped, at_ - 2);
            }
        }
        // Reached on a line break or at the end of text, and reported at the opening quote.
        fail_at("Bad string containing newline or end of input", start);
    }

    // '''...''': the column of the opening quotes is the indentation removed from every line;
    // a line break right after the opening and right before the closing quotes is dropped.
    Json parse_multiline_string() {
        const size_t start = at_;
        // In characters: the blanks skipped below are one byte each, the text before the
        // quotes may hold longer characters.
        size_t indent = 0;
        // Counts the characters before the quotes on their line, e.g. 7 for "  key: '''", and
        // every later line loses up to that many leading blanks.
        for (size_t before = at_; before > 0 && text_[before - 1] != '\n'; --before) {
            if ((static_cast<unsigned char>(text_[before - 1]) & 0xC0U) != 0x80U) {
                ++indent;
            }
        }
        at_ += 3;
        auto skip_indent = [&] {
            size_t skipped = 0;
            // Stops at the first non-blank, so a line indented less than the quotes keeps all its
            // text, and stops before '\n', so blank lines stay empty.
            while (skipped < indent && !at_end() && static_cast<unsigned char>(ch()) <= ' ' &&
                   ch() != '\n') {
                ++at_;
                ++skipped;
            }
        };
        // Blanks after the opening quotes are dropped, and the newline after them too. Text on the
        // same line is kept, without those blanks.
        while (!at_end() && static_cast<unsigned char>(ch()) <= ' ' && ch() != '\n') {
            ++at_;
        }
        if (ch() == '\n') {
            ++at_;
            skip_indent();
        }
        std::string value;
        // Counts consecutive single quotes: three end the string, and fewer are put back into the
        // value, so "it''s" keeps both quotes.
        int quotes = 0;
        while (true) {
            if (at_end()) {
                fail_at("Bad multiline string", start);
            }
            const char current = ch();
            if (current == '\'') {
                ++quotes;
                ++at_;
                if (quotes == 3) {
                    // Drops the single line break just before the closing quotes.
                    if (!value.empty() && value.back() == '\n') {
                        value.pop_back();
                    }
                    return value;
                }
                continue;
            }
            value.append(static_cast<size_t>(quotes), '\'');
            quotes = 0;
            if (current == '\n') {
                value += '\n';
                ++at_;
                skip_indent();
            } else {
                // '\r' is dropped, so lines ending in CRLF hold only '\n'.
                if (current != '\r') {
                    value += current;
                }
                ++at_;
            }
        }
    }

    // A quoteless value: true, false, null or a number when the rest of the line (up to a
    // comma, a closing bracket or a comment) allows it, else a string to the end of the line.
    Json parse_quoteless() {
        const size_t start = at_;
        if (at_end()) {
            fail("Found EOF while looking for a value");
        }
        if (is_punctuator(ch())) {
            fail(std::string("Found a punctuator character '") + ch() +
                 "' when expecting a quoteless string (check your syntax)");
        }
        while (true) {
            // The first character is already known to be a value character, so each pass starts by
            // moving to the next one and the value is never empty.
            ++at_;
            const char current = ch();
            const bool end_of_line = at_end() || current == '\n' || current == '\r';
            // At each possible terminator a literal or number is tried. If neither fits and the
            // line has not ended, scanning goes on, so "hello, world" or "x # y" at the end of a
            // line is one string with its comma or '#'.
            if (end_of_line || current == ',' || current == '}' || current == ']' ||
                current == '#' || (current == '/' && (peek(1) == '/' || peek(1) == '*'))) {
                const std::string_view so_far = text_.substr(start, at_ - start);
                const std::string_view word = trim(so_far);
                // As in the reference reader, the first character decides what is tried, and
                // white space around a literal, Unicode spaces included, does not count.
                const char first = so_far.front();
                if (first == 't' && word == "true") {
                    return true;
                }
                if (first == 'f' && word == "false") {
                    return false;
                }
                if (first == 'n' && word == "null") {
                    return nullptr;
                }
                if (first == '-' || (first >= '0' && first <= '9')) {
                    if (auto number = try_parse_number(so_far)) {
                        return *number;
                    }
                }
                if (end_of_line) {
                    // A quoteless string runs to the end of the line and is trimmed at both ends.
                    return std::string(word);
                }
            }
        }
    }
};

} // namespace

Json parse(std::string_view text) {
    // A byte order mark is dropped before the UTF-8 check and parsing, so positions are counted
    // from after it.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    // A file saved in another encoding fails here, where its line can still be named, and not
    // later, when the values are written as JSON.
    if (const auto position = first_invalid_utf8(text)) {
        char hex[8];
        // The byte is printed as "0x" and two hex digits, which with the terminator fits the
        // 8-byte buffer.
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[*position]));
        int line = 1;
        int column = 1;
        // Line and column are counted as in fail_at, so they agree with the parser's own errors.
        for (size_t index = 0; index < *position; ++index) {
            if (text[index] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[index]) & 0xC0U) != 0x80U) {
                ++column;
            }
        }
        throw ParseError(std::string("Invalid UTF-8 byte ") + hex + " (the file must be UTF-8)",
                         line, column);
    }
    return Parser(text).parse_root();
}

Json parse_file(const std::filesystem::path& file_name) {
    // Binary mode passes '\r' bytes through unchanged, so a CRLF file reads the same on every
    // platform.
    std::ifstream in(file_name, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file_name.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a stream failure counts as a read error; an empty file goes on to parse as the empty
    // object.
    if (in.bad()) {
        throw std::runtime_error("cannot read " + file_name.string());
    }
    try {
        return parse(content.str());
    } catch (const ParseError& error) {
        throw ParseError(file_name.string() + ": " + error.reason(), error.line(), error.column());
    }
}

} // namespace qel::hjson
