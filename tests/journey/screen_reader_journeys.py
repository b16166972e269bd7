"""What a screen reader reaches: the real window read through the desktop's
accessibility bus (AT-SPI), as Orca reads it, on a private D-Bus session of
the journey's own, compared with what the page's DOM shows on the same
screen. On every screen (the set-up choice, the install and build progress,
the setup's error dialog, home, the tier screen, a full run in progress,
the finished run's results, the previous-results browser, a run's error
screen) and the questions and dialogs over them, each text the page shows
must be found in the accessible tree (names, descriptions and the text of
every node), each figure with its label, each number with its unit apart;
the help bubbles are tied to their buttons, the data table's disclosure is
a button with its expanded state, a question is described by its message.
And what changes is heard: each change of a status line's text brings an
AT-SPI event carrying the new text within a second, or, for a progress line,
within its ten seconds. And at a pace a listener can follow: during a run,
the install and the build, the announcements are counted per minute, a
progress line comes at most once every ten seconds and no text is said twice
in a row.

    screen_reader_journeys.py ScreenReader   (or ScreenReaderSetup, TabCycle)
"""
import json
import os
import re
import signal
import subprocess
import threading
import time

from journey import STANDIN_SOURCES, JourneyCase, as_user, give_to_user, main, wait_for
from journeys import break_build, mend_build
from user_stage import UserStage

PLAIN_PROGRAM = os.environ.get("TARN_GUI", "")
READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")
LISTENER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_events.py")
PROGRAM = "tarn-gui"

# The page's status lines: [name, selector, throttled]. Each change of their
# text must be heard: an AT-SPI event carrying the new text within a second
# of the change. A throttled line (a progress line) is announced at most
# once every ten seconds, the latest text winning: a change of it must be
# heard within eleven seconds (the ten it may wait, then one), unless a
# later change or the end of its screen came within its ten seconds.
STATUS_LINES = [
    ["chart readout", ".chart-keyboard-readout", False],
    ["runs count", ".history-match-count", False],
    ["password status", ".archive-status", False],
    ["save button", ".results-save", False],
    ["build stage", ".loading-screen .waiting-detail", True],
    ["install step", ".clone-card .clone-step", False],
    ["install figure", ".clone-card .percent", True],
    ["run stage", ".running-stage", False],
    ["time left", ".running-screen .eta", True],
]
THROTTLE = 10.0
HEARD_WITHIN = 1.0
# The window and the web view's own containers, which hold the focus for the
# page as a whole: a focus there is no node of the page.
NOT_THE_PAGE = ("frame", "filler", "scroll pane", "document web")
# How long the accessible tree may take to follow the page's focus.
ATSPI_SETTLES = 10

# Keeps window.__changes: each change of a status line's text after the line
# first stood ({line, text, time}: wall-clock seconds), and {line, text: null}
# when a line that had changed left the page.
RECORD_CHANGES = r"""
const lines = arguments[0];
if (window.__changes) return true;
window.__changes = [];
const seen = new Map();
const note = () => {
  const now = Date.now() / 1000;
  const present = new Set();
  for (const [name, selector] of lines) {
    for (const element of document.querySelectorAll(selector)) {
      present.add(element);
      const text = element.textContent.replace(/\s+/g, ' ').trim();
      if (!seen.has(element)) {
        seen.set(element, { name, text });
      } else if (seen.get(element).text !== text) {
        seen.get(element).text = text;
        if (text) window.__changes.push({ line: name, text, time: now });
      }
    }
  }
  for (const [element, { name }] of seen) {
    if (present.has(element)) continue;
    seen.delete(element);
    window.__changes.push({ line: name, text: null, time: now });
  }
};
note();
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
return true;
"""

# Every shown text of the page, each trimmed and with its white space
# collapsed; the labelled figures: [label, value, further parts] as the
# screen shows them side by side; and each number with its unit ("41.2
# GB/s"). Hidden elements, the charts' drawing and the help bubbles' own
# text are left out (a bubble is checked through its button). While a modal
# dialog is open, a screen reader reaches only that dialog: only its texts
# count then. Preformatted text is read line by line. The content of a closed
# disclosure keeps its boxes in this engine, unseen: it is not shown.
SHOWN_TEXT = r"""
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' &&
  !e.closest('details:not([open]) > :not(summary)');
const clean = (s) => s.replace(/\s+/g, ' ').trim();
const dialogs = [...document.querySelectorAll('[aria-modal="true"]')].filter(shown);
const root = dialogs.length > 0 ? dialogs[dialogs.length - 1] : document.body;
const texts = [];
const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!shown(parent) || parent.closest('svg, script, style, [aria-hidden="true"], [role="tooltip"]')) continue;
  // A control or picture named by aria-label is read by that name instead.
  if (parent.closest('button[aria-label], a[aria-label], [role="img"][aria-label]')) continue;
  const lines = parent.closest('pre') ? node.textContent.split('\n') : [node.textContent];
  texts.push(...lines.map(clean).filter(Boolean));
}
// The text of an element as read, without its buttons (read on their own)
// and what is hidden from assistive technology; a number and its unit
// apart: "41.2 GB/s".
const own_text = (e) => [...e.childNodes].map((n) => {
  if (n.nodeType === Node.TEXT_NODE) return n.textContent;
  if (n.nodeType !== Node.ELEMENT_NODE || n.matches('button, [aria-hidden="true"]')) return '';
  return n.classList.contains('unit') ? ` ${own_text(n)}` : own_text(n);
}).join('');
const with_unit = (e) => clean(own_text(e));
const parts = (e, selectors) => selectors.map((s) => {
  const found = e.querySelector(s);
  return found && shown(found) ? with_unit(found) : '';
}).filter(Boolean);
const units = [...root.querySelectorAll('.unit')].filter((u) => shown(u) && !u.closest('[aria-hidden="true"]'))
  .map((u) => with_unit(u.parentElement));
const figures = [];
const groups = [
  ['.tile', ['.tile-label', '.tile-value', '.tile-caption']],
  ['.score-panel', ['.score-label', '.score-number']],
  ['.system-fact', ['.k', '.fact-value']],
  ['.run-fact', ['.run-fact-label', '.run-fact-value']],
  ['.run-figure', ['.run-figure-caption', '.run-figure-value']],
];
for (const [selector, inner] of groups) {
  for (const e of root.querySelectorAll(selector)) {
    if (!shown(e)) continue;
    const found = parts(e, inner);
    if (found.length >= 2) figures.push(found);
  }
}
return { texts, figures, units };
"""


def normal(text):
    return re.sub(r"\s+", " ", text.replace("\u00a0", " ")).strip().casefold()


def lost_figures(nodes, shown):
    read = [normal(" ".join([n["name"], n["description"], n["text"]])) for n in nodes]
    everything = " \n ".join(read)
    lost = [f"text {text!r}" for text in shown["texts"] if normal(text) not in everything]
    for parts in shown["figures"]:
        wanted = [normal(p) for p in parts]
        if not any(all(w in r for w in wanted) for r in read):
            lost.append(f"figure {' / '.join(parts)!r} not read together")
    lost += [f"number and unit {figure!r} not read apart" for figure in shown["units"] if normal(figure) not in everything]
    return lost


class Ear:
    """The AT-SPI events of the program, as a screen reader hears them,
    gathered in the background: [{type, text, time}]."""

    def __init__(self, process):
        self.process = process
        self.events = []
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("listening"):
                self.ready.set()
            else:
                self.events.append(event)

    def heard(self, text, since):
        """The first event carrying text that arrived at or after since, or None."""
        wanted = normal(text)
        return next((e for e in list(self.events) if e["time"] >= since - 0.05 and wanted in normal(e["text"])), None)


def unheard(changes, ear, slack=3.0):
    """The status line changes not heard in time (see STATUS_LINES); waits
    for each up to its allowance and some slack for the reading."""
    throttled = {name for name, _, flag in STATUS_LINES if flag}
    problems = []
    for index, change in enumerate(changes):
        if change["text"] is None:
            continue
        line_throttled = change["line"] in throttled
        allowance = HEARD_WITHIN + (THROTTLE if line_throttled else 0)
        if line_throttled:
            later = [c for c in changes[index + 1:] if c["line"] == change["line"]]
            if later and later[0]["time"] - change["time"] < THROTTLE:
                continue  # replaced within its second: the later text is said instead
        event = wait_for(lambda: ear.heard(change["text"], change["time"]),
                         max(0.1, change["time"] + allowance + slack - time.time()), step=0.1)
        if event is None:
            problems.append(f"{change['line']} {change['text']!r} never heard")
        elif event["time"] - change["time"] > allowance:
            problems.append(f"{change['line']} {change['text']!r} heard after {event['time'] - change['time']:.2f} s")
    return problems


# The pace of what is said: a progress line at most once every ten seconds
# (less a little for the events' own delays on the bus).
PROGRESS_PACE = 10.0
PACE_SLACK = 0.5


def time_left_line(text):
    """The class of a run's progress line ("About 3 min remaining"), or None."""
    return "time left" if re.fullmatch(r"about .+ remaining", normal(text)) else None


def percent_line(text):
    """The class of an install's progress line ("Receiving objects 46%"):
    its stage; None for another announcement."""
    found = re.fullmatch(r"(.*?)\s*\d+%", normal(text))
    return found.group(1) if found else None


def every_line(_text):
    """Every announcement of the build screen is a progress line."""
    return "build line"


def said_between(ear, since, until):
    """The announcements heard from since to until: the nodes added to a live
    region, [{text, time, live}], oldest first."""
    return [e for e in list(ear.events) if e.get("live") and e["type"].startswith("object:children-changed:add")
            and since <= e["time"] <= until and e["text"]]


def per_minute(said, since):
    """How many announcements came in each minute from since: [count]."""
    counts = []
    for event in said:
        minute = int((event["time"] - since) // 60)
        counts.extend([0] * (minute + 1 - len(counts)))
        counts[minute] += 1
    return counts


def pace_problems(said, progress_class):
    """What breaks the pace in the announcements: two progress lines of one
    class (progress_class(text), None for a stage or an outcome) less than
    ten seconds apart, and a text said twice in a row."""
    problems = []
    last = {}
    for event in said:
        kind = progress_class(event["text"])
        if kind is None:
            continue
        if kind in last and event["time"] - last[kind]["time"] < PROGRESS_PACE - PACE_SLACK:
            problems.append(f"{last[kind]['text']!r} and {event['text']!r} came "
                            f"{event['time'] - last[kind]['time']:.1f} s apart")
        last[kind] = event
    for before, after in zip(said, said[1:]):
        if normal(before["text"]) == normal(after["text"]):
            problems.append(f"{after['text']!r} said twice in a row")
    return problems


class ReaderCase(JourneyCase):
    """A journey whose program is read through its own accessibility bus."""

    def setUp(self):
        super().setUp()
        stage = UserStage("tarn-reader-")
        self.addCleanup(stage.remove)
        self.reader = stage.add_program(READER)
        self.listener = stage.add_program(LISTENER)
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700, exist_ok=True)
        give_to_user(self.home)
        # A session bus of the journey's own, run by the user the program
        # runs as: the accessibility bus is started through it (org.a11y.Bus).
        self.bus = subprocess.Popen(as_user() + ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    env=self.plain_env(), stdout=subprocess.PIPE, text=True,
                                    cwd=self.home, start_new_session=True)
        self.addCleanup(self.stop_bus)
        self.bus_address = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        self.assertTrue(self.bus_address, "the private session bus gave no address")

    def start_app(self, extra_env=None):
        """The program as JourneyCase starts it; after every step its focus
        is read through the accessibility bus too (see atspi_focus_fault)."""
        app = super().start_app(extra_env)
        app.focus_checks.append((self.atspi_focus_fault, ATSPI_SETTLES))
        self.app = app
        return app

    def atspi_focus_fault(self, app):
        """What a screen reader finds wrong with the focus, or None: while the
        page has the keyboard, a node of the page (not the document itself)
        has the focus and is showing."""
        if not app.script("return document.hasFocus();"):
            return None
        nodes = self.tree()
        focused = [n for n in nodes if "focused" in n["states"] and n["role"] not in NOT_THE_PAGE]
        if not focused:
            return "no node of the page has the focus on the accessibility bus"
        if "showing" not in focused[-1]["states"]:
            return f"the focused node {focused[-1]['role']} {focused[-1]['name']!r} is not showing"
        return None

    def focus_window(self):
        """The main window takes the keyboard, as a window manager gives it
        back when a dialog over it closes."""
        window = wait_for(lambda: self.display.windows("^Tarn Benchmark$"), 60, step=0.5)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window[0])], env=self.display.env(), timeout=30)

    def stop_bus(self):
        # The accessibility bus and its registry were started through this
        # bus, in its process group's session: all of them end here.
        subprocess.run(["pkill", "-TERM", "-s", str(self.bus.pid)], check=False)
        self.bus.terminate()
        self.bus.wait(timeout=30)

    def listen(self):
        """Starts hearing the program's events; answers the Ear."""
        process = subprocess.Popen(as_user() + ["/usr/bin/python3", self.listener, PROGRAM], env=self.env(),
                                   cwd=self.home, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: (process.terminate(), process.wait(timeout=30)))
        ear = Ear(process)
        self.assertTrue(ear.ready.wait(60), "the event listener never stood")
        return ear

    def plain_env(self):
        env = JourneyCase.env(self)
        for key in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "GTK_MODULES"):
            env.pop(key, None)
        return env

    def env(self, extra=None):
        env = self.plain_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.update(extra or {})
        return env

    # --- reading

    def tree(self):
        """The program's accessible tree: [node], each {role, name,
        description, text, states, describedBy}."""
        def read():
            done = subprocess.run(as_user() + ["/usr/bin/python3", self.reader, PROGRAM], env=self.env(),
                                  cwd=self.home, capture_output=True, text=True, timeout=300)
            if done.returncode == 3:
                self.last_reader_answer = done.stdout
                return None
            if done.returncode != 0:
                raise AssertionError(f"the reader failed: {done.stderr[-2000:]}")
            return json.loads(done.stdout)
        self.last_reader_answer = ""
        nodes = wait_for(read, 60, step=0.5)
        if not nodes:
            raise AssertionError(f"the program never came onto the accessibility bus: {self.last_reader_answer}")
        return nodes

    def save(self, name, nodes):
        os.makedirs(self.shots_dir, exist_ok=True)
        with open(os.path.join(self.shots_dir, f"tree-{name}.txt"), "w") as out:
            for n in nodes:
                out.write("  " * n["depth"] + f"[{n['role']}] name={n['name']!r} description={n['description']!r} "
                          f"text={n['text']!r} states={n['states']} describedBy={n['describedBy']}\n")


class ReaderChecks(ReaderCase):
    """What the screen reader journeys check, screen by screen."""
    maxDiff = None

    def missing(self, app, name, limit=30):
        """What the screen shows that the accessible tree does not carry:
        texts found nowhere, figures whose parts no one node holds together,
        numbers not read apart from their unit. The tree follows the DOM a
        moment later, and figures of a run change meanwhile: the comparison
        is made again until nothing is missing, or for limit seconds."""
        last = {}

        def compare():
            nodes = self.tree()
            shown = app.script(SHOWN_TEXT)
            last["nodes"], last["lost"] = nodes, lost_figures(nodes, shown)
            return not last["lost"]
        wait_for(compare, limit, step=0.5)
        self.save(name, last["nodes"])
        return last["lost"]

    def node_named(self, name, roles, when, limit=30):
        """The first node with that name and one of the roles for which
        when(node) holds, waited for; else the last such node, or None."""
        last = {}

        def find():
            found = [n for n in self.tree() if n["name"] == name and n["role"] in roles]
            last["node"] = found[0] if found else None
            return next((n for n in found if when(n)), None)
        return wait_for(find, limit, step=0.5) or last["node"]

    def help_bubble_problems(self, app):
        """A help button's bubble, open while the button has the focus, is
        the button's description; its name says what it explains."""
        found = app.script(
            "const b = document.querySelector('.tile .hint'); b.focus();"
            "return [b.getAttribute('aria-label'), document.querySelector('[role=\"tooltip\"]')?.textContent ?? null];")
        name, bubble = found
        if not bubble:
            return ["no bubble opened for the first tile's help button"]
        problems = [] if name.startswith("What is this? ") and len(name) > len("What is this? ") else [
            f"the first tile's help button is not named after what it explains: {name!r}"]
        button = self.node_named(name, ("push button",), lambda n: n["description"] == bubble)
        app.script("document.activeElement.blur(); return 1;")
        if button is None or button["description"] != bubble:
            problems.append(f"help button not described by its bubble {bubble!r}: {button}")
        return problems

    def disclosure_problems(self, app):
        """The data table's disclosure: a button, collapsed, then expanded
        once opened."""
        roles = ("push button", "toggle button")
        closed = self.node_named("Data table", roles, lambda n: "expandable" in n["states"])
        problems = [f"a disclosure of role unknown: {n}" for n in self.tree()
                    if n["role"] == "unknown" and "expandable" in n["states"]]
        if closed is None or "expandable" not in closed["states"] or "expanded" in closed["states"]:
            problems.append(f"Data table disclosure not a collapsed button: {closed}")
        app.script("document.querySelector('.curve-data summary').click(); return 1;")
        opened = self.node_named("Data table", roles, lambda n: "expanded" in n["states"])
        if opened is None or "expanded" not in opened["states"]:
            problems.append(f"Data table disclosure not expanded once opened: {opened}")
        app.script("document.querySelector('.curve-data').open = false; return 1;")
        return problems

    def question_problems(self, title, message):
        """A question dialog is named by its title and described by its message."""
        node = self.node_named(title, ("alert", "dialog", "alert dialog"), lambda n: normal(n["description"]) == normal(message))
        if node is None or normal(node["description"]) != normal(message):
            return [f"the question {title!r} is not described by {message!r}: {node}"]
        return []

    def heard_problems(self, app, ear):
        """The status line changes since the last call that were not heard in time."""
        changes = app.script("const c = window.__changes; window.__changes = []; return c;")
        return unheard(changes, ear)

    def pace(self, ear, name, since, progress_class):
        """The pace of what was said from since until now: the announcements
        per minute are noted in the artefacts; answers the problems."""
        until = time.time()
        said = said_between(ear, since, until)
        os.makedirs(self.shots_dir, exist_ok=True)
        with open(os.path.join(self.shots_dir, f"pace-{name}.txt"), "w") as out:
            out.write(f"announcements per minute: {per_minute(said, since)}\n")
            for event in said:
                out.write(f"{event['time'] - since:8.2f} {event['live']}: {event['text']}\n")
        problems = pace_problems(said, progress_class)
        if progress_class is time_left_line and not any(time_left_line(e["text"]) for e in said):
            problems.append("no time left was heard")
        return problems

    def chart_keys(self, app):
        """Inspects the results chart by keyboard: focus, then a step right."""
        app.script("document.querySelector('.results-screen .chart-slot .chart').focus(); return 1;")
        app.wait(lambda: app.text(".chart-keyboard-readout").startswith("All"), "the chart's keyboard readout")
        app.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));"
                   "return 1;")
        app.script("document.activeElement.blur(); return 1;")

    def password_problems(self, app):
        """The export dialog: read whole; two different passwords are refused
        by its status line, which describes both fields."""
        app.click(".results-export")
        app.wait_for(".archive-dialog input")
        problems = self.missing(app, "export-dialog")
        fields = app.find(".archive-dialog input")
        self.assertEqual(len(fields), 2)
        app.type(".archive-dialog .archive-field:nth-of-type(1) input", "correct horse battery")
        app.type(".archive-dialog .archive-field:nth-of-type(2) input", "correct horse batterx")
        app.click(".archive-dialog button[type=submit]")
        app.wait_text(".archive-status", "The passwords do not match.")
        wanted = normal("The passwords do not match.")

        def described():
            nodes = [n for n in self.tree() if n["role"] == "password text"]
            return len(nodes) == 2 and all(any(normal(d or "") == wanted for d in n["describedBy"]) for n in nodes) and nodes
        if not wait_for(described, 30, step=0.5):
            problems.append("the password fields are not described by the status line")
        app.click_button("Cancel", within=".archive-dialog")
        return problems


class ScreenReader(ReaderChecks):
    def test_every_shown_figure_reaches_the_accessibility_bus(self):
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, "TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "150"})
        ear = self.listen()
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        app.script(RECORD_CHANGES, STATUS_LINES)
        self.focus_window()
        problems = {}
        problems["home"] = self.missing(app, "home")
        app.key("\uE00C")
        app.wait_for(".close-app-dialog")
        problems["close question"] = self.missing(app, "close-question") + self.question_problems(
            "Close Tarn?", "Your saved results will be available the next time you open Tarn.")
        app.click_button("Keep Tarn open")
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        problems["tier"] = self.missing(app, "tier")
        run_start = time.time()
        app.click(".tier-screen .tier")
        app.wait_for(".running-screen")
        app.wait(lambda: (app.text(".running-screen .percent") or "0%") != "0%", "the bar to rise", limit=300)
        problems["run"] = self.missing(app, "run")
        app.click(".run-cancel")
        app.wait_for(".confirm-dialog")
        message = app.text(".confirm-dialog h2 + p")
        problems["cancel question"] = self.missing(app, "cancel-question") + self.question_problems(
            "Cancel benchmark?", message)
        app.click_button("Continue benchmark")
        app.wait_for(".results-screen .score-panel .score-number", limit=900)
        problems["run"] += self.heard_problems(app, ear)
        problems["run pace"] = self.pace(ear, "run", run_start, time_left_line)
        problems["results"] = self.missing(app, "results")
        problems["results"] += self.help_bubble_problems(app) + self.disclosure_problems(app)
        self.chart_keys(app)
        app.click(".results-save")
        app.wait_text(".results-save", "Saved", limit=120)
        problems["export dialog"] = self.password_problems(app)
        problems["results"] += self.heard_problems(app, ear)
        back_home = time.time()
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        app.click(".history-link")
        app.wait_text(".history-match-count", "1 of 1 run")
        # The system check's status is not said again on the way home: by
        # the time the runs' count is heard, it would have been.
        if wait_for(lambda: ear.heard("1 of 1 run", back_home), 10, step=0.2) is None:
            problems["history"] = ["the runs' count was never heard"]
        elif any(normal(e["text"]).startswith("ready") for e in said_between(ear, back_home, time.time())):
            problems["home"].append("the system check's status was said again on the way home")
        problems["history"] = problems.get("history", []) + self.missing(app, "history")
        # The card is a group named by its run, so that its buttons are heard
        # with it; the delete question is described by the run and its text.
        run_name = app.script("return document.querySelector('.run-card').getAttribute('aria-label');")
        if self.node_named(run_name, ("panel", "grouping"), lambda n: True) is None:
            problems["history"].append(f"no group named {run_name!r} holds the run's buttons")
        app.click_button("Delete", within=".run-card")
        app.wait_for(".delete-run-dialog")
        problems["delete question"] = self.missing(app, "delete-question") + self.question_problems(
            app.text(".delete-run-dialog h2"), f"{run_name}. {app.text('.delete-run-dialog h2 + p')}")
        app.click_button("Keep run")
        problems["history"] += self.heard_problems(app, ear)
        self.assertEqual({k: v for k, v in problems.items() if v}, {}, "shown but not read, or changed but not heard:\n" +
                         "\n".join(f"  {screen}: {item}" for screen, items in problems.items() for item in items))


class ScreenReaderSetup(ReaderChecks):
    """The set-up's screens and its error dialog, and a run's error screen:
    read whole, and their changes heard."""

    def test_setup_screens_and_error_screens_reach_the_accessibility_bus(self):
        bare = self.bare_repository(mutate=break_build)
        destination = os.path.join(self.home, "apps")
        os.makedirs(destination)
        give_to_user(self.home)
        app = self.start_app({"TARN_REPOSITORY_URL": "file://" + bare, "TARN_STANDIN_SYNTHETIC": "1",
                              "TARN_STANDIN_POINT_MS": "20", "TARN_STANDIN_FAIL_AFTER": "2",
                              "TARN_STANDIN_FAIL_MESSAGE": "Error: perf_event_paranoid is 4", "TARN_STANDIN_FAIL_EXIT": "2"})
        ear = self.listen()
        app.wait_text("#app h1", "Connect the app to Tarn")
        app.script(RECORD_CHANGES, STATUS_LINES)
        self.focus_window()
        problems = {}
        problems["setup choice"] = self.missing(app, "setup-choice")
        install_start = time.time()
        app.click_button("Install Tarn")
        app.wait_text("#app h1", "Installing Tarn")
        problems["install"] = self.missing(app, "install")
        self.dialogs.pick_folder("Choose where to install Tarn", destination)
        self.focus_window()
        # The clone builds at once; its sources do not compile.
        app.wait_for(".setup-error-dialog", limit=300)
        problems["setup error"] = self.missing(app, "setup-error")
        problems["install"] += self.heard_problems(app, ear)
        problems["install pace"] = self.pace(ear, "install", install_start, percent_line)
        with open(os.path.join(STANDIN_SOURCES, "Tarn.cpp"), encoding="utf-8") as source:
            mend_build(os.path.join(destination, "Tarn-2.0"), source.read())
        build_start = time.time()
        app.click_button("Try again", within=".setup-error-dialog")
        app.wait_text("#app .waiting-title", "Preparing Tarn")
        problems["build"] = self.missing(app, "build", limit=5)
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=300)
        problems["build"] += self.heard_problems(app, ear)
        problems["build pace"] = self.pace(ear, "build", build_start, every_line)
        app.click(".mode-quick")
        app.wait_for(".run-error-screen", limit=300)
        problems["run error"] = self.missing(app, "run-error")
        self.assertEqual({k: v for k, v in problems.items() if v}, {}, "shown but not read, or changed but not heard:\n" +
                         "\n".join(f"  {screen}: {item}" for screen, items in problems.items() for item in items))


class TabCycle(ReaderCase):
    """The keyboard's round of the window: the program itself (no
    WebDriver session, whose keys never leave the page) and the keys of the
    display, read through the accessibility bus."""

    def focused(self):
        """The name of the focused node below the document, or None."""
        nodes = [n for n in self.tree() if "focused" in n["states"]
                 and n["role"] not in ("frame", "filler", "scroll pane", "document web")]
        return nodes[-1]["name"] if nodes else None

    def press(self, key, until, what):
        subprocess.run(["xdotool", "key", key], env=self.display.env(), check=True, timeout=30)
        found = wait_for(lambda: until(self.focused()), 10, step=0.3)
        if not found:
            raise AssertionError(f"after {key}: {what}; the focus is on {self.focused()!r}")

    def test_tab_goes_round_the_window_without_a_stop_on_nothing(self):
        checkout = self.copy_checkout()
        program = UserStage("tarn-tab-")
        self.addCleanup(program.remove)
        binary = program.add_program(PLAIN_PROGRAM)
        log = open(os.path.join(self.home, "program.log"), "w")
        self.addCleanup(log.close)
        app = subprocess.Popen(as_user() + [binary], env=self.env({"TARN_ROOT": checkout}), cwd=self.home,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(app.pid, signal.SIGTERM), app.wait(timeout=30)))
        last_link = "Open the QVL Ostrel research page"
        # The home screen stands once the system check's facts are there.
        self.assertTrue(wait_for(lambda: any(n["role"] == "panel" and n["name"].startswith("CPU:") or
                                             n["name"] == "System check" for n in self.tree()), 180, step=1),
                        "the home screen never came")
        window = wait_for(lambda: self.display.windows("^Tarn Benchmark$"), 60, step=0.5)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window[0])], env=self.display.env(), timeout=30)
        for _ in range(40):
            if self.focused() == last_link:
                break
            subprocess.run(["xdotool", "key", "Tab"], env=self.display.env(), check=True, timeout=30)
        self.assertEqual(self.focused(), last_link)
        self.press("Tab", lambda name: name == "Previous results", "no wrap round to the first control")
        self.press("shift+Tab", lambda name: name == last_link, "no wrap round back to the last link")


if __name__ == "__main__":
    main()
