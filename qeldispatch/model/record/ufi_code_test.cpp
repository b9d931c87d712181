/*
 * Runs canonical_ufi_code over a table of inputs. Plain, unhyphenated and partly hyphenated codes
 * all give the fully hyphenated form, while a leading blank, inner spaces, a doubled or trailing
 * hyphen and the empty text, marked by nullptr, give nothing.
 */
#include "qeldispatch/model/record/ufi_code.hpp"

#include <gtest/gtest.h>

namespace qeldispatch::model {
namespace {

TEST(UfiCode, FourGroupsOfFourWithOptionalHyphens) {
    const std::pair<const char*, const char*> cases[] = {
        {"N1U0-N0S5-D00D-4H2K", "N1U0-N0S5-D00D-4H2K"},
        {"N1U0N0S5D00D4H2K", "N1U0-N0S5-D00D-4H2K"},
        {"N1U0-N0S5D00D-4H2K", "N1U0-N0S5-D00D-4H2K"},
        {" N1U0-N0S5-D00D-4H2K", nullptr},
        {"N1U0 N0S5 D00D 4H2K", nullptr},
        {"N1U0--N0S5-D00D-4H2K", nullptr},
        {"N1U0-N0S5-D00D-4H2K-", nullptr},
        {"", nullptr},
    };
    for (const auto& [text, canonical] : cases) {
        const auto result = canonical_ufi_code(text);
        if (canonical == nullptr) {
            EXPECT_FALSE(result) << text;
        } else {
            EXPECT_EQ(result, canonical) << text;
        }
    }
}

} // namespace
} // namespace qeldispatch::model
