"""Helpers for user journeys: the real tarn-gui window on an Xvfb display,
driven through W3C WebDriver by WebKitWebDriver, as a user would use it.

A journey is a unittest method of a JourneyCase:

    class MyJourney(JourneyCase):
        def test_something(self):
            app = self.start_app()                      # program with its own home; checkout optional
            app.wait_text("h1", "Connect the app to Tarn")
            app.shot("setup-choice")                    # screenshot kept as an artefact
            app.click_button("Locate existing Tarn")    # click as a user: by the visible text
            self.dialogs.pick_folder("Choose the Tarn folder", path)   # answer the GTK folder picker
            self.dialogs.press("Use this Tarn checkout\\?", "Return")  # title as a regular expression; OK is the default
            app.wait_for(".screen-home")

        def test_a_run(self):
            app, checkout = self.start_on_home({"TARN_STANDIN_SYNTHETIC": "1"})
            app.click(".mode-quick")                    # ... and on through the run screen

What is here:
- Display (from the end-to-end tests): an Xvfb server of its own.
- Driver: WebKitWebDriver on a free local port, with the environment the
  program gets; new_session(binary)
  starts tarn-gui-journey (the build that allows automation) through the
  capability "webkitgtk:browserOptions" and answers an App.
- App: find/click/type/read text/run script through WebDriver (plain HTTP,
  no client library); shot() keeps a picture of the window; wait_for and wait_text poll until a
  condition holds or fail with what the page shows.
- After every step (a click, a key, typing through the App), the focus must
  stand on an element of the page that is shown in the window, never on the
  body (App.after_step; journeys with an accessibility bus also read it
  there). A step after which it is legitimately elsewhere (the window
  closes) says so: `with app.focus_elsewhere("the window closes"): ...`.
- Dialogs: the program's GTK dialogs (folder picker, question) answered with
  xdotool, as the end-to-end tests do.
- as_user(): the program as an unprivileged user (install and build refuse
  to run elevated); JourneyCase makes its folders that user's, and runs a
  copy of the program from a folder of its own that the user may enter
  (tests/support/user_stage.py).
Every screenshot lands in TARN_JOURNEY_ARTEFACTS/<test name>/NN-<name>.png.
"""
import base64
import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_test import Display, wait_for  # noqa: E402
from user_stage import UserStage  # noqa: E402

ARTEFACTS = os.environ.get("TARN_JOURNEY_ARTEFACTS", os.path.join(tempfile.gettempdir(), "tarn-journeys"))
JOURNEY_BINARY = os.environ.get("TARN_GUI_JOURNEY", "")
STANDIN_CHECKOUT = os.environ.get("TARN_STANDIN_CHECKOUT", "")
STANDIN_SOURCES = os.environ.get("TARN_STANDIN_SOURCES", "")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
MAIN_TITLE = "Tarn Benchmark"


def press(button=0):
    """One press and release of a pointer button (0 the main one, 2 the
    context one), as WebDriver actions."""
    return [{"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}]


# How long the focus may take to settle after a step (a control disabled by
# the step drops it at the engine's next style update).
FOCUS_SETTLES = 5

# What is wrong with the page's focus, or null: it must stand on an element of
# the page that is laid out and shown in the window, inside every box that
# clips it, never on the body.
FOCUS_FAULT = r"""
const e = document.activeElement;
if (!e || e === document.body || e === document.documentElement) return 'the focus is on the body';
const name = (e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 60);
const what = `${e.tagName.toLowerCase()}.${e.className} ${JSON.stringify(name)}`;
if (!e.isConnected) return `the focus is on an element gone from the page: ${what}`;
if (e.getClientRects().length === 0) return `the focused element has no layout box: ${what}`;
const box = e.getBoundingClientRect();
const meets = (r) => box.bottom > r.top && box.top < r.bottom && box.right > r.left && box.left < r.right;
if (!meets({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth })) {
  return `the focused element is outside the window (top ${Math.round(box.top)} of ${window.innerHeight}): ${what}`;
}
for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
  const style = getComputedStyle(p);
  if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
  if (!meets(p.getBoundingClientRect())) return `the focused element is scrolled out of its box ${p.className}: ${what}`;
}
return null;
"""


class WebDriverError(RuntimeError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unprivileged_user():
    """(uid, gid) of the user the program runs as: the current one, or
    "nobody" when the tests run as root."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def as_user():
    uid, gid = unprivileged_user()
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"]


def give_to_user(path):
    uid, gid = unprivileged_user()
    if os.geteuid() != 0:
        return
    for root, dirs, files in os.walk(path):
        os.chown(root, uid, gid)
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


class Driver:
    """WebKitWebDriver on a free local port; the program it starts inherits
    its environment."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "w")
        # It starts in the home folder, which the user may enter (the test's
        # own working folder is in the build folder, which it may not).
        self.process = subprocess.Popen(as_user() + ["WebKitWebDriver", f"--port={self.port}"], env=env,
                                        cwd=env["HOME"], stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        if not wait_for(self._ready, 30, step=0.1):
            self.stop()
            raise WebDriverError("WebKitWebDriver did not answer on its port")

    def _ready(self):
        try:
            self.request("GET", "/status")
            return True
        except (OSError, WebDriverError):
            return False

    def request(self, method, path, body=None, timeout=120):
        if body is None and method == "POST":
            body = {}
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {detail}") from None

    def new_session(self, binary):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}})
        return App(self, value["sessionId"])

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=15)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)
        self.log.close()


class App:
    """One WebDriver session on the program's main window."""

    def __init__(self, driver, session, display=None, shots_dir=None):
        self.driver = driver
        self.session = session
        self.display = display
        self.shots_dir = shots_dir
        self.shot_count = 0
        # Checks run after every step (see after_step): [function of the App
        # answering a fault or None, seconds it may take to hold]; the
        # page's own check first.
        self.focus_checks = [(App.page_focus_fault, FOCUS_SETTLES)]
        self.unchecked = None

    # --- the focus, checked after every step

    def page_focus_fault(self):
        return self.script(FOCUS_FAULT)

    @contextlib.contextmanager
    def focus_elsewhere(self, why):
        """Steps inside do not check the focus: it is legitimately not on
        the page (why: the window closes, a dialog of the desktop has it)."""
        self.unchecked = why
        try:
            yield
        finally:
            self.unchecked = None

    def after_step(self, step):
        """After each step of a journey (a click, a key, typing): the focus
        stands on a shown element of the page, once it has settled."""
        if self.unchecked is not None:
            return
        for check, limit in self.focus_checks:
            last = {}

            def holds():
                last["fault"] = check(self)
                return last["fault"] is None
            if not wait_for(lambda: self._quietly(holds), limit, step=0.1):
                raise AssertionError(f"after {step}: {last.get('fault') or 'the page did not answer'}")

    def call(self, method, path, body=None, timeout=120):
        # WebKitWebDriver wants a JSON body on every POST, also an empty one.
        if body is None and method == "POST":
            body = {}
        return self.driver.request(method, f"/session/{self.session}{path}", body, timeout)

    # --- reading and acting, as a user would

    def script(self, source, *args):
        """Runs a function body in the page and answers its return value."""
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def find(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT] for item in found]

    def text(self, css):
        """The text of the first element matching css as the page renders it
        (innerText), or None."""
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def _click(self, element):
        self.call("POST", f"/element/{element}/click")
        return True

    def click(self, css, limit=120):
        """Clicks the first element matching css, once it is there and can
        take a click (a screen still settling in cannot)."""
        self.wait(lambda: self.find(css) and self._click(self.find(css)[0]), f"a clickable {css!r}", limit)
        self.after_step(f"a click on {css!r}")

    def _button(self, label, within):
        """The first shown, enabled button whose text is label, or None."""
        return self.script(
            "const [label, scope] = arguments;"
            "return [...document.querySelectorAll(scope + ' button')].find((b) =>"
            " b.textContent.trim() === label && !b.disabled && b.getClientRects().length > 0) || null;",
            label, within)

    def click_button(self, label, within="body"):
        """Clicks the first shown, enabled button whose text is label."""
        def find_and_click():
            element = self._button(label, within)
            return element and self._click(element[ELEMENT])
        self.wait(find_and_click, f"a button {label!r}")
        self.after_step(f"a click on the button {label!r}")

    def double_click_button(self, label, within="body"):
        """Double clicks the first shown, enabled button whose text is label,
        as a hand does: see double_click_at."""
        element = self.wait(lambda: self._button(label, within), f"a button {label!r}")
        self.double_click_at(self._middle(element))

    def controls_under_button(self, label, within):
        """The texts of the screen's buttons that lie under the middle of the
        button labelled label inside within (a dialog over the screen), where
        no scroll box clips them: what a press there would reach were the
        dialog gone."""
        return self.script(
            "const [label, scope] = arguments;"
            "const button = [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent.trim() === label);"
            "const box = button.getBoundingClientRect();"
            "const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];"
            "const holds = (r) => r.left <= x && x <= r.right && r.top <= y && y <= r.bottom;"
            "const clipped = (b) => {"
            "  for (let box = b.parentElement; box; box = box.parentElement)"
            "    if (getComputedStyle(box).overflow !== 'visible' && !holds(box.getBoundingClientRect())) return true;"
            "  return false;"
            "};"
            "return [...document.querySelectorAll('#app button')]"
            "  .filter((b) => holds(b.getBoundingClientRect()) && !clipped(b)).map((b) => b.textContent.trim());",
            label, within)

    def type(self, css, text):
        found = self.wait_for(css)
        self.call("POST", f"/element/{found[0]}/value", {"text": text})
        self.after_step(f"typing into {css!r}")

    def double_click(self, css):
        """Double clicks the middle of the first element matching css, as a
        hand does: see double_click_at."""
        self.double_click_at(self._middle(self.wait_for(css)[0]))

    def _middle(self, element):
        """The middle of the element in the window, once scrolled into view."""
        return self.script("const element = arguments[0];"
                           "element.scrollIntoView({ block: 'nearest' });"
                           "const box = element.getBoundingClientRect();"
                           "return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];",
                           element if isinstance(element, dict) else {ELEMENT: element})

    def double_click_at(self, point, gap_ms=90):
        """Two presses of the main button at point (x, y in the window), gap_ms
        apart, in one action sequence as a hand gives them: whatever the first
        click shows or uncovers lies under the second press. The page must see
        the second press as the second click of a double click (its detail 2);
        this is checked, so that a journey never passes on two single clicks."""
        self.script("window.__journey_presses = [];"
                    "if (!window.__journey_presses_heard) {"
                    "  window.__journey_presses_heard = true;"
                    "  window.addEventListener('mousedown', (event) => window.__journey_presses.push(event.detail), true);"
                    "}")
        self._press_at(point, press() + [{"type": "pause", "duration": gap_ms}] + press())
        presses = self.script("return window.__journey_presses;")
        if presses != [1, 2]:
            raise AssertionError(f"the window saw the double click as presses of detail {presses}, not [1, 2]")

    def pointer_click(self, css):
        """One press of the main button where the first element matching
        css stands, as a hand gives it, also to a control that is off (which
        then ignores it; WebDriver would refuse to aim at it)."""
        self._press_at(self._middle(self.wait_for(css)[0]), press(), f"a pointer click on {css!r}")

    def _press_at(self, point, presses, what=None):
        """Moves the pointer to point (x, y in the window) and acts presses
        there, in one action sequence; what names the step."""
        x, y = point
        actions = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y}] + presses
        self.call("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
        self.call("DELETE", "/actions")
        self.after_step(what or f"presses at {point}")

    def context_click(self, css):
        """One press of the context button where the first element matching
        css stands, as a hand gives it."""
        self._press_at(self._middle(self.wait_for(css)[0]), press(2), f"a right-click on {css!r}")

    def key(self, key):
        """Presses one key in the page (e.g. "\\uE00C" for Escape)."""
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        self.after_step(f"the key {key!r}")

    def record_screens(self):
        """From now on, notes every screen the window shows, and every
        heading it takes, however briefly (see screens_seen)."""
        self.script(
            "if (window.__journey_screens) return;"
            "const seen = window.__journey_screens = [];"
            "const note = () => {"
            "  const screen = document.querySelector('#app > div');"
            "  if (!screen) return;"
            "  const entry = { screen: screen.className,"
            "    heading: [...screen.querySelectorAll('h1, h2')].map((h) => h.textContent).join(' / '),"
            "    detail: screen.querySelector('.waiting-detail, .percent')?.textContent ?? '' };"
            "  const last = seen[seen.length - 1];"
            "  if (!last || JSON.stringify(last) !== JSON.stringify(entry)) seen.push(entry);"
            "};"
            "new MutationObserver(note).observe(document.getElementById('app'),"
            "  { childList: true, subtree: true, characterData: true });"
            "note();")

    def screens_seen(self):
        """What record_screens noted: [{screen, heading, detail}] in order."""
        return self.script("return window.__journey_screens || [];")

    def screen_text(self):
        return self.script("return document.body.innerText;")

    # --- waiting

    def wait(self, predicate, what, limit=120):
        value = wait_for(lambda: self._quietly(predicate), limit, step=0.2)
        if not value:
            raise AssertionError(f"waited {limit} s for {what}; the window shows:\n{self._quietly(self.screen_text)}")
        return value

    @staticmethod
    def _quietly(predicate):
        try:
            return predicate()
        except WebDriverError:
            return None

    def wait_for(self, css, limit=120):
        """Waits until an element matching css is in the page."""
        return self.wait(lambda: self.find(css), f"an element {css!r}", limit)

    def wait_text(self, css, text, limit=120):
        """Waits until the first element matching css reads text."""
        return self.wait(lambda: self.text(css) == text, f"{css!r} reading {text!r}", limit)

    # --- pictures

    def painted(self, limit=60):
        """Waits until the window is shown and has drawn two frames since."""
        self.wait(lambda: self.script("return document.visibilityState;") == "visible", "the window to be shown", limit)
        self.call("POST", "/execute/async", {"script": "const done = arguments[0];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", "args": []})

    def shot(self, name, limit=60):
        """Keeps a picture of the main window, as drawn on the display, as an
        artefact. (WebKit's own WebDriver screenshot waits for the next
        presentation update, which a page at rest never has, so the picture
        is cut from the display.)"""
        self.painted(limit)
        self.shot_count += 1
        os.makedirs(self.shots_dir, exist_ok=True)
        path = os.path.join(self.shots_dir, f"{self.shot_count:02d}-{name}.png")
        windows = self.display.windows(f"^{MAIN_TITLE}$")
        if not windows:
            raise AssertionError("the main window is not shown")
        info = subprocess.run(["xwininfo", "-id", str(windows[0])], capture_output=True, text=True,
                              env=self.display.env(), timeout=30).stdout
        box = [int(re.search(pattern, info).group(1)) for pattern in
               (r"Width: (\d+)", r"Height: (\d+)", r"Absolute upper-left X:\s+(-?\d+)",
                r"Absolute upper-left Y:\s+(-?\d+)")]
        subprocess.run(["import", "-window", "root", "-crop", "{}x{}+{}+{}".format(*box), "+repage", path],
                       env=self.display.env(), check=True, capture_output=True, timeout=60)
        return path

    def close(self):
        try:
            self.call("DELETE", "", timeout=30)
        except (OSError, WebDriverError):
            pass


class Dialogs:
    """The program's GTK dialogs, answered with the keyboard through xdotool."""

    def __init__(self, display):
        self.display = display

    def wait(self, title, limit=60):
        windows = wait_for(lambda: self.display.windows(f"^{title}$"), limit, step=0.2)
        if not windows:
            raise AssertionError(f"no dialog {title!r} appeared in {limit} s")
        return windows[-1]

    def press(self, title, *keys):
        window = self.wait(title)
        env = self.display.env()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], env=env, timeout=30)
        for key in keys:
            if key.startswith("type:"):
                subprocess.run(["xdotool", "type", "--delay", "20", key[5:]], env=env, timeout=60)
            else:
                subprocess.run(["xdotool", "key", key], env=env, timeout=30)
            time.sleep(0.4)
        return window

    def pick_folder(self, title, path):
        """Chooses path in the folder picker titled title: "/" opens the
        location field, the path replaces what it holds, and Return is
        pressed until the picker has gone (once, or twice when the first
        only opens the folder), so that no key reaches the next dialog."""
        window = self.press(title, "slash", "ctrl+a", "type:" + path.rstrip("/") + "/", "Return")
        for _ in range(3):
            if wait_for(lambda: window not in self.display.windows(f"^{title}$"), 3, step=0.1):
                return
            self.press(title, "Return")
        self.gone(title)

    def save_file(self, title, path):
        """Saves as path in the save dialog titled title: the name field
        has the focus and takes a whole path in place of the suggested name."""
        window = self.press(title, "ctrl+a", "type:" + path, "Return")
        self._until_closed(title, window)

    def open_file(self, title, path):
        """Opens path in the open dialog titled title: "/" opens the
        location field, the path replaces what it holds."""
        window = self.press(title, "slash", "ctrl+a", "type:" + path, "Return")
        self._until_closed(title, window)

    def cancel(self, title):
        """Closes the file dialog titled title with Escape."""
        window = self.press(title, "Escape")
        self._until_closed(title, window, "Escape")

    def _until_closed(self, title, window, key="Return"):
        # The key again if the first one only went to the name field's
        # completion (taking it, or closing its list).
        for _ in range(3):
            if wait_for(lambda: window not in self.display.windows(f"^{title}$"), 3, step=0.1):
                return
            self.press(title, key)
        self.gone(title)

    def gone(self, title, limit=60):
        if not wait_for(lambda: not self.display.windows(f"^{title}$"), limit, step=0.2):
            raise AssertionError(f"the dialog {title!r} stayed open")


class JourneyCase(unittest.TestCase):
    """Each journey: its own display, home folder and WebDriver."""

    def setUp(self):
        if not JOURNEY_BINARY or shutil.which("WebKitWebDriver") is None:
            self.fail("TARN_GUI_JOURNEY and WebKitWebDriver (webkit2gtk-driver) are needed")
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.home = tempfile.mkdtemp(prefix="tarn-journey-")
        os.chmod(self.home, 0o755)
        self.addCleanup(shutil.rmtree, self.home, True)
        # The program the user runs: a copy that user can reach.
        self.binary = JOURNEY_BINARY
        if os.geteuid() == 0:
            stage = UserStage()
            self.addCleanup(stage.remove)
            self.binary = stage.add_program(JOURNEY_BINARY)
        self.dialogs = Dialogs(self.display)
        self.shots_dir = os.path.join(ARTEFACTS, self.id().split(".")[-1])
        shutil.rmtree(self.shots_dir, ignore_errors=True)

    def env(self, extra=None):
        env = self.display.env()
        for key in ("TARN_ROOT", "TARN_BINARY", "TARN_REPOSITORY_URL"):
            env.pop(key, None)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "NO_AT_BRIDGE": "1",
        })
        env.update(extra or {})
        return env

    def start_app(self, extra_env=None):
        """Starts the program through WebKitWebDriver; answers the App."""
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700, exist_ok=True)
        give_to_user(self.home)
        driver = Driver(self.env(extra_env), os.path.join(self.home, "webdriver.log"))
        self.addCleanup(driver.stop)
        app = driver.new_session(self.binary)
        app.shots_dir = self.shots_dir
        app.display = self.display
        self.addCleanup(app.close)
        self.addCleanup(self.last_look, app)
        return app

    def last_look(self, app):
        """At the end of every journey: the whole display and the last screen,
        kept, and the window's text printed."""
        os.makedirs(self.shots_dir, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(self.shots_dir, "display-at-end.png")],
                       env=self.display.env(), capture_output=True, timeout=60)
        try:
            app.script("return true;")  # the session still stands
            app.shot("last", limit=5)
            print("\n--- the window at the end ---\n" + str(app.screen_text()))
        except (OSError, WebDriverError, AssertionError):
            pass

    def start_on_home(self, extra_env=None):
        """The program on a compiled copy of the stand-in checkout (TARN_ROOT),
        waited for until the home screen stands: where journeys of runs and
        results begin. Answers (app, checkout)."""
        checkout = self.copy_checkout()
        app = self.start_app(dict({"TARN_ROOT": checkout}, **(extra_env or {})))
        app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
        return app, checkout

    def copy_checkout(self, name="Tarn-2.0", compiled=True):
        """A copy of the stand-in checkout in the home folder (compiled, or
        its sources only)."""
        dest = os.path.join(self.home, "work", name)
        if compiled:
            shutil.copytree(STANDIN_CHECKOUT, dest, symlinks=True)
        else:
            shutil.copytree(STANDIN_SOURCES, dest, symlinks=True, ignore=shutil.ignore_patterns("build"))
        give_to_user(self.home)
        return dest

    def bare_repository(self, mutate=None):
        """A local bare git repository of the stand-in's sources; mutate(work)
        may change the sources before the commit."""
        work = os.path.join(self.home, "repo-work")
        shutil.copytree(STANDIN_SOURCES, work, ignore=shutil.ignore_patterns("build"))
        if mutate:
            mutate(work)
        git = ["git", "-c", "user.name=Tarn Journeys", "-c", "user.email=journeys@tarn.invalid",
               "-c", "commit.gpgsign=false"]
        for args in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "Tarn stand-in"]):
            subprocess.run(git + args, cwd=work, check=True, capture_output=True)
        bare = os.path.join(self.home, "origin", "Tarn-2.0.git")
        os.makedirs(os.path.dirname(bare))
        subprocess.run(["git", "clone", "-q", "--bare", work, bare], check=True, capture_output=True)
        shutil.rmtree(work)
        give_to_user(self.home)
        return bare


def main():
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
