/*
 * Pins the output of real_text, fixed_text and round_half_up on tables of values and decimal
 * counts. Also pins what parse_integer and parse_real accept and refuse, including values at the
 * edges of long long and of the double range.
 */
#include "common/text/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::text {
namespace {

TEST(RealText, ShortestRoundTripWithThePointAndExponentRules) {
    // The 0.1 + 0.2 row shows that every digit needed to read the sum back is kept. The rows
    // around 1e-4 and 1e16 test each side of the switch to exponent form.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"},
        {0.35, "0.35"},
        {1500.0, "1500.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-7.25, "-7.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {0.000099, "9.9e-05"},
        {1.5e-10, "1.5e-10"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.2345e100, "1.2345e+100"},
        {-1e-7, "-1e-07"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(real_text(value), text);
    }
}

TEST(FixedText, ExactBinaryValueAndTiesToEven) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // The expected texts follow the exact binary value with ties to even, so 2.675 and 0.125
    // differ here from the round_half_up rows below.
    const Case cases[] = {
        {2.675, 2, "2.67"}, // 2.67499999... in binary
        {0.125, 2, "0.12"}, // exact tie, to even
        {0.375, 2, "0.38"}, // exact tie, to even
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-0.004, 2, "-0.00"},
        {-0.0, 1, "-0.0"},
        {1234.5, 2, "1234.50"},
        {2.5, -1, "2"},
        {1e21, 0, "1000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
    }
}

TEST(RoundHalfUp, DecimalRoundingOfTheShortestTextWithTiesAwayFromZero) {
    const struct {
        double value;
        int decimals;
        double rounded;
    } cases[] = {
        {2.675, 2, 2.68},   // shown as 2.675, though 2.67499999... in binary
        {0.125, 2, 0.13},   // an exact tie goes up, not to even
        {-0.125, 2, -0.13}, // and away from zero below it
        {4174.499999999999, 2, 4174.5},
        {4174.499999999999, 0, 4174.0},
        {4174.5, 0, 4175.0},
        {234.4, 0, 234.0},
        {-2.5, 0, -3.0},
        {9.995, 2, 10.0},
        {999.5, 0, 1000.0},
        {1119.9888, 2, 1119.99},
        {-0.004, 2, 0.0},
        {1e-05, 2, 0.0},
        {1e20, 0, 1e20},
        {12.5, -1, 13.0},
    };
    for (const auto& item : cases) {
        // Exact comparison works because each expected literal is the same double that strtod
        // gives for the rounded text.
        EXPECT_EQ(round_half_up(item.value, item.decimals), item.rounded)
            << item.value << " to " << item.decimals;
    }
    // EXPECT_EQ cannot tell 0.0 from -0.0, so the sign is checked on its own.
    EXPECT_FALSE(std::signbit(round_half_up(-0.004, 2))) << "zero without a sign";
}

TEST(FixedText, LongResultsAreWhole) {
    EXPECT_EQ(fixed_text(1.0, 600), "1." + std::string(600, '0'));
    // 309 integer digits, the point and 2 decimals make 312 characters.
    EXPECT_EQ(fixed_text(1e308, 2).size(), 312U);
}

TEST(ParseInteger, DigitsWithSignAndBlanksOnly) {
    EXPECT_EQ(parse_integer("42"), 42);
    EXPECT_EQ(parse_integer("  -7 "), -7);
    EXPECT_EQ(parse_integer("+3"), 3);
    EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<long long>::min());
    for (const char* refused :
         {"12.0", "1e3", "", " ", "-", "0x10", "1 2", "12a", "9223372036854775808", "１２"}) {
        EXPECT_FALSE(parse_integer(refused)) << refused;
    }
}

TEST(ParseReal, TooSmallForADoubleReadsAsZeroOfItsSign) {
    // The second text needs its leading zeros counted to be seen as small, and the third has an
    // exponent far past the clamp in decimal_magnitude.
    for (const char* text : {"1e-400", "0.0000001e-320", "123e-999999999999", "-1e-400"}) {
        const auto value = parse_real(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, 0.0) << text;
        EXPECT_EQ(std::signbit(*value), text[0] == '-') << text;
    }
    // Subnormal values are not out of range for the reader, so they keep their value rather than
    // taking the zero branch.
    EXPECT_EQ(parse_real("4.9e-324"), 4.9e-324); // the smallest subnormal still reads as itself
    EXPECT_GT(*parse_real("1e-320"), 0.0);
    // "1000e-2e" is refused by the grammar because a second e is left over after the exponent
    // digits.
    for (const char* refused : {"1e309", "-1e400", "1000e-2e"}) {
        EXPECT_FALSE(parse_real(refused)) << refused;
    }
}

TEST(ParseReal, DecimalAndExponentFormsWithAPoint) {
    const std::pair<const char*, double> accepted[] = {
        {"12", 12}, {"12.5", 12.5}, {" -0.5 ", -0.5}, {".5", 0.5},
        {"5.", 5},  {"1e3", 1000},  {"+1E-2", 0.01},
    };
    for (const auto& [text, value] : accepted) {
        ASSERT_TRUE(parse_real(text)) << text;
        EXPECT_DOUBLE_EQ(*parse_real(text), value) << text;
    }
    // The list covers a decimal comma, empty or sign-only forms, non-finite words, hex floats, two
    // points, overflow and trailing text.
    for (const char* refused : {"1,5", "", ".", "e3", "1e", "nan", "inf", "Infinity", "0x1p3",
                                "1.5.2", "1e400", "12 kg"}) {
        EXPECT_FALSE(parse_real(refused)) << refused;
    }
}

} // namespace
} // namespace qel::text
