"""A keyboard-only user in the real window: real key presses on the display
(xdotool), the focus read as a screen reader reads it (AT-SPI, on the
journey's own accessibility bus). The session's WebDriver only brings the
window to each place and looks at the page; every key that matters goes
through the display.

On the home screen and on a run's results, Escape with a help bubble open
closes the bubble and nothing else, and the bubble stays closed when the
close question gives the focus back; the full runs' list takes the focus
and PageDown scrolls it; "Load more" hands the focus to the card it loaded; Tab reaches "Details" in "Folder could not be opened"; the
data table's box takes the focus and PageDown scrolls it; after Escape in
the folder picker of "Change folder" the focus is back on that button.
"Recheck system" pressed on the cannot-inspect screen keeps the focus: the
rebuilt screen's own "Recheck system" has it; while its check runs, the
system check's title holds the focus and "Checking…" is heard.
The focus never leaves the page: Shift+F10 then Escape on each screen and in
the close question gives it back to the control; Shift+Tab from each
screen's heading goes to the page's last control; a run that ends with its
live chart enlarged hands it to the results' heading. After every key the
focus stands on a shown element of the page (journey.App.after_step).

What the keys do is heard (the AT-SPI events of the program): Enter on the
copy hint of a blocked counter access says "Copied"; on a run's live chart,
on the run screen and in its enlarged view, Right, Right, Down and End move
the mark and each new reading is said, and the chart keeps its name.

    keyboard_journeys.py KeyboardOnly
"""
import os
import re
import shutil
import subprocess
import time

from history_journeys import write_saved_run
from journey import give_to_user, main, wait_for
from run_journeys import FAST, settle
from screen_reader_journeys import NOT_THE_PAGE, ReaderCase

# The run with measurements, newest, and the 24 older runs without (25 in
# all: a first page of 24 and one run more).
DATA_RUN = "measuring_gui_full_2025-03-30T09-00-00"
BARE_RUNS = [f"measuring_gui_full_2025-03-{day:02d}T09-05-00" for day in range(1, 25)]
PICKER = "Choose the Tarn folder"
FULL_LIST = ".history-column[data-mode='full'] .history-list"
HELP = "What is this?"
# What Tab stops at (the page's list of focusable elements), and whether the
# focus is on the last of them shown.
FOCUSABLE = ("button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), "
             "textarea:not([disabled]), details > summary:first-of-type, [tabindex='0']")
ON_LAST_CONTROL = ("const shown = [...document.querySelectorAll(arguments[0])]"
                   ".filter((e) => e.getClientRects().length > 0 && !e.closest('[inert]'));"
                   "return document.activeElement === shown[shown.length - 1];")
# The roles of the controls the keys go to.
CONTROL_ROLES = ("push button", "toggle button", "check box", "link", "combo box")


CHART_NAME = ("Bandwidth-latency curves. Left and right: points. Up and down: read/write mixes. "
              "Home and End: first and last point.")
COPY_LABEL = "Copy the command that grants counter access"


def blocked_dry_run(checkout, home):
    """A dry-run report of the stand-in whose counters are not accessible;
    answers its path."""
    binary = os.path.join(checkout, "build", "bin", "tarn")
    report = subprocess.run([binary, "--dry-run"], capture_output=True, text=True, timeout=120, check=True).stdout
    blocked, count = re.subn(r"Performance counter access: .*", "Performance counter access: blocked by perf_event_paranoid",
                             report)
    assert count == 1, "the stand-in's report has no counter access line"
    path = os.path.join(home, "blocked-dry-run.txt")
    with open(path, "w", encoding="utf-8") as out:
        out.write(blocked)
    give_to_user(home)
    return path


class HeardKeys:
    """KeyboardOnly's journeys of what the keys make heard: the copy hint's
    "Copied" and the live chart's readings."""

    def heard_after(self, ear, text, since, what):
        event = wait_for(lambda: ear.heard(text, since), 10, step=0.2)
        self.assertIsNotNone(event, f"{what}: {text!r} never heard")
        self.assertTrue(event.get("live"), f"{what}: {text!r} came, but not as an announcement: {event}")

    def test_enter_on_copy_says_copied(self):
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, "TARN_STANDIN_DRY_RUN_FILE": blocked_dry_run(checkout, self.home)})
        ear = self.listen()
        app.wait_for("#app > .screen-home .system-card .copy-hint", limit=180)
        settle(app)
        self.focus_window()
        self.focus_in_page(app, ".copy-hint")
        self.until("the focus on the copy hint", self.named(COPY_LABEL))
        since = time.time()
        self.key("Return")
        app.wait(lambda: app.script("return document.querySelector('.hint-bubble')?.textContent ?? '';") == "Copied",
                 "the bubble to read Copied")
        self.heard_after(ear, "Copied", since, "Enter on the copy hint")

    def chart_keys_heard(self, app, ear, chart, readout, where):
        """Focuses the live chart; Right, Right, Down and End each move the
        mark, its readout follows and each reading is heard."""
        self.focus_in_page(app, chart)
        self.until(f"the focus on the live chart ({where}), by its name", self.named(CHART_NAME))
        readings = []
        for key in ("Right", "Right", "Down", "End"):
            since = time.time()
            before = app.text(readout)
            self.key(key)
            app.wait(lambda: app.text(readout) != before, f"{key} to move the mark ({where})")
            readings.append(app.text(readout))
            self.heard_after(ear, readings[-1], since, f"{key} on the live chart ({where})")
        self.assertEqual(len(set(readings)), 4, f"the marks {where}: {readings}")
        self.until(f"the chart keeps its name ({where})", self.named(CHART_NAME))

    def test_the_live_charts_keys_are_heard(self):
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, "TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "400"})
        ear = self.listen()
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        settle(app)
        self.focus_window()
        app.click("#live-plot")
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        settle(app)
        app.click(".tier-screen .tier")
        # Enough points for the marks to move: three on a curve, two curves.
        app.wait(lambda: app.script(
            "const c = [...document.querySelectorAll('.live-chart .chart polyline.curve')];"
            "return c.length >= 2 && c.every((p) => p.points.numberOfItems >= 3);"), "three points on two curves", limit=300)
        self.chart_keys_heard(app, ear, ".running-screen .live-chart .chart", ".running-screen .chart-keyboard-readout",
                              "on the run screen")
        self.focus_in_page(app, ".live-chart-enlarge")
        self.press("Return", "the enlarged chart", self.named("Close"))
        self.chart_keys_heard(app, ear, ".sheet .chart", ".sheet .chart-keyboard-readout", "enlarged")



class KeyboardOnly(HeardKeys, ReaderCase):
    maxDiff = None

    # --- the display's keys and the focus as read

    def read(self):
        """(focused node or None, every node) of the program's tree; the
        focused node is the deepest one below the document."""
        nodes = self.tree()
        focused = [n for n in nodes if "focused" in n["states"] and n["role"] not in NOT_THE_PAGE]
        return (focused[-1] if focused else None), nodes

    def key(self, key):
        """A key pressed on the display; then, as after every step, the
        focus stands on a shown element of the page."""
        subprocess.run(["xdotool", "key", key], env=self.display.env(), check=True, timeout=30)
        self.app.after_step(f"the key {key}")

    def until(self, what, holds, limit=15):
        """Waits until holds(focused, nodes) for the tree as read; answers
        that reading, or fails with what was read last."""
        last = {}

        def check():
            last["focused"], last["nodes"] = self.read()
            return holds(last["focused"], last["nodes"])
        if not wait_for(check, limit, step=0.3):
            focused = last["focused"]
            raise AssertionError(f"{what}; the focus is on "
                                 f"{(focused['role'], focused['name']) if focused else None}")
        return last["focused"], last["nodes"]

    def press(self, key, what, holds, limit=15):
        self.key(key)
        return self.until(f"after {key}: {what}", holds, limit)

    @staticmethod
    def named(name):
        return lambda focused, _nodes: focused is not None and focused["name"] == name

    @staticmethod
    def help_button(focused):
        return focused is not None and focused["role"] == "push button" and focused["name"].startswith(HELP)

    @staticmethod
    def bubbles(nodes):
        return [n for n in nodes if n["role"] == "tool tip"]

    @staticmethod
    def dialog(nodes, title):
        return [n for n in nodes if n["name"] == title and n["role"] in ("alert", "dialog")]

    def focus_in_page(self, app, css):
        """The page moves the focus to the element (a place to start the
        keys from)."""
        app.script("document.querySelector(arguments[0]).focus(); return 1;", css)

    # --- the journey

    def workspace(self):
        checkout = self.copy_checkout()
        write_saved_run(checkout, DATA_RUN, ("full", "lite", "completed"), True, points=15)
        for name in BARE_RUNS:
            os.makedirs(os.path.join(checkout, name))
        return checkout

    def escape_closes_the_bubble_only(self, app, screen):
        """With the focus on a help button and its bubble open: Escape
        closes the bubble, and the screen and the focus stay."""
        self.until(f"a help bubble open on {screen}", lambda f, nodes: self.help_button(f) and self.bubbles(nodes))
        focused, nodes = self.press("Escape", "the bubble to close", lambda f, nodes: not self.bubbles(nodes))
        self.assertTrue(self.help_button(focused), f"the focus left the help button on {screen}: {focused}")
        self.assertEqual(self.dialog(nodes, "Close Tarn?"), [], f"Escape on {screen} asked to close")
        self.assertTrue(app.find(f"#app > .{screen}"), f"Escape left the {screen} screen")

    def test_a_keyboard_user_goes_through_the_window(self):
        checkout = self.workspace()
        app = self.start_app({"TARN_ROOT": checkout})
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        settle(app)
        self.focus_window()

        # Home: Tab to the system check's help button, its bubble opens.
        for _ in range(30):
            if self.help_button(self.read()[0]):
                break
            self.key("Tab")
        self.escape_closes_the_bubble_only(app, "screen-home")
        help_name = self.read()[0]["name"]
        # The next Escape asks to close; Escape there gives the focus back
        # to the help button, whose bubble stays closed.
        self.press("Escape", "the close question", lambda f, nodes: self.dialog(nodes, "Close Tarn?"))
        _, nodes = self.press("Escape", "the focus back on the help button",
                              lambda f, nodes: not self.dialog(nodes, "Close Tarn?") and self.named(help_name)(f, nodes))
        self.assertEqual(self.bubbles(nodes), [], "the bubble opened again")

        # The previous results: "Load more" hands the focus to the card it loaded.
        app.click(".history-link")
        app.wait_text(".history-match-count", "24 of 25 runs")
        settle(app)
        # The column's list of runs takes the focus, named by the column,
        # and PageDown scrolls it.
        self.focus_in_page(app, FULL_LIST)
        self.until("the focus on the full runs' list", self.named("Full runs"))
        self.key("Next")
        app.wait(lambda: app.script("return document.querySelector(arguments[0]).scrollTop > 0;", FULL_LIST),
                 "PageDown to scroll the list")
        self.focus_in_page(app, ".history-more")
        self.until("the focus on Load more", self.named("Load more"))
        self.press("Return", "the focus on the loaded card's first control", self.named("Open folder"))
        app.wait_text(".history-match-count", "25 of 25 runs")
        self.assertEqual(app.script(
            "const cards = [...document.querySelectorAll('.run-card')];"
            "return cards.indexOf(document.activeElement.closest('.run-card'));"), 24, "not the loaded card")

        # Its folder is gone: "Folder could not be opened", whose Details
        # Tab reaches.
        shutil.rmtree(os.path.join(checkout, BARE_RUNS[0]))
        self.press("Return", "the error dialog", lambda f, nodes: self.dialog(nodes, "Folder could not be opened")
                   and f is not None and f["name"] == "Close")
        self.press("Tab", "Try again", self.named("Try again"))
        self.press("Tab", "Details", self.named("Details"))
        self.press("Tab", "round to Close", self.named("Close"))
        self.press("shift+Tab", "back to Details", self.named("Details"))
        self.press("Escape", "the dialog closed, the focus back on Open folder",
                   lambda f, nodes: not self.dialog(nodes, "Folder could not be opened") and self.named("Open folder")(f, nodes))

        # The run's results: the bubble of a tile's help button.
        self.focus_in_page(app, ".run-card .run-open")
        self.until("the focus on View results", self.named("View results"))
        self.key("Return")
        app.wait_for("#app > .results-screen .tile .hint")
        settle(app)
        self.focus_in_page(app, ".results-screen .tile .hint")
        self.escape_closes_the_bubble_only(app, "results-screen")

        # The data table: its box takes the focus and PageDown scrolls it.
        self.focus_in_page(app, ".curve-data summary")
        self.until("the focus on Data table", self.named("Data table"))
        self.key("Return")
        app.wait_for(".curve-data .table-scroll")
        self.press("Tab", "the mix selector", lambda f, nodes: f is not None and f["role"] == "combo box")
        self.press("Tab", "the table's box, named by its caption", self.named("100% reads / 0% writes"))
        rows = app.script("const b = document.querySelector('.table-scroll');"
                          "return [b.scrollTop, b.scrollHeight > b.clientHeight];")
        self.assertEqual(rows, [0, True], "the rows do not overflow their box")
        self.key("Next")
        app.wait(lambda: app.script("return document.querySelector('.table-scroll').scrollTop > 0;"),
                 "PageDown to scroll the rows")

        # "Change folder": Escape in its folder picker gives it the focus back.
        self.focus_in_page(app, "#status-path .status-edit")
        self.until("the focus on Change folder", self.named("Change Tarn folder"))
        self.key("Return")
        self.dialogs.cancel(PICKER)
        self.focus_window()
        self.until("the focus back on Change folder", self.named("Change Tarn folder"))

    def test_recheck_by_keyboard_keeps_the_focus(self):
        """On the cannot-inspect screen, "Recheck system" pressed by
        keyboard: the new report rebuilds the screen, and the new screen's
        "Recheck system" has the focus (not its heading)."""
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_DRY_RUN_EXIT": "1"})
        app.wait_for("#app > .inspect-screen .recheck-system", limit=180)
        settle(app)
        self.focus_window()
        self.focus_in_page(app, ".recheck-system")
        self.until("the focus on Recheck system", self.named("Recheck system"))
        app.script("window.__checked_card = document.querySelector('.system-card'); return 1;")
        self.key("Return")
        app.wait(lambda: app.script("return !window.__checked_card.isConnected"
                                    " && document.querySelector('#app > .inspect-screen .recheck-system') !== null;"),
                 "the recheck to rebuild the screen")
        self.until("the focus on the new screen's Recheck system", self.named("Recheck system"))
        self.assertTrue(app.script("return document.activeElement === document.querySelector('.recheck-system');"))

    # --- the focus is never lost

    def menu_and_escape(self, app, css, screen):
        """The focus on the control, Shift+F10 opens the menu (its first
        entry has the focus), Escape closes it: the focus is back on the
        control."""
        self.focus_in_page(app, css)

        def on_control(focused, _nodes):
            return (focused is not None and focused["role"] in CONTROL_ROLES
                    and app.script("return document.activeElement === document.querySelector(arguments[0]);", css))
        control, _ = self.until(f"the focus on {css} on {screen}", on_control)
        self.press("shift+F10", f"the menu on {screen}", lambda f, _nodes: f is not None and f["role"] == "menu item")
        self.press("Escape", f"the focus back on {control['name']!r} on {screen}",
                   lambda f, nodes: on_control(f, nodes) and f["name"] == control["name"])

    def shift_tab_from_heading(self, app, screen):
        """The screen's heading has the focus (as on arrival); Shift+Tab goes
        to the page's last control, not out of the page."""
        self.focus_in_page(app, "#app h1")
        heading = app.text("#app h1")
        self.until(f"the focus on the heading of {screen}", self.named(heading))
        self.press("shift+Tab", f"the last control of {screen}",
                   lambda f, _nodes: f is not None and f["role"] in CONTROL_ROLES and app.script(ON_LAST_CONTROL, FOCUSABLE))

    def test_the_focus_never_leaves_the_page(self):
        """Shift+F10 then Escape on each screen (and in the close question)
        gives the focus back to its control; Shift+Tab from each screen's
        heading stays in the page."""
        checkout = self.workspace()
        app = self.start_app({"TARN_ROOT": checkout})
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        settle(app)
        self.focus_window()
        self.menu_and_escape(app, ".mode-full", "home")
        self.menu_and_escape(app, "#live-plot", "home")
        self.shift_tab_from_heading(app, "home")
        # The close question: its menu, then Escape, leaves the focus on
        # "Close Tarn"; Escape again keeps Tarn open.
        self.press("Escape", "the close question", lambda f, nodes: self.dialog(nodes, "Close Tarn?"))
        self.menu_and_escape(app, ".close-app-dialog .btn-primary", "the close question")
        self.press("Escape", "the close question closed", lambda f, nodes: not self.dialog(nodes, "Close Tarn?"))
        self.focus_in_page(app, ".mode-full")
        self.press("Return", "the tier screen", lambda f, _nodes: app.find("#app > .tier-screen") != [])
        settle(app)
        self.menu_and_escape(app, ".tier-screen .tier", "the tier screen")
        self.press("Escape", "back home", lambda f, _nodes: app.find("#app > .screen-home") != [])
        settle(app)
        self.focus_in_page(app, ".history-link")
        self.press("Return", "the previous results", lambda f, _nodes: app.find("#app > .history-screen") != [])
        app.wait_text(".history-match-count", "24 of 25 runs")
        settle(app)
        self.menu_and_escape(app, ".run-card .run-open", "the previous results")
        self.shift_tab_from_heading(app, "the previous results")
        self.focus_in_page(app, ".run-card .run-open")
        self.press("Return", "the results", lambda f, _nodes: app.find("#app > .results-screen .tile .hint") != [])
        settle(app)
        self.menu_and_escape(app, ".results-screen .chart-enlarge", "the results")
        self.shift_tab_from_heading(app, "the results")

    def test_recheck_at_work_holds_the_focus_on_the_system_check(self):
        """"Recheck system" pressed by keyboard, while its check runs: the
        system check's title has the focus and "Checking…" is heard; when
        the check is done, the rebuilt screen's "Recheck system" has it."""
        checkout = self.copy_checkout()
        hold = os.path.join(self.home, "hold-dry-run")
        app = self.start_app({"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_DRY_RUN_EXIT": "1",
                              "TARN_STANDIN_DRY_RUN_HOLD": hold})
        ear = self.listen()
        app.wait_for("#app > .inspect-screen .recheck-system", limit=180)
        settle(app)
        self.focus_window()
        self.focus_in_page(app, ".recheck-system")
        self.until("the focus on Recheck system", self.named("Recheck system"))
        with open(hold, "w", encoding="utf-8"):
            pass
        since = time.time()
        self.press("Return", "the focus on the system check's title", self.named("System check"))
        self.assertTrue(wait_for(lambda: ear.heard("Checking…", since), 10, step=0.2), "Checking… was not heard")
        os.remove(hold)
        self.until("the focus back on Recheck system", self.named("Recheck system"), limit=60)

    def test_a_run_that_ends_under_its_enlarged_chart_hands_the_focus_to_the_results(self):
        """A quick evaluation with live curves, its chart enlarged by
        keyboard until the run ends: the results' heading has the focus."""
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, "TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "500"})
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        settle(app)
        self.focus_window()
        self.focus_in_page(app, "#live-plot")
        self.press("space", "Live curves on", lambda f, _nodes: app.script("return document.getElementById('live-plot').checked;"))
        self.focus_in_page(app, ".mode-quick")
        self.press("Return", "the run", lambda f, _nodes: app.find("#app > .running-screen") != [])
        app.wait(lambda: app.script("return document.querySelector('.live-chart-enlarge').disabled === false;"),
                 "the live chart", limit=300)
        self.focus_in_page(app, ".live-chart-enlarge")
        self.press("Return", "the enlarged chart", lambda f, nodes: self.dialog(nodes, "Live bandwidth-latency curves"))
        self.assertTrue(app.find(".sheet"), "the run ended before its chart was enlarged")
        app.wait_for("#app > .results-screen", limit=600)
        self.until("the results' heading with the focus", self.named("Your system profile"))
        self.assertEqual(app.script("return [document.querySelector('.sheet'), document.getElementById('app').inert];"),
                         [None, False])

if __name__ == "__main__":
    main()
