// UFI codes (unique formula identifiers) of recipes: four groups of four non-blank characters,
// optionally separated by single hyphens, nothing before or after.
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace qeldispatch::model {

// The pattern that recognises a UFI code; its four groups are the code's groups.
const std::regex& UFI_code_re();

// The canonical form (the four groups joined by hyphens), or nothing when `text` is no UFI code.
std::optional<std::string> canonical_ufi_code(const std::string& text);

} // namespace qeldispatch::model
