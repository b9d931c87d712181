// Local date-times of the plant's time zone (Europe/Prague): the pattern tokens that every screen,
// file and file name uses, formatting instants, reading local text and ISO 8601, and the
// calendar ranges of the statistics. Correct after 2037, in summer-time gaps and overlaps, and
// safe to use from any thread.
//
// Pattern tokens: YYYY (four-digit year), MM / M (month, two digits / no leading zero), DD / D
// (day of month), HH / H (hour 0-23), mm (minute), ss (second). Any other character stands for
// itself. When reading, a two-digit token needs exactly two digits, a no-leading-zero token takes
// one or two, and YYYY takes four.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::time {

inline constexpr const char* LOCAL_ZONE_NAME = "Europe/Prague";

// The time zone data cannot be loaded (the tzdata package is missing or the name is unknown).
class TimeZoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text that does not fit the pattern or ISO 8601, or names a date-time that does not exist.
class DateTimeParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A wall-clock reading, without a zone.
struct LocalDateTime {
    std::int64_t year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalDateTime&) const = default;
};

// Whether every field is in its range (the day within its month; no leap second).
bool is_valid(const LocalDateTime& local);

// The reading written with a pattern. Years below 1000 are padded to four digits.
std::string format_local(const LocalDateTime& local, std::string_view pattern);

// Reads a whole text (blanks around it are ignored) with a pattern. Fields that the pattern does
// not hold keep the defaults of LocalDateTime (0001-01-01 00:00:00), so "HH:mm" reads a time of
// day alone. Where a no-leading-zero token could take one digit or two, the reading that gives a
// valid date-time wins, two digits first. Throws DateTimeParseError.
LocalDateTime parse_local(std::string_view text, std::string_view pattern);

// `parse_local` without the exception: nothing when the text does not fit the pattern.
std::optional<LocalDateTime> try_parse_local(std::string_view text, std::string_view pattern);

class TimeZone {
public:
    // Throws TimeZoneError when the zone's data cannot be loaded.
    static TimeZone load(const std::string& name);

    // Europe/Prague, loaded on first use.
    static const TimeZone& local();

    const std::string& name() const;

    // The reading of the zone's clocks at an instant in Unix seconds (a fraction is cut towards
    // the past). Throws std::out_of_range for a value that is not finite or not representable.
    LocalDateTime to_local(double unix_seconds) const;

    // The instant of a reading, in Unix seconds. A reading that the clocks skipped when summer
    // time began (02:30 on the last Sunday of March in Prague) is taken with the offset in force
    // before the change, so it lands as far after the change as it was meant after 02:00
    // (02:30 gives 03:30 summer time), the way a clock not yet set forward would read. A reading
    // that occurred twice when summer time ended (02:30 on the last Sunday of October) gives the
    // first of the two instants, still in summer time. Throws std::invalid_argument for a
    // reading that is not valid.
    std::int64_t to_unix(const LocalDateTime& local) const;

    // `to_local` written with a pattern.
    std::string format(double unix_seconds, std::string_view pattern) const;

    // `parse_local` in this zone, then `to_unix`.
    std::int64_t parse(std::string_view text, std::string_view pattern) const;

    // An ISO 8601 date or date-time: YYYY-MM-DD or YYYYMMDD (also YYYY-MM and YYYY), then
    // optionally "T" (or a blank) and hh, hh:mm, hh:mm:ss or their basic forms hhmm, hhmmss, with
    // an optional decimal fraction of the second after "." or ",", and an optional offset "Z",
    // +hh, +hh:mm or +hhmm. An offset is honoured; without one the reading is local time of this
    // zone (see `to_unix`); a date alone means its midnight. The fraction is kept in the result.
    // Throws DateTimeParseError.
    double parse_iso8601(std::string_view text) const;

private:
    struct Impl;
    explicit TimeZone(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

enum class RangeUnit { DAY, WEEK, MONTH, YEAR };
enum class RangeShift { LAST, THIS, NEXT };

// The first and the last second of a calendar unit: the unit that contains `now` moved by
// `shift` units. A week runs from Monday 00:00:00 to Sunday 23:59:59; the last second stands for
// the whole of it (up to 23:59:59.999999).
struct LocalRange {
    LocalDateTime first;
    LocalDateTime last;
};
LocalRange unit_range(const LocalDateTime& now, RangeUnit unit, RangeShift shift);

} // namespace qel::time
