#!/usr/bin/env python3
"""The test cases that skipped under Wine, each checked against a reviewed list.

Under Wine each test program is one ctest entry, so a case that skips would
pass unseen. The windows leg has every program write GoogleTest's XML report
(GTEST_OUTPUT=xml:DIR/, one DIR/<program>.xml each); this reads the report of
every program that ctest ran through wine-run.sh, prints each skip with its own
message and the reason the list gives, and fails on:
  - a skip of a test case that the reviewed list does not name;
  - a program that left no report, whose skips could not be seen;
  - an entry of the list without a reason.
Entries that no program skipped are named, so that the list stays short.

  check-skips.py REVIEWED_LIST REPORT_DIR CTEST_JSON [CTEST_JUNIT...]
CTEST_JSON is `ctest --show-only=json-v1` for the same selection of tests.
Each CTEST_JUNIT is `ctest --output-junit` of Linux test programs that ran the
Windows program (the end-to-end cases given it as their launcher): one ctest
entry per case, so a skip shows there.
The list has one entry a line, `Suite.Test  reason`; lines starting with `#` are comments.
"""
import json
import os
import sys
import xml.etree.ElementTree as ElementTree


def read_reviewed(path):
    reviewed, problems = {}, []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, reason = (line.split(None, 1) + [""])[:2]
            if not reason:
                problems.append(f"{path}:{number}: {name} has no reason")
            reviewed[name] = reason
    return reviewed, problems


def programs_run(ctest_json):
    """The Windows programs of the selection: ctest entries that run wine-run.sh."""
    with open(ctest_json, encoding="utf-8") as file:
        tests = json.load(file).get("tests", [])
    programs = []
    for test in tests:
        command = test.get("command") or []
        if len(command) >= 2 and os.path.basename(command[0]) == "wine-run.sh":
            name = os.path.basename(command[1])
            programs.append(name[:-4] if name.lower().endswith(".exe") else name)
    return programs


def skips_of(report):
    """(test case, message) of each skipped case in one GoogleTest XML report."""
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.get("result") == "skipped" or skipped is not None:
            message = skipped.get("message", "") if skipped is not None else ""
            # The message starts with the file and line that skipped.
            message = message.split("\n", 1)[-1].strip()
            yield f"{case.get('classname')}.{case.get('name')}", message


def junit_skips_of(report):
    """(test case, message) of each skipped entry in one ctest JUnit report."""
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        if case.get("status") != "skipped" and case.find("skipped") is None:
            continue
        # GoogleTest's output: "FILE:LINE: Skipped", the message, "[  SKIPPED ] ...".
        output = case.findtext("system-out") or ""
        message = ""
        if ": Skipped\n" in output:
            message = output.split(": Skipped\n", 1)[1].split("[  SKIPPED ]", 1)[0].strip()
        yield case.get("name"), message


def main(reviewed_list, report_dir, ctest_json, junit_reports=()):
    reviewed, problems = read_reviewed(reviewed_list)
    seen = set()
    programs = programs_run(ctest_json)
    if not programs:
        problems.append("no Windows test program in the selection")
    for program in programs:
        report = os.path.join(report_dir, program + ".xml")
        if not os.path.isfile(report):
            problems.append(f"{program} left no test report ({report}), so its skips cannot be seen")
            continue
        for test, message in skips_of(report):
            seen.add(test)
            if test in reviewed:
                print(f"windows skips: {test} ({program}) skipped: {message} -- reviewed: {reviewed[test]}")
            else:
                problems.append(f"{test} ({program}) skipped ({message}) and is not on the reviewed list "
                                f"{reviewed_list}")
    for report in junit_reports:
        if not os.path.isfile(report):
            problems.append(f"no ctest report {report}, so the skips of its cases cannot be seen")
            continue
        name = os.path.basename(report)
        for test, message in junit_skips_of(report):
            seen.add(test)
            if test in reviewed:
                print(f"windows skips: {test} ({name}) skipped: {message} -- reviewed: {reviewed[test]}")
            else:
                problems.append(f"{test} ({name}) skipped ({message}) and is not on the reviewed list {reviewed_list}")
    for test in sorted(set(reviewed) - seen):
        print(f"windows skips: {test} is on the reviewed list but did not skip in this run")
    for problem in problems:
        print(f"windows skips: FAILED: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: check-skips.py REVIEWED_LIST REPORT_DIR CTEST_JSON [CTEST_JUNIT...]")
    sys.exit(main(*sys.argv[1:4], sys.argv[4:]))
