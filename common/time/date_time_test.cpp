/*
 * Checks the date-time functions against fixed expectations: loading zones, writing and reading
 * patterns, Prague's clocks across summer-time changes and beyond 2037, the gap and overlap rules
 * of to_unix, ISO 8601 forms and calendar ranges. Most suites are parameterised, and each case
 * carries a name that gtest uses as the test's name and that PrintTo shows on failure. Expected
 * instants are written as UTC fields through utc_seconds, so each case carries its offset in its
 * numbers: Prague is one hour ahead in winter and two in summer. Every test reaches the zone
 * through prague(), which hands out the one zone cached by TimeZone::local.
 */
#include "common/testing/test_support.hpp"
#include "common/time/date_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <ostream>

namespace qel::time {

// gtest finds this PrintTo by argument-dependent lookup because it sits in LocalDateTime's
// namespace, so a failing comparison prints the reading as a date instead of raw bytes.
void PrintTo(const LocalDateTime& local, std::ostream* out) {
    *out << format_local(local, "YYYY-MM-DD HH:mm:ss");
}

namespace {

using qel::testing::utc_seconds;

// The display tests pass instants as doubles, the type that to_local and format accept.
double real_utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return static_cast<double>(utc_seconds(year, month, day, hour, minute, second));
}

const TimeZone& prague() {
    return TimeZone::local();
}

// Checks both the local zone's name and that a failed load names the zone and points to tzdata. If
// the made-up zone loads, the test fails.
TEST(TimeZoneLoading, LocalZoneIsPragueAndAnUnknownZoneFailsClearly) {
    EXPECT_EQ(prague().name(), "Europe/Prague");
    try {
        TimeZone::load("Nowhere/Atlantis");
        FAIL() << "an unknown zone loaded";
    } catch (const TimeZoneError& error) {
        EXPECT_NE(std::string(error.what()).find("'Nowhere/Atlantis'"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("tzdata"), std::string::npos);
    }
}

TEST(FormatLocal, WritesEveryTokenAndKeepsOtherCharacters) {
    const LocalDateTime reading{2024, 3, 1, 8, 5, 7};
    // "YY", "h" and the lowercase "o" are not tokens and stay as written, while "Mo" is month 3
    // followed by "o". "YYYYY" is a year and then a lone "Y", which shows the longest match
    // winning at each position.
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY-MM-DD HH:mm:ss", "2024-03-01 08:05:07"},
        {"D.M.YYYY H:mm:ss", "1.3.2024 8:05:07"},
        {"DD.MM.YYYY", "01.03.2024"},
        {"YYYYMMDDHHmmss", "20240301080507"},
        {"H:mm", "8:05"},
        {"[YY] Mo, at h", "[YY] 3o, at h"},
        {"YYYYY", "2024Y"},
        {"", ""},
    };
    for (const auto& [pattern, expected] : cases) {
        EXPECT_EQ(format_local(reading, pattern), expected) << pattern;
    }
    // A three-digit year is padded to four digits.
    EXPECT_EQ(format_local({987, 12, 31, 23, 59, 59}, "YYYY-MM-DD HH:mm:ss"),
              "0987-12-31 23:59:59");
}

// Shared by the accepting and the refusing suites; refusing cases leave `expected` at its defaults
// and never use it.
struct ParseCase {
    const char* name;
    const char* text;
    const char* pattern;
    LocalDateTime expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseLocalReads : public ::testing::TestWithParam<ParseCase> {};

// Compares whole readings, so fields outside the pattern must equal the LocalDateTime defaults.
TEST_P(ParseLocalReads, TheReading) {
    EXPECT_EQ(parse_local(GetParam().text, GetParam().pattern), GetParam().expected);
}

// short_tokens_two_digits shows a short token accepting a leading zero ("01") and a two-digit hour
// ("18"). The last argument turns each case's name into its test name, which gtest needs to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ParseLocalReads,
    ::testing::Values(
        ParseCase{
            "default_pattern", "2024-03-01 08:05:07", "YYYY-MM-DD HH:mm:ss", {2024, 3, 1, 8, 5, 7}},
        ParseCase{"short_tokens_one_digit",
                  "1.3.2024 8:05:07",
                  "D.M.YYYY H:mm:ss",
                  {2024, 3, 1, 8, 5, 7}},
        ParseCase{"short_tokens_two_digits",
                  "01.03.2024 18:05:07",
                  "D.M.YYYY H:mm:ss",
                  {2024, 3, 1, 18, 5, 7}},
        ParseCase{"blanks_around",
                  " \t2024-03-01 08:05:07 \n",
                  "YYYY-MM-DD HH:mm:ss",
                  {2024, 3, 1, 8, 5, 7}},
        ParseCase{"file_name_pattern", "20240301080507", "YYYYMMDDHHmmss", {2024, 3, 1, 8, 5, 7}},
        ParseCase{"time_alone_keeps_default_date", "8:05", "H:mm", {1, 1, 1, 8, 5, 0}},
        ParseCase{"date_alone_is_midnight", "29.02.2024", "DD.MM.YYYY", {2024, 2, 29, 0, 0, 0}},
        // Day 31 in month 2 does not exist, so the day takes one digit and the month two.
        ParseCase{"backtracks_to_a_valid_date", "3122024", "DMYYYY", {2024, 12, 3, 0, 0, 0}},
        ParseCase{"literal_letters", "T2024", "TYYYY", {2024, 1, 1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseLocalRefuses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLocalRefuses, WithAParseError) {
    EXPECT_THROW(parse_local(GetParam().text, GetParam().pattern), DateTimeParseError);
}

// A one-digit month under MM, a two-digit year and one-digit minutes fail on width. In a
// three-digit hour, H stops at two digits and the ':' literal then meets '8'. 31 April, 29
// February 2023, month 13, hour 24 and second 60 match the pattern but fail validity. A sign is
// neither a digit nor a blank, so trimming keeps it and reading fails.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ParseLocalRefuses,
    ::testing::Values(
        ParseCase{
            "two_digit_token_with_one_digit", "2024-3-01 08:05:07", "YYYY-MM-DD HH:mm:ss", {}},
        ParseCase{"short_year", "1.3.24 8:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"one_digit_minute", "1.3.2024 8:5:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"three_digit_hour", "1.3.2024 108:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"day_not_in_month", "31.4.2024 8:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"february_29_outside_leap_year", "29.2.2023 8:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"month_13", "1.13.2024 8:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"hour_24", "1.3.2024 24:00:00", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"leap_second", "1.3.2024 8:05:60", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"missing_seconds", "1.3.2024 8:05", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"trailing_text", "1.3.2024 8:05:07 x", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"other_separator", "1/3/2024 8:05:07", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"empty", "", "D.M.YYYY H:mm:ss", {}},
        ParseCase{"sign_in_number", "+1.3.2024 8:05:07", "D.M.YYYY H:mm:ss", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message quotes the text and the pattern exactly, with nothing added.
TEST(ParseLocalError, NamesTheTextAndThePattern) {
    try {
        parse_local("31.4.2024", "D.M.YYYY");
        FAIL();
    } catch (const DateTimeParseError& error) {
        EXPECT_STREQ(error.what(),
                     "'31.4.2024' is not a valid date-time in the pattern 'D.M.YYYY'");
    }
}

struct InstantCase {
    const char* name;
    double unix_seconds;
    const char* local_text;
};

void PrintTo(const InstantCase& c, std::ostream* out) {
    *out << c.name;
}

class PragueClocks : public ::testing::TestWithParam<InstantCase> {};

// Each instant is written with the full pattern and compared as text, so the seconds count too.
TEST_P(PragueClocks, ShowTheInstant) {
    EXPECT_EQ(prague().format(GetParam().unix_seconds, "YYYY-MM-DD HH:mm:ss"),
              GetParam().local_text);
}

// The epoch shows winter's +1. 2147483648 is 2^31, the first second beyond a signed 32-bit count,
// and still reads correctly. Both autumn instants, 00:30 and 01:30 UTC, show 02:30 because that
// hour repeats. -0.5 floors to -1 and shows the last second before the epoch.
INSTANTIATE_TEST_SUITE_P(
    Instants, PragueClocks,
    ::testing::Values(
        InstantCase{"epoch", 0, "1970-01-01 01:00:00"},
        InstantCase{"winter", real_utc(2024, 3, 1, 7, 5), "2024-03-01 08:05:00"},
        InstantCase{"summer", real_utc(2024, 7, 1, 10), "2024-07-01 12:00:00"},
        InstantCase{"last_second_before_summer_time", real_utc(2024, 3, 31, 0, 59, 59),
                    "2024-03-31 01:59:59"},
        InstantCase{"summer_time_begins", real_utc(2024, 3, 31, 1), "2024-03-31 03:00:00"},
        InstantCase{"first_02_30_in_autumn", real_utc(2024, 10, 27, 0, 30), "2024-10-27 02:30:00"},
        InstantCase{"second_02_30_in_autumn", real_utc(2024, 10, 27, 1, 30), "2024-10-27 02:30:00"},
        InstantCase{"winter_time_begins", real_utc(2024, 10, 27, 1), "2024-10-27 02:00:00"},
        InstantCase{"after_32_bit_time_ends", 2147483648.0, "2038-01-19 04:14:08"},
        InstantCase{"summer_after_2037", real_utc(2040, 7, 1, 10), "2040-07-01 12:00:00"},
        InstantCase{"winter_after_2037", real_utc(2040, 1, 15, 10), "2040-01-15 11:00:00"},
        InstantCase{"summer_time_begins_2100", real_utc(2100, 3, 28, 1), "2100-03-28 03:00:00"},
        InstantCase{"summer_time_ends_2100", real_utc(2100, 10, 31, 1), "2100-10-31 02:00:00"},
        InstantCase{"fraction_is_cut", real_utc(2024, 3, 1, 7, 5) + 0.999, "2024-03-01 08:05:00"},
        InstantCase{"negative_fraction_goes_to_the_past", -0.5, "1970-01-01 00:59:59"}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN, infinity and 1e300 all fail to_local's finiteness or magnitude check before any conversion.
TEST(PragueClocks, RefuseInstantsThatAreNotTimes) {
    EXPECT_THROW(prague().to_local(std::nan("")), std::out_of_range);
    EXPECT_THROW(prague().to_local(std::numeric_limits<double>::infinity()), std::out_of_range);
    EXPECT_THROW(prague().to_local(1e300), std::out_of_range);
}

struct ReadingCase {
    const char* name;
    LocalDateTime local;
    std::int64_t expected;
};

void PrintTo(const ReadingCase& c, std::ostream* out) {
    *out << c.name;
}

class PragueReadings : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(PragueReadings, GiveTheInstant) {
    // In the cases below, gap_start and after_gap give the same instant, because 02:00 in the gap
    // is read with the winter offset. The second, winter-time pass of 02:00-02:59 in October
    // (01:00-01:59 UTC) is never returned.
    EXPECT_EQ(prague().to_unix(GetParam().local), GetParam().expected);
}

// The gap: 02:00-02:59 does not exist on the last Sunday of March and reads as one hour later.
// The overlap: 02:00-02:59 happens twice on the last Sunday of October and reads as the first,
// summer-time, instant.
INSTANTIATE_TEST_SUITE_P(
    SummerTimeChanges, PragueReadings,
    ::testing::Values(
        ReadingCase{"before_gap", {2024, 3, 31, 1, 59, 59}, utc_seconds(2024, 3, 31, 0, 59, 59)},
        ReadingCase{"gap_start", {2024, 3, 31, 2, 0, 0}, utc_seconds(2024, 3, 31, 1)},
        ReadingCase{"inside_gap", {2024, 3, 31, 2, 30, 0}, utc_seconds(2024, 3, 31, 1, 30)},
        ReadingCase{"gap_end", {2024, 3, 31, 2, 59, 59}, utc_seconds(2024, 3, 31, 1, 59, 59)},
        ReadingCase{"after_gap", {2024, 3, 31, 3, 0, 0}, utc_seconds(2024, 3, 31, 1)},
        ReadingCase{
            "before_overlap", {2024, 10, 27, 1, 59, 59}, utc_seconds(2024, 10, 26, 23, 59, 59)},
        ReadingCase{"overlap_start", {2024, 10, 27, 2, 0, 0}, utc_seconds(2024, 10, 27, 0)},
        ReadingCase{"inside_overlap", {2024, 10, 27, 2, 30, 0}, utc_seconds(2024, 10, 27, 0, 30)},
        ReadingCase{"after_overlap", {2024, 10, 27, 3, 0, 0}, utc_seconds(2024, 10, 27, 2)},
        ReadingCase{"gap_2041", {2041, 3, 31, 2, 30, 0}, utc_seconds(2041, 3, 31, 1, 30)},
        ReadingCase{"overlap_2041", {2041, 10, 27, 2, 30, 0}, utc_seconds(2041, 10, 27, 0, 30)},
        ReadingCase{"summer_2200", {2200, 7, 1, 12, 0, 0}, utc_seconds(2200, 7, 1, 10)},
        ReadingCase{"winter_2200", {2200, 12, 1, 12, 0, 0}, utc_seconds(2200, 12, 1, 11)}),
    [](const auto& info) { return std::string(info.param.name); });

// Every hour of a year with both changes, before and after 2037, reads back as itself, except
// the hour that does not exist.
TEST(PragueReadings, RoundTripEveryHourOfTheYear) {
    // One year before 2037 and one after. The first loop visits every UTC hour at half past, so it
    // sees every reading the clocks show. That includes 02:30 on the October change twice: its
    // second instant reads back as the same fields even though to_unix picks the first.
    for (const int year : {2024, 2045}) {
        // Reset for each year, so each year must have exactly one reading that fails to read back.
        int skipped = 0;
        for (std::int64_t hour_start = utc_seconds(year, 1, 1);
             hour_start < utc_seconds(year + 1, 1, 1); hour_start += 3600) {
            const LocalDateTime local = prague().to_local(static_cast<double>(hour_start) + 1800);
            EXPECT_EQ(prague().to_local(static_cast<double>(prague().to_unix(local))), local);
        }
        // The last Sunday of March always falls on day 25 to 31. Among these 7 days of 24 hours,
        // only 02:30 on that Sunday fails to read back: to_unix gives 01:30 UTC, which the clocks
        // show as 03:30.
        for (int hour = 0; hour < 24; ++hour) {
            for (int day = 25; day <= 31; ++day) {
                const LocalDateTime local{year, 3, day, hour, 30, 0};
                if (prague().to_local(static_cast<double>(prague().to_unix(local))) != local) {
                    ++skipped;
                }
            }
        }
        EXPECT_EQ(skipped, 1) << year;
    }
}

// 30 February and minute 60 are refused by to_unix's validation before cctz could normalise them.
TEST(PragueReadings, RefuseReadingsThatAreNotValid) {
    EXPECT_THROW(prague().to_unix({2024, 2, 30, 0, 0, 0}), std::invalid_argument);
    EXPECT_THROW(prague().to_unix({2024, 1, 1, 0, 60, 0}), std::invalid_argument);
}

// The second and third cases fall in the gap and in the overlap: "02:30" gives 01:30 UTC and 00:30
// UTC, with the seconds at zero because HH:mm does not hold them.
TEST(PragueParse, ReadsLocalTextAsPragueTime) {
    EXPECT_EQ(prague().parse("1.3.2024 8:05:00", "D.M.YYYY H:mm:ss"),
              utc_seconds(2024, 3, 1, 7, 5));
    EXPECT_EQ(prague().parse("31.03.2024 02:30", "DD.MM.YYYY HH:mm"),
              utc_seconds(2024, 3, 31, 1, 30));
    EXPECT_EQ(prague().parse("27.10.2024 02:30", "DD.MM.YYYY HH:mm"),
              utc_seconds(2024, 10, 27, 0, 30));
}

struct IsoCase {
    const char* name;
    const char* text;
    double expected;
};

void PrintTo(const IsoCase& c, std::ostream* out) {
    *out << c.name;
}

class Iso8601Reads : public ::testing::TestWithParam<IsoCase> {};

TEST_P(Iso8601Reads, TheInstant) {
    // The result is a double with a fraction, so the comparison allows a few units of rounding;
    // 0.25 and 0.5 are exact in binary anyway.
    EXPECT_DOUBLE_EQ(prague().parse_iso8601(GetParam().text), GetParam().expected);
}

// 08:05 in Prague on 1 March 2024 is winter time, one hour ahead of UTC, so every form of that
// reading gives this instant.
const double MARCH_1_0705_UTC = real_utc(2024, 3, 1, 7, 5);

// "+02:00" takes 09:05 back two hours and "-0500" takes 02:05 forward five. An offset of +01:00 in
// July is honoured over Prague's summer +2, giving 11:00 rather than 10:00 UTC. A date alone is
// Prague midnight, 23:00 UTC the day before in winter. "2024-07" is 1 July at midnight in summer
// time, 22:00 UTC on 30 June.
INSTANTIATE_TEST_SUITE_P(
    Forms, Iso8601Reads,
    ::testing::Values(
        IsoCase{"local_without_offset", "2024-03-01T08:05:00", MARCH_1_0705_UTC},
        IsoCase{"blank_separator", "2024-03-01 08:05:00", MARCH_1_0705_UTC},
        IsoCase{"zulu", "2024-03-01T07:05:00Z", MARCH_1_0705_UTC},
        IsoCase{"positive_offset", "2024-03-01T09:05:00+02:00", MARCH_1_0705_UTC},
        IsoCase{"negative_basic_offset", "2024-03-01T02:05:00-0500", MARCH_1_0705_UTC},
        IsoCase{"hour_offset", "2024-03-01T08:05:00+01", MARCH_1_0705_UTC},
        IsoCase{"offset_honoured_in_summer", "2024-07-01T12:00:00+01:00", real_utc(2024, 7, 1, 11)},
        IsoCase{"basic_form", "20240301T080500", MARCH_1_0705_UTC},
        IsoCase{"minutes_only", "2024-03-01T08:05", MARCH_1_0705_UTC},
        IsoCase{"hour_only", "2024-03-01T08", real_utc(2024, 3, 1, 7)},
        IsoCase{"date_is_local_midnight", "2024-03-01", real_utc(2024, 2, 29, 23)},
        IsoCase{"month_alone", "2024-07", real_utc(2024, 6, 30, 22)},
        IsoCase{"fraction_kept", "2024-03-01T08:05:00.250", MARCH_1_0705_UTC + 0.25},
        IsoCase{"comma_fraction_with_zulu", "2024-03-01T07:05:00,5Z", MARCH_1_0705_UTC + 0.5},
        IsoCase{"summer_local", "2024-07-01T12:00:00", real_utc(2024, 7, 1, 10)},
        IsoCase{"local_in_gap", "2024-03-31T02:30:00", real_utc(2024, 3, 31, 1, 30)},
        IsoCase{"local_in_overlap", "2024-10-27T02:30:00", real_utc(2024, 10, 27, 0, 30)},
        IsoCase{"local_after_2037", "2050-07-01T12:00:00", real_utc(2050, 7, 1, 10)},
        IsoCase{"blanks_around", "  2024-03-01T07:05:00Z ", MARCH_1_0705_UTC}),
    [](const auto& info) { return std::string(info.param.name); });

class Iso8601Refuses : public ::testing::TestWithParam<const char*> {};

TEST_P(Iso8601Refuses, WithAParseError) {
    EXPECT_THROW(prague().parse_iso8601(GetParam()), DateTimeParseError);
}

// Reasons for refusal, in order: one-digit month and day; a two-digit year; a separator with no
// hour; a one-digit hour; day 30 of February; month 13; hour 24; minute 60; offset hours above 23;
// offset minutes above 59; text left over; a day-first date; text after "Z"; a '.' with no digits;
// an offset with no time; a one-digit offset hour. With no name generator, gtest numbers these
// cases by position.
INSTANTIATE_TEST_SUITE_P(Forms, Iso8601Refuses,
                         ::testing::Values("", "2024-3-1", "24-03-01", "2024-03-01T",
                                           "2024-03-01T8:05", "2024-02-30", "2024-13-01",
                                           "2024-03-01T24:00:00", "2024-03-01T08:60",
                                           "2024-03-01T08:05:00+25:00", "2024-03-01T08:05:00+01:60",
                                           "2024-03-01T08:05:00 x", "1.3.2024 8:05:00",
                                           "2024-03-01T08:05:00Z+01:00", "2024-03-01T08:05:00.",
                                           "2024-03-01Z", "2024-03-01T08:05:00+1"));

struct RangeCase {
    const char* name;
    LocalDateTime now;
    RangeUnit unit;
    RangeShift shift;
    const char* first;
    const char* last;
};

void PrintTo(const RangeCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitRange : public ::testing::TestWithParam<RangeCase> {};

// Both ends are compared as text, so a failure shows readable dates; the hour of `now` must not
// change either end.
TEST_P(UnitRange, FirstAndLastSecond) {
    const RangeCase& c = GetParam();
    const LocalRange range = unit_range(c.now, c.unit, c.shift);
    EXPECT_EQ(format_local(range.first, "YYYY-MM-DD HH:mm:ss"), c.first);
    EXPECT_EQ(format_local(range.last, "YYYY-MM-DD HH:mm:ss"), c.last);
}

// 15 March 2024 is a Friday.
constexpr LocalDateTime MID_MARCH{2024, 3, 15, 10, 20, 30};

// Week cases go around Friday 15 March, then to the edges of that week at its Monday midnight and
// its Sunday's last second, and then to a week that starts in the year before: Wednesday 1 January
// 2025 lies in the week of Monday 30 December 2024. Month cases reach leap February even from 31
// March.
INSTANTIATE_TEST_SUITE_P(
    Units, UnitRange,
    ::testing::Values(RangeCase{"last_day", MID_MARCH, RangeUnit::DAY, RangeShift::LAST,
                                "2024-03-14 00:00:00", "2024-03-14 23:59:59"},
                      RangeCase{"this_day", MID_MARCH, RangeUnit::DAY, RangeShift::THIS,
                                "2024-03-15 00:00:00", "2024-03-15 23:59:59"},
                      RangeCase{"next_day_across_the_year",
                                {2024, 12, 31, 23, 0, 0},
                                RangeUnit::DAY,
                                RangeShift::NEXT,
                                "2025-01-01 00:00:00",
                                "2025-01-01 23:59:59"},
                      RangeCase{"this_week", MID_MARCH, RangeUnit::WEEK, RangeShift::THIS,
                                "2024-03-11 00:00:00", "2024-03-17 23:59:59"},
                      RangeCase{"last_week", MID_MARCH, RangeUnit::WEEK, RangeShift::LAST,
                                "2024-03-04 00:00:00", "2024-03-10 23:59:59"},
                      RangeCase{"next_week", MID_MARCH, RangeUnit::WEEK, RangeShift::NEXT,
                                "2024-03-18 00:00:00", "2024-03-24 23:59:59"},
                      RangeCase{"week_on_its_monday",
                                {2024, 3, 11, 0, 0, 0},
                                RangeUnit::WEEK,
                                RangeShift::THIS,
                                "2024-03-11 00:00:00",
                                "2024-03-17 23:59:59"},
                      RangeCase{"week_on_its_sunday",
                                {2024, 3, 17, 23, 59, 59},
                                RangeUnit::WEEK,
                                RangeShift::THIS,
                                "2024-03-11 00:00:00",
                                "2024-03-17 23:59:59"},
                      RangeCase{"week_across_the_year",
                                {2025, 1, 1, 12, 0, 0},
                                RangeUnit::WEEK,
                                RangeShift::THIS,
                                "2024-12-30 00:00:00",
                                "2025-01-05 23:59:59"},
                      RangeCase{"last_month_leap_february", MID_MARCH, RangeUnit::MONTH,
                                RangeShift::LAST, "2024-02-01 00:00:00", "2024-02-29 23:59:59"},
                      RangeCase{"last_month_from_the_31st",
                                {2024, 3, 31, 12, 0, 0},
                                RangeUnit::MONTH,
                                RangeShift::LAST,
                                "2024-02-01 00:00:00",
                                "2024-02-29 23:59:59"},
                      RangeCase{"this_month", MID_MARCH, RangeUnit::MONTH, RangeShift::THIS,
                                "2024-03-01 00:00:00", "2024-03-31 23:59:59"},
                      RangeCase{"next_month_across_the_year",
                                {2024, 12, 31, 12, 0, 0},
                                RangeUnit::MONTH,
                                RangeShift::NEXT,
                                "2025-01-01 00:00:00",
                                "2025-01-31 23:59:59"},
                      RangeCase{"last_year", MID_MARCH, RangeUnit::YEAR, RangeShift::LAST,
                                "2023-01-01 00:00:00", "2023-12-31 23:59:59"},
                      RangeCase{"next_year_after_2037",
                                {2038, 6, 1, 0, 0, 0},
                                RangeUnit::YEAR,
                                RangeShift::NEXT,
                                "2039-01-01 00:00:00",
                                "2039-12-31 23:59:59"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qel::time
