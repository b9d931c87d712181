/*
 * Matches the whole text against four groups of four non-blank characters and joins the captured
 * groups with hyphens, so hyphenated and unhyphenated forms canonicalise alike.
 */
#include "qeldispatch/model/record/ufi_code.hpp"

namespace qeldispatch::model {

const std::regex& UFI_code_re() {
    static const std::regex pattern(R"(^(\S{4})-?(\S{4})-?(\S{4})-?(\S{4})$)");
    return pattern;
}

std::optional<std::string> canonical_ufi_code(const std::string& text) {
    std::smatch groups;
    if (!std::regex_match(text, groups, UFI_code_re())) {
        return std::nullopt;
    }
    return groups.str(1) + "-" + groups.str(2) + "-" + groups.str(3) + "-" + groups.str(4);
}

} // namespace qeldispatch::model
