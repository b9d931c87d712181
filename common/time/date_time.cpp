/*
 * Converts between wall-clock readings, pattern text, ISO 8601 text and Unix seconds, and works
 * out calendar ranges. A pattern is first cut into tokens by tokenize. format_local writes a
 * reading token by token, while try_parse_local matches the tokens against the text with
 * backtracking and validates the finished reading. TimeZone wraps one immutable cctz zone shared
 * by all its copies; it turns instants into readings and readings into instants, settling
 * summer-time gaps and overlaps through cctz's pre-transition instant. ISO 8601 text goes through
 * IsoReader, a forward-only cursor, into an IsoDateTime that parse_iso8601 turns into seconds.
 */
#include "common/time/date_time.hpp"

#include "common/text/trim.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace qel::time {

using text::trim_blanks;

namespace {

// The kinds of pattern token: YEAR reads exactly four digits, the _SHORT kinds one or two, the
// other numeric kinds exactly two, and LITERAL stands for any pattern character that is not a
// token.
enum class TokenKind {
    YEAR,
    MONTH,
    MONTH_SHORT,
    DAY,
    DAY_SHORT,
    HOUR,
    HOUR_SHORT,
    MINUTE,
    SECOND,
    LITERAL
};

// One pattern element. `literal` is empty for every kind but LITERAL, where it views one character
// of the pattern, so a token list must not outlive the pattern text it came from.
struct Token {
    TokenKind kind;
    std::string_view literal; // the character(s) for LITERAL
};

struct TokenName {
    std::string_view text;
    TokenKind kind;
};

// Longest first, so that "MM" is one token and not two "M".
constexpr std::array<TokenName, 9> TOKEN_NAMES = {{
    {"YYYY", TokenKind::YEAR},
    {"MM", TokenKind::MONTH},
    {"M", TokenKind::MONTH_SHORT},
    {"DD", TokenKind::DAY},
    {"D", TokenKind::DAY_SHORT},
    {"HH", TokenKind::HOUR},
    {"H", TokenKind::HOUR_SHORT},
    {"mm", TokenKind::MINUTE},
    {"ss", TokenKind::SECOND},
}};

// Scans the pattern left to right, trying TOKEN_NAMES in their order at each position, and emits
// an unmatched character as a one-character LITERAL. Matching is case-sensitive, so "mm" is
// minutes and "MM" months; "YYYYY" gives YEAR then a literal "Y", and "YY" gives two literals. An
// empty pattern gives no tokens.
std::vector<Token> tokenize(std::string_view pattern) {
    std::vector<Token> tokens;
    size_t at = 0;
    while (at < pattern.size()) {
        bool matched = false;
        for (const auto& name : TOKEN_NAMES) {
            // substr clips at the end of the pattern, so a name that would run past it simply
            // compares unequal, e.g. "YYYY" against a trailing "YY".
            if (pattern.substr(at, name.text.size()) == name.text) {
                tokens.push_back({name.kind, {}});
                at += name.text.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            tokens.push_back({TokenKind::LITERAL, pattern.substr(at, 1)});
            ++at;
        }
    }
    return tokens;
}

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The value of exactly `count` digits at `at`, or nothing.
std::optional<int> read_digits(std::string_view text, size_t at, size_t count) {
    // Fails before reading anything when fewer than `count` characters remain. A sign or a blank
    // is not a digit, so "+1" and " 1" give nothing. Callers ask for at most four digits, so the
    // value stays far below int's range.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t index = at; index < at + count; ++index) {
        if (!is_digit(text[index])) {
            return std::nullopt;
        }
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// Counts the days from the first of the month to the first of the next: (2024, 2) gives 29 and
// (2023, 2) gives 28. cctz carries month 12 + 1 into January of the following year.
int days_in_month(std::int64_t year, int month) {
    const cctz::civil_month first(year, month);
    return static_cast<int>(cctz::civil_day(first + 1) - cctz::civil_day(first));
}

// Matches tokens from `token_index` against the text from `at`, filling `reading`; tries the
// two-digit reading of a short token first and backtracks when the rest does not fit or the
// result is not a valid date-time.
bool match(const std::vector<Token>& tokens, size_t token_index, std::string_view text, size_t at,
           LocalDateTime& reading) {
    // Validity is checked only once every token has matched and the whole text is used. A field
    // the pattern lacks keeps its default, and a reading such as day 31 of month 2 fails here,
    // which sends control back to try a narrower width.
    if (token_index == tokens.size()) {
        return at == text.size() && is_valid(reading);
    }
    const Token& token = tokens[token_index];
    if (token.kind == TokenKind::LITERAL) {
        return text.substr(at, token.literal.size()) == token.literal &&
               match(tokens, token_index + 1, text, at + token.literal.size(), reading);
    }
    // Every numeric token takes two digits, except YEAR, which takes exactly four, and the _SHORT
    // kinds, which try two and then one.
    size_t widest = 2;
    size_t narrowest = 2;
    switch (token.kind) {
    case TokenKind::YEAR:
        widest = narrowest = 4;
        break;
    case TokenKind::MONTH_SHORT:
    case TokenKind::DAY_SHORT:
    case TokenKind::HOUR_SHORT:
        narrowest = 1;
        break;
    default:
        break;
    }
    // Worked example with "3122024" and "DMYYYY": D takes "31", M takes "22", and YYYY finds only
    // three digits left. M then takes "2" and YYYY takes "2024", but 31 February fails validity. D
    // then takes "3", M takes "12" and YYYY "2024", giving 3 December 2024. narrowest is at least
    // 1, so the unsigned countdown stops before zero.
    for (size_t width = widest; width >= narrowest; --width) {
        const auto value = read_digits(text, at, width);
        if (!value) {
            continue;
        }
        // The deeper calls may have written later fields before failing, so the whole reading is
        // restored before the next width is tried.
        const LocalDateTime saved = reading;
        switch (token.kind) {
        case TokenKind::YEAR:
            reading.year = *value;
            break;
        case TokenKind::MONTH:
        case TokenKind::MONTH_SHORT:
            reading.month = *value;
            break;
        case TokenKind::DAY:
        case TokenKind::DAY_SHORT:
            reading.day = *value;
            break;
        case TokenKind::HOUR:
        case TokenKind::HOUR_SHORT:
            reading.hour = *value;
            break;
        case TokenKind::MINUTE:
            reading.minute = *value;
            break;
        case TokenKind::SECOND:
            reading.second = *value;
            break;
        case TokenKind::LITERAL:
            break;
        }
        if (match(tokens, token_index + 1, text, at + width, reading)) {
            return true;
        }
        reading = saved;
    }
    return false;
}

// cctz normalises out-of-range fields rather than refusing them; both callers here pass readings
// that have already passed is_valid.
cctz::civil_second to_civil(const LocalDateTime& local) {
    return cctz::civil_second(local.year, local.month, local.day, local.hour, local.minute,
                              local.second);
}

LocalDateTime from_civil(const cctz::civil_second& civil) {
    return {civil.year(), civil.month(), civil.day(), civil.hour(), civil.minute(), civil.second()};
}

LocalDateTime from_civil_day(const cctz::civil_day& day, int hour, int minute, int second) {
    return {day.year(), day.month(), day.day(), hour, minute, second};
}

// Seconds from 1970-01-01 00:00:00 to the reading, both taken as UTC.
std::int64_t seconds_since_epoch(const LocalDateTime& local) {
    // Subtracting two civil seconds counts plain seconds with no zone, so no summer time applies;
    // parse_iso8601 then removes the written offset itself.
    return to_civil(local) - cctz::civil_second(1970, 1, 1, 0, 0, 0);
}

// Reads ISO 8601 pieces from a text; every `read_` moves past what it took.
class IsoReader {
public:
    explicit IsoReader(std::string_view text) : text_(text) {}

    bool at_end() const { return at_ == text_.size(); }
    // At the end, peek yields '\0', which matches none of the characters the parser asks for, so
    // take and the checks never read past the text.
    char peek() const { return at_end() ? '\0' : text_[at_]; }
    bool take(char ch) {
        if (peek() == ch) {
            ++at_;
            return true;
        }
        return false;
    }
    // The cursor moves only when all `count` digits are present, so a failed read leaves the
    // position unchanged.
    std::optional<int> digits(size_t count) {
        const auto value = read_digits(text_, at_, count);
        if (value) {
            at_ += count;
        }
        return value;
    }
    bool next_is_digit() const { return !at_end() && is_digit(text_[at_]); }
    // The digits of a decimal fraction after its separator, as a real below 1.
    std::optional<double> fraction() {
        // Each digit is weighted by the next lower power of ten, so "250" builds 0.2 + 0.05 + 0 =
        // 0.25. A separator with no digit after it gives nothing, which the caller refuses.
        double value = 0;
        double scale = 0.1;
        size_t count = 0;
        while (next_is_digit()) {
            value += (text_[at_] - '0') * scale;
            scale /= 10;
            ++at_;
            ++count;
        }
        return count > 0 ? std::optional<double>(value) : std::nullopt;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

// The raw outcome of reading ISO text, before validation. An empty offset means none was written,
// so the reading is local time of the zone, while "Z" sets the offset to zero.
struct IsoDateTime {
    LocalDateTime local;
    double fraction = 0;
    std::optional<int> offset_seconds; // east of UTC
};

// Reads the year, then optionally the month and day in the dashed or the packed form. After T, t
// or a blank come the hour, minute and second, whose separators follow the colon choice made after
// the hour, then a fraction and an offset. Missing fields keep the LocalDateTime defaults, so
// "2024-07" is 1 July at midnight. Any text left over refuses the whole input. Field ranges are
// not checked here.
std::optional<IsoDateTime> read_iso8601(std::string_view text) {
    IsoReader reader(text);
    IsoDateTime result;
    const auto year = reader.digits(4);
    if (!year) {
        return std::nullopt;
    }
    result.local.year = *year;
    if (reader.take('-')) {
        const auto month = reader.digits(2);
        if (!month) {
            return std::nullopt;
        }
        result.local.month = *month;
        if (reader.take('-')) {
            const auto day = reader.digits(2);
            if (!day) {
                return std::nullopt;
            }
            result.local.day = *day;
        }
    } else if (reader.next_is_digit()) {
        const auto month = reader.digits(2);
        const auto day = reader.digits(2);
        if (!month || !day) {
            return std::nullopt;
        }
        result.local.month = *month;
        result.local.day = *day;
    }
    // A date alone ends here. An offset needs a time, so "2024-03-01Z" fails at the separator
    // check below.
    if (reader.at_end()) {
        return result;
    }
    if (!reader.take('T') && !reader.take('t') && !reader.take(' ')) {
        return std::nullopt;
    }
    const auto hour = reader.digits(2);
    if (!hour) {
        return std::nullopt;
    }
    result.local.hour = *hour;
    // The colon after the hour decides the form. With it, seconds need a second colon; without it,
    // minutes and seconds follow packed. So "08:0500" leaves "00" unread and is refused at the
    // end.
    const bool extended = reader.take(':');
    if (extended || reader.next_is_digit()) {
        const auto minute = reader.digits(2);
        if (!minute) {
            return std::nullopt;
        }
        result.local.minute = *minute;
        if ((extended && reader.take(':')) || (!extended && reader.next_is_digit())) {
            const auto second = reader.digits(2);
            if (!second) {
                return std::nullopt;
            }
            result.local.second = *second;
            // A fraction is taken only after seconds; after minutes alone the '.' stays unread and
            // the input is refused.
            if (reader.take('.') || reader.take(',')) {
                const auto fraction = reader.fraction();
                if (!fraction) {
                    return std::nullopt;
                }
                result.fraction = *fraction;
            }
        }
    }
    if (reader.take('Z') || reader.take('z')) {
        result.offset_seconds = 0;
    } else if (reader.peek() == '+' || reader.peek() == '-') {
        const int sign = reader.peek() == '-' ? -1 : 1;
        reader.take(reader.peek());
        const auto offset_hours = reader.digits(2);
        if (!offset_hours || *offset_hours > 23) {
            return std::nullopt;
        }
        int offset_minutes = 0;
        const bool offset_extended = reader.take(':');
        if (offset_extended || reader.next_is_digit()) {
            const auto minutes = reader.digits(2);
            if (!minutes || *minutes > 59) {
                return std::nullopt;
            }
            offset_minutes = *minutes;
        }
        // Offsets are seconds east of UTC: "-0500" gives -1 * (5 * 3600 + 0) = -18000.
        result.offset_seconds = sign * (*offset_hours * 3600 + offset_minutes * 60);
    }
    if (!reader.at_end()) {
        return std::nullopt;
    }
    return result;
}

} // namespace

// The order of the checks matters: the month is range-checked before days_in_month sees it, so
// cctz is never asked about month 0 or 13. Years are not limited.
bool is_valid(const LocalDateTime& local) {
    return local.month >= 1 && local.month <= 12 && local.day >= 1 &&
           local.day <= days_in_month(local.year, local.month) && local.hour >= 0 &&
           local.hour <= 23 && local.minute >= 0 && local.minute <= 59 && local.second >= 0 &&
           local.second <= 59;
}

namespace {

// Appends a non-negative number with at least `width` digits (times are formatted for every
// row that is listed or saved, so this stays clear of the general formatter).
void append_number(std::string& text, std::int64_t number, int width) {
    // A negative number keeps its sign ahead of the padding, so -5 with width 2 gives "-05".
    if (number < 0) {
        text += '-';
        number = -number;
    }
    char digits[24];
    int count = 0;
    // Digits are gathered least significant first and written back in reverse; the 19 digits of
    // the largest int64_t fit in 24 places. Padding only lengthens, so 987 with width 4 gives
    // "0987" and 2024 with width 2 stays "2024".
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    for (int pad = count; pad < width; ++pad) {
        text += '0';
    }
    while (count > 0) {
        text += digits[--count];
    }
}

} // namespace

// Unrecognised pattern characters pass through unchanged. The _SHORT tokens write no leading zero,
// so month 3 becomes "3" with M and "03" with MM.
std::string format_local(const LocalDateTime& local, std::string_view pattern) {
    std::string text;
    text.reserve(pattern.size() + 8);
    for (const Token& token : tokenize(pattern)) {
        switch (token.kind) {
        case TokenKind::YEAR:
            append_number(text, local.year, 4);
            break;
        case TokenKind::MONTH:
            append_number(text, local.month, 2);
            break;
        case TokenKind::MONTH_SHORT:
            append_number(text, local.month, 1);
            break;
        case TokenKind::DAY:
            append_number(text, local.day, 2);
            break;
        case TokenKind::DAY_SHORT:
            append_number(text, local.day, 1);
            break;
        case TokenKind::HOUR:
            append_number(text, local.hour, 2);
            break;
        case TokenKind::HOUR_SHORT:
            append_number(text, local.hour, 1);
            break;
        case TokenKind::MINUTE:
            append_number(text, local.minute, 2);
            break;
        case TokenKind::SECOND:
            append_number(text, local.second, 2);
            break;
        case TokenKind::LITERAL:
            text += token.literal;
            break;
        }
    }
    return text;
}

// Only the text is trimmed, not the pattern. The reading starts at the LocalDateTime defaults,
// which match keeps for fields the pattern lacks.
std::optional<LocalDateTime> try_parse_local(std::string_view text, std::string_view pattern) {
    LocalDateTime reading;
    if (!match(tokenize(pattern), 0, trim_blanks(text), 0, reading)) {
        return std::nullopt;
    }
    return reading;
}

// The message quotes the text as given, blanks included.
LocalDateTime parse_local(std::string_view text, std::string_view pattern) {
    const auto reading = try_parse_local(text, pattern);
    if (!reading) {
        throw DateTimeParseError(
            fmt::format("'{}' is not a valid date-time in the pattern '{}'", text, pattern));
    }
    return *reading;
}

// Held through a pointer to const, so copies of a TimeZone share one loaded zone that nothing
// changes after load.
struct TimeZone::Impl {
    std::string name;
    cctz::time_zone zone;
};

TimeZone::TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// cctz reports a failed load by returning false; this turns it into a TimeZoneError that names the
// zone.
TimeZone TimeZone::load(const std::string& name) {
    cctz::time_zone zone;
    if (!cctz::load_time_zone(name, &zone)) {
        throw TimeZoneError(fmt::format(
            "cannot load the time zone '{}': its data is missing (is the tzdata package "
            "installed?)",
            name));
    }
    return TimeZone(std::make_shared<const Impl>(Impl{name, zone}));
}

const TimeZone& TimeZone::local() {
    // A failed load throws out of the initialisation, so the next call tries again.
    static const TimeZone zone = load(LOCAL_ZONE_NAME);
    return zone;
}

const std::string& TimeZone::name() const {
    return impl_->name;
}

LocalDateTime TimeZone::to_local(double unix_seconds) const {
    // Far beyond any date of the business, yet well inside cctz's 64-bit range.
    constexpr double limit = 1e15;
    if (!std::isfinite(unix_seconds) || std::fabs(unix_seconds) > limit) {
        throw std::out_of_range(fmt::format("time {} is out of range", unix_seconds));
    }
    // floor rather than truncation sends fractions to the past on both sides of the epoch: -0.5
    // becomes -1, which Prague shows as 00:59:59.
    const auto whole = static_cast<std::int64_t>(std::floor(unix_seconds));
    const cctz::time_point<cctz::seconds> instant{cctz::seconds(whole)};
    return from_civil(cctz::convert(instant, impl_->zone));
}

std::int64_t TimeZone::to_unix(const LocalDateTime& local) const {
    // Validation comes first; cctz would otherwise normalise, e.g. 30 February into 1 March,
    // instead of refusing.
    if (!is_valid(local)) {
        throw std::invalid_argument(
            fmt::format("{} is not a valid date-time", format_local(local, "YYYY-MM-DD HH:mm:ss")));
    }
    // For a unique reading, `pre` is its only instant. In a skipped hour it applies the offset in
    // force before the change, so 02:30 on 31 March 2024 in Prague becomes 01:30 UTC. In a
    // repeated hour it is the earlier, summer-time instant, so 02:30 on 27 October 2024 becomes
    // 00:30 UTC.
    const auto lookup = impl_->zone.lookup(to_civil(local));
    return lookup.pre.time_since_epoch().count();
}

std::string TimeZone::format(double unix_seconds, std::string_view pattern) const {
    return format_local(to_local(unix_seconds), pattern);
}

std::int64_t TimeZone::parse(std::string_view text, std::string_view pattern) const {
    return to_unix(parse_local(text, pattern));
}

double TimeZone::parse_iso8601(std::string_view text) const {
    // Blanks are trimmed before reading, and validity is checked only after, so "2024-02-30" reads
    // but is refused here.
    const auto reading = read_iso8601(trim_blanks(text));
    if (!reading || !is_valid(reading->local)) {
        throw DateTimeParseError(fmt::format("'{}' is not an ISO 8601 date-time", text));
    }
    // With a written offset, the reading is taken as UTC and the offset subtracted:
    // "09:05:00+02:00" gives 09:05 UTC minus 7200 s, which is 07:05 UTC. Without one, the zone
    // decides through to_unix, with its gap and overlap rules. The fraction is added after the
    // whole seconds.
    const std::int64_t whole = reading->offset_seconds
                                   ? seconds_since_epoch(reading->local) - *reading->offset_seconds
                                   : to_unix(reading->local);
    return static_cast<double>(whole) + reading->fraction;
}

// Only the date of `now` is used. The unit is moved by -1, 0 or +1 for LAST, THIS and NEXT, and
// the range runs from midnight of its first day to 23:59:59 of its last.
LocalRange unit_range(const LocalDateTime& now, RangeUnit unit, RangeShift shift) {
    const int steps = shift == RangeShift::LAST ? -1 : (shift == RangeShift::NEXT ? 1 : 0);
    const cctz::civil_day today(now.year, now.month, now.day);
    cctz::civil_day first;
    cctz::civil_day last;
    switch (unit) {
    case RangeUnit::DAY:
        first = last = today + steps;
        break;
    case RangeUnit::WEEK: {
        // prev_weekday looks strictly before its argument, so passing the next day finds the
        // Monday on or before `moved`: Friday 15 March 2024 gives Monday 11, and Monday 11 itself
        // also gives 11.
        const cctz::civil_day moved = today + 7L * steps;
        first = cctz::prev_weekday(moved + 1, cctz::weekday::monday);
        last = first + 6;
        break;
    }
    case RangeUnit::MONTH: {
        // Truncating to the month before stepping means the day of `now` never has to exist in the
        // target month: from 31 March, LAST gives February, days 1 to 29 in 2024.
        const cctz::civil_month month = cctz::civil_month(today) + steps;
        first = cctz::civil_day(month);
        // The last day is one before the first of the following month, which cctz finds across
        // year ends: December 2024 + 1 is January 2025.
        last = cctz::civil_day(month + 1) - 1;
        break;
    }
    case RangeUnit::YEAR: {
        const cctz::civil_year year = cctz::civil_year(today) + steps;
        first = cctz::civil_day(year);
        last = cctz::civil_day(year + 1) - 1;
        break;
    }
    }
    return {from_civil_day(first, 0, 0, 0), from_civil_day(last, 23, 59, 59)};
}

} // namespace qel::time
