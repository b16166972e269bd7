#!/usr/bin/python3
"""scripts/test.sh against stand-ins for cmake and ctest (fake_ctest.py):
only the user journeys get a second try, the end of the output names the
journeys that needed it with why they first failed, every other failure
counts at once, and the output closes with "N passed, N failed"."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
HERE = os.path.dirname(os.path.abspath(__file__))

JOURNEY_FAILURE = ("Traceback (most recent call last):\n  File \"journeys.py\", line 3\n"
                   "AssertionError: waited 120 s for an element '.screen-home'; the window shows:\nConnect\n")


def test(name, labels, *outcomes, output=""):
    return {"name": name, "labels": labels, "outcomes": list(outcomes), "output": output}


class TestScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarn-test-script-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        scripts = os.path.join(self.dir, "scripts")
        os.makedirs(scripts)
        for name in ("test.sh", "test-results.py"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), scripts)
        self.write(os.path.join(scripts, "install-deps.sh"), "#!/bin/sh\nexit 0\n")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        self.write(os.path.join(bin_dir, "cmake"), "#!/bin/sh\nexit 0\n")
        self.write(os.path.join(bin_dir, "ctest"),
                   f"#!/bin/sh\nexec /usr/bin/python3 {os.path.join(HERE, 'fake_ctest.py')} \"$@\"\n")
        self.suite = os.path.join(self.dir, "suite.json")
        self.calls = os.path.join(self.dir, "calls.jsonl")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAKE_SUITE=self.suite,
                        FAKE_CALLS=self.calls)
        self.env.pop("CI", None)

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, tests, ci=False):
        with open(self.suite, "w", encoding="utf-8") as f:
            json.dump({"tests": tests}, f)
        env = dict(self.env, CI="true") if ci else self.env
        done = subprocess.run(["bash", "scripts/test.sh"], cwd=self.dir, env=env, capture_output=True, text=True,
                              timeout=60)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f]
        return done.returncode, done.stdout.splitlines(), calls

    def tries(self):
        with open(self.suite + ".tries", encoding="utf-8") as f:
            return json.load(f)

    def test_outcomes(self):
        unit_ok = test("unit.ok", ["unit"], "pass")
        cases = [
            # (what, tests, exit code zero, closing lines, tries per test)
            ("everything passes", [unit_ok, test("journey.A", ["journey"], "pass")], True,
             ["Retried: none", "2 passed, 0 failed"], {"unit.ok": 1, "journey.A": 1}),
            ("a journey passes on its second try",
             [unit_ok, test("journey.A", ["journey"], "fail", "pass", output=JOURNEY_FAILURE),
              test("journey.B", ["journey"], "pass")], True,
             ["Retried: journey.A \u2014 first failure: Failed: AssertionError: waited 120 s for an element "
              "'.screen-home'; the window shows:", "3 passed, 0 failed"],
             {"unit.ok": 1, "journey.A": 2, "journey.B": 1}),
            ("any other test gets no second try",
             [unit_ok, test("standin.flaky", ["standin"], "fail", "pass", output="boom\n"),
              test("journey.A", ["journey"], "pass")], False,
             ["Retried: none", "Failed: standin.flaky", "2 passed, 1 failed"],
             {"unit.ok": 1, "standin.flaky": 1, "journey.A": 1}),
            ("a journey that fails twice fails",
             [unit_ok, test("journey.A", ["journey"], "timeout")], False,
             ["Retried: journey.A \u2014 first failure: Timeout: no output", "Failed: journey.A (on both tries)",
              "1 passed, 1 failed"], {"unit.ok": 1, "journey.A": 2}),
        ]
        for what, tests, succeeds, closing, tries in cases:
            with self.subTest(what):
                for leftover in (self.calls, self.suite + ".tries"):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                code, lines, calls = self.run_script(tests)
                self.assertEqual(code == 0, succeeds, "\n".join(lines))
                self.assertEqual(lines[-len(closing):], closing, "\n".join(lines))
                self.assertEqual({name.split(":", 1)[1]: count for name, count in self.tries().items()}, tries)
                self.assertTrue(all("--repeat" not in call for call in calls), calls)

    def test_under_ci_the_sanitizer_build_runs_the_unit_tests_and_counts(self):
        code, lines, calls = self.run_script(
            [test("unit.ok", ["unit"], "pass"), test("standin.ok", ["standin"], "pass")], ci=True)
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertIn(["--preset", "debug", "--output-junit", "test-results/sanitizers.xml", "-L", "unit"],
                      calls)
        self.assertEqual(lines[-1], "3 passed, 0 failed")

    def test_a_ctest_that_fails_without_naming_a_test_fails_the_run(self):
        self.write(os.path.join(self.dir, "bin", "ctest"), "#!/bin/sh\necho 'CMake Error: no preset' >&2\nexit 1\n")
        code, lines, _ = self.run_script([])
        self.assertNotEqual(code, 0)
        self.assertEqual(lines[-1], "0 passed, 2 failed", "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
