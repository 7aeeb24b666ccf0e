#!/usr/bin/python3
"""Reads calendar objects written by the VTODO codec with Debian's python3-icalendar and checks
them against the expectations the C++ driver wrote next to them (DIR/cases.json).

Exit status: 0 when every object reads as expected, 1 on a mismatch, 2 when the reader itself
is missing, so that a machine without python3-icalendar fails the test instead of skipping it.
"""

import datetime
import json
import pathlib
import sys

try:
    import icalendar
except ImportError as exc:  # the test must fail, not skip
    print(f"python3-icalendar is not installed: {exc}", file=sys.stderr)
    sys.exit(2)


def fail(case, message):
    print(f"{case}: {message}", file=sys.stderr)
    return 1


def check(directory, case):
    name = case["name"]
    calendar = icalendar.Calendar.from_ical((directory / f"{name}.ics").read_bytes())
    todos = list(calendar.walk("VTODO"))
    if len(todos) != 1:
        return fail(name, f"expected one VTODO, found {len(todos)}")
    todo = todos[0]
    errors = 0
    for prop, want in case["text"].items():
        got = str(todo.get(prop)) if prop in todo else None
        if got != want:
            errors += fail(name, f"{prop} is {got!r}, expected {want!r}")

    for prop, want in case.get("params", {}).items():
        prop_name, param = prop.split(";")
        got = todo[prop_name].params.get(param) if prop_name in todo else None
        if got != want:
            errors += fail(name, f"{prop} is {got!r}, expected {want!r}")

    due = case.get("due")
    if due is None:
        if "DUE" in todo:
            errors += fail(name, "unexpected DUE")
        return errors
    value = todo.decoded("DUE")
    if due["kind"] == "date":
        if type(value) is not datetime.date or value.isoformat() != due["wall"]:
            errors += fail(name, f"DUE is {value!r}, expected the date {due['wall']}")
        return errors
    if not isinstance(value, datetime.datetime) or value.tzinfo is None:
        return errors + fail(name, f"DUE is {value!r}, expected a zoned date-time")
    wall = value.replace(tzinfo=None).isoformat()
    if wall != due["wall"]:
        errors += fail(name, f"DUE wall-clock time is {wall}, expected {due['wall']}")
    offset = due["offset_seconds"]
    if due["kind"] == "zoned":
        tzid = todo["DUE"].params.get("TZID")
        if tzid != due["tzid"]:
            errors += fail(name, f"DUE TZID is {tzid!r}, expected {due['tzid']!r}")
        zones = [z for z in calendar.walk("VTIMEZONE") if str(z["TZID"]) == tzid]
        if len(zones) != 1:
            return errors + fail(name, f"expected one VTIMEZONE {tzid!r}, found {len(zones)}")
        for observance in zones[0].subcomponents:
            for prop in ("TZOFFSETFROM", "TZOFFSETTO"):
                defined = observance.decoded(prop).total_seconds()
                if defined != offset:
                    errors += fail(name, f"{prop} of {tzid} is {defined}, expected {offset}")
    # pytz keeps offsets in whole minutes; an offset with seconds is checked through the
    # VTIMEZONE definition above instead.
    if offset % 60 == 0 and value.utcoffset().total_seconds() != offset:
        errors += fail(name, f"DUE offset is {value.utcoffset()}, expected {offset} s")
    return errors


def main():
    directory = pathlib.Path(sys.argv[1])
    cases = json.loads((directory / "cases.json").read_text(encoding="utf-8"))
    errors = 0
    for case in cases:
        try:
            errors += check(directory, case)
        except Exception as exc:  # a reader failure is a finding, reported per object
            errors += fail(case["name"], f"{type(exc).__name__}: {exc}")
    print(f"{len(cases)} objects read, {errors} problems")
    return 1 if errors or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
