/*
 * Converts between numbers and text. real_text reshapes the scientific output of to_chars into the
 * shortest round-trip form. fixed_text writes a fixed count of decimals straight from to_chars.
 * round_half_up rounds in decimal on the shortest fixed-point text and reads the result back with
 * strtod. parse_integer and parse_real check a strict grammar themselves before passing the digits
 * to from_chars.
 */
#include "common/text/number_text.hpp"

#include "common/text/trim.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace qel::text {

namespace {

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The decimal exponent of the leading significant digit of a number already checked against the
// grammar of parse_real, clamped far beyond the range of a double; only its sign is used.
long decimal_magnitude(std::string_view number) {
    size_t at = 0;
    if (at < number.size() && (number[at] == '+' || number[at] == '-')) {
        ++at;
    }
    // Each integer digit from the first non-zero one adds 1, and each zero after the point before
    // any non-zero digit subtracts 1: "0.005e-320" gives -2 - 320 = -322, and "1e-400" gives 1 -
    // 400 = -399.
    long magnitude = 0;
    bool significant = false;
    for (; at < number.size() && is_digit(number[at]); ++at) {
        significant = significant || number[at] != '0';
        magnitude += significant ? 1 : 0;
    }
    if (at < number.size() && number[at] == '.') {
        for (++at; !significant && at < number.size() && is_digit(number[at]); ++at) {
            significant = number[at] != '0';
            magnitude -= significant ? 0 : 1;
        }
        while (at < number.size() && is_digit(number[at])) {
            ++at;
        }
    }
    if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        ++at;
        const bool negative = at < number.size() && number[at] == '-';
        if (at < number.size() && (number[at] == '+' || number[at] == '-')) {
            ++at;
        }
        long exponent = 0;
        for (; at < number.size() && is_digit(number[at]); ++at) {
            // The cap keeps exponent * 10 inside long while staying far beyond a double's range,
            // so the sign of the sum is still right.
            exponent = std::min(exponent * 10 + (number[at] - '0'), 1'000'000L);
        }
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude;
}

} // namespace

std::string real_text(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), result.ptr - buffer.data());
    const auto e_position = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e_position);
    // Scientific output of a finite value always ends in a signed exponent, so 'e' is found:
    // 1500.0 gives "1.5e+03", the mantissa "1.5" and the exponent 3.
    const int exponent = std::atoi(std::string(scientific.substr(e_position + 1)).c_str());

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') {
            digits += ch;
        }
    }

    // 0.00001 has exponent -5 and takes this form as "1e-05", while 0.0001 has -4 and stays plain.
    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            text += "." + digits.substr(1);
        }
        const int magnitude = std::abs(exponent);
        text += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) {
            text += "0";
        }
        return text + std::to_string(magnitude);
    }
    if (exponent < 0) {
        // For 0.00012, digits are "12" and the exponent is -4, so three zeros follow "0." to give
        // "0.00012".
        return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    const auto integer_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        // For 1500.0, digits "15" and exponent 3 give 4 integer digits, so two zeros are padded
        // and ".0" added; -0.0 yields "-0" and then "-0.0".
        return sign + digits + std::string(integer_digits - digits.size(), '0') + ".0";
    }
    return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

std::string fixed_text(double value, int decimals) {
    if (!std::isfinite(value)) {
        return real_text(value);
    }
    decimals = std::max(decimals, 0);
    // Room for the sign, the 309 integer digits of the largest double, the point and decimals.
    std::string buffer(static_cast<size_t>(decimals) + 320, '\0');
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    // to_chars writes no terminator; resizing to its end pointer drops the unused zero bytes.
    buffer.resize(static_cast<size_t>(result.ptr - buffer.data()));
    return buffer;
}

double round_half_up(double value, int decimals) {
    if (!std::isfinite(value)) {
        return value;
    }
    decimals = std::max(decimals, 0);
    // The shortest text that reads back to the value, in plain fixed-point digits.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                      std::fabs(value), std::chars_format::fixed);
    const std::string text(buffer.data(), result.ptr);
    const auto point = text.find('.');
    std::string digits = text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    // Padding ensures the digit after the kept places exists. For 9.995 to 2 places, digits become
    // "999" and the deciding digit is 5; the carry makes "1000", which reads as 10.00.
    fraction.resize(std::max(fraction.size(), static_cast<size_t>(decimals) + 1), '0');
    // Only this one digit decides, since any digit of 5 or more means at least half. On the
    // shortest text, 2.675 shows a 5 here and rounds to 2.68.
    const bool up = fraction[static_cast<size_t>(decimals)] >= '5';
    digits += fraction.substr(0, static_cast<size_t>(decimals));
    if (up) {
        // Carry through the kept digits; a carry out of the first one adds a digit.
        size_t at = digits.size();
        while (at > 0 && digits[at - 1] == '9') {
            digits[--at] = '0';
        }
        if (at == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[at - 1];
        }
    }
    const size_t whole = digits.size() - static_cast<size_t>(decimals);
    const std::string rounded =
        digits.substr(0, whole) + (decimals > 0 ? "." + digits.substr(whole) : std::string());
    const double magnitude = std::strtod(rounded.c_str(), nullptr);
    // -0.004 to 2 places reads back as 0, and returning +0 here keeps the sign below from
    // producing -0.
    if (magnitude == 0.0) {
        return 0.0;
    }
    return value < 0 ? -magnitude : magnitude;
}

std::optional<long long> parse_integer(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checking every byte first rejects a second sign, inner blanks and non-ASCII digits, so
    // from_chars only has to report overflow.
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
        return std::nullopt;
    }
    unsigned long long magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto max_positive = static_cast<unsigned long long>(INT64_MAX);
    if (negative) {
        // INT64_MIN's magnitude is one more than INT64_MAX and cannot be negated as a long long,
        // so it is returned directly.
        if (magnitude > max_positive + 1) {
            return std::nullopt;
        }
        return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<long long>(magnitude);
    }
    if (magnitude > max_positive) {
        return std::nullopt;
    }
    return static_cast<long long>(magnitude);
}

std::optional<double> parse_real(std::string_view text) {
    text = trim_blanks(text);
    // Check the grammar first: from_chars alone would take "nan", "inf", hex and partial input.
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    size_t mantissa_digits = 0;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
        ++mantissa_digits;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) {
        return std::nullopt;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        size_t exponent_digits = 0;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
            ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    std::string_view number = text;
    if (number.front() == '+') {
        number.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports out of range for both overflow and underflow; a negative
    // decimal_magnitude marks underflow, so "1e-400" reads as zero while "1e400" is refused below.
    if (error == std::errc::result_out_of_range && end == number.data() + number.size() &&
        decimal_magnitude(number) < 0) {
        // Too small for a double ("1e-400"): it reads as zero of its sign, as everywhere else.
        return number.front() == '-' ? -0.0 : 0.0;
    }
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace qel::text
