/*
 * Checks the shared helpers of helpers.hpp against fixed inputs with GoogleTest: configured
 * precisions, number and price texts, number-like comparison, clamping and list insertion, Prague
 * date-time texts and ranges, the thermometer reading, random tokens and template lists. Tests
 * that read or change the global configuration `glo::setup` or the Setup date-time source derive
 * from the Helpers fixture, which empties both before each test and restores them after, so no
 * test sees another's settings. Table-driven suites pass one struct per case, with a PrintTo and a
 * name generator so a failing case is reported by its name. Instants are built in UTC with `utc`
 * and compared with Europe/Prague texts, and log output is checked through LogCapture.
 */
#include "common/testing/test_support.hpp"
#include "common/time/date_time.hpp"
#include "qeldispatch/base/glo.hpp"
#include "qeldispatch/base/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <regex>
#include <set>

namespace qeldispatch {
namespace {

using Json = nlohmann::ordered_json;
using qel::testing::LogCapture;
using qel::testing::TempDir;
using qel::testing::write_file;

// Unix seconds of a UTC civil time as the double the time helpers take; utc(2024, 3, 1, 7, 5) is
// 08:05 in Prague winter time (UTC+1).
double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return static_cast<double>(qel::testing::utc_seconds(year, month, day, hour, minute, second));
}

// Each test starts from an empty configuration and no Setup pattern, and leaves them so.
class Helpers : public ::testing::Test {
protected:
    // The configuration is saved before it is replaced so TearDown can put back what the process
    // had; clearing the source makes get_format_string fall back to its default until a test sets
    // one.
    void SetUp() override {
        saved_setup_ = glo::setup;
        glo::setup = Json::object();
        set_datetime_format_source(nullptr);
    }
    // The source is cleared again because a source set inside a test, such as the lambda that
    // captures a local by reference, must not be called after that test's locals are gone.
    void TearDown() override {
        glo::setup = saved_setup_;
        set_datetime_format_source(nullptr);
    }

private:
    Json saved_setup_;
};

// ---- Precisions and units

struct PrecisionCase {
    const char* name;
    // JSON text parsed into glo::setup for the case; the four ints after it are the expected
    // currency, tonnes, volume and distance precisions.
    const char* setup;
    int currency;
    int tonnes;
    int volume;
    int distance;
};

// GoogleTest prints a parameter through PrintTo; only the name is written so failure messages stay
// short.
void PrintTo(const PrecisionCase& c, std::ostream* out) {
    *out << c.name;
}

class Precisions : public Helpers, public ::testing::WithParamInterface<PrecisionCase> {};

TEST_P(Precisions, ComeFromTheConfiguration) {
    glo::setup = Json::parse(GetParam().setup);
    EXPECT_EQ(get_currency_rounding_precision(), GetParam().currency);
    EXPECT_EQ(get_tonnes_rounding_precision(), GetParam().tonnes);
    EXPECT_EQ(get_volume_rounding_precision(), GetParam().volume);
    EXPECT_EQ(get_distance_rounding_precision(), GetParam().distance);
}

// In reals_are_cut, 2.9 gives 2 and -1.5 gives -1, cut toward zero, and a negative distance
// precision passes through; 1e30 fits no int and gives the default 0; the older rounding_precision
// counts only when currency_rounding_precision is absent.
INSTANTIATE_TEST_SUITE_P(
    Settings, Precisions,
    ::testing::Values(
        PrecisionCase{"defaults", "{}", 2, 2, 2, 0},
        PrecisionCase{"integers",
                      R"({"currency_rounding_precision": 0, "tonnes_rounding_precision": 3,
                          "volume_rounding_precision": 1, "distance_rounding_precision": 2})",
                      0, 3, 1, 2},
        PrecisionCase{"reals_are_cut", R"({"currency_rounding_precision": 2.9,
                                          "distance_rounding_precision": -1.5})",
                      2, 2, 2, -1},
        PrecisionCase{"integer_text", R"({"currency_rounding_precision": "4"})", 4, 2, 2, 0},
        PrecisionCase{"unusable_values_give_the_default",
                      R"({"currency_rounding_precision": "two", "tonnes_rounding_precision": null,
                          "volume_rounding_precision": true, "distance_rounding_precision": 1e30})",
                      2, 2, 2, 0},
        PrecisionCase{"older_currency_key", R"({"rounding_precision": 1})", 1, 2, 2, 0},
        PrecisionCase{"newer_key_wins",
                      R"({"rounding_precision": 1, "currency_rounding_precision": 3})", 3, 2, 2,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// 1500 kg is 1.5 t; the kilograms precision stays 3 whatever the configuration says, while the
// tonnes precision follows tonnes_rounding_precision.
TEST_F(Helpers, MaterialWeightInTonnesOrKilograms) {
    EXPECT_EQ(convert_material_weight(1500.0, WeightUnit::TONNES), 1.5);
    EXPECT_EQ(convert_material_weight(1500.0, WeightUnit::KILOGRAMS), 1500.0);
    EXPECT_EQ(convert_material_weight(std::nullopt, WeightUnit::TONNES), std::nullopt);
    EXPECT_EQ(get_material_weight_rounding_precision(WeightUnit::KILOGRAMS), 3);
    EXPECT_EQ(get_material_weight_rounding_precision(WeightUnit::TONNES), 2);
    glo::setup["tonnes_rounding_precision"] = 1;
    EXPECT_EQ(get_material_weight_rounding_precision(WeightUnit::TONNES), 1);
    EXPECT_EQ(get_material_weight_rounding_precision(WeightUnit::KILOGRAMS), 3);
}

// module_prices and module_pumps do not count and module_cars set to false is off; each of the
// four keys alone, set to true, is enough.
TEST_F(Helpers, LargerEditionWhenAnyOfItsModulesIsOn) {
    EXPECT_FALSE(is_corvanel());
    glo::setup = {{"module_prices", true}, {"module_pumps", true}, {"module_cars", false}};
    EXPECT_FALSE(is_corvanel());
    for (const char* key : {"module_cars", "module_login", "module_samples", "module_contracts"}) {
        glo::setup = {{key, true}};
        EXPECT_TRUE(is_corvanel()) << key;
    }
}

// ---- Numbers to text

struct RoundCase {
    const char* name;
    std::optional<double> value;
    std::optional<int> decimals;
    DecimalMark mark;
    // An empty text means no suffix, so no no-break space is added.
    const char* suffix;
    std::optional<std::string> expected;
};

void PrintTo(const RoundCase& c, std::ostream* out) {
    *out << c.name;
}

class SafeRound : public Helpers, public ::testing::WithParamInterface<RoundCase> {};

TEST_P(SafeRound, WritesFixedPoint) {
    const RoundCase& c = GetParam();
    EXPECT_EQ(safe_round(c.value, c.decimals, c.mark, c.suffix), c.expected);
}

// Short names so each table row fits one line.
const auto POINT = DecimalMark::POINT;
const auto COMMA = DecimalMark::COMMA;

// 2.675 and 1.005 are stored slightly below their ties, so they round down to "2.67" and "1.00";
// 0.125 and 0.375 are exact ties and go to the even digit, 2 and 8; -1234.565 is stored just
// beyond its tie, giving "-1234,57"; -0.004 rounds to a zero that keeps its sign; 1e16 is written
// digit by digit, with no exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeRound,
    ::testing::Values(
        RoundCase{"null", std::nullopt, 2, POINT, "", std::nullopt},
        RoundCase{"decimal_comma_without_thousands", 1234.5, 2, COMMA, "", "1234,50"},
        RoundCase{"suffix_after_no_break_space", 12.5, 2, COMMA, "m³", "12,50\u00A0m³"},
        RoundCase{"negative_zero_kept", -0.004, 2, POINT, "", "-0.00"},
        RoundCase{"negative_count_as_zero_tie_down", 2.5, -1, POINT, "", "2"},
        RoundCase{"negative_count_as_zero_tie_up", 3.5, -1, POINT, "", "4"},
        RoundCase{"binary_value_below_the_tie", 2.675, 2, POINT, "", "2.67"},
        RoundCase{"exact_tie_to_even_down", 0.125, 2, POINT, "", "0.12"},
        RoundCase{"exact_tie_to_even_up", 0.375, 2, POINT, "", "0.38"},
        RoundCase{"zero_decimals_no_point", 78.4, 0, COMMA, "km", "78\u00A0km"},
        RoundCase{"currency_precision_by_default", 1.005, std::nullopt, POINT, "", "1.00"},
        RoundCase{"large_value_in_full", 1e16, 0, POINT, "", "10000000000000000"},
        RoundCase{"negative_binary_value_beyond_the_tie", -1234.565, 2, COMMA, "", "-1234,57"}),
    [](const auto& info) { return std::string(info.param.name); });

// With -2 the count is taken as 0 decimals, and 2.5 is an exact tie that goes to the even digit,
// giving "2".
TEST_F(Helpers, SafeRoundDefaultsToTheConfiguredCurrencyPrecision) {
    glo::setup["currency_rounding_precision"] = 3;
    EXPECT_EQ(safe_round(2.5), "2.500");
    glo::setup["currency_rounding_precision"] = -2;
    EXPECT_EQ(safe_round(2.5), "2");
}

// A symbol that is a single blank leaves "0,12" with no trailing blank; with precision 0, 2.5 ties
// to even and gives "2 Kč".
TEST_F(Helpers, FormatPriceUsesTheCurrencyPrecisionAndADecimalComma) {
    const std::tuple<std::optional<double>, const char*, const char*> cases[] = {
        {std::nullopt, "Kč", "0,00 Kč"}, {std::nullopt, "", "0,00"}, {1234.5, "Kč", "1234,50 Kč"},
        {2.675, "€", "2,67 €"},          {-0.004, "Kč", "-0,00 Kč"}, {0.125, " ", "0,12"},
    };
    for (const auto& [value, symbol, expected] : cases) {
        EXPECT_EQ(format_price(value, symbol), expected) << expected;
    }
    glo::setup["currency_rounding_precision"] = 0;
    EXPECT_EQ(format_price(2.5, "Kč"), "2 Kč");
}

// -0.0 is a whole real and shows as "0" with no sign; 1e20 shows all 21 digits; 0.1 + 0.2 is not
// whole and shows the shortest text that reads back to the same double; a text of blanks trims to
// nothing.
TEST_F(Helpers, FormatValueDisplay) {
    const std::tuple<Json, const char*, const char*> cases[] = {
        {78.0, "km", "78 km"},
        {12.5, "Kč", "12.5 Kč"},
        {nullptr, "Kč", ""},
        {100, "", "100"},
        {-3, "%", "-3 %"},
        {-0.0, "", "0"},
        {0.00001, "t", "1e-05 t"},
        {1e20, "", "100000000000000000000"},
        {0.1 + 0.2, "", "0.30000000000000004"},
        {"abc", "x", "abc x"},
        {"  ", "", ""},
    };
    for (const auto& [value, symbol, expected] : cases) {
        EXPECT_EQ(format_value_display(value, symbol), expected) << value.dump();
    }
}

// The fields cover a read-only field given both strings, a `_value_modifier` of 1 that still
// counts as set, a nested row, fields without the modifier or with it false, a key absent from the
// data, and a plain text entry.
TEST_F(Helpers, EnrichValueModifierFields) {
    Json fields = Json::parse(R"([
        {"k": "price", "original_k": "price_original", "_value_modifier": true, "_read_only": true},
        {"k": "rate", "original_k": "rate_original", "_value_modifier": 1, "_symbol": "%"},
        [{"k": "row", "original_k": "row", "_value_modifier": true}],
        {"k": "plain", "original_k": "plain"},
        {"k": "off", "original_k": "off", "_value_modifier": false},
        {"k": "gone", "original_k": "missing", "_value_modifier": true, "_symbol": "",
         "_read_only": true},
        "header"
    ])");
    // A copy taken before the call, so the nested row can be compared with it afterwards.
    const Json untouched_row = fields[2];
    const Json data = Json::parse(
        R"({"price_original": 100.0, "price": 12.5, "rate_original": 5, "rate": 7, "row": 1,
            "plain": 2, "off": 3, "gone": null})");

    enrich_value_modifier_fields(fields, data, "Kč");

    EXPECT_EQ(fields[0]["_value_str"], "100 Kč");
    EXPECT_EQ(fields[0]["_modified_value_str"], "12.5 Kč");
    // The field's own "%" replaces the currency symbol.
    EXPECT_EQ(fields[1]["_value_str"], "5 %");
    // This field is not `_read_only`, so only the original value is shown.
    EXPECT_FALSE(fields[1].contains("_modified_value_str"));
    EXPECT_EQ(fields[2], untouched_row);
    EXPECT_FALSE(fields[3].contains("_value_str"));
    EXPECT_FALSE(fields[4].contains("_value_str"));
    // The original key "missing" is absent from the data and the value under "gone" is null; both
    // give an empty text.
    EXPECT_EQ(fields[5]["_value_str"], "");
    EXPECT_EQ(fields[5]["_modified_value_str"], "");
    EXPECT_EQ(fields[6], "header");

    Json not_a_list = Json::object();
    // An object is refused rather than treated as a single field.
    EXPECT_THROW(enrich_value_modifier_fields(not_a_list, data, "Kč"), std::invalid_argument);
}

// Equality in nlohmann::json treats integer 5 and real 5.0 as equal, so the type is checked as
// well: an integer stays an integer, -0.004 becomes a real negative zero, and non-numbers come
// back unchanged.
TEST_F(Helpers, RoundDefaultRoundsNumbersOnly) {
    const std::pair<Json, Json> cases[] = {
        {2.675, 2.67},      {0.125, 0.12},
        {-0.004, -0.0},     {5, 5},
        {"2.675", "2.675"}, {nullptr, nullptr},
        {true, true},       {Json::array({1.234}), Json::array({1.234})},
    };
    for (const auto& [value, expected] : cases) {
        const Json rounded = round_default(value);
        EXPECT_EQ(rounded, expected) << value.dump();
        EXPECT_EQ(rounded.type(), expected.type()) << value.dump();
    }
    // NaN never equals itself, so the result is checked with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(round_default(std::nan(""))));
    glo::setup["currency_rounding_precision"] = 0;
    // With precision 0, exact ties go to the even whole number: 2.5 gives 2 and 3.5 gives 4.
    EXPECT_EQ(round_default(2.5), 2.0);
    EXPECT_EQ(round_default(3.5), 4.0);
}

// ---- Comparing and cleaning

TEST_F(Helpers, ParseMaybeNumber) {
    // "1e3" and "5.0" read as whole values and become integers; "-0" and -0.0 become integer 0;
    // 1e20 is beyond 64 bits and stays a real; "nan" and "inf" are not finite, and "5,0" and "12
    // kg" do not read as numbers, so they stay texts.
    const std::pair<Json, Json> cases[] = {
        {"5", 5},           {"5.0", 5},     {" 5.5 ", 5.5},     {"1e3", 1000},
        {"-0", 0},          {"nan", "nan"}, {"NaN", "NaN"},     {"inf", "inf"},
        {"5,0", "5,0"},     {"", ""},       {"12 kg", "12 kg"}, {5.0, 5},
        {5.5, 5.5},         {-0.0, 0},      {1e20, 1e20},       {7, 7},
        {nullptr, nullptr}, {true, true},
    };
    for (const auto& [value, expected] : cases) {
        const Json parsed = parse_maybe_number(value);
        EXPECT_EQ(parsed, expected) << value.dump();
        EXPECT_EQ(parsed.type(), expected.type()) << value.dump();
    }
}

TEST_F(Helpers, CompareMaybeNumbers) {
    // The text "0.1" and the real 0.1 match because both print as "0.1"; true and 1 differ, as
    // booleans equal only booleans; null matches neither "null" nor "".
    const std::tuple<Json, Json, bool> cases[] = {
        {"5", 5, true},           {5, 5.0, true},        {"5.0", 5, true},
        {"5.0", "5", true},       {"5,0", "5", false},   {"5,0", "5,0", true},
        {"nan", "nan", true},     {"1e3", 1000, true},   {"0.1", 0.1, true},
        {"5", 6, false},          {"abc", "ABC", false}, {nullptr, nullptr, true},
        {nullptr, "null", false}, {nullptr, "", false},  {true, 1, false},
        {true, true, true},
    };
    for (const auto& [a, b, expected] : cases) {
        // Each pair is checked in both orders to show the comparison is symmetric.
        EXPECT_EQ(compare_maybe_numbers(a, b), expected) << a.dump() << " vs " << b.dump();
        EXPECT_EQ(compare_maybe_numbers(b, a), expected) << b.dump() << " vs " << a.dump();
    }
}

// Equal bounds are allowed, an absent bound leaves that side open, and an integer Number clamps
// the same way.
TEST(InRange, ClampsToTheBoundsGiven) {
    EXPECT_EQ(in_range(5.0, 0.0, 10.0), 5.0);
    EXPECT_EQ(in_range(-60.0, -50.0, 60.0), -50.0);
    EXPECT_EQ(in_range(70.0, -50.0, 60.0), 60.0);
    EXPECT_EQ(in_range(70.0, std::nullopt, 60.0), 60.0);
    EXPECT_EQ(in_range(-70.0, std::nullopt, 60.0), -70.0);
    EXPECT_EQ(in_range(-70.0, -50.0, std::nullopt), -50.0);
    EXPECT_EQ(in_range(3.0, std::nullopt, std::nullopt), 3.0);
    EXPECT_EQ(in_range(3.0, 4.0, 4.0), 4.0);
    EXPECT_EQ(in_range(12, 0, 10), 10);
}

TEST(InRange, RefusesALowBoundAboveTheHighOne) {
    // Returns what() of the std::invalid_argument thrown by the call, or "no error" when the call
    // returns normally.
    const auto message = [](auto call) {
        try {
            call();
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { in_range(1, 5, 1); }), "Invalid number range: (5, 1)");
    // Real bounds are written with real_text, which keeps "5.0", while integer bounds go through
    // std::to_string, giving "5".
    EXPECT_EQ(message([] { in_range(1.0, 5.0, 1.5); }), "Invalid number range: (5.0, 1.5)");
}

TEST(ExtendAtIndex, InsertsLikeAListSlice) {
    // With three items, -1 becomes position 2, -10 becomes max(0, 3 - 10) = 0, and 10 is lowered
    // to 3.
    const std::pair<std::ptrdiff_t, const char*> cases[] = {
        {0, "[8,9,1,2,3]"},  {1, "[1,8,9,2,3]"},  {3, "[1,2,3,8,9]"},
        {10, "[1,2,3,8,9]"}, {-1, "[1,2,8,9,3]"}, {-10, "[8,9,1,2,3]"},
    };
    for (const auto& [index, expected] : cases) {
        // A fresh list each round, so insertions from earlier rounds do not pile up.
        Json list = {1, 2, 3};
        extend_at_index(list, index, Json{8, 9});
        EXPECT_EQ(list.dump(), expected) << index;

        // The vector template must give the same result as the JSON overload for every index.
        std::vector<int> vector{1, 2, 3};
        extend_at_index(vector, index, std::vector<int>{8, 9});
        EXPECT_EQ(Json(vector).dump(), expected) << index;
    }
    Json not_a_list = "x";
    // A JSON value that is not an array throws instead of being changed.
    EXPECT_THROW(extend_at_index(not_a_list, 0, Json::array()), std::invalid_argument);
}

// ---- Times

TEST_F(Helpers, FormatStringComesFromThePatternThenSetupThenDefault) {
    EXPECT_EQ(get_format_string(), "YYYY-MM-DD HH:mm:ss");
    EXPECT_EQ(get_format_string("HH:mm"), "HH:mm");

    std::optional<std::string> setup_pattern = "D.M.YYYY H:mm:ss";
    // The lambda captures setup_pattern by reference, so later changes to it show up on the next
    // call; this proves the source is asked on every call rather than once.
    set_datetime_format_source([&] { return setup_pattern; });
    EXPECT_EQ(get_format_string(), "D.M.YYYY H:mm:ss");
    // An empty pattern counts as none, so the Setup pattern is used.
    EXPECT_EQ(get_format_string(""), "D.M.YYYY H:mm:ss");
    EXPECT_EQ(get_format_string("HH:mm"), "HH:mm");
    // A null and an empty Setup pattern both fall back to DEFAULT_DATETIME_FORMAT.
    setup_pattern = std::nullopt;
    EXPECT_EQ(get_format_string(), "YYYY-MM-DD HH:mm:ss");
    setup_pattern = "";
    EXPECT_EQ(get_format_string(), "YYYY-MM-DD HH:mm:ss");
}

// Underscores and digits stay inside a run, while "/" , "." and ": " separate runs and are kept; a
// letter such as "Č" counts as part of a run.
TEST(DatetimePlaceholders, EachWordRunBecomesACaptionKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY-MM-DD HH:mm:ss",
         "{datetime_YYYY}-{datetime_MM}-{datetime_DD} {datetime_HH}:{datetime_mm}:{datetime_ss}"},
        {"D.M.YYYY H:mm:ss",
         "{datetime_D}.{datetime_M}.{datetime_YYYY} {datetime_H}:{datetime_mm}:{datetime_ss}"},
        {"", ""},
        {"a_b c1/", "{datetime_a_b} {datetime_c1}/"},
        {"Čas: HH", "{datetime_Čas}: {datetime_HH}"},
    };
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(datetime_placeholder_tran_string(pattern), expected);
    }
}

TEST_F(Helpers, HumanDateTimesInPragueTime) {
    EXPECT_EQ(to_human_datetime(std::nullopt), "");
    EXPECT_EQ(human_date(std::nullopt), "");
    // Prague is UTC+1 in March and UTC+2 in July, so 07:05 UTC shows as 08:05 and 10:00 UTC as
    // 12:00.
    EXPECT_EQ(to_human_datetime(utc(2024, 3, 1, 7, 5)), "2024-03-01 08:05:00");
    EXPECT_EQ(to_human_datetime(utc(2024, 7, 1, 10)), "2024-07-01 12:00:00");
    EXPECT_EQ(to_human_datetime(utc(2024, 3, 1, 7, 5), "D.M.YYYY H:mm"), "1.3.2024 8:05");
    // 23:30 UTC on 29 February is 00:30 on 1 March in Prague, so the date shown is the local one.
    EXPECT_EQ(human_date(utc(2024, 2, 29, 23, 30)), "2024-03-01");
    // Summer time ends at 01:00 UTC on 27 October 2024: 00:30 UTC is 02:30 summer time and 01:30
    // UTC is 02:30 winter time, so both instants show the same text.
    EXPECT_EQ(human_time(utc(2024, 10, 27, 0, 30)), "02:30:00");
    EXPECT_EQ(human_time(utc(2024, 10, 27, 1, 30)), "02:30:00");
    // An instant after 2038 still gets the summer-time offset.
    EXPECT_EQ(to_human_datetime(utc(2045, 7, 1, 10)), "2045-07-01 12:00:00");

    // The Setup pattern changes to_human_datetime without a pattern, but human_date keeps its
    // fixed "YYYY-MM-DD".
    set_datetime_format_source([] { return std::optional<std::string>("D.M.YYYY H:mm:ss"); });
    EXPECT_EQ(to_human_datetime(utc(2024, 3, 1, 7, 5)), "1.3.2024 8:05:00");
    EXPECT_EQ(human_date(utc(2024, 3, 1, 7, 5)), "2024-03-01");
}

struct FromHumanCase {
    const char* name;
    const char* text;
    const char* pattern; // nullptr: none
    double expected;
    bool warns; // fell back to ISO 8601
};

void PrintTo(const FromHumanCase& c, std::ostream* out) {
    *out << c.name;
}

// An ISO date alone reads as local midnight, 22:00 UTC the day before in summer; the own pattern
// "DD.MM.YYYY" reads 01.03.2024 as midnight in winter, 23:00 UTC on 29 February.
class FromHumanDatetime : public Helpers, public ::testing::WithParamInterface<FromHumanCase> {};

TEST_P(FromHumanDatetime, ReadsPragueTime) {
    const FromHumanCase& c = GetParam();
    // A capture made for this case only, so the warning check sees just this call's log.
    const LogCapture log;
    // A null pointer becomes an absent pattern, while "" is passed on as an empty pattern, which
    // must behave like none.
    const auto pattern =
        c.pattern ? std::optional<std::string_view>(c.pattern) : std::optional<std::string_view>();
    EXPECT_EQ(from_human_datetime(c.text, pattern), c.expected);
    // The warning appears exactly when the text fell through to the ISO 8601 reading.
    EXPECT_EQ(
        log.contains("WARNING: '" + std::string(c.text) + "' fits none of the date-time formats"),
        c.warns);
}

// 2:30 on 31 March does not exist in Prague and reads as 01:30 UTC, with the winter offset; 2:30
// on 27 October occurs twice and reads as the first, summer-time occurrence, 00:30 UTC;
// "01.03.2024 18:05:00" shows the one-letter fields of the second format also accept two digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, FromHumanDatetime,
    ::testing::Values(
        FromHumanCase{"second_format_winter", "1.3.2024 8:05:00", nullptr, utc(2024, 3, 1, 7, 5),
                      false},
        FromHumanCase{"first_format_summer", "2024-07-01 12:00:00", nullptr, utc(2024, 7, 1, 10),
                      false},
        FromHumanCase{"second_format_two_digit_fields", "01.03.2024 18:05:00", nullptr,
                      utc(2024, 3, 1, 17, 5), false},
        FromHumanCase{"spring_gap", "31.3.2024 2:30:00", nullptr, utc(2024, 3, 31, 1, 30), false},
        FromHumanCase{"autumn_overlap", "27.10.2024 2:30:00", nullptr, utc(2024, 10, 27, 0, 30),
                      false},
        FromHumanCase{"after_2037", "1.7.2040 12:00:00", nullptr, utc(2040, 7, 1, 10), false},
        FromHumanCase{"iso_with_offset", "2024-03-01T08:05:00+02:00", nullptr,
                      utc(2024, 3, 1, 6, 5), true},
        FromHumanCase{"iso_without_offset_is_local", "2024-03-01T08:05:00", nullptr,
                      utc(2024, 3, 1, 7, 5), true},
        FromHumanCase{"iso_date_alone", "2024-07-01", nullptr, utc(2024, 6, 30, 22), true},
        FromHumanCase{"own_pattern", "01.03.2024", "DD.MM.YYYY", utc(2024, 2, 29, 23), false},
        FromHumanCase{"empty_pattern_counts_as_none", "1.3.2024 8:05:00", "", utc(2024, 3, 1, 7, 5),
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Helpers, FromHumanDatetimeNullAndFailures) {
    EXPECT_EQ(from_human_datetime(std::nullopt), std::nullopt);
    {
        const LogCapture log;
        // The warning names both formats tried, in order, before the ISO 8601 attempt that then
        // fails.
        EXPECT_THROW(from_human_datetime("yesterday"), qel::time::DateTimeParseError);
        EXPECT_TRUE(log.contains("WARNING: 'yesterday' fits none of the date-time formats "
                                 "'YYYY-MM-DD HH:mm:ss', 'D.M.YYYY H:mm:ss', reading it as "
                                 "ISO 8601"));
    }
    {
        // A given pattern is the only one tried: no fallback, no warning.
        const LogCapture log;
        // With a pattern the ISO text is not retried, and nothing is logged.
        EXPECT_THROW(from_human_datetime("2024-03-01T08:05:00", "DD.MM.YYYY"),
                     qel::time::DateTimeParseError);
        // The 31st of February fits neither format, so the ISO reading is tried and fails as well;
        // its warning is the single log line counted below.
        EXPECT_THROW(from_human_datetime("31.2.2024 8:05:00"), qel::time::DateTimeParseError);
        EXPECT_EQ(log.lines().size(), 1U);
    }
}

struct RangeCase {
    const char* unit;
    const char* which;
    double now;
    const char* first;
    const char* last;
};

void PrintTo(const RangeCase& c, std::ostream* out) {
    *out << c.which << "_" << c.unit;
}

class DateTimeRange : public Helpers, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(DateTimeRange, FirstAndLastSecondOfTheUnit) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(date_time_range(c.unit, c.which, c.now),
              std::make_pair(std::string(c.first), std::string(c.last)));
}

// 15 March 2024, 10:20:30 in Prague, a Friday.
const double MID_MARCH = utc(2024, 3, 15, 9, 20, 30);
// 1 April 2024, 00:30 in Prague (summer time), still 31 March in UTC.
const double APRIL_FIRST_JUST_AFTER_MIDNIGHT = utc(2024, 3, 31, 22, 30);

// MID_MARCH is a Friday, so its week runs from Monday 11 to Sunday 17 March, and last month ends
// on 29 February of the leap year; for APRIL_FIRST_JUST_AFTER_MIDNIGHT the day and month are the
// Prague ones, not the UTC ones.
INSTANTIATE_TEST_SUITE_P(
    Units, DateTimeRange,
    ::testing::Values(
        RangeCase{"month", "last", MID_MARCH, "2024-02-01 00:00:00", "2024-02-29 23:59:59"},
        RangeCase{"month", "this", MID_MARCH, "2024-03-01 00:00:00", "2024-03-31 23:59:59"},
        RangeCase{"month", "next", MID_MARCH, "2024-04-01 00:00:00", "2024-04-30 23:59:59"},
        RangeCase{"week", "this", MID_MARCH, "2024-03-11 00:00:00", "2024-03-17 23:59:59"},
        RangeCase{"week", "last", MID_MARCH, "2024-03-04 00:00:00", "2024-03-10 23:59:59"},
        RangeCase{"day", "next", MID_MARCH, "2024-03-16 00:00:00", "2024-03-16 23:59:59"},
        RangeCase{"year", "last", MID_MARCH, "2023-01-01 00:00:00", "2023-12-31 23:59:59"},
        RangeCase{"day", "this", APRIL_FIRST_JUST_AFTER_MIDNIGHT, "2024-04-01 00:00:00",
                  "2024-04-01 23:59:59"},
        RangeCase{"month", "last", APRIL_FIRST_JUST_AFTER_MIDNIGHT, "2024-03-01 00:00:00",
                  "2024-03-31 23:59:59"}),
    [](const auto& info) {
        // which and unit repeat across cases (month_last occurs twice), so the index is added to
        // keep the names unique, as GoogleTest requires.
        return std::string(info.param.which) + "_" + info.param.unit + "_" +
               std::to_string(info.index);
    });

TEST_F(Helpers, DateTimeRangeErrorsAndSetupPattern) {
    // An unknown unit and an unknown shift are both refused.
    EXPECT_THROW(date_time_range("fortnight", "this", MID_MARCH), std::invalid_argument);
    EXPECT_THROW(date_time_range("day", "previous", MID_MARCH), std::invalid_argument);

    // The range ends are written without a pattern, so they follow the Setup pattern.
    set_datetime_format_source([] { return std::optional<std::string>("D.M.YYYY H:mm:ss"); });
    EXPECT_EQ(date_time_range("month", "last", MID_MARCH),
              std::make_pair(std::string("1.2.2024 0:00:00"), std::string("29.2.2024 23:59:59")));
}

// ---- Environment

// A thermometer configuration and measurement in a temporary folder, read at a chosen age.
class ReadTemperature : public ::testing::Test {
protected:
    // OutFile in section General names the measurement file that read_temperature goes on to open.
    void write_configuration(const std::string& out_file) {
        write_file(config_file, "[General]\nOutFile=" + out_file + "\n");
    }
    // The caller gives the lines after the [Temperature] header, so cases can drop or change the
    // Date and Celsius keys.
    void write_measurement(const std::string& temperature_section) {
        write_file(measurement_file, "[Temperature]\n" + temperature_section);
    }
    std::vector<std::string> lines() const { return log.lines(); }

    TempDir folder;
    const std::string config_file = folder / "thermometer.ini";
    const std::string measurement_file = folder / "outside.ini";
    // Date=2024-03-01T08:00:00 in Prague.
    const double measured_at = utc(2024, 3, 1, 7);
    // Created with the fixture, so lines() holds everything logged during the test.
    LogCapture log;
};

struct AgeCase {
    const char* name;
    // Seconds added to measured_at to give the `now` of the read.
    double age;
    std::optional<double> expected;
    // The single expected log line; for an accepted reading, the measurement file path is appended
    // at run time.
    const char* log_line;
};

void PrintTo(const AgeCase& c, std::ostream* out) {
    *out << c.name;
}

class TemperatureAge : public ReadTemperature, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(TemperatureAge, DecidesWhetherTheValueIsUsed) {
    write_configuration(measurement_file);
    write_measurement("Date=2024-03-01T08:00:00\nCelsius=-3.5\n");
    EXPECT_EQ(read_temperature(config_file, measured_at + GetParam().age), GetParam().expected);
    std::string expected_line = GetParam().log_line;
    // Only the INFO line ends with the file path, which is known only at run time.
    if (GetParam().expected) {
        expected_line += measurement_file;
    }
    EXPECT_EQ(lines(), std::vector<std::string>{expected_line});
}

// The 3600-second threshold is inclusive, so an age of 3600 is used and 3601 is ignored; the
// warning shows the age cut to whole seconds (7200.75 gives 7200), the INFO line shows one
// decimal, and a measurement 60 seconds in the future counts as not old.
INSTANTIATE_TEST_SUITE_P(
    Ages, TemperatureAge,
    ::testing::Values(
        AgeCase{"one_second_younger_than_the_threshold", 3599, -3.5,
                "INFO: Temperature is -3.5 (information 3599.0 seconds old), read from file "},
        AgeCase{"exactly_the_threshold", 3600, -3.5,
                "INFO: Temperature is -3.5 (information 3600.0 seconds old), read from file "},
        AgeCase{"one_second_older_than_the_threshold", 3601, std::nullopt,
                "WARNING: Temperature age 3601 sec is older than threshold 3600 sec, ignoring it"},
        AgeCase{"older_with_a_fraction", 7200.75, std::nullopt,
                "WARNING: Temperature age 7200 sec is older than threshold 3600 sec, ignoring it"},
        AgeCase{"in_the_future", -60, -3.5,
                "INFO: Temperature is -3.5 (information -60.0 seconds old), read from file "}),
    [](const auto& info) { return std::string(info.param.name); });

// 07:00Z is 08:00 in Prague, the same instant as measured_at, so the age is 10 seconds.
TEST_F(ReadTemperature, DateWithAnOffsetIsHonoured) {
    write_configuration(measurement_file);
    write_measurement("Date=2024-03-01T07:00:00Z\nCelsius=12\n");
    EXPECT_EQ(read_temperature(config_file, measured_at + 10), 12.0);
}

TEST_F(ReadTemperature, RefusesMeasurementsItCannotUse) {
    // A decimal comma and a word are not numbers; a missing Celsius has its own warning; a missing
    // Date and a Date not in ISO 8601 both give "was not found".
    const std::pair<const char*, std::string> cases[] = {
        {"Date=2024-03-01T08:00:00\nCelsius=12,5\n",
         "WARNING: Temperature value '12,5' can't be converted to float, ignoring it"},
        {"Date=2024-03-01T08:00:00\nCelsius=warm\n",
         "WARNING: Temperature value 'warm' can't be converted to float, ignoring it"},
        {"Date=2024-03-01T08:00:00\n",
         "WARNING: Temperature value not found in " + measurement_file + ", ignoring it"},
        {"Celsius=12.5\n",
         "WARNING: Temperature information in " + measurement_file + " was not found"},
        {"Date=1.3.2024 8:00:00\nCelsius=12.5\n",
         "WARNING: Temperature information in " + measurement_file + " was not found"},
    };
    write_configuration(measurement_file);
    for (const auto& [section, expected_line] : cases) {
        // A fresh capture per case, so each expects exactly its own line and nothing from earlier
        // rounds.
        const LogCapture case_log;
        write_measurement(section);
        EXPECT_EQ(read_temperature(config_file, measured_at + 60), std::nullopt) << section;
        EXPECT_EQ(case_log.lines(), std::vector<std::string>{expected_line}) << section;
    }
}

TEST_F(ReadTemperature, MissingFilesAreLoggedAndGiveNull) {
    // With no configuration file, two warnings are logged; the second is the same one the empty
    // OutFile case gives alone.
    EXPECT_EQ(read_temperature(config_file, measured_at), std::nullopt);
    EXPECT_EQ(lines(), (std::vector<std::string>{"WARNING: " + config_file + " does not exists",
                                                 "WARNING: Current temperature file not found"}));

    const LogCapture empty_out_file_log;
    // An empty OutFile names no file and gives only the second warning.
    write_configuration("");
    EXPECT_EQ(read_temperature(config_file, measured_at), std::nullopt);
    EXPECT_EQ(empty_out_file_log.lines(),
              std::vector<std::string>{"WARNING: Current temperature file not found"});

    const LogCapture missing_measurement_log;
    // The named measurement file is missing: its own warning comes first, then the one for no
    // temperature information.
    write_configuration(measurement_file);
    EXPECT_EQ(read_temperature(config_file, measured_at), std::nullopt);
    EXPECT_EQ(missing_measurement_log.lines(),
              (std::vector<std::string>{"WARNING: " + measurement_file + " (as specified in " +
                                            config_file + ") does not exists",
                                        "WARNING: Temperature information in " + measurement_file +
                                            " was not found"}));
}

TEST_F(ReadTemperature, BrokenIniIsLoggedAndGivesNull) {
    // A key before any section is not valid INI; only the prefix of the warning is checked, as the
    // rest of the message is not pinned down.
    write_file(config_file, "OutFile=before any section\n");
    EXPECT_EQ(read_temperature(config_file, measured_at), std::nullopt);
    ASSERT_EQ(lines().size(), 1U);
    EXPECT_TRUE(lines()[0].starts_with("WARNING: Temperature not read: ")) << lines()[0];
}

TEST(RandomString, Sha256HexOfAFreshUuid) {
    // A whole digest is 64 lowercase hexadecimal digits.
    const std::regex hex64("[0-9a-f]{64}");
    std::set<std::string> seen;
    for (int round = 0; round < 50; ++round) {
        const std::string token = random_string();
        EXPECT_TRUE(std::regex_match(token, hex64)) << token;
        seen.insert(token);
    }
    // All 50 tokens must differ, since each comes from a fresh UUID.
    EXPECT_EQ(seen.size(), 50U);
    EXPECT_EQ(random_string(10).size(), 10U);
    EXPECT_EQ(random_string(0), "");
    // 0 gives an empty text, and a length above 64 gives the whole digest with nothing added.
    EXPECT_EQ(random_string(100).size(), 64U);
}

TEST(RandomString, Sha256KnownDigests) {
    // Random tokens cannot be compared with fixed values, so sha256_hex itself is checked on the
    // digests of the empty text and "abc".
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomString, UuidIsVersion4WithTheRfcVariant) {
    // The third group must begin with the version digit 4, and the fourth with 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round) {
        const std::string uuid = new_uuid4_text();
        EXPECT_TRUE(std::regex_match(uuid, uuid4)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200U);
}

TEST(MessageResponse, IsTheMessageMapping) {
    // The text is kept exactly as given, braces included.
    EXPECT_EQ(message_response("{Saved}").dump(), R"({"message":"{Saved}"})");
}

TEST(PrintoutTemplates, FilesWithThePrefixSortedByName) {
    const TempDir folder;
    // The names include one differing only in letter case and one with the prefix inside the name,
    // neither of which may be listed.
    for (const char* name : {"delivery_sheet_b.html", "delivery_sheet.html",
                             "delivery_sheet_a.html", "taxdocument_en.html", "taxdocument.html",
                             "other_delivery_sheet.html", "Delivery_sheet_c.html"}) {
        write_file(folder.path() / name, "<html></html>");
    }
    // A folder whose name begins with the prefix, which the listing must leave out.
    std::filesystem::create_directory(folder.path() / "delivery_sheet_old");
    // "." sorts before "_", so "delivery_sheet.html" comes first; "Delivery_sheet_c.html" is left
    // out because the prefix match is case-sensitive, and "other_delivery_sheet.html" because the
    // prefix must begin the name.
    EXPECT_EQ(list_templates(folder.path(), "delivery_sheet"),
              (std::vector<std::string>{"delivery_sheet.html", "delivery_sheet_a.html",
                                        "delivery_sheet_b.html"}));
    EXPECT_EQ(list_templates(folder.path(), "taxdocument"),
              (std::vector<std::string>{"taxdocument.html", "taxdocument_en.html"}));
    // A folder that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(list_templates(folder.path() / "missing", "taxdocument").empty());
}

} // namespace
} // namespace qeldispatch
