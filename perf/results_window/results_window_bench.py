"""The results view and the previous-results browser in the real window.

    results_window_bench.py TARN_GUI_JOURNEY RESULTS_WINDOW_WORKSPACE CHECKOUT [REPEATS] [PARTS]
    (or: cmake --build <dir> --target run_results_view_bench      for a,
         cmake --build <dir> --target run_results_browser_bench   for b and c)
REPEATS: rounds measured after the warm-up (9 by default); PARTS: which of
a, b and c below to run ("abc" by default; c lays out 24 detailed runs, which
takes about a minute).

tarn-gui-journey (the program that WebKitWebDriver may drive) runs on an Xvfb
display of its own, on a copy of the compiled stand-in CHECKOUT in which
results_window_workspace laid out saved runs. A few lines of script put into
the page wrap the bridge's message handler, so that every command's time on
the way (from the page posting it to its answer's text arriving) is known;
the page's own work is everything else. Clicks are made in the page, timed
from the click to the first animation frame after the awaited content
entered the page (the frame that drew it has been rendered; frames come
every 16.7 ms). Two warm-up rounds are left out of the figures.

(a) Opening the results view of a detailed run (51 x 600 points of raw
    files): "View results" in the browser, timed to the chart's 51 curves
    drawn. The workspace holds six such runs, opened in turn, so the page's
    cache of five never holds the one opened and load_metrics always runs.
    Baseline in the same run: load_metrics alone, invoked through the bridge
    (its time on the way, and with the page's JSON reading of the answer).
    Goal: the page's own share (total - load_metrics on the way) at most
    load_metrics' time.
(b) The browser's first page over 1,000 saved runs (the 24 newest lite full
    runs with raw files, the others small runs): "Previous results" on the
    home screen, timed to the 24 cards drawn, once the figures are cached
    (the first visit, which writes the summary caches, is a warm-up).
    Baseline in the same run: list_runs alone through the bridge.
    Goal: at most 100 ms from the click.
(c) The same first page when its 24 runs are all detailed runs (61,200 raw
    files each): the data stamp that tells whether a run's cached figures
    still hold reads the metadata of every file, 1.47 million here. Baseline
    in the same run: `find` printing the size and time of every file of the
    same 24 folders, in 8 processes side by side (list_runs builds a page's
    entries on up to 8 threads).

Prints every round, then the median and spread (min, max) of each figure,
and the machine's load (uptime) before and after.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "journey"))
from journey import Driver, as_user, unprivileged_user  # noqa: E402
from e2e_test import Display  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from figures import goal  # noqa: E402

WARM_UP = 2
DETAILED_RUNS = 6
CURVES = 51
CATALOGUE = 1000
HEAVY = 24

# Wraps the bridge's message handler once: every call notes its name, when
# it was posted, when its answer's text arrived and that text's length.
INSTRUMENT = r"""
if (!window.__bench) {
  const bench = (window.__bench = { pending: 0, calls: [] });
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.tarn);
  const post = proto.postMessage;
  proto.postMessage = function (message) {
    const name = (/^\{"name":"([^"]*)"/.exec(String(message).slice(0, 200)) || [])[1] || '';
    const call = { name, sent: performance.now(), answered: null, bytes: 0 };
    bench.calls.push(call);
    bench.pending += 1;
    const reply = post.call(this, message);
    reply.then(
      (text) => { call.answered = performance.now(); call.bytes = String(text).length; bench.pending -= 1; },
      () => { call.answered = performance.now(); bench.pending -= 1; });
    return reply;
  };
}
return true;
"""

# Clicks the element (arguments[0]: selector, [1]: index) and waits until
# every condition of arguments[2] holds: [selector, least count of matches,
# text of the first match or null]. Answers the times, in
# ms from the click, of the content entering the page, of the next frame,
# and of every command posted meanwhile.
TIMED_CLICK = r"""
const [selector, index, conditions, done] = arguments;
const ready = () => conditions.every(([css, least, text]) => {
  const found = document.querySelectorAll(css);
  return found.length >= least && (text === null || found[0].textContent === text);
});
const bench = window.__bench;
const first = bench.calls.length;
const target = document.querySelectorAll(selector)[index];
if (!target) { done({ error: 'nothing to click: ' + selector }); return; }
let entered = null;
const finish = () => {
  const now = performance.now();
  done({ entered: entered - start, drawn: now - start,
         calls: bench.calls.slice(first).map((c) => ({ name: c.name, sent: c.sent - start,
           answered: c.answered === null ? null : c.answered - start, bytes: c.bytes })) });
};
const observer = new MutationObserver(() => {
  if (entered !== null || !ready()) return;
  entered = performance.now();
  observer.disconnect();
  requestAnimationFrame(finish);
});
observer.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true });
const start = performance.now();
target.click();
"""

# The bridge alone: a command through window.__TARN_BRIDGE__, its time to
# the parsed answer, and its time on the way (from the wrapped handler).
BRIDGE = r"""
const [name, args, done] = arguments;
const bench = window.__bench;
const first = bench.calls.length;
const start = performance.now();
window.__TARN_BRIDGE__.invoke(name, args).then((answer) => {
  const parsed = performance.now() - start;
  const call = bench.calls[first];
  done({ parsed, on_the_way: call.answered - call.sent, bytes: call.bytes });
}, (error) => done({ error: String(error) }));
"""

IDLE = "return window.__bench.pending === 0;"


def spread(values, digits=0):
    """Times of the page's clock (WebKitGTK's performance.now() moves in whole
    milliseconds) in whole ms; `digits` for times taken here."""
    return (f"median {statistics.median(values):7.{digits}f} ms  [min {min(values):.{digits}f}, "
            f"max {max(values):.{digits}f}]")


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


class Session:
    """The program on a workspace, driven through WebDriver."""

    def __init__(self, display, binary, checkout, home):
        env = display.env()
        for key in ("TARN_ROOT", "TARN_BINARY", "TARN_REPOSITORY_URL"):
            env.pop(key, None)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(home, "runtime"), "NO_AT_BRIDGE": "1", "TARN_ROOT": checkout})
        os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
        uid, gid = unprivileged_user()
        subprocess.run(["chown", "-R", f"{uid}:{gid}", home], check=True)
        self.driver = Driver(env, os.path.join(home, "webdriver.log"))
        try:
            self.app = self.driver.new_session(binary)
            self.app.wait_for("#app > .screen-home .system-card .system-fact", limit=180)
            self.app.script(INSTRUMENT)
            self.idle()
        except BaseException:
            self.driver.stop()
            raise

    def run(self, script, *args):
        value = self.app.call("POST", "/execute/async", {"script": script, "args": list(args)})
        if isinstance(value, dict) and "error" in value:
            raise RuntimeError(value["error"])
        return value

    def idle(self):
        self.app.wait(lambda: self.app.script(IDLE), "every command to have answered")

    def stop(self):
        self.app.close()
        self.driver.stop()


def workspace(base, name, standin, generator, *args):
    home = os.path.join(base, name)
    checkout = os.path.join(home, "work", "Tarn-2.0")
    os.makedirs(os.path.dirname(checkout))
    subprocess.run(["cp", "-a", standin, checkout], check=True)
    uid, gid = unprivileged_user()
    subprocess.run(["chown", "-R", f"{uid}:{gid}", home], check=True)
    subprocess.run(as_user() + [generator, args[0], checkout, *map(str, args[1:])], check=True)
    return home, checkout


def results_view(display, binary, home, checkout, repeats):
    session = Session(display, binary, checkout, home)
    try:
        app = session.app
        runs = sorted((n for n in os.listdir(checkout) if n.startswith("measuring_gui_")), reverse=True)
        listed = f"{len(runs)} of {len(runs)} runs"
        app.click(".history-link")
        app.wait_text(".history-match-count", listed, limit=300)
        session.idle()
        chart_ready = [["#app > .results-screen .chart-slot .chart polyline.curve", CURVES, None]]
        totals, commands, shares, before, after, bridge_way, bridge_parsed = [], [], [], [], [], [], []
        for round_ in range(WARM_UP + repeats):
            index = round_ % len(runs)
            folder = os.path.join(checkout, runs[index])
            alone = session.run(BRIDGE, "load_metrics", {"folder": folder})
            session.idle()
            timed = session.run(TIMED_CLICK, ".history-screen .run-card .run-open", index, chart_ready)
            command = next(c for c in timed["calls"] if c["name"] == "load_metrics")
            way = command["answered"] - command["sent"]
            total = timed["drawn"]
            print(f"round {round_ + 1}{' (warm-up)' if round_ < WARM_UP else ''}: {runs[index]}: "
                  f"click to chart drawn {total:.0f} ms (entered {timed['entered']:.0f}); load_metrics on the way "
                  f"{way:.0f} ms ({command['bytes']:,} characters), posted at {command['sent']:.0f} ms, "
                  f"answered at {command['answered']:.0f} ms; page's share {total - way:.0f} ms | "
                  f"load_metrics alone through the bridge {alone['on_the_way']:.0f} ms on the way, "
                  f"{alone['parsed']:.0f} ms parsed", flush=True)
            if round_ >= WARM_UP:
                totals.append(total)
                commands.append(way)
                shares.append(total - way)
                before.append(command["sent"])
                after.append(total - command["answered"])
                bridge_way.append(alone["on_the_way"])
                bridge_parsed.append(alone["parsed"])
            session.idle()
            app.script("document.querySelector('#app > .results-screen .results-back').click(); return true;")
            app.wait_text(".history-match-count", listed, limit=300)
            session.idle()
    finally:
        session.stop()
    print(f"(a) results view of a detailed run ({CURVES} x 600 points), {repeats} rounds:")
    print(f"    click to chart drawn:                   {spread(totals)}")
    print(f"    load_metrics on the way (in the click): {spread(commands)}")
    print(f"    page's own share (total - command):     {spread(shares)}")
    print(f"      of which before the command is posted: {spread(before)}")
    print(f"      of which after its answer arrived:     {spread(after)}")
    print(f"    baseline, load_metrics alone through the bridge: {spread(bridge_way)} on the way, "
          f"{spread(bridge_parsed)} parsed")
    share = statistics.median(shares) / statistics.median(commands)
    print(f"    page's share / command (medians): {share:.2f} "
          f"{goal('at most 1', share <= 1)}; against the command alone: "
          f"{statistics.median(shares) / statistics.median(bridge_way):.2f}")


def find_walk(checkout, folders):
    """`find` printing every file's size and time (so it reads every file's
    metadata, as the data stamp does) over the folders, 8 processes side by
    side; seconds."""
    start = time.monotonic()
    subprocess.run(["xargs", "-0", "-P", "8", "-n", str(max(1, len(folders) // 8)),
                    "sh", "-c", 'find "$@" -printf "%s %T@\n"', "sh"],
                   input="\0".join(os.path.join(checkout, f) for f in folders) + "\0", text=True, check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def browser(display, binary, home, checkout, repeats, part="b", total_runs=CATALOGUE):
    session = Session(display, binary, checkout, home)
    walks = []
    try:
        app = session.app
        listed = f"{HEAVY} of {total_runs} {'run' if total_runs == 1 else 'runs'}"
        newest = sorted((n for n in os.listdir(checkout) if n.startswith("measuring_gui_")), reverse=True)[:HEAVY]
        page_ready = [["#app > .history-screen .history-match-count", 1, listed],
                      ["#app > .history-screen .run-card", HEAVY, None]]
        totals, commands, shares, bridge_way, bridge_parsed = [], [], [], [], []
        query = {"offset": 0, "query": "", "mode": "all", "status": "all"}
        for round_ in range(1 + WARM_UP + repeats):
            alone = session.run(BRIDGE, "list_runs", query) if round_ > 0 else None
            walk = find_walk(checkout, newest) * 1e3 if part == "c" and round_ > 0 else None
            session.idle()
            timed = session.run(TIMED_CLICK, "#app > .screen-home .history-link", 0, page_ready)
            command = next(c for c in timed["calls"] if c["name"] == "list_runs")
            way = command["answered"] - command["sent"]
            total = timed["drawn"]
            label = " (first visit: summaries written)" if round_ == 0 else " (warm-up)" if round_ <= WARM_UP else ""
            print(f"round {round_ + 1}{label}: click to first page drawn {total:.0f} ms (entered "
                  f"{timed['entered']:.0f}); list_runs on the way {way:.0f} ms ({command['bytes']:,} characters); "
                  f"page's share {total - way:.0f} ms"
                  + (f" | list_runs alone {alone['on_the_way']:.0f} ms on the way, {alone['parsed']:.0f} ms parsed"
                     if alone else "") + (f" | find over the page's folders {walk:.0f} ms" if walk else ""), flush=True)
            if round_ > WARM_UP:
                totals.append(total)
                commands.append(way)
                shares.append(total - way)
                bridge_way.append(alone["on_the_way"])
                bridge_parsed.append(alone["parsed"])
                if walk:
                    walks.append(walk)
            session.idle()
            app.script("[...document.querySelectorAll('#app > .history-screen .history-actions button')]"
                       ".find((b) => b.textContent === 'Back').click(); return true;")
            app.wait_for("#app > .screen-home .system-card .system-fact")
            session.idle()
    finally:
        session.stop()
    kind = "lite runs with raw files" if part == "b" else "detailed runs"
    print(f"({part}) previous results, first page of {HEAVY} {kind} over {total_runs} saved runs, figures cached, "
          f"{repeats} rounds:")
    print(f"    click to first page drawn:           {spread(totals)} "
          f"{goal('at most 100 ms', statistics.median(totals) <= 100)}")
    print(f"    list_runs on the way (in the click): {spread(commands)}")
    print(f"    page's own share:                    {spread(shares)}")
    print(f"    baseline, list_runs alone through the bridge: {spread(bridge_way)} on the way, "
          f"{spread(bridge_parsed)} parsed")
    if walks:
        print(f"    baseline, find over the page's {HEAVY} folders (8 side by side): {spread(walks)}")
        print(f"    list_runs alone / find (medians): {statistics.median(bridge_way) / statistics.median(walks):.2f}")


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    binary, generator, standin = (os.path.abspath(arg) for arg in sys.argv[1:4])
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    only = sys.argv[5] if len(sys.argv) > 5 else "abc"
    if shutil.which("WebKitWebDriver") is None:
        print("WebKitWebDriver (webkit2gtk-driver) is needed")
        return 1
    print(f"load before: {load()}", flush=True)
    base = tempfile.mkdtemp(prefix="tarn-results-window-")
    os.chmod(base, 0o755)
    display = Display()
    try:
        if "a" in only:
            print(f"laying out {DETAILED_RUNS} detailed runs ...", flush=True)
            home, checkout = workspace(base, "detailed", standin, generator, "detailed", DETAILED_RUNS)
            results_view(display, binary, home, checkout, repeats)
        if "b" in only:
            print(f"laying out {CATALOGUE} saved runs ...", flush=True)
            home, checkout = workspace(base, "catalogue", standin, generator, "catalogue", CATALOGUE, HEAVY)
            browser(display, binary, home, checkout, repeats)
        if "c" in only:
            print(f"laying out {HEAVY} detailed runs ...", flush=True)
            home, checkout = workspace(base, "detailed-page", standin, generator, "detailed", HEAVY)
            browser(display, binary, home, checkout, repeats, part="c", total_runs=HEAVY)
    finally:
        display.stop()
        shutil.rmtree(base, ignore_errors=True)
    print(f"load after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
