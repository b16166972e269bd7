#!/usr/bin/env python3
"""End-to-end tests of tarn-gui in real windows on an Xvfb display that each
test starts for itself.

Run one suite: e2e_test.py Startup|SecondInstance|CloseIdle|CloseFromPage|CloseWhileBusy|Termination|Dialogs|WebView|InvokeReading|SplashFallback
Environment (set by CTest): TARN_GUI, TARN_GUI_PROBE, TARN_CLOSE_WINDOW,
TARN_E2E_ARTEFACTS (screenshots are kept there), TARN_PROBE_JS,
TARN_STANDIN_CHECKOUT (the compiled stand-in, for a run to close over),
TARN_SANITIZED=1 in a sanitizer build (every test then also fails on a
sanitizer report in a program's standard error).

Running as root (as CI does) needs nothing special: tarn-gui uses the
WebKitGTK 4.1 API, in which the bubblewrap sandbox of the web process is off
unless a program turns it on (webkit_web_context_set_sandbox_enabled), and it
does not; so WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is not needed here, with
or without bubblewrap installed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GUI = os.environ.get("TARN_GUI", "")
PROBE = os.environ.get("TARN_GUI_PROBE", "")
CLOSE_WINDOW = os.environ.get("TARN_CLOSE_WINDOW", "")
ARTEFACTS = os.environ.get("TARN_E2E_ARTEFACTS", os.path.join(tempfile.gettempdir(), "tarn-e2e-artefacts"))
PROBE_JS = os.environ.get("TARN_PROBE_JS", os.path.join(HERE, "probe.js"))

SPLASH = "^Starting Tarn$"
MAIN = "^Tarn Benchmark$"
ALREADY_OPEN = "Tarn is already open. Use the existing window."
NO_CACHE = {"cacheControl": "no-store, no-cache, must-revalidate", "pragma": "no-cache", "expires": "0"}


def wait_for(predicate, limit, step=0.02):
    """Polls until predicate() is truthy; answers its value or None."""
    end = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


class Display:
    """An Xvfb server on a display number it picks itself (-displayfd).

    It runs with -noreset: by default an X server starts over whenever its
    last client disconnects, and a client that connects meanwhile (a program
    starting right after the readiness probe below has left) is turned away
    with "cannot open display"."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        end = time.monotonic() + 60
        while not number.endswith(b"\n") and time.monotonic() < end:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not report a display")
        self.name = ":" + number.decode().strip()
        ready = wait_for(lambda: subprocess.run(["xwininfo", "-root"], capture_output=True, env=self.env(),
                                                timeout=30).returncode == 0, 30, step=0.05)
        if not ready:
            self.stop()
            raise RuntimeError(f"the display {self.name} does not answer")

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def windows(self, pattern, visible=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", pattern]
        done = subprocess.run(args, capture_output=True, text=True, env=self.env(), timeout=30)
        return [int(line) for line in done.stdout.split()]

    def geometry(self, window):
        done = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, env=self.env(),
                              timeout=30)
        width = re.search(r"Width: (\d+)", done.stdout)
        height = re.search(r"Height: (\d+)", done.stdout)
        return (int(width.group(1)), int(height.group(1))) if width and height else None

    def properties(self, window):
        done = subprocess.run(["xprop", "-id", str(window)], capture_output=True, text=True, env=self.env(),
                              timeout=30)
        return done.stdout

    def screenshot(self, window, name, want_content=False, limit=15):
        """Keeps a picture of the window (cut from the screen, where the web
        view's drawing is) under ARTEFACTS. With want_content, retakes it
        until it is not a single colour."""
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, name)

        def take():
            info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                                  env=self.env(), timeout=30).stdout
            box = [re.search(pattern, info) for pattern in
                   (r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
                    r"Width: (\d+)", r"Height: (\d+)")]
            if not all(box):
                return None
            x, y, w, h = (int(m.group(1)) for m in box)
            done = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                                  capture_output=True, env=self.env(), timeout=60)
            if done.returncode != 0 or not os.path.exists(path):
                return None
            if not want_content:
                return path
            spread = subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                                    capture_output=True, text=True, timeout=60).stdout.strip()
            try:
                return path if float(spread) > 0.01 else None
            except ValueError:
                return None

        return wait_for(take, limit, step=0.5) if want_content else take()

    def stop(self):
        # SIGTERM lets Xvfb remove its lock file and socket; SIGKILL if it hangs.
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=15)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)


class Program:
    """tarn-gui (or the probe build) with its own home, data and cache folders."""

    def __init__(self, display, binary, home, extra_env=None):
        env = display.env()
        for key in ("TARN_ROOT", "TARN_BINARY"):
            env.pop(key, None)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "NO_AT_BRIDGE": "1",
        })
        env.update(extra_env or {})
        self.started = time.monotonic()
        self.process = subprocess.Popen([binary], cwd=home, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True)

    def elapsed(self):
        return time.monotonic() - self.started

    stderr = ""  # everything the program wrote on standard error, once it has ended

    def wait(self, limit):
        try:
            out, err = self.process.communicate(timeout=limit)
            self.stderr += err or ""
            return self.process.returncode, err
        except subprocess.TimeoutExpired:
            return None, ""

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            out, err = self.process.communicate(timeout=30)
            self.stderr += err or ""
        except (subprocess.TimeoutExpired, ValueError):
            pass


class GuiTestCase(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.home = tempfile.mkdtemp(prefix="tarn-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.programs = []
        self.addCleanup(self.check_sanitizer_reports)

    def check_sanitizer_reports(self):
        """In a sanitizer build every program of the test must have ended
        without a report."""
        if os.environ.get("TARN_SANITIZED") != "1":
            return
        for program in self.programs:
            program.stop()
            for mark in ("runtime error:", "ERROR: AddressSanitizer"):
                self.assertNotIn(mark, program.stderr)

    def start(self, binary=None, home=None, extra_env=None):
        program = Program(self.display, binary or GUI, home or self.home, extra_env)
        self.addCleanup(program.stop)
        self.programs.append(program)
        return program

    def wait_visible(self, pattern, limit):
        found = wait_for(lambda: self.display.windows(pattern), limit)
        if not found:
            self.describe_failure(pattern)
        return found[0] if found else None

    def describe_failure(self, pattern):
        """Prints what the display and the programs look like when a window
        does not appear."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              env=self.display.env(), timeout=30).stdout
        print(f"no visible window matching {pattern}; windows:\n{tree}", file=sys.stderr)
        for program in self.programs:
            code = program.process.poll()
            err = program.wait(30)[1] if code is not None else "(running)"
            print(f"program {program.process.pid}: exit code {code}; standard error:\n{err}", file=sys.stderr)


class Startup(GuiTestCase):
    def test_splash_then_main_after_frontend_ready(self):
        # The probe build with a fallback longer than the test may take: the
        # main window can only have been shown by the page's frontend_ready
        # (the program's own 25 s fallback is pinned by the unit tests).
        # Each window's page reports when it becomes visible: the splash may
        # stand for only a fraction of a second, too short to be sure of
        # catching it by looking at the display.
        out = os.path.join(self.home, "visibility.jsonl")
        program = self.start(PROBE, extra_env={"TARN_PROBE_SCRIPT": os.path.join(HERE, "visibility_probe.js"),
                                               "TARN_PROBE_OUT": out,
                                               "TARN_PROBE_SPLASH_FALLBACK_MS": str(3600 * 1000)})

        def shown():
            if not os.path.exists(out):
                return []
            with open(out, encoding="utf-8") as lines:
                return [json.loads(line)["label"] for line in lines if line.endswith("\n")]

        order = wait_for(lambda: shown() if "main" in shown() else None, 120)
        self.assertIsNotNone(order, f"the main window's page never became visible: {shown()}")
        self.assertEqual(order[0], "splash", f"the splash must be shown before the main window: {order}")
        main = self.wait_visible(MAIN, 120)
        main_at = program.elapsed()
        self.assertIsNotNone(main, "the main window never became visible")
        print(f"main window visible after {main_at:.3f} s")
        self.assertTrue(wait_for(lambda: not self.display.windows(SPLASH, visible=False), 30),
                        "the splash window is still there")
        self.assertEqual(self.display.geometry(main), (1120, 760))
        self.assertIn("_NET_WM_ICON(CARDINAL)", self.display.properties(main), "the main window has no icon")
        self.assertIsNotNone(self.display.screenshot(main, "main.png", want_content=True),
                             "the main window shows nothing")
        self.assertIsNone(program.process.poll())


class SecondInstance(GuiTestCase):
    def test_second_start_exits_with_the_sentence_and_no_window(self):
        first = self.start()
        self.assertIsNotNone(self.wait_visible(MAIN, 60))
        before = sorted(self.display.windows("Tarn", visible=False))

        second = self.start()
        code, err = second.wait(120)
        self.assertIsNotNone(code, "the second instance did not end")
        self.assertNotEqual(code, 0)
        self.assertIn(ALREADY_OPEN, err)
        self.assertEqual(sorted(self.display.windows("Tarn", visible=False)), before, "the second start made a window")
        self.assertIsNone(first.process.poll(), "the first instance must be unaffected")
        self.assertTrue(self.display.windows(MAIN))

    def test_a_lock_left_by_a_killed_instance_does_not_block(self):
        first = self.start()
        self.assertIsNotNone(self.wait_visible(MAIN, 60))
        first.stop()  # SIGKILL: the lock file stays behind
        self.assertTrue(os.path.exists(os.path.join(self.home, "config", "org.tarn.gui", "tarn-gui.lock")))
        wait_for(lambda: not self.display.windows(MAIN, visible=False), 30)
        third = self.start()
        self.assertIsNotNone(self.wait_visible(MAIN, 60))
        self.assertIsNone(third.process.poll())


class CloseIdle(GuiTestCase):
    def test_closing_the_idle_main_window_ends_with_code_zero(self):
        program = self.start()
        main = self.wait_visible(MAIN, 60)
        self.assertIsNotNone(main)
        subprocess.run([CLOSE_WINDOW, str(main)], check=True, env=self.display.env(), timeout=30)
        code, err = program.wait(60)
        self.assertEqual(code, 0, err)


class CloseFromPage(GuiTestCase):
    def test_close_application_from_the_page_ends_with_code_zero(self):
        out = os.path.join(self.home, "probe.jsonl")
        program = self.start(PROBE, extra_env={"TARN_PROBE_SCRIPT": os.path.join(HERE, "close_probe.js"),
                                               "TARN_PROBE_OUT": out})
        self.assertIsNotNone(self.wait_visible(MAIN, 60))
        code, err = program.wait(60)
        self.assertEqual(code, 0, err)
        if os.path.exists(out):  # an answer may or may not get out before the process ends
            with open(out, encoding="utf-8") as lines:
                self.assertFalse(any("refused" in line for line in lines))


def start_probe_run(test, script):
    """Starts the probe program on a copy of the stand-in checkout with a
    probe script that starts a run and reports "started <folder>". Answers
    the program, the main window, the run folder and a reader of the probe's
    messages."""
    checkout = os.environ.get("TARN_STANDIN_CHECKOUT", "")
    if not os.path.isdir(checkout):
        test.skipTest("the compiled stand-in checkout is not built")
    root = os.path.join(test.home, "Tarn-2.0")
    shutil.copytree(checkout, root, symlinks=True)
    out = os.path.join(test.home, "probe.jsonl")
    program = test.start(PROBE, extra_env={
        "TARN_PROBE_SCRIPT": os.path.join(HERE, script), "TARN_PROBE_OUT": out,
        "TARN_ROOT": root, "TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "40"})

    def messages():
        if not os.path.exists(out):
            return []
        with open(out, encoding="utf-8") as lines:
            return [json.loads(line)["message"] for line in lines]

    main = test.wait_visible(MAIN, 60)
    test.assertIsNotNone(main)
    started = wait_for(lambda: [m for m in messages() if m.startswith(("started", "start refused"))], 60)
    test.assertTrue(started and started[0].startswith("started "), started)
    return program, main, started[0][len("started "):], messages


class CloseWhileBusy(GuiTestCase):
    def test_closing_during_a_run_asks_the_page_and_close_application_ends_it(self):
        program, main, folder, messages = start_probe_run(self, "busy_probe.js")

        subprocess.run([CLOSE_WINDOW, str(main)], check=True, env=self.display.env(), timeout=30)
        # The window stays, the page is asked, and its confirmation ends the
        # run and then the program.
        self.assertTrue(wait_for(lambda: "close-requested null" in messages(), 60), messages())
        code, err = program.wait(60)
        self.assertEqual(code, 0, err)
        with open(os.path.join(folder, "tarn-gui-run.json"), encoding="utf-8") as record:
            self.assertEqual(json.load(record)["status"], "cancelled")


class Termination(GuiTestCase):
    """SIGTERM, SIGINT and the loss of the display during a run are a
    confirmed close: the run is cancelled, its record written, and the program
    ends with code 0."""

    def start_run(self):
        program, _, folder, _ = start_probe_run(self, "run_probe.js")
        return program, folder

    def check_closed(self, program, folder):
        code, err = program.wait(60)
        self.assertEqual(code, 0, err)
        with open(os.path.join(folder, "tarn-gui-run.json"), encoding="utf-8") as record:
            self.assertEqual(json.load(record)["status"], "cancelled")

    def test_sigterm_during_a_run_cancels_it_and_exits(self):
        program, folder = self.start_run()
        program.process.send_signal(signal.SIGTERM)
        self.check_closed(program, folder)

    def test_sigint_during_a_run_cancels_it_and_exits(self):
        program, folder = self.start_run()
        program.process.send_signal(signal.SIGINT)
        self.check_closed(program, folder)

    def test_losing_the_display_during_a_run_cancels_it_and_exits(self):
        program, folder = self.start_run()
        self.display.stop()
        self.check_closed(program, folder)


class Dialogs(GuiTestCase):
    def keys(self, window, *keys):
        env = self.display.env()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], env=env, timeout=30)
        for key in keys:
            if key.startswith("type:"):
                subprocess.run(["xdotool", "type", "--delay", "30", key[5:]], env=env, timeout=60)
            else:
                subprocess.run(["xdotool", "key", key], env=env, timeout=30)
            time.sleep(0.5)

    def test_dialogs_run_on_the_main_thread_and_answer_the_waiting_worker(self):
        out = os.path.join(self.home, "probe.jsonl")
        chosen = os.path.join(self.home, "chosen")
        os.makedirs(chosen)
        self.start(PROBE, extra_env={"TARN_PROBE_SCRIPT": os.devnull, "TARN_PROBE_OUT": out,
                                     "TARN_PROBE_DIALOGS": "1"})

        def answers():
            if not os.path.exists(out):
                return []
            with open(out, encoding="utf-8") as lines:
                return [json.loads(json.loads(line)["message"]) for line in lines]

        question = self.wait_visible("^Probe question$", 60)
        self.assertIsNotNone(question)
        self.assertIn("WM_TRANSIENT_FOR", self.display.properties(question))  # the main window owns it
        self.keys(question, "Return")  # OK is the default button
        self.assertTrue(wait_for(lambda: {"confirm": True} in answers(), 30), answers())

        # The trust question stands alone (no window owns it); Escape declines.
        trust = self.wait_visible("^Probe trust$", 60)
        self.assertIsNotNone(trust, answers())
        self.assertNotIn("WM_TRANSIENT_FOR", self.display.properties(trust))
        self.keys(trust, "Escape")
        self.assertTrue(wait_for(lambda: {"unowned": False} in answers(), 30), answers())

        picker = self.wait_visible("^Probe folder$", 60)
        self.assertIsNotNone(picker)
        # "/" opens the location field; the path replaces what it holds.
        self.keys(picker, "slash", "ctrl+a", "type:" + chosen + "/", "Return", "Return")
        self.assertTrue(wait_for(lambda: any("folder" in a for a in answers()), 30), answers())
        self.assertIn({"folder": chosen}, answers())


def probe_reports(path, wanted, limit):
    """The probe's reports once all wanted ones have arrived: wanted maps a
    window label to the kind of report ("invokes" comes first, "result" at
    the end with everything)."""
    def collect():
        if not os.path.exists(path):
            return None
        reports = {}
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                entry = json.loads(line)
                message = json.loads(entry["message"])
                if message["kind"] == "crash":
                    raise AssertionError(f"probe script failed in {entry['label']}: {message['data']}")
                reports[(entry["label"], message["kind"])] = message["data"]
        if all((label, kind) in reports for label, kind in wanted.items()):
            return {label: reports[(label, kind)] for label, kind in wanted.items()}
        return None
    return wait_for(collect, limit, step=0.1)


def check_assets(test, report):
    assets = report["assets"]
    for expected in ("index.html", "splash.html", "tarn.svg"):
        test.assertIn(expected, assets)
    test.assertTrue(any(p.endswith(".js") for p in assets) and any(p.endswith(".css") for p in assets))
    for path, served in assets.items():
        test.assertEqual(served.get("status"), 200, path)
        for header, value in NO_CACHE.items():
            test.assertEqual(served.get(header), value, f"{report['label']}: {path} {header}")
        policy = served.get("policy") or ""
        test.assertTrue(policy.startswith("default-src 'self'; script-src 'self'; connect-src"), policy)
        test.assertIn("frame-ancestors 'none'", policy)
    # An inline script added to the page does not run.
    test.assertFalse(report["inlineRan"], report["label"])
    test.assertTrue(any(v["directive"].startswith("script-src") for v in report["violations"]))


class WebView(GuiTestCase):
    def run_probe(self, wanted, extra_env=None):
        out = os.path.join(self.home, "probe.jsonl")
        env = {"TARN_PROBE_SCRIPT": PROBE_JS, "TARN_PROBE_OUT": out}
        env.update(extra_env or {})
        program = self.start(PROBE, extra_env=env)
        reports = probe_reports(out, wanted, 90)
        program.stop()
        self.assertIsNotNone(reports, f"the probe did not send {wanted}")
        return reports

    def test_only_the_main_page_can_invoke_and_every_asset_is_served_uncached(self):
        reports = self.run_probe({"splash": "invokes", "main": "result"})
        splash, main = reports["splash"], reports["main"]

        # The splash has neither the bridge nor the message handler.
        self.assertFalse(splash["hasHandler"])
        self.assertFalse(splash["hasBridge"])
        self.assertTrue(all(r == {"unreachable": True} for r in splash["invokes"].values()), splash["invokes"])

        # Names outside the allowed list, also by letter case, are refused
        # before the dispatcher; argument errors come from the dispatcher.
        self.assertTrue(main["hasBridge"])
        for key, name in [("unknown", "no_such_command"), ("cased", "Frontend_ready"), ("upper", "FRONTEND_READY")]:
            self.assertEqual(main["invokes"][key], {"error": f"The command {name} is not allowed."})
        self.assertEqual(main["invokes"]["argument"], {"error": 'The command open_folder needs the argument "path".'})
        check_assets(self, main)

    def test_an_invoke_from_the_splash_is_refused_by_the_shell(self):
        # The probe gives the splash the bridge as well; the shell's window
        # check must still refuse everything it sends. The main window shows a
        # page that never signals ready, so the splash stands for 25 s.
        reports = self.run_probe({"splash": "result"}, {
            "TARN_PROBE_BRIDGE_EVERYWHERE": "1",
            "TARN_PROBE_MAIN_PAGE": "__probe__/inline.html",
            "TARN_PROBE_ASSET_DIR": os.path.join(HERE, "pages")})
        splash = reports["splash"]
        refusal = 'The command frontend_ready is not allowed from the window "splash".'
        self.assertTrue(splash["hasHandler"])
        self.assertEqual(splash["invokes"]["frontend_ready_raw"], {"error": refusal})
        self.assertEqual(splash["invokes"]["bridge"], {"error": refusal})
        self.assertEqual(splash["invokes"]["argument"],
                         {"error": 'The command open_folder is not allowed from the window "splash".'})
        # The splash's own responses carry the headers too.
        check_assets(self, splash)


class InvokeReading(GuiTestCase):
    def test_a_wide_invoke_is_read_off_the_main_thread_and_an_oversized_one_refused(self):
        out = os.path.join(self.home, "probe.jsonl")
        program = self.start(PROBE, extra_env={"TARN_PROBE_SCRIPT": os.path.join(HERE, "invoke_probe.js"),
                                               "TARN_PROBE_OUT": out})

        def report():
            if not os.path.exists(out):
                return None
            with open(out, encoding="utf-8") as lines:
                for line in lines:
                    return json.loads(json.loads(line)["message"])
            return None

        result = wait_for(report, 120, step=0.1)
        program.stop()
        self.assertIsNotNone(result, "the probe did not report")
        # The main thread answered the probe while the wide call was being
        # read; the wide call was then read whole and refused by name.
        self.assertEqual(result.get("order"), ["ping", "wide"], result)
        self.assertEqual(result["wide"], {"error": "The command no_such_command is not allowed."})
        self.assertEqual(result["large"], {"error": "The call is larger than the 64 MiB that Tarn reads."})


def web_processes(parent):
    """The WebKit web processes that `parent` started."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == parent and fields[0] != "Z" and name.startswith("WebKitWebProces"):
            found.append(int(pid))
    return found


def start_probe(test, script):
    """Starts the probe program with a probe script; answers the program and a
    reader of the messages the script has sent so far."""
    out = os.path.join(test.home, "probe.jsonl")
    program = test.start(PROBE, extra_env={"TARN_PROBE_SCRIPT": os.path.join(HERE, script), "TARN_PROBE_OUT": out})

    def messages():
        if not os.path.exists(out):
            return []
        with open(out, encoding="utf-8") as lines:
            return [json.loads(line)["message"] for line in lines]
    return program, messages


class WebProcessLoss(GuiTestCase):
    def test_a_crashed_web_process_brings_the_main_page_back(self):
        program, messages = start_probe(self, "reload_probe.js")

        def boots():
            return [m for m in messages() if m.startswith("booted ")]

        self.assertIsNotNone(self.wait_visible(MAIN, 60))
        self.assertTrue(wait_for(lambda: not self.display.windows(SPLASH, visible=False), 30))
        first = wait_for(boots, 60)
        self.assertEqual(len(first or []), 1, first)
        # What a crash of the page's web process looks like from outside.
        web = wait_for(lambda: web_processes(program.process.pid), 30)
        self.assertTrue(web, "the program has no web process")
        for pid in web:
            os.kill(pid, signal.SIGKILL)

        again = wait_for(lambda: len(boots()) >= 2 and boots(), 60)
        self.assertTrue(again, "the main page did not come back")
        self.assertNotEqual(again[0], again[1])
        self.assertTrue(self.display.windows(MAIN))
        self.assertIsNone(program.process.poll())
        program.stop()
        self.assertIn('the web process of the window "main" crashed; loading its page again', program.stderr)


class TextLayout(GuiTestCase):
    def test_text_changing_fast_in_the_page_styles_keeps_the_web_process(self):
        program, messages = start_probe(self, "text_churn_probe.js")
        # The end of the churn, or a second start: a web process lost on the
        # way has its page loaded again, and the churn starts once more.
        # 1,500 layouts and paints: on a loaded machine they take minutes.
        ended = wait_for(lambda: [m for m in messages() if m.startswith("churned ") or m == "churn started"][1:], 240,
                         step=0.1)
        self.assertEqual(ended, ["churned 1500"])
        program.stop()
        self.assertNotIn("the web process of the window", program.stderr)


class SplashFallback(GuiTestCase):
    # The program waits 25 s (pinned by the unit tests); the probe is given a
    # shorter fallback so that this test does not wait that long.
    FALLBACK_SECONDS = 8

    def test_without_frontend_ready_the_main_window_shows_after_the_fallback_delay(self):
        out = os.path.join(self.home, "probe.jsonl")
        program = self.start(PROBE, extra_env={
            "TARN_PROBE_SCRIPT": PROBE_JS, "TARN_PROBE_OUT": out,
            "TARN_PROBE_SPLASH_FALLBACK_MS": str(self.FALLBACK_SECONDS * 1000),
            "TARN_PROBE_MAIN_PAGE": "__probe__/inline.html",
            "TARN_PROBE_ASSET_DIR": os.path.join(HERE, "pages")})
        splash = self.wait_visible(SPLASH, 30)
        self.assertIsNotNone(splash)
        self.assertEqual(self.display.geometry(splash), (360, 220))
        props = self.display.properties(splash)
        self.assertIn("_NET_WM_ICON(CARDINAL)", props, "the splash has no icon")
        if "_NET_WM_STATE(ATOM)" in props:
            self.assertIn("_NET_WM_STATE_ABOVE", props)
            self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        self.assertIsNotNone(self.display.screenshot(splash, "splash.png", want_content=True),
                             "the splash shows nothing")

        reports = probe_reports(out, {"main": "result"}, 60)
        self.assertIsNotNone(reports)
        self.assertFalse(reports["main"]["literalInlineRan"], "the page's inline <script> ran")
        # Without frontend_ready only the fallback shows the main window: it
        # is not there before the delay has passed (on a slow machine the
        # page may report after it).
        if self.display.windows(MAIN):
            self.assertGreaterEqual(program.elapsed(), self.FALLBACK_SECONDS,
                                    "main shown without frontend_ready before the fallback")

        main = self.wait_visible(MAIN, 120)
        shown_at = program.elapsed()
        self.assertIsNotNone(main)
        print(f"main window shown by the fallback after {shown_at:.3f} s")
        self.assertGreaterEqual(shown_at, self.FALLBACK_SECONDS)
        self.assertTrue(wait_for(lambda: not self.display.windows(SPLASH, visible=False), 30))


if __name__ == "__main__":
    suite = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0], "-v"] + ([suite] if suite else [])
    unittest.main(argv=argv)
