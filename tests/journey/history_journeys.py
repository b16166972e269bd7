"""User journeys of the previous-results browser: narrowing the saved runs
with the search box, the type and status filters and Reset; deleting one run
and every shown run, each after its question, with the folders really gone
from the workspace and the list following. The real program with the real
backend, on a copy of the stand-in checkout holding saved runs of every kind;
a screenshot of every screen.

    history_journeys.py SearchAndFilters   (or DeleteRuns, SlowDeletions, DoubleClickDeleteQuestion)
"""
import json
import os
import time

from journey import JourneyCase, give_to_user, main
from run_journeys import FAST, resize_window, settle, shot

# The saved runs of the workspace, newest first: folder name, run record
# (mode, tier, status) or None for an older run without record, and whether
# it holds measurements.
SAVED_RUNS = [
    ("measuring_gui_full_2025-03-10T09-00-00", ("full", "standard", "completed"), True),
    ("measuring_gui_full_2025-03-09T09-00-00", ("full", "lite", "cancelled"), True),
    ("measuring_gui_quick_2025-03-08T09-00-00", ("quick", None, "completed"), True),
    ("measuring_gui_quick_2025-03-07T09-00-00", ("quick", None, "failed"), True),
    ("measuring_gui_full_2025-03-06T09-00-00", None, True),
    ("measuring_gui_quick_2025-03-05T09-00-00", ("quick", None, "completed"), True),
    ("measuring_gui_misc", None, False),
]
ALL = len(SAVED_RUNS)
QUICK = [name for name, _, _ in SAVED_RUNS if "_quick_" in name]

ESCAPE = "\ue00c"


def count_text(loaded, total):
    return f"{loaded} of {total} {'run' if total == 1 else 'runs'}"


def write_saved_run(checkout, name, record, has_data, points=5):
    folder = os.path.join(checkout, name)
    os.makedirs(folder)
    if has_data:
        measurements = os.path.join(folder, "multisequential")
        os.makedirs(os.path.join(measurements, "processed"))
        with open(os.path.join(measurements, "plotter.txt"), "w") as f:
            f.write("MEM_FREQ=4800\nN_CHANNELS=2 x 64\n")
        rows = ["rd_percentage,pause,bandwidth_mean,latency_mean"]
        for ratio in (0, 50, 100):
            for step in range(points):
                gbs = 40.0 * (0.55 + 0.45 * ratio / 100) / (1 + step * 50 / 200)
                rows.append(f"{ratio},{step * 50},{gbs},{90 + 60 * (gbs / 40) ** 2}")
        with open(os.path.join(measurements, "processed", "memory_curves.csv"), "w") as f:
            f.write("\n".join(rows) + "\n")
    if record:
        mode, tier, status = record
        with open(os.path.join(folder, "tarn-gui-run.json"), "w") as f:
            json.dump({"mode": mode, "tier": tier, "completed": status == "completed", "finishedAt": 1741597200,
                       "guiVersion": "0.1.0", "status": status, "startedAt": 1741590000, "livePlot": False,
                       "benchmarkBinary": None, "platform": "linux-x86_64", "checkoutRevision": None,
                       "figures": None, "dataStamp": None}, f, indent=2)


def add_raw_files(checkout, name, count):
    """Gives the saved run count raw files more: its deletion lasts longer."""
    raw = os.path.join(checkout, name, "multisequential", "raw")
    os.makedirs(raw)
    for number in range(count):
        with open(os.path.join(raw, f"sample-{number}.txt"), "w") as f:
            f.write("0\n")


class BrowserJourney(JourneyCase):
    def open_browser(self):
        checkout = self.copy_checkout()
        for name, record, has_data in SAVED_RUNS:
            write_saved_run(checkout, name, record, has_data)
        app = self.start_app({"TARN_ROOT": checkout})
        app.wait_for("#app > .screen-home .system-card", limit=180)
        settle(app)
        app.click(".history-link")
        app.wait_text(".history-match-count", count_text(ALL, ALL))
        settle(app)
        return app, checkout

    @staticmethod
    def shown(app):
        """The shown columns in order: {title: [status tag of each card]}."""
        pairs = app.script(
            "return [...document.querySelectorAll('.history-column')].map((c) =>"
            " [c.querySelector('h2').textContent,"
            "  [...c.querySelectorAll('.run-card')].map((card) => card.querySelector('.run-status').textContent)]);")
        return dict(pairs)

    @staticmethod
    def search(app, text):
        """Empties the search box and types text into it, as a user does."""
        box = app.wait_for(".history-search")[0]
        app.call("POST", f"/element/{box}/clear")
        app.type(".history-search", text)

    @staticmethod
    def choose(app, label, value):
        """Picks an option of the toolbar's selector labelled label, as a user
        does (WebDriver's click on an option selects it)."""
        select = f".history-toolbar select[aria-label='{label}']"
        app.click(f"{select} option[value='{value}']")
        app.wait(lambda: app.script("return document.querySelector(arguments[0]).value;", select) == value,
                 f"{label!r} to read {value!r}")

    @staticmethod
    def filter_state(app):
        return app.script(
            "const box = document.querySelector('.history-search');"
            "return [box.value, ...[...document.querySelectorAll('.history-toolbar select')].map((s) => s.value),"
            " document.activeElement === box];")

    @staticmethod
    def saved(checkout):
        return sorted(name for name in os.listdir(checkout) if name.startswith("measuring_gui_"))


class SearchAndFilters(BrowserJourney):
    def test_search_filters_and_reset_narrow_and_restore_the_list(self):
        app, _ = self.open_browser()
        shot(app, "all-runs")
        self.assertEqual(list(self.shown(app)), ["Full runs", "Quick evaluations", "Older results"])

        # The search box: a pause after typing applies it; case is ignored.
        self.search(app, "QUICK")
        app.wait_text(".history-match-count", count_text(3, 3))
        self.assertEqual(self.shown(app), {"Quick evaluations": ["Complete", "Failed", "Complete"]})
        shot(app, "search-quick")
        self.search(app, "_2025-03-07")
        app.wait_text(".history-match-count", count_text(1, 1))
        self.assertEqual(self.shown(app), {"Quick evaluations": ["Failed"]})
        self.search(app, "nothing-like-this")
        app.wait_text(".history-match-count", count_text(0, 0))
        app.wait_text(".history-empty", "No matching runs.")
        self.assertTrue(app.script("return document.querySelector('.history-clear').disabled;"))
        shot(app, "search-without-match")

        # Reset empties the box, sets both filters back and puts the focus in the box.
        app.click_button("Reset")
        app.wait_text(".history-match-count", count_text(ALL, ALL))
        self.assertEqual(self.filter_state(app), ["", "all", "all", True])

        # The type filter, then the status filter on top of it.
        self.choose(app, "Run type", "full")
        app.wait_text(".history-match-count", count_text(3, 3))
        self.assertEqual(self.shown(app), {"Full runs": ["Complete", "Cancelled", "Legacy"]})
        self.choose(app, "Run status", "partial")
        app.wait_text(".history-match-count", count_text(1, 1))
        self.assertEqual(self.shown(app), {"Full runs": ["Cancelled"]})
        shot(app, "full-and-partial")
        self.choose(app, "Run type", "unknown")
        self.choose(app, "Run status", "legacy")
        app.wait_text(".history-match-count", count_text(1, 1))
        self.assertEqual(self.shown(app), {"Older results": ["Legacy"]})
        self.assertEqual(app.text(".run-card .run-note"), "No measurements saved.")
        self.choose(app, "Run type", "all")
        self.choose(app, "Run status", "complete")
        app.wait_text(".history-match-count", count_text(3, 3))
        self.assertEqual(self.shown(app), {"Full runs": ["Complete"], "Quick evaluations": ["Complete", "Complete"]})
        shot(app, "complete-runs")

        # The filter stays while a run is looked at and is there on the way back.
        app.click_button("View results")
        app.wait_for("#app > .results-screen .tile .tile-number")
        settle(app)
        app.click_button("Back")
        app.wait_text(".history-match-count", count_text(3, 3))
        self.assertEqual(self.filter_state(app)[:3], ["", "all", "complete"])

        app.click_button("Reset")
        app.wait_text(".history-match-count", count_text(ALL, ALL))
        self.assertEqual(self.filter_state(app), ["", "all", "all", True])
        shot(app, "after-reset")


class DeleteRuns(BrowserJourney):
    @staticmethod
    def card_action(app, mode, index, label):
        """Clicks label on the index-th card of the column of mode."""
        card = f".history-column[data-mode='{mode}'] .run-card:nth-child({index + 1})"
        app.script("document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' }); return 1;", card)
        app.click_button(label, within=card)

    def question(self, app, title):
        app.wait_text(".confirm-dialog h2", title)
        settle(app)

    def test_deleting_one_run_and_every_shown_run_asks_first_and_removes_the_folders(self):
        app, checkout = self.open_browser()
        cancelled = SAVED_RUNS[1][0]
        self.assertEqual(self.shown(app)["Full runs"], ["Complete", "Cancelled", "Legacy"])

        # One run: "Keep run" keeps it, "Delete run" deletes it.
        self.card_action(app, "full", 1, "Delete")
        self.question(app, "Delete this run?")
        self.assertEqual(app.text(".confirm-dialog p"),
                         "This removes the raw measurements and processed results for this run. This cannot be undone.")
        shot(app, "delete-one-question")
        app.click_button("Keep run", within=".confirm-dialog")
        app.wait(lambda: not app.find(".confirm-dialog"), "the question to close")
        self.assertIn(cancelled, self.saved(checkout))
        self.assertEqual(app.text(".history-match-count"), count_text(ALL, ALL))

        self.card_action(app, "full", 1, "Delete")
        self.question(app, "Delete this run?")
        app.click_button("Delete run", within=".confirm-dialog")
        app.wait_text(".history-match-count", count_text(ALL - 1, ALL - 1))
        self.assertNotIn(cancelled, self.saved(checkout))
        self.assertEqual(len(self.saved(checkout)), ALL - 1)
        self.assertEqual(self.shown(app)["Full runs"], ["Complete", "Legacy"])
        shot(app, "one-deleted")

        # Every shown run: the quick evaluations. Escape keeps them.
        self.choose(app, "Run type", "quick")
        app.wait_text(".history-match-count", count_text(len(QUICK), len(QUICK)))
        app.click_button("Delete shown")
        self.question(app, f"Delete these {len(QUICK)} runs?")
        self.assertEqual(app.text(".confirm-dialog p"), "Raw data and results will be removed permanently.")
        shot(app, "delete-shown-question")
        app.key(ESCAPE)
        app.wait(lambda: not app.find(".confirm-dialog"), "the question to close")
        self.assertTrue(set(QUICK) <= set(self.saved(checkout)))

        app.click_button("Delete shown")
        self.question(app, f"Delete these {len(QUICK)} runs?")
        app.click_button("Delete runs", within=".confirm-dialog")
        app.wait_text(".history-match-count", count_text(0, 0))
        app.wait_text(".history-empty", "No matching runs.")
        # The filter was kept when the list was loaded again.
        self.assertEqual(self.filter_state(app)[1], "quick")
        remaining = [name for name, _, _ in SAVED_RUNS if name not in QUICK and name != cancelled]
        self.assertEqual(self.saved(checkout), sorted(remaining))
        shot(app, "quick-runs-deleted")

        # The others are still listed.
        app.click_button("Reset")
        app.wait_text(".history-match-count", count_text(len(remaining), len(remaining)))
        self.assertEqual(self.shown(app), {"Full runs": ["Complete", "Legacy"], "Older results": ["Legacy"]})
        shot(app, "what-is-left")


class DoubleClickDeleteQuestion(BrowserJourney):
    """A card's Delete asks "Delete this run?"; a double click on either
    answer acts once: the second click presses nothing of the browser the
    question covered (no other run opens, no folder is opened)."""

    def fake_file_manager(self):
        """xdg-open, as the program calls it for a folder, only notes the
        folder in a log; answers the log's path and a reader of its lines."""
        folder = os.path.join(self.home, "fake-bin")
        os.makedirs(folder)
        log = os.path.join(self.home, "opened.log")
        opener = os.path.join(folder, "xdg-open")
        with open(opener, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\necho "$1" >> {log}\n')
        os.chmod(opener, 0o755)
        give_to_user(self.home)

        def opened():
            if not os.path.exists(log):
                return []
            with open(log, encoding="utf-8") as f:
                return f.read().splitlines()
        return folder, opened

    def test_a_double_click_on_keep_run_or_delete_run_acts_once(self):
        checkout = self.copy_checkout()
        for name, record, has_data in SAVED_RUNS:
            write_saved_run(checkout, name, record, has_data)
        # The run deleted takes a while, as a real one does: the browser it
        # leaves stands under the second click.
        deleted = SAVED_RUNS[0][0]
        add_raw_files(checkout, deleted, 40000)
        fake_bin, opened = self.fake_file_manager()
        app = self.start_app({"TARN_ROOT": checkout, "PATH": fake_bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})
        app.wait_for("#app > .screen-home .system-card", limit=180)
        self.assertEqual(resize_window(app, 900, 640), 900)
        settle(app)
        app.click(".history-link")
        app.wait_text(".history-match-count", count_text(ALL, ALL))
        settle(app)
        app.record_screens()
        card = ".history-column[data-mode='full'] .run-card:nth-child(1)"

        for answer, left in (("Keep run", ALL), ("Delete run", ALL - 1)):
            # The card's list scrolls; its Delete is brought into view first.
            app.script("document.querySelector(arguments[0] + ' .run-link-danger').scrollIntoView({ block: 'nearest' });"
                       "return 1;", card)
            settle(app)
            app.click_button("Delete", within=card)
            app.wait_text(".confirm-dialog h2", "Delete this run?")
            settle(app)
            covered = app.controls_under_button(answer, ".confirm-dialog")
            self.assertTrue(covered, f"nothing of the browser lies under {answer!r}")
            shot(app, f"question-before-{answer.replace(' ', '-').lower()}")
            app.double_click_button(answer, within=".confirm-dialog")
            app.wait(lambda: not app.find(".confirm-dialog"), "the question to close")
            self.assertEqual([entry["screen"] for entry in app.screens_seen() if "history-screen" not in entry["screen"]],
                             [], f"a double click on {answer!r} opened another screen")
            app.wait_text(".history-match-count", count_text(left, left))
            settle(app)
            self.assertEqual(len(self.saved(checkout)), left, f"after a double click on {answer!r}")
            shot(app, f"after-double-click-on-{answer.replace(' ', '-').lower()}")
        self.assertNotIn(deleted, self.saved(checkout))

        # A folder opened on purpose now is logged after any the double
        # clicks opened: the log holds it alone.
        app.click_button("Open folder", within=".run-card:nth-child(1)")
        app.wait(lambda: opened(), "the file manager to be asked")
        self.assertEqual(len(opened()), 1, f"folders opened: {opened()}")


class SlowDeletions(BrowserJourney):
    """Twenty saved runs of 6,000 files each: a deletion lasts seconds, and
    the user goes on meanwhile. Viewing another run during a single deletion,
    and starting a quick evaluation during "Delete shown": the screen the user
    went to stays, the run's screen says it is starting until the deletion
    has ended, every run the user confirmed is deleted, and the run keeps its
    screen until its results. A second "Delete shown" and "View results" of a
    run under deletion: neither opens the run nor ends in a dialog that says
    deleted runs are still saved."""

    RUNS = 20
    FILES = 6000

    def write_large_runs(self, checkout):
        names = []
        for index in range(self.RUNS):
            name = f"measuring_gui_quick_2025-04-{index + 1:02d}T09-00-00"
            write_saved_run(checkout, name, ("quick", None, "completed"), True)
            add_raw_files(checkout, name, self.FILES)
            names.append(name)
        return names

    @staticmethod
    def screens_after(app, marker):
        """The screens seen since the first one whose class holds marker."""
        seen = [entry["screen"] for entry in app.screens_seen()]
        first = next((i for i, screen in enumerate(seen) if marker in screen), None)
        return [] if first is None else seen[first:]

    def open_large_runs(self):
        """The browser on the large runs: the app, the checkout and the runs' names."""
        checkout = self.copy_checkout()
        names = self.write_large_runs(checkout)
        app = self.start_app({"TARN_ROOT": checkout, **FAST})
        app.wait_for("#app > .screen-home .system-card", limit=180)
        settle(app)
        app.click(".history-link")
        app.wait_text(".history-match-count", count_text(self.RUNS, self.RUNS))
        settle(app)
        return app, checkout, names

    def test_the_user_goes_on_while_runs_are_deleted(self):
        app, checkout, names = self.open_large_runs()
        app.record_screens()

        # One run deleted; another one viewed meanwhile: its results stay.
        app.click_button("Delete", within=".run-card:nth-child(1)")
        app.wait_text(".confirm-dialog h2", "Delete this run?")
        settle(app)
        app.click_button("Delete run", within=".confirm-dialog")
        time.sleep(0.15)
        app.click_button("View results", within=".run-card:nth-child(2)")
        app.wait_for("#app > .results-screen .tile .tile-number", limit=120)
        self.assertNotIn(names[-1], self.saved(checkout))
        app.wait_for("#app > .results-screen")
        self.assertEqual([s for s in self.screens_after(app, "results-screen") if "results-screen" not in s], [])
        shot(app, "results-after-a-deletion")

        # Delete shown; Back at once and a quick evaluation: its screen says
        # it is starting while the deletion goes on, every run the user
        # confirmed is deleted before the run begins, and the run keeps its
        # screen to its results.
        app.click_button("Back")
        app.wait_text(".history-match-count", count_text(self.RUNS - 1, self.RUNS - 1))
        settle(app)
        app.click_button("Delete shown")
        app.wait_text(".confirm-dialog h2", f"Delete these {self.RUNS - 1} runs?")
        settle(app)
        app.click_button("Delete runs", within=".confirm-dialog")
        time.sleep(0.2)
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        app.click("#app > .screen-home .mode-quick")
        app.wait_for("#app > .running-screen")
        left = lambda: [name for name in self.saved(checkout) if name in names]  # noqa: E731
        stage = app.text(".running-stage")
        self.assertGreater(len(left()), 0, "the deletion ended before the run was asked for; make the runs larger")
        self.assertEqual(stage, "Starting the benchmark")
        app.wait_for("#app > .results-screen .tile .tile-number", limit=180)
        # The run was sent after the last deletion answered, and the deletion
        # told its outcome then: its results come later.
        self.assertEqual(left(), [])
        self.assertIsNone(app.text(".feedback-dialog"), "a dialog says runs could not be deleted")
        after_run = self.screens_after(app, "running-screen")
        self.assertEqual(after_run[0], "screen running-screen")
        self.assertEqual([s for s in after_run if "history-screen" in s], [], after_run)
        self.assertIn("results-screen", after_run[-1])
        shot(app, "results-of-a-run-started-during-deletions")

    def test_runs_under_deletion_can_be_neither_deleted_again_nor_opened(self):
        app, checkout, names = self.open_large_runs()
        # Every time the browser is shown anew (as at the end of a deletion
        # the user waited for on it).
        app.script("window.__journey_browsers = 0;"
                   "new MutationObserver((changes) => { for (const change of changes) for (const node of change.addedNodes)"
                   "  if (node.classList?.contains('history-screen')) window.__journey_browsers += 1; })"
                   ".observe(document.getElementById('app'), { childList: true });")
        app.record_screens()
        left = lambda: [name for name in self.saved(checkout) if name in names]  # noqa: E731

        app.click_button("Delete shown")
        app.wait_text(".confirm-dialog h2", f"Delete these {self.RUNS} runs?")
        settle(app)
        app.click_button("Delete runs", within=".confirm-dialog")
        app.wait(lambda: len(left()) < self.RUNS, "the first run to be deleted")
        shot(app, "deletion-under-way")

        # "Delete shown" again, as a hand would press it; should a question
        # come, the user confirms it as before.
        app.pointer_click(".history-clear")
        asked_again = bool(app.find(".confirm-dialog"))
        if asked_again:
            app.click_button("Delete runs", within=".confirm-dialog")
        # "View results" of a run under deletion.
        app.pointer_click(".run-card:nth-child(2) .run-open")
        self.assertGreater(len(left()), 0, "the deletion ended before the user's second tries; make the runs larger")

        # Every deletion the user asked for ends: the browser it began on is
        # shown anew, or a dialog tells what could not be deleted (or the
        # user has left the browser for a run's results).
        opened = lambda: [s for s in app.screens_seen() if "results-screen" in s["screen"]]  # noqa: E731
        flows = 2 if asked_again else 1
        app.wait(lambda: app.script("return window.__journey_browsers;") >= flows or app.find(".feedback-dialog")
                 or opened(), "the deletions to end", limit=180)
        self.assertEqual(opened(), [], "a run under deletion was opened")
        self.assertEqual(left(), [])
        if not app.find(".feedback-dialog"):
            app.wait_text(".history-match-count", count_text(0, 0))
        self.assertIsNone(app.text(".feedback-dialog"), "a dialog says runs are still saved while none is left")
        shot(app, "every-run-deleted")


if __name__ == "__main__":
    main()
