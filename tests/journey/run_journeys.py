"""User journeys of a run: a quick evaluation with live curves from the home
screen to the results view, a full lite run cancelled keeping or deleting its
data, a benchmark that fails part way, and the previous-results browser over
runs the user made. The real program with the real backend and the stand-in
checkout (synthetic curves, short points); a screenshot of every screen.

    run_journeys.py QuickEvaluation   (or CancelFullRun, FailingBenchmark,
                                       FullRunResults, ThirtySavedRuns,
                                       LeftBehindProcesses, CancelAtAnyMoment,
                                       WaitingCommands)
"""
import glob
import json
import os
import shutil
import subprocess
import time

from journey import JourneyCase, give_to_user, main, wait_for

FAST = {"TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "20"}


def run_folders(checkout):
    return sorted(name for name in os.listdir(checkout) if name.startswith("measuring_gui_"))


def settle(app):
    """Waits until nothing animates (an element fading in is not yet
    interactable, and a screenshot taken meanwhile may not answer)."""
    app.wait(lambda: app.script("return document.getAnimations().filter((a) => a.playState === 'running').length === 0;"),
             "the screen to settle")


def shot(app, name):
    settle(app)
    app.shot(name)


def chart_against_slot(app, slot, min_width, min_height):
    """"same" when the chart in the slot is drawn at the slot's layout size
    (at least the minimum), else what differs."""
    return app.script(
        "const [slot, minWidth, minHeight] = arguments;"
        "const s = document.querySelector(slot);"
        "const box = s.querySelector('.chart').getAttribute('viewBox');"
        "const want = `0 0 ${Math.max(minWidth, Math.round(s.offsetWidth))} ${Math.max(minHeight, Math.round(s.offsetHeight))}`;"
        "return box === want ? 'same' : `chart ${box}, slot ${want}`;", slot, min_width, min_height)


def resize_window(app, width, height):
    """Sets the main window's size; answers the page's width once it is that."""
    app.call("POST", "/window/rect", {"width": width, "height": height})
    app.wait(lambda: app.script("return window.innerWidth;") == width, f"a window {width} px wide")
    return app.script("return window.innerWidth;")


def head_actions_outside(app):
    """The actions of the results head that do not lie wholly inside the
    window or that a click in their middle would not reach."""
    return app.script(
        "return [...document.querySelectorAll('.results-actions .btn')].filter((b) => {"
        "  const r = b.getBoundingClientRect();"
        "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
        "  return r.left < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight || !b.contains(hit);"
        "}).map((b) => `${b.textContent} at ${Math.round(b.getBoundingClientRect().left)}-${Math.round(b.getBoundingClientRect().right)}`);")


def tab_round(app):
    """Presses Tab from the top until the focus comes round again: answers
    {element: its ring (outline style, width, colour)} in the order reached."""
    app.script("document.activeElement?.blur(); return 1;")
    rings = {}
    for _ in range(60):
        app.key("\uE004")
        key, ring = app.script(
            "const e = document.activeElement;"
            "if (!e || e === document.body) return [null, null];"
            "const s = getComputedStyle(e);"
            "return [e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 40),"
            "        [s.outlineStyle, s.outlineWidth, s.outlineColor].join(' ')];")
        if key is None:
            continue
        if key in rings:
            break
        rings[key] = ring
    return rings


def kicker(app):
    return app.script("return document.querySelector('.running-kicker').textContent;")


class RunJourney(JourneyCase):
    def reach_home(self, extra=None):
        checkout = self.copy_checkout()
        env = {"TARN_ROOT": checkout, **FAST, **(extra or {})}
        app = self.start_app(env)
        app.wait_for("#app > .screen-home .system-card", limit=180)
        shot(app, "home")
        return app, checkout

    def home_with_a_held_recheck(self):
        """Home, then "Recheck system" from the menu, its system check held
        until the hold file (answered with the app and the checkout) goes."""
        hold = os.path.join(self.home, "hold-check")
        app, checkout = self.reach_home({"TARN_STANDIN_DRY_RUN_HOLD": hold})
        settle(app)
        with open(hold, "w", encoding="utf-8"):
            pass
        recheck_from_menu(app)
        return app, checkout, hold

    def percent(self, app):
        text = app.text(".running-screen .percent") or "0%"
        return int(text.rstrip("%"))


class QuickEvaluation(RunJourney):
    def test_a_quick_evaluation_with_live_curves_ends_in_the_results_view(self):
        app, checkout = self.reach_home({"TARN_STANDIN_POINT_MS": "300"})
        # Tab round the home screen: each element the keyboard reaches shows
        # the page's 2 px ring, the engine's own ring nowhere.
        rings = tab_round(app)
        for name in ("Previous results", "live-plot", "Brief", "Advanced", "status-website"):
            self.assertTrue(any(key.startswith(name) for key in rings), f"{name} among {list(rings)}")
        trace = app.script("const p = document.createElement('i'); p.style.color = 'var(--trace)';"
                           "document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c;")
        self.assertEqual({key: ring for key, ring in rings.items() if ring != f"solid 2px {trace}"}, {})
        app.script("document.activeElement.blur(); return 1;")
        app.click("#live-plot")
        app.click(".mode-quick")
        app.wait_for(".running-screen")
        self.assertEqual(kicker(app), "Quick evaluation")
        app.wait(lambda: app.text(".running-stage") not in ("", "Starting the benchmark"), "a stage of the run")
        app.wait(lambda: self.percent(app) > 0, "the bar to rise")
        app.wait_for(".running-screen .live-chart .chart polyline.curve", limit=300)
        # The chart keeps its name; the count is its description.
        self.assertRegex(app.script("return document.querySelector('.live-chart .chart > desc').textContent;"),
                         r"^\d+ measured points shown$")
        shot(app, "run-with-live-curves")
        app.wait_for(".results-screen .tile .tile-number", limit=600)
        labels = app.script("return [...document.querySelectorAll('.tile .tile-label > span')].map((s) => s.textContent);")
        self.assertEqual(labels[0], "Unloaded latency")
        self.assertIn("All reads", labels)
        self.assertEqual(app.text(".result-status"), "Complete")
        app.wait_for(".results-screen .chart-slot .chart")
        # No screenshot here: WebKitWebDriver's screenshot of the filled
        # results view does not answer (it does once the chart card is gone).
        self.assertEqual(len(run_folders(checkout)), 1)
        settle(app)
        self.assertEqual(chart_against_slot(app, ".chart-card .chart-slot", 420, 200), "same")
        # The enlarged chart is drawn at its slot's size, not at the scale of
        # the sheet's opening animation.
        app.click_button("Enlarge")
        app.wait_for(".sheet .chart-slot .chart")
        settle(app)
        self.assertEqual(chart_against_slot(app, ".sheet .chart-slot", 480, 320), "same")
        app.key("\uE00C")
        app.wait(lambda: not app.find(".overlay"), "the enlarged chart to close")
        # In narrow windows every action of the head lies inside the window
        # and takes a click there.
        for width in (1000, 800, 760):
            self.assertEqual(resize_window(app, width, 760), width)
            settle(app)
            self.assertEqual(head_actions_outside(app), [], f"at {width} px")
        # The run is listed in the previous results.
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        app.click(".history-link")
        app.wait_text(".history-match-count", "1 of 1 run")
        shot(app, "previous-results")


class CancelFullRun(RunJourney):
    def start_lite(self, app):
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        app.click(".tier-screen .tier")  # the first level of detail: lite
        app.wait_for(".running-screen")
        self.assertEqual(kicker(app), "Full run \u00b7 Lite")
        app.wait(lambda: self.percent(app) > 0, "the bar to rise", limit=300)

    def cancel(self, app, choice):
        app.click_button("Cancel", within=".running-screen")
        app.wait_for(".confirm-dialog")
        shot(app, "cancel-question")
        app.click_button(choice, within=".confirm-dialog")
        app.wait_for("#app > .screen-home", limit=120)

    def test_cancelling_with_keep_leaves_a_cancelled_run_and_with_delete_none(self):
        app, checkout = self.reach_home({"TARN_STANDIN_POINT_MS": "200"})
        self.start_lite(app)
        shot(app, "lite-run")
        self.cancel(app, "Cancel and keep data")
        self.assertEqual(len(run_folders(checkout)), 1)
        app.click(".history-link")
        app.wait_text(".history-match-count", "1 of 1 run")
        self.assertEqual(app.text(".run-card .run-status"), "Cancelled")
        shot(app, "kept-run")
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        self.start_lite(app)
        self.cancel(app, "Cancel and delete data")
        self.assertEqual(len(run_folders(checkout)), 1)


ESCAPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "escape.sh")
CLOSE_WINDOW = os.environ.get("TARN_CLOSE_WINDOW", "")


def leave_behind_command(checkout):
    """A command for every sweep of the stand-in: it starts one process of
    each way of leaving the benchmark's job (a session of its own, a cleared
    environment, a double fork with closed standard streams), their ids in a
    new folder left-behind.* of the checkout. The script is copied into the
    checkout, which the program's user may enter (the source tree may lie in
    a folder only root may enter)."""
    escape = os.path.join(checkout, "escape.sh")
    shutil.copyfile(ESCAPE, escape)
    give_to_user(escape)
    starts = " && ".join(f"/bin/sh '{escape}' {form} \"$d/{form}\"" for form in ("setsid", "setsid-env", "double-fork"))
    return f"d=$(mktemp -d '{checkout}/left-behind.XXXXXX') && {starts}"


def left_behind(checkout):
    """The ids of every process the sweeps have left behind so far."""
    pids = []
    for path in glob.glob(os.path.join(checkout, "left-behind.*", "*")):
        with open(path, encoding="utf-8") as text:
            pids.append(int(text.read()))
    return pids


def running(pids):
    """Those of pids that still run (a zombie has ended)."""
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                    alive.append(pid)
        except OSError:
            pass
    return alive


class LeftBehindProcesses(RunJourney):
    """The benchmark starts processes that leave its job; none of them
    outlives a cancel, a finished run or a confirmed close of the window."""

    def wait_gone(self, checkout, when):
        pids = left_behind(checkout)
        self.assertTrue(pids)
        self.assertTrue(wait_for(lambda: not running(pids), 30, step=0.05), f"still running after {when}: {running(pids)}")

    def test_processes_left_behind_end_with_a_cancel_a_finished_run_and_a_close(self):
        checkout = self.copy_checkout()
        env = {"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_POINT_MS": "200",
               "TARN_STANDIN_LEAVE_BEHIND": leave_behind_command(checkout)}
        app = self.start_app(env)
        app.wait_for("#app > .screen-home .system-card", limit=180)
        CancelFullRun.start_lite(self, app)
        self.assertTrue(wait_for(lambda: len(left_behind(checkout)) == 3, 60, step=0.05), "no process left behind")
        self.assertEqual(len(running(left_behind(checkout))), 3)
        CancelFullRun.cancel(self, app, "Cancel and keep data")
        self.wait_gone(checkout, "the cancel")

        # A run that ends by itself: a quick evaluation with fast points.
        app.close()
        app = self.start_app(dict(env, TARN_STANDIN_POINT_MS="0"))
        app.wait_for("#app > .screen-home .system-card", limit=180)
        app.click(".mode-quick")
        app.wait_for(".results-screen .tile .tile-number", limit=600)
        self.wait_gone(checkout, "the finished run")

        # The window closed during a run, and the close confirmed.
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        before = len(left_behind(checkout))
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        app.click(".tier-screen .tier")
        app.wait_for(".running-screen")
        self.assertTrue(wait_for(lambda: len(left_behind(checkout)) >= before + 3, 60, step=0.05), "no process left behind")
        window = self.display.windows("^Tarn Benchmark$")[0]
        subprocess.run([CLOSE_WINDOW, str(window)], check=True, env=self.display.env(), timeout=30)
        app.wait_for(".close-app-dialog")
        with app.focus_elsewhere("the window closes"):
            app.click_button("Close Tarn", within=".close-app-dialog")
        self.assertTrue(wait_for(lambda: not self.display.windows("^Tarn Benchmark$", visible=False), 60, step=0.2),
                        "the window stayed")
        self.wait_gone(checkout, "the confirmed close")


class FailingBenchmark(RunJourney):
    def test_a_benchmark_that_fails_part_way_shows_its_sentence_on_the_error_screen(self):
        app, _ = self.reach_home({"TARN_STANDIN_FAIL_AFTER": "2", "TARN_STANDIN_FAIL_MESSAGE": "Error: perf_event_paranoid is 4",
                                  "TARN_STANDIN_FAIL_EXIT": "2"})
        app.click(".mode-quick")
        app.wait_for(".run-error-screen", limit=300)
        app.wait_text(".run-error-panel h1", "Tarn could not continue")
        details = app.script("return document.querySelector('.run-error-panel pre').textContent;")
        # The backend's sentence, its first 8 lines: the exit, the counter
        # hint that the child's error output called for, then the output tail.
        lines = details.split("\n")
        self.assertEqual(lines[:3], ["The benchmark exited with code 2.", "",
                                     "Tarn needs access to the system-wide hardware performance counters. "
                                     "Ask an administrator to allow that access, then retry."], details)
        self.assertLessEqual(len(lines), 8)
        shot(app, "run-error")


class FullRunResults(RunJourney):
    def test_a_finished_full_run_shows_the_figures_load_metrics_gives(self):
        app, checkout = self.reach_home({"TARN_STANDIN_POINT_MS": "0", "TARN_STANDIN_MEM_TYPE": "DDR5",
                                         "TARN_STANDIN_MEM_FREQ": "4800", "TARN_STANDIN_CHANNELS": "2 x 64"})
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        app.click(".tier-screen .tier")
        app.wait_for(".results-screen .score-panel .score-number", limit=600)
        folder = os.path.join(checkout, run_folders(checkout)[0])
        # The same command the view was filled from, asked through the page's bridge.
        metrics = app.call("POST", "/execute/async", {"script": "const [folder, done] = arguments;"
                           "window.__TARN_BRIDGE__.invoke('load_metrics', { folder }).then(done, (e) => done(String(e)));",
                           "args": [folder]})
        self.assertIsInstance(metrics, dict, metrics)
        figures = app.script("return [...document.querySelectorAll('.results-supporting .tile-number')].map((t) => t.textContent);")
        self.assertEqual(figures, [f"{metrics['peakBandwidthGbs']:,.1f}", f"{metrics['peakSustainedGbs']:,.1f}",
                                   f"{metrics['unloadedLatencyNs']:.0f}"])
        score = app.script("return document.querySelector('.score-number').textContent;")
        self.assertEqual(score, "n/a" if metrics["tarnScore"] is None else f"{metrics['tarnScore']:.1f}")
        self.assertEqual(app.script("return document.querySelector('.results-source').textContent;"), metrics["directory"])
        self.assertEqual(app.script("return document.querySelectorAll('.chart-slot .chart polyline.curve').length;"),
                         len([c for c in metrics["curves"] if len(c["points"]) >= 2]))


class ThirtySavedRuns(RunJourney):
    def test_the_browser_shows_thirty_saved_runs_over_two_pages(self):
        checkout = self.copy_checkout()
        for day in range(1, 31):
            os.makedirs(os.path.join(checkout, f"measuring_gui_full_2025-03-{day:02d}T09-05-00"))
        app = self.start_app({"TARN_ROOT": checkout, **FAST})
        app.wait_for("#app > .screen-home .system-card", limit=180)
        settle(app)
        app.click(".history-link")
        app.wait_text(".history-match-count", "24 of 30 runs")
        shot(app, "previous-results-first-page")
        app.script("document.querySelector('.history-more').scrollIntoView({ block: 'nearest' }); return 1;")
        app.click_button("Load more")
        app.wait_text(".history-match-count", "30 of 30 runs")
        self.assertFalse(app.script("return !document.querySelector('.history-more').hidden;"))
        self.assertEqual(app.script("return document.querySelectorAll('.run-card').length;"), 30)
        shot(app, "previous-results-all")


def benchmark_processes(checkout):
    """The processes running a program of the checkout's build (the
    benchmark and its component programs), zombies left out."""
    programs = os.path.realpath(os.path.join(checkout, "build", "bin")) + os.sep
    found = []
    for pid in (int(name) for name in os.listdir("/proc") if name.isdigit()):
        try:
            if os.path.realpath(f"/proc/{pid}/exe").startswith(programs):
                found.append(pid)
        except OSError:
            pass
    return running(found)


def record_status(folder):
    try:
        with open(os.path.join(folder, "tarn-gui-run.json"), encoding="utf-8") as f:
            return json.load(f)["status"]
    except (OSError, ValueError, KeyError):
        return None


def slow_git(home):
    """A folder with a git that waits 1.5 s before it does its work, so that
    a run's start is in flight long enough for a cancel to meet it."""
    folder = os.path.join(home, "slow-bin")
    os.makedirs(folder, exist_ok=True)
    git = os.path.join(folder, "git")
    with open(git, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nsleep 1.5\nexec {shutil.which('git')} \"$@\"\n")
    os.chmod(git, 0o755)
    return folder


def recheck_from_menu(app):
    """Right-click on the home screen, then "Recheck system"."""
    app.context_click("#app > .screen-home h1")
    app.wait_for(".context-menu")
    app.script("const item = [...document.querySelectorAll('.context-menu-item')]"
               ".find((i) => i.textContent.trim() === 'Recheck system'); item.click(); return 1;")


class CancelAtAnyMoment(RunJourney):
    """A cancel pressed at any moment of a start: while the start waits in the
    page's queue behind a slow system check, while it is on its way to the
    backend, and 0 to 500 ms after it answered. Each time no benchmark
    process is left and no record of that start says running or completed."""

    MOMENTS = ["queued", "in flight", 0, 100, 250, 500]

    def test_twenty_cancels_over_every_moment_of_a_start(self):
        checkout = self.copy_checkout()
        hold = os.path.join(self.home, "hold-check")
        env = {"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_POINT_MS": "200",
               "TARN_STANDIN_DRY_RUN_HOLD": hold,
               "PATH": slow_git(self.home) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        give_to_user(self.home)
        app = self.start_app(env)
        app.wait_for("#app > .screen-home .system-card", limit=180)
        for round_number in range(20):
            moment = self.MOMENTS[round_number % len(self.MOMENTS)]
            with self.subTest(round=round_number, moment=moment):
                self.cancel_at(app, checkout, hold, moment)

    def cancel_at(self, app, checkout, hold, moment):
        before = set(run_folders(checkout))
        settle(app)
        if moment == "queued":
            with open(hold, "w", encoding="utf-8"):
                pass
            recheck_from_menu(app)
        app.click("#app > .screen-home .mode-quick")
        app.wait_for(".running-screen .run-cancel")
        new_folder = lambda: [os.path.join(checkout, n) for n in set(run_folders(checkout)) - before]  # noqa: E731
        if moment == "in flight":
            # The folder is made before the record, and the record is written
            # after git has answered.
            app.wait(lambda: new_folder() and record_status(new_folder()[0]) is None, "the start on its way")
        elif moment != "queued":
            app.wait(lambda: new_folder() and record_status(new_folder()[0]) is not None, "the start answered")
            time.sleep(moment / 1000)
        app.click_button("Cancel", within=".running-screen")
        app.click_button("Cancel and keep data", within=".confirm-dialog")
        app.wait_for("#app > .screen-home", limit=60)
        if moment == "queued":
            os.remove(hold)
            app.wait(lambda: not app.find(".system-card.is-checking") and app.script(
                "return !document.querySelector('#status-path .status-edit').disabled;"), "the check to end")
        self.assertTrue(wait_for(lambda: not benchmark_processes(checkout), 5, step=0.05),
                        f"a benchmark still runs: {benchmark_processes(checkout)}")
        made = new_folder()
        if moment == "queued":
            self.assertEqual(made, [], "a start withdrawn from the queue made a run")
        for folder in made:
            self.assertEqual(record_status(folder), "cancelled", folder)

    def test_declining_the_cancel_question_gives_the_focus_back_to_cancel(self):
        app, _ = self.reach_home({"TARN_STANDIN_POINT_MS": "1000"})
        app.click(".mode-quick")
        app.wait_for(".running-screen .run-cancel")
        settle(app)
        focused = lambda: app.script("return document.activeElement?.textContent.trim() ?? null;")  # noqa: E731
        ring = lambda: app.script("return document.activeElement.matches(':focus-visible');")  # noqa: E731
        # Escape asks the question and Escape declines it: the focus the page
        # moves after each shows its ring.
        app.key("\uE00C")
        app.wait_for(".confirm-dialog")
        self.assertEqual([focused(), ring()], ["Cancel and keep data", True])
        app.key("\uE00C")
        app.wait(lambda: not app.find(".confirm-dialog"), "the question to close")
        self.assertEqual([focused(), ring()], ["Cancel", True])
        # Tab from the top of the page reaches Cancel.
        app.script("document.activeElement?.blur(); return 1;")
        for _ in range(20):
            app.key("\uE004")
            if focused() == "Cancel":
                break
        self.assertEqual(focused(), "Cancel")
        for decline in ("escape", "Continue benchmark"):
            app.key("\uE007")  # Enter
            app.wait_for(".confirm-dialog")
            self.assertEqual(focused(), "Cancel and keep data")
            # Opened from the keyboard: the focused answer shows its ring.
            self.assertTrue(ring(), f"no focus ring on the question's answer before {decline}")
            if decline == "escape":
                app.key("\uE00C")
            else:
                app.click_button("Continue benchmark", within=".confirm-dialog")
            app.wait(lambda: not app.find(".confirm-dialog"), "the question to close")
            self.assertEqual(focused(), "Cancel", f"after {decline}")
            self.assertTrue(app.script("return document.activeElement.classList.contains('run-cancel');"))
            # Back on Cancel: with its ring after Escape, without after a click.
            self.assertEqual(ring(), decline == "escape", f"the focus ring after {decline}")
        # A double click on Cancel: the question opens, its backdrop does not
        # take the second click, and its first answer keeps the focus, so that
        # Enter answers it.
        settle(app)
        app.double_click(".running-screen .run-cancel")
        app.wait_for(".confirm-dialog")
        settle(app)
        self.assertTrue(app.find(".confirm-dialog"), "the second click closed the question")
        self.assertEqual(focused(), "Cancel and keep data")
        app.click_button("Cancel and delete data", within=".confirm-dialog")
        app.wait_for("#app > .screen-home", limit=60)


class WaitingCommands(RunJourney):
    """Commands that wait behind a slow system check never act on a screen the
    user has left, and the facts of the check are not cut while the grid has
    room."""

    def test_a_slow_start_check_holds_change_folder_back(self):
        checkout = self.copy_checkout()
        hold = os.path.join(self.home, "hold-check")
        with open(hold, "w", encoding="utf-8"):
            pass
        app = self.start_app({"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_DRY_RUN_HOLD": hold})
        app.wait_text(".loading-title", "Reading your memory system", limit=180)
        app.wait_for("#status-path .status-edit")
        self.assertTrue(app.script("return document.querySelector('#status-path .status-edit').disabled;"))
        os.remove(hold)
        app.wait_for("#app > .screen-home .system-card", limit=180)
        self.assertFalse(app.script("return document.querySelector('#status-path .status-edit').disabled;"))

    def test_a_recheck_does_not_pull_the_user_off_the_browser(self):
        app, _, hold = self.home_with_a_held_recheck()
        app.click(".history-link")
        app.wait_for("#app > .history-screen")
        os.remove(hold)
        app.wait(lambda: app.script("return document.querySelector('.history-match-count')?.textContent !== 'Loading\u2026';"),
                 "the browser's list")
        self.assertTrue(app.find("#app > .history-screen"), "the recheck took the user home")
        app.click_button("Back")
        app.wait_for("#app > .screen-home")

    def test_a_double_click_opens_the_browser_and_nothing_under_it(self):
        app, _ = self.reach_home()
        settle(app)
        app.double_click(".history-link")
        app.wait_for("#app > .history-screen")
        settle(app)
        self.assertTrue(app.find("#app > .history-screen"), "the second click pressed what lay under the link")

    def test_facts_are_not_cut_while_the_grid_has_room(self):
        app, _ = self.reach_home()
        empty = ("const grid = document.querySelector('.system-facts');"
                 "const cells = [...grid.children].map((c) => c.getBoundingClientRect());"
                 "const box = grid.getBoundingClientRect();"
                 "return Math.round(box.right - Math.max(...cells.map((c) => c.right)));")
        # A value still too long for its column (a long system name) is cut
        # with an ellipsis and shows whole on hover.
        cut_without_title = ("return [...document.querySelectorAll('.system-fact .v')]"
                             ".filter((v) => v.scrollWidth > v.clientWidth + 1 && v.title !== v.textContent)"
                             ".map((v) => v.textContent);")
        self.assertEqual(resize_window(app, 1120, 760), 1120)
        settle(app)
        self.assertLess(app.script(empty), 30, "the facts leave a column empty")
        self.assertEqual(app.script(cut_without_title), [])
        shot(app, "facts-at-1120")

    def test_the_failed_check_reads_whole_on_the_cannot_inspect_screen(self):
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_DRY_RUN_EXIT": "1"})
        app.wait_for("#app > .inspect-screen .system-card .system-fact", limit=180)
        cut = ("return [...document.querySelectorAll('.system-fact .v')]"
               ".filter((v) => v.scrollWidth > v.clientWidth + 1).map((v) => v.textContent);")
        for width, height in ((1000, 700), (800, 560)):
            self.assertEqual(resize_window(app, width, height), width)
            settle(app)
            self.assertEqual(app.script(cut), [], f"at {width} x {height}")
        shot(app, "cannot-inspect")


if __name__ == "__main__":
    main()
