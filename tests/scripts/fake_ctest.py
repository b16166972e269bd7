#!/usr/bin/python3
"""A stand-in for ctest for tests/scripts/test_script_test.py.

The suite is the JSON file FAKE_SUITE: {"tests": [{"name", "labels",
"outcomes"}]}, where outcomes lists "pass", "fail" or "timeout" for each
try in turn (the last one repeats). Understands --preset, --output-junit,
-L, -LE and -R as ctest does (several -L must all match), writes the JUnit
file into build/<preset>/, prints lines like ctest's, and appends every
call's arguments to FAKE_CALLS. Exits 8 when a test failed, as ctest does."""
import json
import os
import re
import sys
from xml.sax.saxutils import escape, quoteattr


def main(argv):
    with open(os.environ["FAKE_SUITE"], encoding="utf-8") as f:
        suite = json.load(f)
    with open(os.environ["FAKE_CALLS"], "a", encoding="utf-8") as f:
        f.write(json.dumps(argv) + "\n")
    preset, junit, include, exclude, names = None, None, [], [], None
    i = 0
    while i < len(argv):
        arg = argv[i]
        value = argv[i + 1] if i + 1 < len(argv) else ""
        if arg == "--preset":
            preset = value
        elif arg == "--output-junit":
            junit = value
        elif arg == "-L":
            include.append(value)
        elif arg == "-LE":
            exclude.append(value)
        elif arg == "-R":
            names = value
        else:
            print(f"fake ctest: unexpected argument {arg}", file=sys.stderr)
            return 2
        i += 2
    state_path = os.environ["FAKE_SUITE"] + ".tries"
    tries = json.load(open(state_path, encoding="utf-8")) if os.path.exists(state_path) else {}
    chosen = [t for t in suite["tests"]
              if all(any(re.search(p, label) for label in t["labels"]) for p in include)
              and not any(any(re.search(p, label) for label in t["labels"]) for p in exclude)
              and (names is None or re.search(names, t["name"]))]
    cases, failed = [], []
    for number, test in enumerate(chosen, 1):
        key = f"{preset}:{test['name']}"
        outcome = test["outcomes"][min(tries.get(key, 0), len(test["outcomes"]) - 1)]
        tries[key] = tries.get(key, 0) + 1
        word = {"pass": "   Passed", "fail": "***Failed", "timeout": "***Timeout"}[outcome]
        print(f"{number}/{len(chosen)} Test #{number}: {test['name']} ......   {word}    0.01 sec")
        output = "" if outcome == "timeout" else test.get("output", "")
        status = "run" if outcome == "pass" else "fail"
        failure = "" if outcome == "pass" else '<failure message=""/>'
        cases.append(f'<testcase name={quoteattr(test["name"])} status="{status}">{failure}'
                     f"<system-out>{escape(output)}</system-out></testcase>")
        if outcome != "pass":
            failed.append(test["name"])
    with open(state_path, "w", encoding="utf-8") as f:
        json.dump(tries, f)
    if junit:
        path = os.path.join("build", preset, junit)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite>' + "".join(cases) + "</testsuite>\n")
    passed = len(chosen) - len(failed)
    percent = 100 if not chosen else passed * 100 // len(chosen)
    print(f"{percent}% tests passed, {len(failed)} tests failed out of {len(chosen)}")
    return 8 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
