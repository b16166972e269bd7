"""What a screen reader reaches: the real window read through the desktop's
accessibility bus (AT-SPI), as Orca reads it, on a private D-Bus session of
the journey's own, compared with what the page's DOM shows on the same
screen. On the home screen, a full run in progress, the finished run's
results and the previous-results browser, each text the page shows must be
found in the accessible tree (names, descriptions and the text of every
node), each figure with its label, each number with its unit apart; the
help bubbles are tied to their buttons and the data table's disclosure is
a button with its expanded state.

    screen_reader_journeys.py ScreenReader   (or TabCycle)
"""
import json
import os
import re
import signal
import subprocess

from journey import JourneyCase, as_user, give_to_user, main, wait_for
from user_stage import UserStage

PLAIN_PROGRAM = os.environ.get("TARN_GUI", "")
READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")
PROGRAM = "tarn-gui"

# Every shown text of the page, each trimmed and with its white space
# collapsed; the labelled figures: [label, value, further parts] as the
# screen shows them side by side; and each number with its unit ("41.2
# GB/s"). Hidden elements, the charts' drawing and the help bubbles' own
# text are left out (a bubble is checked through its button).
SHOWN_TEXT = r"""
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const clean = (s) => s.replace(/\s+/g, ' ').trim();
const texts = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  const text = clean(node.textContent);
  if (!text || !shown(parent) || parent.closest('svg, script, style, [aria-hidden="true"], [role="tooltip"]')) continue;
  // A control or picture named by aria-label is read by that name instead.
  if (parent.closest('button[aria-label], a[aria-label], [role="img"][aria-label]')) continue;
  texts.push(text);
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
const units = [...document.querySelectorAll('.unit')].filter((u) => shown(u) && !u.closest('[aria-hidden="true"]'))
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
  for (const e of document.querySelectorAll(selector)) {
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


class ReaderCase(JourneyCase):
    """A journey whose program is read through its own accessibility bus."""

    def setUp(self):
        super().setUp()
        stage = UserStage("tarn-reader-")
        self.addCleanup(stage.remove)
        self.reader = stage.add_program(READER)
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

    def stop_bus(self):
        # The accessibility bus and its registry were started through this
        # bus, in its process group's session: all of them end here.
        subprocess.run(["pkill", "-TERM", "-s", str(self.bus.pid)], check=False)
        self.bus.terminate()
        self.bus.wait(timeout=30)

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


class ScreenReader(ReaderCase):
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
        the button's description."""
        bubble = app.script(
            "const b = document.querySelector('.tile .hint'); b.focus();"
            "return document.querySelector('[role=\"tooltip\"]')?.textContent ?? null;")
        if not bubble:
            return ["no bubble opened for the first tile's help button"]
        button = self.node_named("What is this?", ("push button",), lambda n: n["description"] == bubble)
        app.script("document.activeElement.blur(); return 1;")
        if button is None or button["description"] != bubble:
            return [f"help button not described by its bubble {bubble!r}: {button}"]
        return []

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

    # --- the journey

    def test_every_shown_figure_reaches_the_accessibility_bus(self):
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, "TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "150"})
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        problems = {}
        problems["home"] = self.missing(app, "home")
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        app.click(".tier-screen .tier")
        app.wait_for(".running-screen")
        app.wait(lambda: (app.text(".running-screen .percent") or "0%") != "0%", "the bar to rise", limit=300)
        problems["run"] = self.missing(app, "run")
        app.wait_for(".results-screen .score-panel .score-number", limit=900)
        problems["results"] = self.missing(app, "results")
        problems["results"] += self.help_bubble_problems(app) + self.disclosure_problems(app)
        app.click_button("Back")
        app.wait_for("#app > .screen-home")
        app.click(".history-link")
        app.wait_text(".history-match-count", "1 of 1 run")
        problems["history"] = self.missing(app, "history")
        self.assertEqual({k: v for k, v in problems.items() if v}, {}, "shown but not read:\n" + "\n".join(
            f"  {screen}: {item}" for screen, items in problems.items() for item in items))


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
