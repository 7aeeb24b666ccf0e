#!/usr/bin/python3
"""Reads calendar objects with two independent readers, Debian's python3-icalendar and
python3-vobject, and checks the parts the task markers write: VALARM triggers (value and
RELATED), DTSTART, RRULE and RELATED-TO. Prints one line per object and reader, "ok NAME
READER" or "wrong NAME READER: what"; a reader that cannot be imported fails the test.

Usage: markers_reader.py DIR   (DIR holds NAME.ics files and cases.json)
cases.json: [{"name", "triggers": [[value, related]], "dtstart", "rrule", "parent"}], where a
trigger value is an RFC 5545 duration or a UTC date-time YYYYMMDDTHHMMSSZ, dtstart is
YYYYMMDD or YYYYMMDDTHHMMSS+HHMM (or null), rrule a dict of parts (or null), and parent a UID.
"""

import datetime
import json
import os
import sys

try:
    import icalendar
    import vobject
except ImportError as exc:  # the test must fail, not skip
    print(f"a reader is missing: {exc}", file=sys.stderr)
    sys.exit(2)


def duration_text(delta):
    seconds = int(delta.total_seconds())
    sign = "-" if seconds < 0 else ""
    seconds = abs(seconds)
    if seconds == 0:
        return "PT0S"
    if seconds % (7 * 86400) == 0:
        return f"{sign}P{seconds // (7 * 86400)}W"
    out = f"{sign}P"
    if seconds >= 86400:
        out += f"{seconds // 86400}D"
        seconds %= 86400
    if seconds:
        out += "T"
        if seconds >= 3600:
            out += f"{seconds // 3600}H"
        if seconds % 3600 >= 60:
            out += f"{seconds % 3600 // 60}M"
        if seconds % 60:
            out += f"{seconds % 60}S"
    return out


def trigger_text(value):
    if isinstance(value, datetime.timedelta):
        return duration_text(value)
    return value.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def start_text(value):
    if isinstance(value, datetime.datetime):
        offset = value.utcoffset()
        minutes = int(offset.total_seconds() // 60)
        sign = "+" if minutes >= 0 else "-"
        minutes = abs(minutes)
        return value.strftime("%Y%m%dT%H%M%S") + f"{sign}{minutes // 60:02d}{minutes % 60:02d}"
    return value.strftime("%Y%m%d")


def read_icalendar(data):
    todo = next(iter(icalendar.Calendar.from_ical(data).walk("VTODO")))
    triggers = []
    for alarm in todo.subcomponents:
        if alarm.name != "VALARM" or "X-PELLORY-ALARM" not in alarm:
            continue
        trigger = alarm["TRIGGER"]
        triggers.append([trigger_text(trigger.dt), trigger.params.get("RELATED")])
    start = todo.get("DTSTART")
    rule = todo.get("RRULE")
    related = todo.get("RELATED-TO")
    if related is None:
        related = []
    elif not isinstance(related, list):
        related = [related]
    parents = [str(r) for r in related if r.params.get("RELTYPE", "PARENT") == "PARENT"]
    return {
        "triggers": sorted(triggers, key=str),
        "dtstart": start_text(start.dt) if start is not None else None,
        "rrule": {k: [str(v) for v in vs] for k, vs in rule.items()} if rule else None,
        "parent": parents[0] if parents else None,
    }


def read_vobject(data):
    todo = vobject.readOne(data.decode("utf-8")).vtodo
    triggers = []
    for alarm in todo.contents.get("valarm", []):
        if "x-pellory-alarm" not in alarm.contents:
            continue
        trigger = alarm.trigger
        related = trigger.params.get("RELATED", [None])[0]
        triggers.append([trigger_text(trigger.value), related])
    start = todo.contents.get("dtstart", [None])[0]
    rule = todo.contents.get("rrule", [None])[0]
    rule_parts = None
    if rule is not None:
        rule_parts = {}
        for part in rule.value.split(";"):
            name, _, value = part.partition("=")
            rule_parts[name.upper()] = value.split(",")
    parents = [r.value for r in todo.contents.get("related-to", [])
               if r.params.get("RELTYPE", ["PARENT"])[0] == "PARENT"]
    return {
        "triggers": sorted(triggers, key=str),
        "dtstart": start_text(start.value) if start is not None else None,
        "rrule": rule_parts,
        "parent": parents[0] if parents else None,
    }


def expected_rrule(case):
    if case["rrule"] is None:
        return None
    return {k: (v if isinstance(v, list) else [str(v)]) for k, v in case["rrule"].items()}


def main(directory):
    with open(os.path.join(directory, "cases.json")) as source:
        cases = json.load(source)
    failed = 0
    for case in cases:
        with open(os.path.join(directory, case["name"] + ".ics"), "rb") as source:
            data = source.read()
        want = {
            "triggers": sorted(case["triggers"], key=str),
            "dtstart": case["dtstart"],
            "rrule": expected_rrule(case),
            "parent": case["parent"],
        }
        for reader, read in (("icalendar", read_icalendar), ("vobject", read_vobject)):
            try:
                got = read(data)
            except Exception as exc:  # noqa: BLE001 - any failure to read is the finding
                print(f"wrong {case['name']} {reader}: {exc!r}")
                failed = 1
                continue
            if reader == "icalendar" and got["rrule"]:
                got["rrule"] = {k: [v.upper() for v in vs] for k, vs in got["rrule"].items()}
            if got == want:
                print(f"ok {case['name']} {reader}")
            else:
                print(f"wrong {case['name']} {reader}: got {got}, want {want}")
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
