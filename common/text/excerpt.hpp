// Outside values as they may appear in messages and log lines: cut to a readable length with
// their full length said, and with control characters escaped, so that one value can neither
// flood the log nor forge a line of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

// The most bytes of a value that a message or log line shows.
inline constexpr std::size_t EXCERPT_LENGTH = 200;

// `text` itself when it has at most `most` bytes; else its first `most` bytes (not splitting a
// UTF-8 character) followed by "... (<n> bytes)" with the whole length.
std::string excerpt(std::string_view text, std::size_t most = EXCERPT_LENGTH);

// `text` with every control character written as an escape: "\n", "\r", "\t", else "\xNN".
std::string escape_controls(std::string_view text);

// Both: the escaped excerpt of a name or value from outside.
std::string loggable(std::string_view text, std::size_t most = EXCERPT_LENGTH);

} // namespace qel::text
