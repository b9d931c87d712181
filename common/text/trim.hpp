// Trimming ASCII blanks (space, tab, line breaks, form feed, vertical tab) from both ends.
#pragma once

#include <string_view>

namespace qel::text {

inline bool is_blank(char ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace qel::text
