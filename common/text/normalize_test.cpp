/*
 * Checks normalize_text in three ways. A table of named cases runs as a parameterised suite. For
 * every ASCII character, the ASCII short path is compared with the Unicode path. Four threads
 * repeatedly normalise growing texts and must each match a single-thread result.
 */
#include "common/text/normalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel::text {
namespace {

struct Case {
    const char* name;
    const char* text;
    const char* expected;
};

// Lets gtest print the case name instead of the raw struct when a case fails.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class NormalizeText : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeText, GivesTheSearchForm) {
    EXPECT_EQ(normalize_text(GetParam().text), GetParam().expected);
}

// The last argument names each instance after its case, so names must be distinct and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeText,
    ::testing::Values(
        Case{"czech_diacritics_and_blanks", "  Žluťoučký   KŮŇ ", "zlutoucky kun"},
        Case{"recipe_name", "Beton C25/30  XC1", "beton c25/30 xc1"},
        Case{"sharp_s_full_folding", "Straße STRASSE", "strasse strasse"},
        Case{"capital_sharp_s", "\u1E9E", "ss"},
        Case{"final_sigma_folds_like_sigma", "ΟΔΟΣ οδος", "οδοσ οδοσ"},
        Case{"superscript_two", "m\u00B2", "m2"},
        Case{"one_half_truncates_to_zero", "\u00BD l", "0 l"},
        Case{"roman_numeral_twelve", "Etapa \u216B", "etapa 12"},
        Case{"small_roman_numeral_fifty", "\u217C", "50"},
        Case{"arabic_indic_digits", "\u0661\u0662", "12"}, Case{"circled_digit", "\u2463", "4"},
        Case{"cjk_ten_thousand", "\u4E07", "10000"},
        Case{"negative_half_truncates_to_zero", "\u0F33", "0"},
        Case{"precomposed_and_combining_forms_agree", "Re\u0301z\u030C", "rez"},
        Case{"every_combining_mark_goes", "a\u0323\u0302", "a"},
        Case{"hangul_syllable_is_decomposed_into_jamo", "\uD55C", "\u1112\u1161\u11AB"},
        Case{"no_break_space_and_tabs_collapse", "Praha\u00A0\t 4\n\r Chodov", "praha 4 chodov"},
        Case{"ideographic_space_and_line_separator", "\u3000a\u2028b\u3000", "a b"},
        Case{"zero_width_space_is_not_white_space", "a\u200Bb", "a\u200Bb"},
        Case{"only_white_space", " \t\u00A0 ", ""}, Case{"empty", "", ""},
        Case{"invalid_utf8_reads_as_replacement", "ab\xC3(", "ab\uFFFD("},
        Case{"ascii_only", " Písek 0-4 mm ", "pisek 0-4 mm"},
        Case{"ascii_punctuation_kept", "S.R.O. & Co., #1", "s.r.o. & co., #1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pure ASCII takes a short path; every ASCII character must come out as the Unicode path
// gives it, which runs as soon as the text holds one non-ASCII character.
TEST(NormalizeTextAscii, ShortPathAgreesWithTheUnicodePath) {
    for (int code = 0; code < 0x80; ++code) {
        // The character sits between x and y so that trimming at the ends cannot hide how it is
        // treated inside a text.
        const std::string ascii = std::string("x") + static_cast<char>(code) + "y";
        // Appending é forces the Unicode path; é normalises to a trailing e, which is cut off
        // before comparing.
        const std::string with_accent = ascii + "\u00E9";
        const std::string unicode_result = normalize_text(with_accent);
        // The substr below assumes the é became exactly one final e; if not, this case stops here.
        ASSERT_EQ(unicode_result.back(), 'e') << code;
        EXPECT_EQ(normalize_text(ascii), unicode_result.substr(0, unicode_result.size() - 1))
            << "character " << code;
    }
}

TEST(NormalizeTextThreads, ThreadsGiveTheSameResults) {
    // Mixes accented capitals, a double blank, one half and superscript two, so every branch of
    // the Unicode loop runs in each thread.
    const std::string text = "Stavební firma ŘÍHA s.r.o.  \u00BD\u00B2";
    const std::string expected = normalize_text(text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (size_t thread_index = 0; thread_index < mismatches.size(); ++thread_index) {
        threads.emplace_back([&, thread_index] {
            for (int round = 0; round < 2000; ++round) {
                // A growing text makes each thread's buffers grow while others read theirs.
                const auto extra = static_cast<size_t>(round % 50);
                if (normalize_text(text + std::string(extra, 'A')) !=
                    expected + std::string(extra, 'a')) {
                    ++mismatches[thread_index];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread writes only its own slot, so the counts need no locking; every one must stay 0.
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

} // namespace
} // namespace qel::text
