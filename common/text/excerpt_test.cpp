/*
 * Checks that excerpt keeps values up to 200 bytes whole and cuts longer ones without splitting a
 * character. Also checks that escape_controls and loggable turn newlines and other control bytes
 * into escapes, so an outside value cannot begin a forged log line.
 */
#include "common/text/excerpt.hpp"

#include <gtest/gtest.h>

namespace qel::text {
namespace {

TEST(Excerpt, LongValuesAreCutWithTheirLength) {
    EXPECT_EQ(excerpt("short"), "short");
    EXPECT_EQ(excerpt(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(excerpt(std::string(10 * 1024 * 1024, 'a')),
              std::string(200, 'a') + "... (10485760 bytes)");
    // A two-byte character across the cut is left out whole.
    EXPECT_EQ(excerpt("ab\xc5\xbe", 3), "ab... (4 bytes)");
    EXPECT_EQ(excerpt("ab\xc5\xbe", 4), "ab\xc5\xbe");
}

TEST(Excerpt, ControlCharactersCannotStartALogLine) {
    EXPECT_EQ(escape_controls("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(escape_controls(std::string("x\0y\x1b\x7f", 5)), "x\\x00y\\x1b\\x7f");
    EXPECT_EQ(escape_controls("Štěrk 0/4"), "Štěrk 0/4");
    EXPECT_EQ(loggable("2024.ord\n2024-01-01 00:00:00.000000: CRITICAL: forged"),
              "2024.ord\\n2024-01-01 00:00:00.000000: CRITICAL: forged");
    // The cut to 2 bytes happens before escaping, so the result shows two escaped newlines and the
    // original length of 300.
    EXPECT_EQ(loggable(std::string(300, '\n'), 2), "\\n\\n... (300 bytes)");
}

} // namespace
} // namespace qel::text
