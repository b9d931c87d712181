/*
 * Checks the HJSON reader against the JSON each text should equal, and against texts it must
 * refuse at a given line and column. It then checks the file reader's error message and its
 * failure on a missing file. Each table row is one named test case, so a new case is one more row.
 * Columns in the expectations count characters, not bytes, and several rows with multi-byte names
 * pin that down.
 */
#include "common/hjson/hjson.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

namespace qel::hjson {
namespace {

using Json = nlohmann::ordered_json;

// One text and the JSON it must parse to. `name` also becomes the test's name, so it must be
// unique and fit gtest's naming rules.
struct Case {
    const char* name;
    const char* text;
    const char* expected_json;
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class HjsonParses : public ::testing::TestWithParam<Case> {};

TEST_P(HjsonParses, ToTheExpectedJson) {
    const Case& c = GetParam();
    // The expected text is parsed as ordered_json too, so the order of members is compared as well
    // as their values.
    EXPECT_EQ(parse(c.text), Json::parse(c.expected_json)) << c.text;
}

// In multiline_string_indent the opening ''' sits at column 5, so four characters of indent come
// off each line and "      second" keeps two spaces. In multiline_indent_counts_characters the '''
// follows "čas: ", which is five characters but six bytes, so the six-space line keeps one space.
// A number followed by more text on its line, as in "5 tonnes", becomes a string, and so does
// "007".
INSTANTIATE_TEST_SUITE_P(
    Syntax, HjsonParses,
    ::testing::Values(
        Case{"empty_text", "", "{}"},
        Case{"only_comments", "# nothing\n// here\n/* at all */", "{}"},
        Case{"plain_json", R"({"a": 1, "b": [true, false, null], "c": "x"})",
             R"({"a": 1, "b": [true, false, null], "c": "x"})"},
        Case{"braceless_root", "a: 1\nb: two", R"({"a": 1, "b": "two"})"},
        Case{"hash_comment_after_value", "{\n  a: 1 # one\n}", R"({"a": 1})"},
        Case{"slash_comment_after_value", "{\n  a: true // yes\n}", R"({"a": true})"},
        Case{"block_comment_between", "{ a: /* one */ 1\n }", R"({"a": 1})"},
        Case{"quoteless_string_to_end_of_line", "a: hello world, and more  \n",
             R"({"a": "hello world, and more"})"},
        Case{"hash_inside_quoteless_string", "a: room #5\n", R"({"a": "room #5"})"},
        Case{"literal_followed_by_text_is_string", "a: true story\nb: 5 tonnes\n",
             R"({"a": "true story", "b": "5 tonnes"})"},
        Case{"literal_followed_by_comma", "{a: true, b: 2, c: null}",
             R"({"a": true, "b": 2, "c": null})"},
        Case{"numbers", "a: -12\nb: 0.35\nc: 1e-05\nd: 2.0\ne: 0\n",
             R"({"a": -12, "b": 0.35, "c": 1e-05, "d": 2.0, "e": 0})"},
        Case{"leading_zero_is_string", "a: 007\n", R"({"a": "007"})"},
        Case{"incomplete_exponent_is_string", "a: 1e\n", R"({"a": "1e"})"},
        Case{"quoted_keys_and_values", R"({"a b": 'single "quoted"', 'c': "d\n\u00e9"})",
             R"({"a b": "single \"quoted\"", "c": "d\né"})"},
        Case{"key_with_space_before_colon", "a  : 1", R"({"a": 1})"},
        Case{"optional_commas", "{\n a: 1\n b: 2\n}", R"({"a": 1, "b": 2})"},
        Case{"trailing_commas", "{a: [1, 2,], b: 3,}", R"({"a": [1, 2], "b": 3})"},
        Case{"array_without_commas", "a: [\n  1\n  x y\n  true\n]", R"({"a": [1, "x y", true]})"},
        Case{"nested_objects", "a: {\n b: {c: 1}\n}", R"({"a": {"b": {"c": 1}}})"},
        Case{"duplicate_key_keeps_last", "a: 1\na: 2", R"({"a": 2})"},
        Case{"multiline_string_indent",
             "{\n  text:\n    '''\n    first\n      second\n    third\n    '''\n}",
             R"({"text": "first\n  second\nthird"})"},
        Case{"multiline_string_on_one_line", "a: '''one line'''", R"({"a": "one line"})"},
        Case{"multiline_string_keeps_quotes", "a: '''it's ''ok'''", R"({"a": "it's ''ok"})"},
        Case{"utf8_in_quoteless_string", "název: Beton C25/30\n", R"({"název": "Beton C25/30"})"},
        Case{"byte_order_mark", "\xEF\xBB\xBF{a: 1}", R"({"a": 1})"},
        Case{"root_array", "[1, 2]", "[1, 2]"}, Case{"lone_root_value", "42", "42"},
        Case{"member_without_value_at_the_end", "a: 1\nb:", R"({"a": 1, "b": ""})"},
        Case{"only_member_without_value", "a:", R"({"a": ""})"},
        Case{"member_without_value_before_a_last_comment", "a:\n# none\n", R"({"a": ""})"},
        Case{"unicode_spaces_around_quoteless_values",
             "a: false\xC2\xA0\nb: 12\xE2\x80\x83\nc: text\xE3\x80\x80 \n",
             R"({"a": false, "b": "12", "c": "text"})"},
        Case{"multiline_indent_counts_characters", "čas: '''\n      x\n     '''",
             R"({"čas": " x"})"},
        Case{"surrogate_pair_escape", R"(a: "\ud83d\ude00")", R"({"a": "😀"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text that must fail, with the 1-based line and column that the ParseError has to report.
struct ErrorCase {
    const char* name;
    const char* text;
    int line;
    int column;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class HjsonRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HjsonRefuses, WithLineAndColumn) {
    const ErrorCase& c = GetParam();
    // Only ParseError is caught. A parse that succeeds fails through FAIL(), and any other
    // exception escapes and fails the test through gtest.
    try {
        parse(c.text);
        FAIL() << "parsed: " << c.text;
    } catch (const ParseError& error) {
        EXPECT_EQ(error.line(), c.line) << error.what();
        EXPECT_EQ(error.column(), c.column) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, HjsonRefuses,
    ::testing::Values(ErrorCase{"missing_closing_brace", "{\n a: 1\n", 3, 1},
                      ErrorCase{"missing_colon", "{\n a 1\n}", 3, 1},
                      ErrorCase{"whitespace_in_key", "{\n my key: 1\n}", 2, 4},
                      ErrorCase{"punctuator_as_value", "{\n a: ,\n}", 2, 5},
                      ErrorCase{"unterminated_string", "{\n a: \"abc\n}", 2, 5},
                      ErrorCase{"unterminated_multiline", "{a: '''abc", 1, 5},
                      ErrorCase{"unterminated_comment", "a: 1\n/* open", 2, 1},
                      ErrorCase{"bad_escape", R"({a: "x\q"})", 1, 7},
                      ErrorCase{"trailing_text", "{a: 1} x", 1, 8},
                      ErrorCase{"quoteless_string_takes_the_brace", "{a: b}", 1, 7},
                      ErrorCase{"columns_count_characters", "{\n \"čč\" x: 1}", 2, 7},
                      ErrorCase{"lone_high_surrogate", R"({a: "x\ud800"})", 1, 7},
                      ErrorCase{"lone_low_surrogate", "a: 1\nb: \"\\udc00\"", 2, 5},
                      ErrorCase{"windows_1250_byte", "a: 1\nn\x9Azev: x", 2, 2},
                      ErrorCase{"overlong_utf8", "a: \xC0\xAF", 1, 4},
                      ErrorCase{"encoded_surrogate", "a: \xED\xA0\x80", 1, 4},
                      ErrorCase{"truncated_utf8_at_the_end", "a: é\xC3", 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HjsonFile, ErrorNamesFileLineAndColumn) {
    qel::testing::TempDir dir;
    const std::string file_name = dir / "dispatch.hjson";
    qel::testing::write_file(file_name, "{\n  module_prices: true\n  bad key: 1\n}\n");
    try {
        parse_file(file_name);
        FAIL();
    } catch (const ParseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  file_name +
                      ": Found whitespace in your key name (use quotes to include) at line 3, "
                      "column 6");
    }
}

// A file that does not exist must fail as std::runtime_error; EXPECT_THROW also accepts a type
// derived from it.
TEST(HjsonFile, MissingFileIsAReadError) {
    qel::testing::TempDir dir;
    EXPECT_THROW(parse_file(dir / "none.hjson"), std::runtime_error);
}

} // namespace
} // namespace qel::hjson
