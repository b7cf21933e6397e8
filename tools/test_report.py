#!/usr/bin/python3
"""Runs ctest quietly for ./run-tests: progress, a table of suites (by ctest label) with how many
passed and failed and their time, the whole output of each failure, and ctest's own summary as
the last line. Everything ctest prints goes to the log.

    test_report.py --log FILE -- ctest ARGS...
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# "12/790 Test #37: NAME ......   Passed    0.01 sec"; a name may hold blanks (a parameter's
# bytes), never a blank followed by dots.
PROGRESS = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (.*?) \.+\s*(\S.*?)\s+([\d.]+) sec\s*$")
SUMMARY = re.compile(r"^\d+% tests passed, \d+ tests? failed out of \d+")


def suites_of(ctest):
    """Test name -> its suite: the first ctest label, or the test program's name."""
    out = subprocess.run(ctest + ["--show-only=json-v1"], capture_output=True, text=True)
    try:
        tests = json.loads(out.stdout).get("tests", [])
    except ValueError:
        return {}
    suites = {}
    for t in tests:
        labels = []
        for prop in t.get("properties", []):
            if prop.get("name") == "LABELS":
                labels = prop.get("value", [])
        program = os.path.basename((t.get("command") or ["other"])[0])
        suites[t["name"]] = labels[0] if labels else program
    return suites


def short(name, width=56):
    return name if len(name) <= width else name[:width - 3] + "..."


def run(ctest, log, junit):
    tty = sys.stdout.isatty()
    done = failed = 0
    times = {}
    shown_tenth = 0
    with open(log, "a") as f, subprocess.Popen(
            ctest + ["--output-junit", junit], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace") as p:
        for line in p.stdout:
            f.write(line)
            m = PROGRESS.match(line)
            if not m:
                continue
            done, total, name, result = int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)
            # ctest fails neither a skipped test nor a disabled one.
            state = ("passed" if result == "Passed" else
                     "skipped" if "Skipped" in result or "Disabled" in result else "failed")
            times[name] = (state, float(m.group(5)))
            if state == "failed":
                failed += 1
                print(("\r\x1b[K" if tty else "") + "  FAILED: %s (%s)" % (name, result), flush=True)
            if tty:
                print("\r\x1b[K  %d/%d, %d failed  %s" % (done, total, failed, short(name)),
                      end="", flush=True)
            elif done * 10 // total > shown_tenth:
                shown_tenth = done * 10 // total
                print("  %d/%d done, %d failed" % (done, total, failed), flush=True)
        status = p.wait()
    if tty:
        print("\r\x1b[K", end="")
    return status, times


def failure_outputs(junit):
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        return []
    found = []
    for case in root.iter("testcase"):
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None:
            out = case.find("system-out")
            found.append((case.get("name"), out.text if out is not None and out.text else ""))
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--log", required=True)
    p.add_argument("ctest", nargs=argparse.REMAINDER)
    o = p.parse_args()
    ctest = [a for a in o.ctest if a != "--"]
    suites = suites_of(ctest)
    with tempfile.TemporaryDirectory() as tmp:
        junit = os.path.join(tmp, "ctest.xml")
        status, times = run(ctest, o.log, junit)
        failures = failure_outputs(junit)
    for name, output in failures:
        print("=" * 20 + " FAILED: " + name + " " + "=" * 20)
        print(output.rstrip())
    table = {}
    columns = ("passed", "failed", "skipped")
    for name, (state, seconds) in times.items():
        row = table.setdefault(suites.get(name, "other"), [0, 0, 0, 0.0])
        row[columns.index(state)] += 1
        row[3] += seconds
    print("%-20s %7s %7s %7s %9s" % (("suite",) + columns + ("time (s)",)))
    for suite in sorted(table):
        print("%-20s %7d %7d %7d %9.1f" % ((suite,) + tuple(table[suite])))
    closing = [line.rstrip("\n") for line in open(o.log) if SUMMARY.match(line)
               or line.startswith("Total Test time")]
    for line in [l for l in closing if l.startswith("Total")] + \
            [l for l in closing if SUMMARY.match(l)][-1:]:
        print(line)
    if not any(SUMMARY.match(l) for l in closing):
        # ctest ended before its summary (no tests, a bad option): say it in the usual form.
        print("%d passed, %d failed" % (sum(r[0] for r in table.values()),
                                        max(1, sum(r[1] for r in table.values()))))
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main())
