#!/usr/bin/env python3
"""load_metrics, list_runs and delete_run through tarn-invoke, on a copy of the
stand-in with one synthetic lite run."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import StandinInvokeCase  # noqa: E402

ONLY = "Only saved runs inside the selected Tarn workspace can be accessed."


class ResultCommands(StandinInvokeCase):
    temp_prefix = "tarn-invoke-results-"

    def test_a_run_is_listed_loaded_and_deleted(self):
        code, lines = self.invoke("--until", "run:done,run:failed,run:stale", "start_run",
                                  '{"mode":"full","tier":"lite","livePlot":false,"stamp":"2025-03-07T09-05-00"}')
        self.assertEqual(code, 0, lines)
        folder = lines[0]["ok"]

        code, lines = self.invoke("list_runs", "{}")
        self.assertEqual(code, 0, lines)
        page = lines[0]["ok"]
        self.assertEqual(list(page), ["runs", "total", "nextOffset"])
        self.assertEqual(page["total"], 1)
        entry = page["runs"][0]
        self.assertEqual(list(entry), ["folder", "name", "mode", "tier", "localStamp", "recordedAt", "complete",
                                       "hasData", "status", "curveComplete", "peakBandwidthGbs",
                                       "unloadedLatencyNs", "tarnScore", "ratioCount"])
        self.assertEqual(entry["folder"], folder)
        self.assertEqual((entry["status"], entry["hasData"], entry["ratioCount"]), ("completed", True, 51))

        code, lines = self.invoke("load_metrics", json.dumps({"folder": folder}))
        self.assertEqual(code, 0, lines)
        metrics = lines[0]["ok"]
        self.assertEqual(list(metrics), ["directory", "kernel", "unloadedLatencyNs", "peakBandwidthGbs",
                                         "peakBandwidthRatio", "peakSustainedGbs", "ratioPeaks", "ratioCount",
                                         "theoreticalGbs", "tarnScore", "scoreUnavailableReason", "curves",
                                         "system"])
        self.assertEqual(metrics["ratioCount"], len(metrics["ratioPeaks"]))
        self.assertEqual(metrics["peakBandwidthGbs"], entry["peakBandwidthGbs"])

        # The record the run wrote carries the figures and the stamp.
        with open(os.path.join(folder, "tarn-gui-run.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertIs(record["figures"]["hasData"], True)
        self.assertIsInstance(record["dataStamp"], int)

        self.assertEqual(self.invoke("delete_run", json.dumps({"folder": folder})), (0, [{"ok": None}]))
        self.assertFalse(os.path.exists(folder))
        code, lines = self.invoke("list_runs", '{"offset": 0, "query": null}')
        self.assertEqual(lines, [{"ok": {"runs": [], "total": 0, "nextOffset": None}}])

    def test_refusals(self):
        outside = os.path.join(self.dir, "measuring_gui_full_x")
        os.makedirs(outside)
        for args, text in [(["delete_run", json.dumps({"folder": outside})], ONLY),
                           (["load_metrics", json.dumps({"folder": outside})], ONLY),
                           (["delete_run", "{}"], '"folder"'),
                           (["list_runs", '{"offset": -1}'], '"offset"'),
                           (["list_runs", '{"offset": 1.5}'], '"offset"'),
                           (["list_runs", '{"query": 5}'], '"query"')]:
            code, lines = self.invoke(*args)
            self.assertEqual(code, 1, args)
            self.assertIn(text, lines[0]["error"], args)
        self.assertTrue(os.path.isdir(outside))


if __name__ == "__main__":
    unittest.main()
