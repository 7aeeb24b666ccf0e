#pragma once
// Due values: the one reader and formatter of the dates and date-times a task carries. The task
// file may write a due in any of the common ISO 8601 forms (read_due); everything Pellory stores
// or sends holds the normalised text that Due::format writes, which read_normalised_due reads
// back. The calendar arithmetic (leap years, month lengths, ISO weeks) lives here only.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellory_bridge {

inline constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
inline constexpr std::int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// A date, or a date-time with microseconds and an optional UTC offset (microseconds east of UTC).
struct Due {
    bool is_date = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t microsecond = 0;
    bool has_offset = false;
    std::int64_t offset = 0;

    // YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SS[.ffffff] followed by format_utc_offset(offset) when
    // the value has an offset.
    std::string format() const;
    // What whole seconds can hold (RFC 5545 date-times and UTC offsets): no microseconds, the
    // offset cut to whole seconds.
    Due truncated() const;
};

// Why a due value of the task file was refused ("month must be 01 to 12").
class InvalidDue : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A trimmed @due value: YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D], YYYYWww[D], optionally followed by
// "T" and HH[:MM[:SS[.f]]] (or the basic forms) and a UTC offset (Z, +HH[:MM[:SS[.f]]], +HHMM).
// A date-time needs an offset. Throws InvalidDue with the reason.
Due read_due(std::string_view value);

// The normalised text as Due::format writes it, also accepting HH:MM without seconds and "Z"
// for +00:00; nullopt for anything else.
std::optional<Due> read_normalised_due(std::string_view text);

// +HH:MM, with :SS when the offset has seconds and .ffffff when it has microseconds; zero is
// always +00:00.
std::string format_utc_offset(std::int64_t offset);

// The due's date as days since 1970-01-01, and the due moved to another such day with its
// wall-clock time and offset kept; the ISO weekday of its date, 1 = Monday .. 7 = Sunday.
std::int64_t day_number(const Due& due) noexcept;
Due with_days(const Due& due, std::int64_t days) noexcept;
int iso_weekday_of(const Due& due) noexcept;

// Exactly `count` ASCII digits at text[pos].
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) noexcept;
// Years 1 to 9999 of the proleptic Gregorian calendar.
bool valid_date(int year, int month, int day) noexcept;
bool valid_time(int hour, int minute, int second) noexcept;
// `value` in exactly `width` decimal digits, zero-padded (the highest digits dropped).
void append_digits(std::string& out, std::int64_t value, int width);

}  // namespace pellory_bridge
