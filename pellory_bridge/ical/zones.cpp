#include "pellory_bridge/ical/zones.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "pellory_bridge/text/ascii.hpp"

namespace pellory_bridge {

namespace {

struct ComponentDeleter {
    void operator()(icalcomponent* component) const noexcept { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

struct ZoneDeleter {
    void operator()(icaltimezone* zone) const noexcept { icaltimezone_free(zone, 1); }
};
using ZonePtr = std::unique_ptr<icaltimezone, ZoneDeleter>;

constexpr const char* WARM_UP_ZONE =
    "BEGIN:VTIMEZONE\r\nTZID:UTC+01:00\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// libical keeps its error number and scratch buffers per thread, but some of its state is
// process-wide and set up lazily by whichever call comes first: whether errors abort, its table
// of built-in zones behind the UTC zone (read from the system's zone.tab on first use; we never
// look a zone up in it, we only need UTC itself), and the year up to which time-zone changes
// are expanded (from the local clock on the first offset lookup). All of it is settled once
// here, before any thread reads an object, so that later calls only ever read it.
void init_libical() {
    static std::once_flag once;
    std::call_once(once, [] {
        icalerror_set_errors_are_fatal(0);
        (void)icaltimezone_get_utc_timezone();
        ComponentPtr component(icalparser_parse_string(WARM_UP_ZONE));
        if (!component)
            return;
        ZonePtr zone(icaltimezone_new());
        if (!zone || !icaltimezone_set_component(zone.get(), component.get()))
            return;
        component.release();  // the zone owns it now
        icaltimetype when = icaltime_null_time();
        when.year = 2000;
        when.month = 1;
        when.day = 1;
        int is_daylight = 0;
        (void)icaltimezone_get_utc_offset(zone.get(), &when, &is_daylight);
    });
}

// A STANDARD or DAYLIGHT component with exactly one DTSTART, a valid date-time, and exactly one
// TZOFFSETFROM and TZOFFSETTO (RFC 5545 3.6.5).
bool observance_is_complete(const RawComponent& observance) {
    if (observance.name != "STANDARD" && observance.name != "DAYLIGHT")
        return false;
    int starts = 0;
    int froms = 0;
    int tos = 0;
    std::optional<Due> start;
    for (const RawProperty& property : observance.properties) {
        if (property.name == "DTSTART") {
            start = read_date_time_value(property.value, property.param("VALUE"));
            if (!start || start->is_date)
                return false;
            ++starts;
        } else if (property.name == "TZOFFSETFROM" || property.name == "TZOFFSETTO") {
            if (!valid_utc_offset_value(property.value))
                return false;
            ++(property.name == "TZOFFSETFROM" ? froms : tos);
        }
    }
    if (starts != 1 || froms != 1 || tos != 1)
        return false;
    // libical does not check that it could start a rule either (a BYDAY of "31SU" crashed it):
    // each rule must give an iterator from this DTSTART.
    icaltimetype first = icaltime_null_time();
    first.year = start->year;
    first.month = start->month;
    first.day = start->day;
    first.hour = start->hour;
    first.minute = start->minute;
    first.second = start->second;
    for (const RawProperty& property : observance.properties) {
        if (property.name != "RRULE")
            continue;
        const icalrecurrencetype rule =
            icalrecurrencetype_from_string(std::string(property.value).c_str());
        if (rule.freq == ICAL_NO_RECURRENCE)
            return false;
        icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
        if (iterator == nullptr)
            return false;
        icalrecur_iterator_free(iterator);
    }
    return true;
}

// The bound on what one zone may cost. libical expands every observance of a VTIMEZONE from its
// DTSTART to a few years past the time asked for, change by change, at roughly ten microseconds
// each; a zone built to be expensive (thousands of yearly observances, each with every month
// and every weekday) kept one listing busy for minutes and hundreds of MB. The bound keeps one
// object to about a dozen milliseconds. Real zones have two observances with one change a year
// each: from a DTSTART of 1601, as some clients write, they stay within it for dues up to the
// 2190s (from 1970, up to the 2560s); later dues in such a zone read as floating.
constexpr std::size_t MAX_OBSERVANCES = 500;
constexpr std::int64_t MAX_EXPANDED_CHANGES = 1'200;

// The number of changes libical would expand for one yearly rule from the year `first` to the
// year `last`: an upper estimate from the rule's parts, never below the real count.
std::int64_t expanded_changes(std::string_view rule, int first, int last) {
    std::int64_t interval = 1;
    std::int64_t count = -1;
    std::int64_t months = 0;
    std::int64_t weekdays = 0;  // per month
    bool weekday_every_week = false;
    std::int64_t month_days = 0;
    const auto list_size = [](std::string_view value) {
        return static_cast<std::int64_t>(std::count(value.begin(), value.end(), ',')) + 1;
    };
    const auto number = [](std::string_view value) {
        std::int64_t n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9' || n > 1'000'000'000)
                break;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    while (!rule.empty()) {
        const std::size_t semicolon = rule.find(';');
        const std::string_view part = rule.substr(0, semicolon);
        const std::size_t equals = part.find('=');
        const std::string key = ascii_upper(part.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1);
        if (key == "INTERVAL") {
            interval = std::max<std::int64_t>(1, number(value));
        } else if (key == "COUNT") {
            count = number(value);
        } else if (key == "UNTIL") {
            int until = 0;
            if (read_digits(value, 0, 4, until))
                last = std::min(last, until);
        } else if (key == "BYMONTH") {
            months = list_size(value);
        } else if (key == "BYMONTHDAY") {
            month_days = list_size(value);
        } else if (key == "BYDAY") {
            // "SU" is every Sunday of the period (five a month at most), "-1SU" one of them.
            std::string_view days = value;
            while (!days.empty()) {
                const std::size_t comma = days.find(',');
                const std::string_view day = days.substr(0, comma);
                const bool ordinal = day.find_first_of("0123456789") != std::string_view::npos;
                weekdays += ordinal ? 1 : 5;
                weekday_every_week = weekday_every_week || !ordinal;
                days =
                    comma == std::string_view::npos ? std::string_view{} : days.substr(comma + 1);
            }
        }
        rule =
            semicolon == std::string_view::npos ? std::string_view{} : rule.substr(semicolon + 1);
    }
    if (months == 0)
        months = weekday_every_week ? 12 : 1;
    // Each factor capped, so that no list length overflows the product; any capped rule is far
    // past the bound anyway.
    const auto factor = [](std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 1'000); };
    const std::int64_t per_year = factor(months) * factor(weekdays) * factor(month_days);
    const std::int64_t years = last < first ? 0 : (last - first) / interval + 1;
    const std::int64_t changes = per_year * years;
    return count >= 0 ? std::min(count, changes) : changes;
}

// Whether libical may be given the zone to find an offset in the year `year`. Rules that repeat
// more often than yearly, or by hour, minute or second, are refused outright (real zones use
// none of them); so is a zone past the bounds above.
bool zone_is_safe(const RawObject& raw, const RawComponent& zone, int year) {
    static constexpr std::string_view ALLOWED[] = {"FREQ",  "INTERVAL",   "UNTIL",   "COUNT",
                                                   "BYDAY", "BYMONTHDAY", "BYMONTH", "WKST"};
    std::size_t observances = 0;
    std::int64_t changes = 0;
    for (const RawComponent& component : raw.components) {
        if (component.begin < zone.begin || component.begin >= zone.end)
            continue;
        // libical dereferences what it expects of an observance without checking (an
        // undecodable DTSTART crashes it), so every part of the zone must be well formed:
        // closed by its own END, and each observance with a valid DTSTART and both offsets.
        if (component.end == std::string::npos || !component.end_named_it)
            return false;
        if (&component == &zone)
            continue;
        if (++observances > MAX_OBSERVANCES)
            return false;
        const RawProperty* start = component.first("DTSTART");
        const std::optional<Due> first =
            start ? read_date_time_value(start->value, start->param("VALUE")) : std::nullopt;
        if (!first)
            return false;
        ++changes;
        for (const RawProperty& property : component.properties) {
            if (property.name == "RDATE") {
                changes += static_cast<std::int64_t>(
                    std::count(property.value.begin(), property.value.end(), ',') + 1);
            }
            if (property.name != "RRULE")
                continue;
            std::string_view rule = property.value;
            bool yearly = false;
            while (!rule.empty()) {
                const std::size_t semicolon = rule.find(';');
                const std::string_view part = rule.substr(0, semicolon);
                const std::size_t equals = part.find('=');
                const std::string key = ascii_upper(part.substr(0, equals));
                if (std::find(std::begin(ALLOWED), std::end(ALLOWED), key) == std::end(ALLOWED)) {
                    return false;
                }
                if (key == "FREQ") {
                    yearly = equals != std::string_view::npos &&
                             ascii_iequals(part.substr(equals + 1), "YEARLY");
                }
                rule = semicolon == std::string_view::npos ? std::string_view{}
                                                           : rule.substr(semicolon + 1);
            }
            if (!yearly)
                return false;
            // libical expands up to a few years past the year asked for.
            changes += expanded_changes(property.value, first->year, year + 5);
        }
        if (changes > MAX_EXPANDED_CHANGES)
            return false;
    }
    // Only now, within the bounds, is libical asked whether it can start each rule.
    for (const RawComponent& component : raw.components) {
        if (component.begin > zone.begin && component.begin < zone.end &&
            !observance_is_complete(component)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A zone past the bounds reads as if the object did not define it: the DUE stays floating
// (its wall-clock time as written), which is what a reader without time-zone support shows.
// Skipping the object instead would hide a foreign task entirely, and refusing it would let one
// object stop every sync.
std::optional<std::int64_t> zone_offset(const std::string& data, const RawObject& raw,
                                        std::string_view tzid, const Due& local) {
    for (const RawComponent& component : raw.components) {
        if (component.name != "VTIMEZONE" || component.end == std::string::npos)
            continue;
        if (text_value(component, "TZID", "") != tzid)
            continue;
        init_libical();
        if (!zone_is_safe(raw, component, local.year))
            return std::nullopt;
        const std::string block = data.substr(component.begin, component.end - component.begin);
        ComponentPtr vtimezone(icalparser_parse_string(block.c_str()));
        if (!vtimezone || icalcomponent_isa(vtimezone.get()) != ICAL_VTIMEZONE_COMPONENT) {
            return std::nullopt;
        }
        // libical expands every change from the first DTSTART (1970 or earlier in what
        // clients write) on each lookup; starting the rules a year before the due value cuts
        // that work several times over without changing the offset at the due value.
        icaltimetype start = icaltime_null_time();
        start.year = local.year - 1;
        start.month = 1;
        start.day = 1;
        start.zone = icaltimezone_get_utc_timezone();
        if (start.year >= 1)
            icaltimezone_truncate_vtimezone(vtimezone.get(), start, {}, 0);
        const ZonePtr zone(icaltimezone_new());
        if (!zone || !icaltimezone_set_component(zone.get(), vtimezone.get()))
            return std::nullopt;
        vtimezone.release();  // owned by the zone from here on
        icaltimetype when = icaltime_null_time();
        when.year = local.year;
        when.month = local.month;
        when.day = local.day;
        when.hour = local.hour;
        when.minute = local.minute;
        when.second = local.second;
        int is_daylight = 0;
        const std::int64_t offset = icaltimezone_get_utc_offset(zone.get(), &when, &is_daylight);
        if (offset <= -86'400 || offset >= 86'400)
            return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

bool libical_reads(const std::string& data) {
    init_libical();
    const ComponentPtr root(icalparser_parse_string(data.c_str()));
    return root != nullptr;
}

}  // namespace pellory_bridge
