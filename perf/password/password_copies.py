"""Copies of the archive password left in the program's memory after one
export and one import in a real window.

    password_copies.py TARN_GUI_PROBE CHECKOUT [LATER_SECONDS]

On an Xvfb display of its own it starts tarn-gui (the probe build) on a copy
of the stand-in checkout that holds one saved run. A page script sends
export_encrypted_run and then import_encrypted_run with the same password;
the save and open dialogs are answered by typing a path, as a person would.
Once both answers are in, a core image of the program (gcore) is searched
for the password as UTF-8 and as UTF-16 text, and so is each of its WebKit
web processes; again after LATER_SECONDS (20 by default). Prints the counts.
A probe, not a test: it needs gdb (gcore) and xdotool.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "journey"))
from e2e_test import Display, Program, wait_for, web_processes  # noqa: E402
from journey import Dialogs  # noqa: E402

# Built at run time by the page script, so that the script's own text does
# not hold it.
PARTS = ["Probe", "Password", "7f3a9c", "d41e"]
PASSWORD = "-".join(PARTS)
RUN = "measuring_gui_quick_1741338300"

SCRIPT = """
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  var h = window.webkit.messageHandlers;
  function call(name, args) {
    return h.tarn.postMessage(JSON.stringify({ name: name, args: args })).then(function (t) { return JSON.parse(t); });
  }
  var password = %s.join('-');
  var report = {};
  call('export_encrypted_run', { folder: %s, password: password }).then(function (answer) {
    report.exported = answer;
    return call('import_encrypted_run', { password: password });
  }).then(function (answer) {
    report.imported = answer;
    password = null;
    h.tarnProbe.postMessage(JSON.stringify(report));
  }, function (e) { h.tarnProbe.postMessage(JSON.stringify({ failed: String(e) })); });
})();
"""


def count_in_core(pid, folder):
    core = os.path.join(folder, f"core.{pid}")
    done = subprocess.run(["gcore", "-o", os.path.join(folder, "core"), str(pid)], capture_output=True, timeout=300)
    if done.returncode != 0 or not os.path.exists(core):
        return None
    with open(core, "rb") as f:
        data = f.read()
    os.remove(core)
    if os.environ.get("TARN_SHOW_COPIES"):  # what surrounds each copy, to tell whose it is
        at = data.find(PASSWORD.encode())
        while at >= 0:
            print(f"  {pid}: {data[max(0, at - 48):at + len(PASSWORD) + 8]!r}")
            at = data.find(PASSWORD.encode(), at + 1)
    return {"utf8": data.count(PASSWORD.encode()), "utf16": data.count(PASSWORD.encode("utf-16-le"))}


def counts(program):
    folder = tempfile.mkdtemp(prefix="tarn-cores-")
    try:
        found = {"program": count_in_core(program.process.pid, folder)}
        for pid in web_processes(program.process.pid):
            found[f"web process {pid}"] = count_in_core(pid, folder)
        return found
    finally:
        shutil.rmtree(folder, True)


def main():
    probe, checkout = sys.argv[1], sys.argv[2]
    later = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    home = tempfile.mkdtemp(prefix="tarn-password-")
    display = Display()
    program = None
    try:
        workspace = os.path.join(home, "Tarn-2.0")
        shutil.copytree(checkout, workspace, symlinks=True)
        run = os.path.join(workspace, RUN)
        os.makedirs(run)
        with open(os.path.join(run, "notes.txt"), "w") as f:
            f.write("a saved run\n")
        destination = os.path.join(home, "run.tarnenc")
        script = os.path.join(home, "probe.js")
        with open(script, "w") as f:
            f.write(SCRIPT % (json.dumps(PARTS), json.dumps(run)))
        out = os.path.join(home, "probe.jsonl")
        program = Program(display, probe, home, {"TARN_ROOT": workspace, "TARN_PROBE_SCRIPT": script,
                                                 "TARN_PROBE_OUT": out})
        dialogs = Dialogs(display)
        # The name field takes a whole path; the open dialog's "/" opens its
        # location field.
        dialogs.press("Export encrypted results", "ctrl+a", "type:" + destination, "Return")
        dialogs.press("Restore encrypted results", "slash", "ctrl+a", "type:" + destination, "Return")

        def report():
            if not os.path.exists(out):
                return None
            with open(out, encoding="utf-8") as lines:
                for line in lines:
                    return json.loads(json.loads(line)["message"])
            return None
        answers = wait_for(report, 120, step=0.2)
        print("answers:", json.dumps(answers))
        if not answers or "error" in answers.get("exported", {}) or "error" in answers.get("imported", {}):
            raise SystemExit("export or import failed")
        print("copies of the password right after the import:", json.dumps(counts(program)))
        time.sleep(later)
        print(f"copies of the password {later:g} s later:", json.dumps(counts(program)))
    finally:
        if program:
            program.stop()
        display.stop()
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
