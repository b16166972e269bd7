#!/usr/bin/env python3
"""system_report and grant_counter_access through tarn-invoke, on the stand-in."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import run_invoke  # noqa: E402

INVOKE = os.environ["TARN_INVOKE"]
STANDIN = os.environ["TARN_STANDIN_CHECKOUT"]
TERMINAL = "\n  sudo sysctl -w kernel.perf_event_paranoid=0"


class SystemCheckCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tarn-invoke-syscheck-")

    def tearDown(self):
        self.dir.cleanup()

    def invoke(self, *args, extra=None, timeout=180):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir.name, "config"), HOME=self.dir.name,
                   TARN_ROOT=STANDIN)
        env.pop("TARN_BINARY", None)
        env.update(extra or {})
        return run_invoke([INVOKE, *args], env, timeout)

    def test_system_report_of_the_standin(self):
        code, lines = self.invoke("system_report")
        self.assertEqual(code, 0, lines)
        report = lines[0]["ok"]
        self.assertEqual(list(report), ["ok", "groups", "issues", "raw", "perfParanoid", "diagnosis"])
        self.assertIs(report["ok"], True)
        self.assertEqual([g["title"] for g in report["groups"]], ["System", "Memory", "Measurement"])
        for group in report["groups"]:
            for fact in group["facts"]:
                self.assertEqual(list(fact), ["label", "value"])
        for issue in report["issues"]:
            self.assertEqual(list(issue), ["severity", "title", "detail"])
        self.assertIn("Counter Discovery Results", report["raw"])
        self.assertEqual(list(report["perfParanoid"]),
                         ["value", "blocking", "target", "command", "persistPath", "canElevate"])
        self.assertIs(report["perfParanoid"]["blocking"], False)
        self.assertIsNone(report["diagnosis"])

    def test_system_report_with_a_failing_dry_run(self):
        code, lines = self.invoke("system_report", extra={"TARN_STANDIN_DRY_RUN_EXIT": "3"})
        self.assertEqual(code, 0, lines)
        report = lines[0]["ok"]
        self.assertIs(report["ok"], False)
        self.assertEqual([i["title"] for i in report["issues"]], ["The system check failed"])
        self.assertIsNone(report["perfParanoid"])

    def test_grant_without_pkexec(self):
        empty = os.path.join(self.dir.name, "empty")
        os.mkdir(empty)
        code, lines = self.invoke("grant_counter_access", extra={"PATH": empty})
        self.assertEqual(code, 1, lines)
        if any(os.path.isfile(p) for p in ("/usr/sbin/sysctl", "/sbin/sysctl")):
            expected = "This machine has no pkexec, so the setting has to be changed from a terminal:" + TERMINAL
        else:
            expected = "The system sysctl tool could not be found."
        self.assertEqual(lines, [{"error": expected}])


if __name__ == "__main__":
    unittest.main()
