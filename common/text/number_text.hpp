// Numbers as text, the way every file and screen of the system writes and reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// The shortest decimal text that reads back to the same double, with a point and at least one
// digit after it (2.0, 0.35, 1500.0), in exponent form below 1e-4 or from 1e16 up (1e-05,
// 1.5e+16). Non-finite values give "inf", "-inf" and "nan".
std::string real_text(double value);

// Fixed point with exactly `decimals` digits after the point, rounded from the exact binary value
// with exact ties to the even digit (2.675 -> "2.67", 0.125 -> "0.12"); a negative count counts
// as 0. Keeps the sign of negative zero and of values that round to zero ("-0.00").
std::string fixed_text(double value, int decimals);

// The value rounded to `decimals` places (a negative count counts as 0) with ties away from
// zero, in decimal on its shortest round-trip text rather than on the exact binary value: 2.675
// gives 2.68 and -0.125 gives -0.13, as people round the number they see. Non-finite values stay
// as they are; a result of zero is +0.
double round_half_up(double value, int decimals);

// Blanks around, an optional sign and decimal digits only ("12.0" does not convert).
std::optional<long long> parse_integer(std::string_view text);

// Blanks around, an optional sign, digits with an optional point, an optional exponent
// ("12", "12.5", ".5", "1e3"). No decimal comma; non-finite results do not convert.
std::optional<double> parse_real(std::string_view text);

} // namespace qel::text
