#!/usr/bin/python3
"""Reads the JUnit files that `ctest --output-junit` writes, for scripts/test.sh.

  test-results.py failed RESULTS.xml              names of the failed tests, one a line
  test-results.py reason RESULTS.xml LOG NAME     why NAME failed, on one line (LOG: ctest's console output)
  test-results.py tally RESULTS.xml...            "PASSED FAILED" over every file, a test counted by its
                                                  last outcome (a later file's outcome replaces an earlier one)
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

# The lines a failing test leaves that say why: a Python exception, a
# GoogleTest failure, an assertion of the C library, a sanitizer's report.
REASON = re.compile(r"^\S*(Error|Exception)\b.*?:|^.*: Failure$|Assertion .* failed|^SUMMARY: \w+Sanitizer")


def cases(path):
    """(name, passed, output) of every test that ran, in order."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return []
    found = []
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if status not in ("run", "fail"):
            continue  # not run or disabled
        output = case.findtext("system-out") or ""
        found.append((case.get("name", ""), status == "run" and case.find("failure") is None, output))
    return found


def console_status(log, name):
    """The word ctest printed for name: Failed, Timeout, Exception, ... or ''."""
    try:
        with open(log, encoding="utf-8", errors="replace") as text:
            for line in text:
                match = re.search(r"Test\s+#\d+: " + re.escape(name) + r" \.*\s*\*+(\w[\w ]*?)\s+[\d.]+ sec", line)
                if match:
                    return match.group(1)
    except OSError:
        pass
    return ""


def reason(path, log, name):
    output = next((out for case, passed, out in cases(path) if case == name and not passed), "")
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    said = [line for line in lines if REASON.search(line)]
    if said:
        detail = said[-1]
        # A GoogleTest failure names the place; the line after it says what.
        if detail.endswith(": Failure"):
            following = lines[lines.index(detail) + 1:lines.index(detail) + 3]
            detail = " ".join([detail] + following)
    elif lines:
        detail = lines[-1]
    else:
        detail = "no output"
    status = console_status(log, name)
    text = f"{status}: {detail}" if status else detail
    return text if len(text) <= 400 else text[:397] + "..."


def main(argv):
    if len(argv) >= 2 and argv[0] == "failed":
        for name, passed, _ in cases(argv[1]):
            if not passed:
                print(name)
        return 0
    if len(argv) == 4 and argv[0] == "reason":
        print(reason(argv[1], argv[2], argv[3]))
        return 0
    if len(argv) >= 1 and argv[0] == "tally":
        outcome = {}
        for path in argv[1:]:
            for name, passed, _ in cases(path):
                outcome[name] = passed
        passed = sum(1 for ok in outcome.values() if ok)
        print(passed, len(outcome) - passed)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
