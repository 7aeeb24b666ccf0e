#!/usr/bin/python3
"""Reads one calendar object with Debian's python3-icalendar and says, per kind of addition
another client makes, whether it is there: one line "ok KIND" or "missing KIND: why" each.

Usage: additions_reader.py FILE.ics EXPECTED_SUMMARY
Exit status: 0 when everything is there, 1 when something is missing, 2 when the reader itself
is missing (the test then fails instead of skipping).
"""

import sys

try:
    import icalendar
except ImportError as exc:  # the test must fail, not skip
    print(f"python3-icalendar is not installed: {exc}", file=sys.stderr)
    sys.exit(2)


def main(path, summary):
    with open(path, "rb") as source:
        calendar = icalendar.Calendar.from_ical(source.read())
    todos = list(calendar.walk("VTODO"))
    if len(todos) != 1:
        print(f"missing VTODO: found {len(todos)}")
        return 1
    todo = todos[0]
    alarms = [c for c in todo.subcomponents if c.name == "VALARM"]
    checks = {
        "SUMMARY": str(todo.get("SUMMARY")) == summary,
        "VALARM": len(alarms) >= 1 and str(alarms[0].get("DESCRIPTION")) == "Leave for the office",
        "SECOND-VALARM": len(alarms) == 2 and str(alarms[1].get("DESCRIPTION")) == "Last call",
        "LOCATION": str(todo.get("LOCATION")) == "Town hall, room 3",
        "URL": str(todo.get("URL")) == "https://example.org/passport",
        "RRULE": "RRULE" in todo and todo["RRULE"].get("FREQ") == ["YEARLY"],
        "ATTACH": str(todo.get("ATTACH")) == "https://example.org/form.pdf",
        "X-OTHER-APP": str(todo.get("X-OTHER-APP-COLOUR")) == "teal",
    }
    failed = 0
    for kind, ok in checks.items():
        if ok:
            print(f"ok {kind}")
        else:
            print(f"missing {kind}")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
