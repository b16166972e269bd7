#!/usr/bin/env python3
"""Black-box checks of tarn-invoke: answers, rejections, events and waiting."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

INVOKE = os.environ["TARN_INVOKE"]


def invoke(*args, timeout=60):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_CONFIG_HOME=home, HOME=home)
        env.pop("TARN_ROOT", None)
        done = subprocess.run([INVOKE, *args], capture_output=True, text=True, env=env, timeout=timeout)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    return done.returncode, lines, done.stderr


class Harness(unittest.TestCase):
    def test_inline_command_answers_null(self):
        code, lines, _ = invoke("frontend_ready")
        self.assertEqual(code, 0)
        self.assertEqual(lines, [{"ok": None}])

    def test_unknown_and_differently_cased_names_are_not_found(self):
        for name in ["Frontend_ready", "FRONTEND_READY", "no_such_command"]:
            code, lines, _ = invoke(name, "{}")
            self.assertEqual(code, 1, name)
            self.assertEqual(lines, [{"error": f"The command {name} was not found."}])

    def test_argument_errors_name_command_and_key(self):
        cases = [("open_folder", "{}", "path"), ("open_folder", '{"path": 3}', "path"),
                 ("open_website", '{"site": "Tarn"}', "site")]
        for command, args, key in cases:
            code, lines, _ = invoke(command, args)
            self.assertEqual(code, 1)
            self.assertEqual(len(lines), 1)
            self.assertIn(command, lines[0]["error"])
            self.assertIn(f'"{key}"', lines[0]["error"])

    def test_close_application_requests_exit_zero(self):
        code, lines, _ = invoke("close_application")
        self.assertEqual(code, 0)
        self.assertEqual(lines, [{"exit": 0}, {"ok": None}])

    def test_waiting_for_an_event_that_never_comes_times_out(self):
        code, lines, _ = invoke("--until", "run:done,run:failed", "--timeout", "0.5", "frontend_ready")
        self.assertEqual(code, 3)
        self.assertEqual(lines, [{"ok": None}])

    def test_usage_errors(self):
        for args in [[], ["--confirm", "maybe", "frontend_ready"], ["frontend_ready", "{not json"],
                     ["frontend_ready", '{"a":1,"a":2}']]:
            code, _, err = invoke(*args)
            self.assertEqual(code, 2, args)
            self.assertIn("tarn-invoke:", err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
