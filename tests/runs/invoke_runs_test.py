#!/usr/bin/env python3
"""start_run and cancel_run through tarn-invoke, on a copy of the stand-in."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import StandinInvokeCase  # noqa: E402


class RunCommands(StandinInvokeCase):
    temp_prefix = "tarn-invoke-runs-"

    def test_full_run_answers_its_folder_and_ends_with_done(self):
        code, lines = self.invoke("--until", "run:done,run:failed,run:stale", "start_run",
                                  '{"mode":"full","tier":"lite","livePlot":false,"stamp":"2025-03-07T09-05-00"}')
        self.assertEqual(code, 0, lines)
        folder = os.path.join(self.root, "measuring_gui_full_2025-03-07T09-05-00")
        self.assertEqual(lines[0], {"ok": folder})
        events = [line for line in lines[1:] if "event" in line]
        self.assertEqual(events[0]["event"], "run:plan")
        self.assertEqual(events[0]["payload"]["totalPoints"], 765)
        self.assertEqual(events[-1], {"event": "run:done", "target": None,
                                      "payload": {"folder": folder, "mode": "full"}})
        with open(os.path.join(folder, "tarn-gui-run.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["status"], "completed")
        self.assertIs(record["completed"], True)

    def test_cancel_without_a_run_answers_null(self):
        self.assertEqual(self.invoke("cancel_run", '{"discardOutput":true}'), (0, [{"ok": None}]))

    def test_argument_errors(self):
        for args in ['{"mode":"fast","livePlot":false}', '{"mode":"full"}',
                     '{"mode":"full","livePlot":false,"tier":"ultra"}', '{"mode":"full","livePlot":1}']:
            code, lines = self.invoke("start_run", args)
            self.assertEqual(code, 1, args)
            self.assertIn("start_run", lines[0]["error"])
        code, lines = self.invoke("cancel_run", "{}")
        self.assertEqual(code, 1)
        self.assertIn('"discardOutput"', lines[0]["error"])
        self.assertFalse([n for n in os.listdir(self.root) if n.startswith("measuring_gui_")])


if __name__ == "__main__":
    unittest.main()
