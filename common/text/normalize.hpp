// The normalised form of a text for searching and sorting by name: case and accents do not
// matter, digits of any script and numeric characters become plain decimal digits, and white
// space is collapsed. Safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

// In this order: full Unicode case folding (sharp s becomes "ss"); canonical decomposition
// (NFD); every character with a canonical combining class other than 0 is dropped; every
// character that has a Unicode numeric value is replaced by the integer part of that value in
// decimal (superscript two -> "2", one half -> "0", Roman numeral twelve -> "12"); white space
// (the Unicode White_Space property) is trimmed at both ends and each run of it inside becomes
// one blank. "  Žluťoučký   KŮŇ " gives "zlutoucky kun".
//
// The input is UTF-8; a byte sequence that is not UTF-8 reads as U+FFFD.
std::string normalize_text(std::string_view text);

} // namespace qel::text
