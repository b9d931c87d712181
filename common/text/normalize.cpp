/*
 * Builds the search form of a UTF-8 text. Pure ASCII takes a short loop that lower-cases and
 * collapses blanks. Other text is decoded to UTF-16, case-folded and decomposed to NFD, then
 * walked code point by code point: combining marks are dropped, white space is collapsed, and
 * numeric characters become the integer part of their value as everything is written back as
 * UTF-8. The three UTF-16 buffers are thread_local and reused across calls, and write_utf16 grows
 * each one as needed.
 */
#include "common/text/normalize.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace qel::text {

namespace {

[[noreturn]] void fail(const char* step, UErrorCode status) {
    throw std::runtime_error(std::string("normalize_text: ") + step +
                             " failed: " + u_errorName(status));
}

const UNormalizer2* nfd_normalizer() {
    // Fetched once on first use; C++ runs a function-local static initialiser only once even when
    // first calls race, and a throw from it propagates to the caller.
    static const UNormalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* normalizer = unorm2_getNFDInstance(&status);
        if (U_FAILURE(status) != 0) {
            fail("loading the NFD data", status);
        }
        return normalizer;
    }();
    return instance;
}

// Runs an ICU function that writes UTF-16 into `buffer`, growing the buffer once when the first
// guess was too small (ICU then reports the length it needs).
template <class Write>
void write_utf16(std::u16string& buffer, int32_t first_guess, const char* step, Write write) {
    if (static_cast<int32_t>(buffer.size()) < first_guess) {
        buffer.resize(static_cast<size_t>(first_guess));
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = write(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
    // On overflow ICU has returned the full length it needs, so one resize and a second call
    // suffice; any other failure reaches the check below.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        length = write(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
    }
    if (U_FAILURE(status) != 0) {
        fail(step, status);
    }
    // Leaves size() equal to the written length for the next step, while the capacity stays for
    // later calls.
    buffer.resize(static_cast<size_t>(length));
}

void append_utf8(std::string& out, UChar32 code_point) {
    std::array<char, U8_MAX_LENGTH> bytes{};
    char* const target = bytes.data();
    int32_t length = 0;
    // The unchecked append needs the array to hold the longest UTF-8 sequence, which U8_MAX_LENGTH
    // provides for any code point U16_NEXT yields.
    U8_APPEND_UNSAFE(target, length, code_point);
    out.append(bytes.data(), static_cast<size_t>(length));
}

// The integer part of a numeric value in decimal; adding 0.0 turns the -0.0 of -0.5 into "0".
void append_integer_part(std::string& out, double value) {
    const double integer_part = std::trunc(value) + 0.0;
    // After trunc the value is whole, so 0 to 9 become one ASCII digit and anything else, such as
    // 10000 for U+4E07, is printed with no decimals.
    if (integer_part >= 0 && integer_part <= 9) {
        // Digits of every script: by far the most common case.
        out += static_cast<char>('0' + static_cast<int>(integer_part));
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:.0f}", integer_part);
}

bool is_ascii_blank(char ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// Plain ASCII needs no Unicode tables: folding is lower-casing, NFD changes nothing, no
// character combines and the only numeric characters are the digits themselves.
std::string normalize_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (const char ch : text) {
        if (is_ascii_blank(ch)) {
            // A blank is only noted once output exists, so leading blanks vanish; the space is
            // written only before the next non-blank, so trailing blanks vanish too.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return out;
}

} // namespace

std::string normalize_text(std::string_view text) {
    // ICU takes int32_t lengths; keeping the text under a quarter of the maximum leaves room for
    // the buffer-size arithmetic below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
        throw std::length_error("normalize_text: the text is too long");
    }
    bool ascii = true;
    for (const char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return normalize_ascii(text);
    }

    // Reused per thread: most texts are short names, and allocation would dominate.
    thread_local std::u16string decoded;
    thread_local std::u16string folded;
    thread_local std::u16string decomposed;
    const auto text_length = static_cast<int32_t>(text.size());

    // UTF-8 never needs more UTF-16 units than it has bytes, so length + 1 fits the first call;
    // malformed sequences become U+FFFD instead of failing.
    write_utf16(decoded, text_length + 1, "reading UTF-8",
                [&](UChar* dest, int32_t capacity, UErrorCode* status) {
                    int32_t length = 0;
                    u_strFromUTF8WithSub(dest, capacity, &length, text.data(), text_length, 0xFFFD,
                                         nullptr, status);
                    return length;
                });
    const auto decoded_length = static_cast<int32_t>(decoded.size());
    // Folding can lengthen text (ß becomes "ss"), so the first guess adds a quarter plus a margin;
    // a longer result takes the retry in write_utf16.
    write_utf16(folded, decoded_length + decoded_length / 4 + 4, "case folding",
                [&](UChar* dest, int32_t capacity, UErrorCode* status) {
                    return u_strFoldCase(dest, capacity, decoded.data(), decoded_length,
                                         U_FOLD_CASE_DEFAULT, status);
                });
    const auto folded_length = static_cast<int32_t>(folded.size());
    write_utf16(decomposed, folded_length * 2 + 4, "decomposing",
                [&](UChar* dest, int32_t capacity, UErrorCode* status) {
                    return unorm2_normalize(nfd_normalizer(), folded.data(), folded_length, dest,
                                            capacity, status);
                });

    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    const UChar* const units = decomposed.data();
    const auto decomposed_length = static_cast<int32_t>(decomposed.size());
    for (int32_t offset = 0; offset < decomposed_length;) {
        UChar32 code_point = 0;
        U16_NEXT(units, offset, decomposed_length, code_point);
        // Only after NFD are accents separate marks with a nonzero combining class, so dropping
        // them here turns "é" into "e".
        if (u_getCombiningClass(code_point) != 0) {
            continue;
        }
        if (u_isUWhiteSpace(code_point)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        // One half has the value 0.5 and gives "0"; characters without a numeric value are copied
        // unchanged.
        const double numeric_value = u_getNumericValue(code_point);
        if (numeric_value != U_NO_NUMERIC_VALUE) {
            append_integer_part(out, numeric_value);
        } else {
            append_utf8(out, code_point);
        }
    }
    return out;
}

} // namespace qel::text
