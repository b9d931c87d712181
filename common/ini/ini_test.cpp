/*
 * Tests the INI layer from both ends: documents built with set must write out byte for byte as a
 * golden file and read back unchanged, and parsed text must give the values the dialect table
 * expects. Encoding is checked in both directions, a broken read is checked to leave the earlier
 * document intact, and the typed getters are checked with and without fallbacks. Files are made in
 * a TempDir, and the golden file is found under QEL_SOURCE_DIR.
 */
#include "common/ini/ini.hpp"
#include "common/testing/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qel::ini {
namespace {

using qel::testing::TempDir;
using qel::testing::write_file;

// A parser holding only the given text, read under the default source name.
QelConfigParser parsed(const std::string& text) {
    QelConfigParser parser;
    parser.read_string(text);
    return parser;
}

// Covers every Value alternative, a multi-line value with an empty line in it, and a default set
// without add_section, so the golden file pins the tab continuations and the section order.
TEST(IniWrite, MatchesTheGoldenFileByteForByte) {
    QelConfigParser parser;
    parser.set("DEFAULT", "Plant", 1LL);
    parser.add_section("Order");
    parser.set("Order", "ID", 42LL);
    parser.set("Order", "Number", "2024/0042");
    parser.set("Order", "Volume", 7.5);
    parser.set("Order", "Water_Corection", 0.0);
    parser.set("Order", "Tiny", 0.00001);
    parser.set("Order", "Huge", 1e16);
    parser.set("Order", "Customer", "Stavby Kolín s.r.o.");
    parser.set("Order", "Note", "first line\nsecond line\n\nafter blank");
    parser.set("Order", "Empty", "");
    parser.set("Order", "True", true);
    parser.set("Order", "False", false);
    parser.set("Order", "Null", nullptr);
    parser.add_section("Recipe");
    parser.set("Recipe", "Name", "C 25/30 XC2 žáruvzdorný");

    std::ostringstream out;
    parser.write(out);
    EXPECT_EQ(out.str(),
              qel::testing::read_file(QEL_SOURCE_DIR + "/common/ini/testdata/written.ini"));
}

// Reads the golden file in the default encoding and writes it again; the output must equal the
// input bytes, so reading and writing are exact inverses for this document.
TEST(IniWrite, WrittenFormReadsBackTheSameDocument) {
    const std::string file_name = QEL_SOURCE_DIR + "/common/ini/testdata/written.ini";
    const QelConfigParser parser(file_name);
    EXPECT_EQ(parser.sections(), (std::vector<std::string>{"Order", "Recipe"}));
    EXPECT_EQ(parser.get("Order", "Note"), "first line\nsecond line\n\nafter blank");
    EXPECT_EQ(parser.get("Order", "Customer"), "Stavby Kolín s.r.o.");
    EXPECT_EQ(parser.get("Recipe", "Plant"), "1"); // from DEFAULT
    EXPECT_EQ(parser.get("Order", "Empty"), "");
    std::ostringstream out;
    parser.write(out);
    EXPECT_EQ(out.str(), qel::testing::read_file(file_name));
}

// Each text either holds characters the default encoding cannot represent or is malformed UTF-8;
// write must throw EncodingError and leave the stream empty.
TEST(IniWrite, UnrepresentableCharacterFailsBeforeAnythingIsWritten) {
    for (const std::string& text :
         {std::string("€ ok but ☃ not"), std::string("tag \xF3\xA0\x80\x81"),
          std::string("bad utf-8 \xC3")}) {
        QelConfigParser parser;
        parser.add_section("Order");
        parser.set("Order", "Note", text);
        std::ostringstream out;
        EXPECT_THROW(parser.write(out), EncodingError) << text;
        EXPECT_EQ(out.str(), "");
    }
}

// Setting the same key twice keeps one entry with the later value.
TEST(IniWrite, SetAndAddSectionRefusals) {
    QelConfigParser parser;
    EXPECT_THROW(parser.set("Order", "ID", 1LL), NoSectionError);
    parser.add_section("Order");
    EXPECT_THROW(parser.add_section("Order"), DuplicateSectionError);
    EXPECT_THROW(parser.add_section("DEFAULT"), IniError);
    parser.set("Order", "ID", 1LL);
    parser.set("Order", "ID", 2LL);
    EXPECT_EQ(parser.to_string(), "[Order]\nID=2\n\n");
}

// Reals keep a point ("2.0"), and very small or large ones use exponent form.
TEST(ValueText, TextFormsOfValues) {
    const std::pair<Value, const char*> cases[] = {
        {Value(true), "1"},
        {Value(false), "0"},
        {Value(nullptr), ""},
        {Value(12LL), "12"},
        {Value(-3LL), "-3"},
        {Value(2.0), "2.0"},
        {Value(0.35), "0.35"},
        {Value(1500.0), "1500.0"},
        {Value(1e-05), "1e-05"},
        {Value(1e16), "1e+16"},
        {Value(std::string("x;y")), "x;y"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(value_text(value), text);
    }
}

// One dialect rule: the text to parse, the section and key to ask for, and the value expected.
struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* value;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class IniReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReads, TheValue) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(parsed(c.text).get(c.section, c.key), c.value);
}

// The last argument turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniReads,
    ::testing::Values(
        ReadCase{"blanks_around_equals_and_at_end", "[Order]\nNumber = 42  \n", "Order", "Number",
                 "42"},
        ReadCase{"colon_delimiter", "[Order]\nNumber: 42\n", "Order", "Number", "42"},
        ReadCase{"first_delimiter_splits", "[Order]\nNote=a:b=c\n", "Order", "Note", "a:b=c"},
        ReadCase{"no_end_of_line_comments", "[Order]\nID=7;comment\n", "Order", "ID", "7;comment"},
        ReadCase{"comment_lines", "# head\n[Order]\n; one\n  # two\nID=7\n", "Order", "ID", "7"},
        ReadCase{"empty_value", "[Order]\nNote=\n", "Order", "Note", ""},
        ReadCase{"continuation_lines", "[Order]\nNote=one\n  two\n\n  three\n\nID=1\n", "Order",
                 "Note", "one\ntwo\n\nthree"},
        ReadCase{"comment_inside_continuation_is_dropped", "[Order]\nNote=one\n  # x\n  two\n",
                 "Order", "Note", "one\ntwo"},
        ReadCase{"keys_keep_their_case", "[Order]\nAggregate1_Name=Sand\n", "Order",
                 "Aggregate1_Name", "Sand"},
        ReadCase{"no_substitution", "[Order]\nNote=%(ID)s and ${x} 100%\n", "Order", "Note",
                 "%(ID)s and ${x} 100%"},
        ReadCase{"default_section_is_seen_everywhere", "[DEFAULT]\nPlant=2\n[Order]\nID=1\n",
                 "Order", "Plant", "2"},
        ReadCase{"section_overrides_default", "[DEFAULT]\nID=2\n[Order]\nID=1\n", "Order", "ID",
                 "1"},
        ReadCase{"windows_line_ends", "[Order]\r\nID=5\r\nNote=x\r\n", "Order", "ID", "5"},
        ReadCase{"header_takes_up_to_last_bracket", "[a]b]\nID=1\n", "a]b", "ID", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Case matters for both sections and keys, and DEFAULT is not listed as a section even though its
// Z shows up in the items of Order.
TEST(IniRead, SectionsAndKeysAreCaseSensitiveAndOrdered) {
    const auto parser = parsed("[Order]\nB=1\nA=2\n[order]\nb=3\n[DEFAULT]\nZ=0\n");
    EXPECT_EQ(parser.sections(), (std::vector<std::string>{"Order", "order"}));
    EXPECT_EQ(parser.items("Order"), (Entries{{"B", "1"}, {"A", "2"}, {"Z", "0"}}));
    EXPECT_FALSE(parser.has_option("Order", "b"));
    EXPECT_FALSE(parser.has_section("DEFAULT"));
}

// Each parser first holds a good section, and every broken text must throw a ParsingError subclass
// while leaving that section untouched.
TEST(IniRead, BrokenTextFailsTheWholeRead) {
    const std::pair<const char*, const char*> broken[] = {
        {"entry_before_section", "ID=1\n[Order]\n"},
        {"lone_equals_first", "=\n[Order]\nID=1\n"},
        {"line_without_delimiter", "[Order]\nbogus\n"},
        {"empty_key", "[Order]\n=5\n"},
        {"duplicate_section", "[Order]\nID=1\n[Order]\nID=2\n"},
        {"duplicate_key", "[Order]\nID=1\nID=2\n"},
        {"duplicate_default_key", "[DEFAULT]\nA=1\nA=2\n"},
    };
    for (const auto& [name, text] : broken) {
        QelConfigParser parser;
        parser.read_string("[Kept]\nX=1\n");
        EXPECT_THROW(parser.read_string(text), ParsingError) << name;
        EXPECT_EQ(parser.to_string(), "[Kept]\nX=1\n\n") << name;
    }
}

// "7;comment" keeps its ";" part and so is not an integer; with a fallback the getters return it
// both for missing and for unconvertible values, and without one they throw the matching error.
TEST(IniRead, GetWithAndWithoutFallback) {
    const auto parser = parsed("[Order]\nID=7;comment\nRounded=12.0\nComma=1,5\nVolume=1e3\n"
                               "Blank= -4 \n");
    EXPECT_EQ(parser.getint("Order", "ID", 0), 0);
    EXPECT_THROW(parser.getint("Order", "ID"), ConversionError);
    EXPECT_EQ(parser.getint("Order", "Rounded", -1), -1);
    EXPECT_THROW(parser.getint("Order", "Rounded"), ConversionError);
    EXPECT_EQ(parser.getint("Order", "Blank"), -4);
    EXPECT_DOUBLE_EQ(parser.getfloat("Order", "Rounded"), 12.0);
    EXPECT_DOUBLE_EQ(parser.getfloat("Order", "Volume"), 1000.0);
    EXPECT_DOUBLE_EQ(parser.getfloat("Order", "Comma", 9.5), 9.5);
    EXPECT_THROW(parser.getfloat("Order", "Comma"), ConversionError);
    EXPECT_EQ(parser.get("Order", "Missing", "fb"), "fb");
    EXPECT_EQ(parser.get("Nowhere", "ID", "fb"), "fb");
    EXPECT_EQ(parser.getint("Nowhere", "ID", 3), 3);
    EXPECT_THROW(parser.get("Nowhere", "ID"), NoSectionError);
    EXPECT_THROW(parser.get("Order", "Missing"), NoOptionError);
    EXPECT_THROW(parser.getfloat("Order", "Missing"), NoOptionError);
}

// The constructor takes a missing file as an empty document instead of throwing.
TEST(IniFile, MissingFileIsAnEmptyDocument) {
    TempDir dir;
    const QelConfigParser parser(dir / "none.ini");
    EXPECT_TRUE(parser.sections().empty());
}

// A byte the code page does not define makes the read fail, and the same parser reads a UTF-8 file
// when told so.
TEST(IniFile, Windows1250IsStrictOnReading) {
    TempDir dir;
    write_file(dir / "ok.ini", "[Order]\nCustomer=\x8a\x9d\xe8 \x80\n");
    EXPECT_EQ(QelConfigParser(dir / "ok.ini").get("Order", "Customer"), "Šťč €");
    write_file(dir / "undefined.ini", "[Order]\nCustomer=\x98\n");
    EXPECT_THROW(QelConfigParser(dir / "undefined.ini"), EncodingError);
    write_file(dir / "utf8.ini", "[Order]\nCustomer=Kolín\n");
    EXPECT_EQ(QelConfigParser(dir / "utf8.ini", "UTF-8").get("Order", "Customer"), "Kolín");
}

// The constructor fails on the stray "=" first line, while cleaned_inifile drops it with a
// warning; ini_to_list then keeps the file's section order, with "_k_orig" last in each mapping.
TEST(CleanedInifile, DropsAStrayFirstLineAndReadsUtf8) {
    TempDir dir;
    qel::testing::LogCapture log;
    write_file(dir / "z.ini", "=\n[Zakaznik]\nNazev=Kolín\n[Stavba]\nNazev=Most\n");
    EXPECT_THROW(QelConfigParser(dir / "z.ini", "UTF-8"), MissingSectionHeaderError);
    const auto parser = cleaned_inifile(dir / "z.ini");
    EXPECT_EQ(parser.get("Zakaznik", "Nazev"), "Kolín");
    EXPECT_TRUE(log.contains("WARNING: found excess '=' in " + dir / "z.ini"));

    const auto list = ini_to_list(dir / "z.ini");
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].dump(), R"({"Nazev":"Kolín","_k_orig":"Zakaznik"})");
    EXPECT_EQ(list[1]["_k_orig"], "Stavba");
}

} // namespace
} // namespace qel::ini
