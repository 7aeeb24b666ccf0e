/*
 * Converts due values between text and Due, and does the calendar arithmetic on a count of days.
 * read_due takes several ISO 8601 forms and throws InvalidDue, while read_normalised_due takes one
 * fixed layout and returns nullopt for anything else. Both rest on read_digits and store the date
 * and time as written, with the UTC offset beside them in signed microseconds; the offset is not
 * applied to the other fields.
 */
#include "pellory_bridge/taskfile/due.hpp"

namespace pellory_bridge {

namespace {

bool is_leap_year(int y) noexcept {
    // 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) noexcept {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so callers must have checked that it is 1 to 12.
    return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, int m, int d) noexcept {
    // Years are counted from 1 March, which puts a leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: -1
    // becomes -400 / 400 = -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year from 1 March: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing. On the last day of an era, 146096 - 100
    // + 4 - 1 = 145999, and dividing by 365 gives 399, the last year of the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March = 0, so 10 and 11 are January and February, which the next line
    // moves into the following year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// ISO weekday, 1 = Monday .. 7 = Sunday. 1970-01-01 was a Thursday.
int iso_weekday(std::int64_t days) noexcept {
    // The added 7 keeps the remainder positive for days before 1970: day -1 gives (-1 + 7 + 3) % 7
    // = 2, a Wednesday.
    const std::int64_t w = ((days % 7) + 7 + 3) % 7;  // 0 = Monday
    return static_cast<int>(w) + 1;
}

// A year has 53 ISO weeks when it starts on a Thursday, or is a leap year starting on a
// Wednesday.
bool has_week_53(int y) noexcept {
    const int jan1 = iso_weekday(days_from_civil(y, 1, 1));
    // 2015 began on a Thursday and the leap year 2020 on a Wednesday; both have 53 weeks.
    return jan1 == 4 || (jan1 == 3 && is_leap_year(y));
}

// ---- the task file's ISO 8601 forms -------------------------------------------------------------

// YYYY-MM-DD, YYYYMMDD, YYYY-Www-D, YYYYWwwD, YYYY-Www, YYYYWww.
void read_date(std::string_view s, Due& due) {
    const std::size_t n = s.size();
    int year = 0;
    // Seven characters is the shortest form, YYYYWww; the check also makes reading s[4] valid.
    if (n < 7 || !read_digits(s, 0, 4, year))
        throw InvalidDue("not an ISO 8601 date");
    const bool extended = s[4] == '-';
    const std::size_t p = extended ? 5 : 4;
    if (p < n && s[p] == 'W') {
        int week = 0;
        // Stays 1 when the text names no weekday, so a bare week means its Monday.
        int weekday = 1;
        bool ok = read_digits(s, p + 1, 2, week);
        const std::size_t after = p + 3;
        if (ok && n != after) {
            // The weekday needs a hyphen exactly when the year was followed by one, so "2020-W535"
            // is refused.
            const std::size_t dpos = extended ? after + 1 : after;
            ok =
                n == dpos + 1 && (!extended || s[after] == '-') && read_digits(s, dpos, 1, weekday);
        }
        if (!ok)
            throw InvalidDue("not an ISO 8601 date");
        if (year < 1)
            throw InvalidDue("year is out of range");
        if (week < 1 || week > (has_week_53(year) ? 53 : 52))
            throw InvalidDue("week is out of range for the year");
        if (weekday < 1 || weekday > 7)
            throw InvalidDue("weekday must be 1 to 7");
        // 4 January is always in ISO week 1, so the Monday on or before it starts that week.
        const std::int64_t jan4 = days_from_civil(year, 1, 4);
        const std::int64_t monday1 = jan4 - (iso_weekday(jan4) - 1);
        // The calendar year can differ from the week year: for 2020-W53-5, week 1 starts on
        // 2019-12-30, and 52 * 7 + 4 = 368 days later is 2021-01-01.
        civil_from_days(monday1 + (week - 1) * 7 + (weekday - 1), due.year, due.month, due.day);
        // 9999-W52-7 would be 2 January 10000.
        if (due.year < 1 || due.year > 9999)
            throw InvalidDue("date is out of range");
        return;
    }
    due.year = year;
    const bool ok =
        extended ? n == 10 && s[7] == '-' && read_digits(s, 5, 2, due.month) &&
                       read_digits(s, 8, 2, due.day)
                 : n == 8 && read_digits(s, 4, 2, due.month) && read_digits(s, 6, 2, due.day);
    if (!ok)
        throw InvalidDue("not an ISO 8601 date");
    if (year < 1)
        throw InvalidDue("year is out of range");
    // Must come before the day check, which uses the month as a table index.
    if (due.month < 1 || due.month > 12)
        throw InvalidDue("month must be 01 to 12");
    if (due.day < 1 || due.day > days_in_month(due.year, due.month))
        throw InvalidDue("day is out of range for the month");
}

// The first six fraction digits give the microseconds; further digits are dropped, not rounded.
bool read_fraction(std::string_view s, std::int64_t& micro) noexcept {
    if (s.empty())
        return false;
    micro = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9')
            return false;
        // Digits past the sixth are still checked, though they do not count.
        if (k < 6)
            micro = micro * 10 + (s[k] - '0');
    }
    // Short fractions are scaled up: "5" becomes 500000.
    for (std::size_t k = s.size(); k < 6; ++k)
        micro *= 10;
    return true;
}

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t micro = 0;
};

// HH, HH:MM, HH:MM:SS, HHMM, HHMMSS; seconds may carry a fraction after "." or ",".
TimeOfDay read_time(std::string_view s) {
    TimeOfDay t;
    bool ok = read_digits(s, 0, 2, t.hour);
    // Each level is entered only when text is left, so a shorter form ends early with zeros in the
    // remaining fields, and leftover text that does not fit fails.
    if (ok && s.size() > 2) {
        const bool extended = s[2] == ':';
        const std::size_t mpos = extended ? 3 : 2;
        ok = read_digits(s, mpos, 2, t.minute);
        const std::size_t after_minute = mpos + 2;
        if (ok && s.size() > after_minute) {
            const std::size_t spos = extended ? after_minute + 1 : after_minute;
            // Colons are all or none: "14:3005" fails here, and "1430:05" fails because a colon is
            // not a digit.
            ok = (!extended || s[after_minute] == ':') && read_digits(s, spos, 2, t.second);
            const std::size_t after_second = spos + 2;
            if (ok && s.size() > after_second) {
                ok = (s[after_second] == '.' || s[after_second] == ',') &&
                     read_fraction(s.substr(after_second + 1), t.micro);
            }
        }
    }
    if (!ok)
        throw InvalidDue("not an ISO 8601 time");
    if (t.hour > 23)
        throw InvalidDue("hour must be 00 to 23");
    if (t.minute > 59)
        throw InvalidDue("minute must be 00 to 59");
    // A leap second written as 60 is refused.
    if (t.second > 59)
        throw InvalidDue("second must be 00 to 59");
    return t;
}

// After the sign: HH:MM, HH, HHMM, HH:MM:SS or HH:MM:SS.ffffff (one or more fraction digits).
TimeOfDay read_offset(std::string_view s) {
    TimeOfDay o;
    bool ok = read_digits(s, 0, 2, o.hour);
    if (ok) {
        // The length picks the form. Lengths 3, 6 and 7 reach the default case and fail its size
        // test, so "013000" is not an offset.
        switch (s.size()) {
            case 2:
                break;
            case 4:
                ok = read_digits(s, 2, 2, o.minute);
                break;
            case 5:
                ok = s[2] == ':' && read_digits(s, 3, 2, o.minute);
                break;
            default:
                ok = s.size() >= 8 && s[2] == ':' && read_digits(s, 3, 2, o.minute) &&
                     s[5] == ':' && read_digits(s, 6, 2, o.second) &&
                     (s.size() == 8 || (s[8] == '.' && read_fraction(s.substr(9), o.micro)));
        }
    }
    if (!ok)
        throw InvalidDue("not an ISO 8601 UTC offset");
    if (o.hour > 23)
        throw InvalidDue("UTC offset must be less than 24 hours");
    if (o.minute > 59 || o.second > 59)
        throw InvalidDue("UTC offset is out of range");
    return o;
}

// ---- the normalised form ----------------------------------------------------------------------

// ":SS" and ".f" (1 to 6 digits) after HH:MM; false on anything else.
bool read_seconds(std::string_view text, std::size_t& pos, int& second,
                  std::int64_t& microsecond) {
    second = 0;
    microsecond = 0;
    // Missing seconds are no error: pos stays put, and the caller checks what comes next.
    if (pos >= text.size() || text[pos] != ':')
        return true;
    if (!read_digits(text, pos + 1, 2, second))
        return false;
    pos += 3;
    if (pos >= text.size() || text[pos] != '.')
        return true;
    ++pos;
    std::size_t count = 0;
    while (pos + count < text.size() && text[pos + count] >= '0' && text[pos + count] <= '9')
        ++count;
    // More than six digits are refused here, where read_fraction drops them.
    if (count < 1 || count > 6)
        return false;
    // Missing digits count as zeros, so ".25" gives 250000.
    for (std::size_t i = 0; i < 6; ++i)
        microsecond = microsecond * 10 + (i < count ? text[pos + i] - '0' : 0);
    pos += count;
    return true;
}

}  // namespace

std::int64_t day_number(const Due& due) noexcept {
    return days_from_civil(due.year, due.month, due.day);
}

// Changes only the date; time, offset and is_date are carried over. The year is not checked, so
// the caller must keep the day count in range.
Due with_days(const Due& due, std::int64_t days) noexcept {
    Due out = due;
    civil_from_days(days, out.year, out.month, out.day);
    return out;
}

int iso_weekday_of(const Due& due) noexcept {
    return iso_weekday(day_number(due));
}

// Sets out only on success, so a caller's default survives a failure. There is no overflow check,
// so count must stay small; the callers here ask for at most four digits.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) noexcept {
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

bool valid_date(int year, int month, int day) noexcept {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    return day <= days_in_month(year, month);
}

bool valid_time(int hour, int minute, int second) noexcept {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// Fills from the right and pads with zeros: 7 in width 2 gives "07". The value must not be
// negative, and digits beyond the width are lost.
void append_digits(std::string& out, std::int64_t value, int width) {
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out += digits;
}

Due read_due(std::string_view value) {
    Due due;
    const std::size_t t_pos = value.find('T');
    if (t_pos == std::string_view::npos) {
        read_date(value, due);
        due.is_date = true;
        return due;
    }
    std::string text;
    text.reserve(value.size() + 8);
    for (char ch : value) {
        // Spelling "Z" as a zero offset leaves a single offset syntax to parse below.
        if (ch == 'Z') {
            text += "+00:00";
        } else {
            text.push_back(ch);
        }
    }
    const std::string_view whole(text);
    const std::size_t sep = whole.find('T');
    read_date(whole.substr(0, sep), due);
    const std::string_view rest = whole.substr(sep + 1);
    // Searched only after the "T", so the hyphens of the date are not taken for a sign.
    const std::size_t sign_pos = rest.find_first_of("+-");
    // Without a sign the length is npos and all the rest is read as a time, so a malformed time is
    // reported before a missing timezone.
    const TimeOfDay time = read_time(rest.substr(0, sign_pos));
    if (sign_pos == std::string_view::npos)
        throw InvalidDue("date-time requires a timezone");
    const TimeOfDay offset = read_offset(rest.substr(sign_pos + 1));
    due.hour = time.hour;
    due.minute = time.minute;
    due.second = time.second;
    due.microsecond = time.micro;
    due.has_offset = true;
    // "-03:30" gives (3 * 60 + 30) * 60 = 12600 seconds, made negative below.
    const std::int64_t magnitude =
        ((offset.hour * 60 + offset.minute) * 60 + std::int64_t{offset.second}) *
            MICROS_PER_SECOND +
        offset.micro;
    due.offset = rest[sign_pos] == '-' ? -magnitude : magnitude;
    return due;
}

std::optional<Due> read_normalised_due(std::string_view raw) {
    std::string text(raw);
    Due due;
    if (text.find('T') == std::string::npos) {
        // The length is tested first, which keeps the fixed positions after it inside the string.
        if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
            !read_digits(text, 0, 4, due.year) || !read_digits(text, 5, 2, due.month) ||
            !read_digits(text, 8, 2, due.day) || !valid_date(due.year, due.month, due.day)) {
            return std::nullopt;
        }
        due.is_date = true;
        return due;
    }
    // The search can resume at the same position because the replacement contains no "Z".
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at))
        text.replace(at, 1, "+00:00");
    // Sixteen characters cover YYYY-MM-DDTHH:MM, the part with fixed positions; seconds and offset
    // vary in length and are read through pos.
    if (text.size() < 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || !read_digits(text, 0, 4, due.year) ||
        !read_digits(text, 5, 2, due.month) || !read_digits(text, 8, 2, due.day) ||
        !read_digits(text, 11, 2, due.hour) || !read_digits(text, 14, 2, due.minute) ||
        !valid_date(due.year, due.month, due.day)) {
        return std::nullopt;
    }
    std::size_t pos = 16;
    // read_seconds moves pos past whatever seconds are present, so a sign must stand there; a time
    // without an offset is refused.
    if (!read_seconds(text, pos, due.second, due.microsecond) ||
        !valid_time(due.hour, due.minute, due.second) || pos >= text.size() ||
        (text[pos] != '+' && text[pos] != '-')) {
        return std::nullopt;
    }
    const bool negative = text[pos] == '-';
    int hours = 0, minutes = 0, seconds = 0;
    std::int64_t micros = 0;
    if (!read_digits(text, pos + 1, 2, hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, minutes)) {
        return std::nullopt;
    }
    // Past the sign, two digits, the colon and two digits.
    pos += 6;
    // Nothing may follow the offset.
    if (!read_seconds(text, pos, seconds, micros) || pos != text.size() || minutes > 59 ||
        seconds > 59) {
        return std::nullopt;
    }
    const std::int64_t offset =
        ((hours * 60 + minutes) * 60 + std::int64_t{seconds}) * MICROS_PER_SECOND + micros;
    // The hours have no check of their own; this limit covers them, so 23:59 passes and 24:00 does
    // not.
    if (offset >= MICROS_PER_DAY)
        return std::nullopt;
    due.has_offset = true;
    due.offset = negative ? -offset : offset;
    return due;
}

std::string format_utc_offset(std::int64_t offset) {
    if (offset == 0)
        return "+00:00";
    std::string out(1, offset < 0 ? '-' : '+');
    // The sign is split off first, since / and % on a negative value would give negative digits.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    const std::int64_t whole = magnitude / MICROS_PER_SECOND;
    const std::int64_t micros = magnitude % MICROS_PER_SECOND;
    // 19800 seconds give 19800 / 3600 = 5 and 330 % 60 = 30, written "+05:30".
    append_digits(out, whole / 3600, 2);
    out += ':';
    append_digits(out, whole / 60 % 60, 2);
    // Seconds are written even when zero if a fraction follows, because the fraction needs them in
    // front.
    if (whole % 60 != 0 || micros != 0) {
        out += ':';
        append_digits(out, whole % 60, 2);
    }
    if (micros != 0) {
        out += '.';
        append_digits(out, micros, 6);
    }
    return out;
}

std::string Due::format() const {
    std::string out;
    out.reserve(32);
    append_digits(out, year, 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day, 2);
    if (is_date)
        return out;
    out += 'T';
    append_digits(out, hour, 2);
    out += ':';
    append_digits(out, minute, 2);
    out += ':';
    append_digits(out, second, 2);
    // A fraction is written with all six digits or left out, so equal times give equal text.
    if (microsecond != 0) {
        out += '.';
        append_digits(out, microsecond, 6);
    }
    if (has_offset)
        out += format_utc_offset(offset);
    return out;
}

Due Due::truncated() const {
    Due out = *this;
    out.microsecond = 0;
    // Rounds toward zero: an offset of -1.5 seconds becomes -1 second.
    out.offset = offset / MICROS_PER_SECOND * MICROS_PER_SECOND;
    return out;
}

}  // namespace pellory_bridge
