"""Time to the home screen and idle CPU of tarn-gui, and the CPU of its
waiting screen, in a real window.

    home_bench.py TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [RUNS] [IDLE_SECONDS]
    home_bench.py waiting TARN_GUI_PROBE CHECKOUT [SECONDS] [ROUNDS]

The first form, on an Xvfb display of its own, each run starts
  - the baseline: a bare GTK + WebKitGTK window showing an empty page (the
    start-up benchmark's), timed from exec to its own window, named "Bare
    WebKit", being mapped (WebKitGTK maps unnamed helper windows before it);
  - tarn-gui (the probe build: the same program with a page script that
    reports) on a ready, compiled stand-in checkout, timed from exec to the
    home screen drawn with its system check card filled; then the CPU time
    of the program and every process below it (its WebKit processes) while
    the home screen sits idle for IDLE_SECONDS (30 by default).
Both start with a fresh home folder of their own (HOME and the XDG folders),
so neither finds a web cache the other lacks. Prints every run, the medians
and spreads, the ratio of the medians and the idle CPU as a share of one core
(goal: at most 1 %, and whether it was met).

The second form measures, alternately, ROUNDS times (3), over SECONDS (60)
each, the CPU of the program and its web processes and of the X server
  - on the home screen at rest,
  - on the waiting screen "Reading your memory system", its emblem animated,
    held there by a system check that does not end (the stand-in's
    TARN_STANDIN_HANG_DRY_RUN; the program gives it 120 s),
  - on the same screen with the emblem's sweeps let run at the engine's own
    frame rate (the probe script resumes them after the page paused them
    to pace them itself): the cost without the pacing,
  - on the same screen with animations off (GTK's setting, which the web
    view reports to the page as reduced motion: the traces stand still),
    the floor of that screen,
as a share of one core, each process on its own (goal for the waiting
screen: at most 5 % of one core for the program, its web processes and the
X server together).
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from e2e_test import Display  # noqa: E402
from figures import goal, spread  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def tree(root):
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(pid)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            pass
    found, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in found:
                found.add(pid)
                frontier.append(pid)
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as name:
            return name.read().strip()
    except OSError:
        return "?"


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=30)


def fresh_home(display, animations=True):
    """A new home folder and the environment of a program started in it."""
    home = tempfile.mkdtemp(prefix="tarn-home-bench-")
    env = display.env()
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "NO_AT_BRIDGE": "1"})
    if not animations:
        os.makedirs(os.path.join(home, "config", "gtk-3.0"))
        with open(os.path.join(home, "config", "gtk-3.0", "settings.ini"), "w") as settings:
            settings.write("[Settings]\ngtk-enable-animations=0\n")
    return home, env


def window_name(display, window):
    done = subprocess.run(["xprop", "-id", window, "WM_NAME"], capture_output=True, text=True, env=display.env(),
                          timeout=30)
    found = re.search(r'= "(.*)"', done.stdout)
    return found.group(1) if found else None


def bare_run(display, binary):
    """Seconds from exec to the map of the window named "Bare WebKit"."""
    watcher = subprocess.Popen(["xev", "-root", "-event", "substructure"], env=display.env(),
                               stdout=subprocess.PIPE, text=True, bufsize=1, start_new_session=True)
    time.sleep(0.3)  # xev selects its events before the window starts
    home, env = fresh_home(display)
    start = time.monotonic()
    program = subprocess.Popen([binary], cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    elapsed, mapped_at = None, None
    # A map event is two lines; the second names the window mapped:
    #   MapNotify event, serial 18, synthetic NO, window 0x1e0,
    #       event 0x1e0, window 0x200003, override NO
    for line in watcher.stdout:
        if line.startswith("MapNotify"):
            mapped_at = time.monotonic() - start
        elif mapped_at is not None:
            window = re.search(r"event 0x[0-9a-f]+, window (0x[0-9a-f]+)", line)
            if window and window_name(display, window.group(1)) == "Bare WebKit":
                elapsed = mapped_at
                break
            mapped_at = None
    stop(program)
    stop(watcher)
    shutil.rmtree(home, ignore_errors=True)
    return elapsed


def probe_reports(out):
    if not os.path.exists(out):
        return []
    with open(out) as lines:
        return [json.loads(json.loads(line)["message"]) for line in lines if line.strip()]


def start_probe(display, binary, checkout, script, animations=True, extra_env=None):
    home, env = fresh_home(display, animations)
    out = os.path.join(home, "probe.jsonl")
    env.update({"TARN_ROOT": checkout, "TARN_PROBE_SCRIPT": script, "TARN_PROBE_OUT": out})
    env.update(extra_env or {})
    program = subprocess.Popen([binary], cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    return program, home, out


def wait_report(program, out, limit):
    """The first report of the probe script within the limit, with the
    seconds since `program` started."""
    start = time.monotonic()
    while time.monotonic() < start + limit and program.poll() is None:
        reports = probe_reports(out)
        if reports:
            return reports[0]["what"]
        time.sleep(0.002)
    return None


def tarn_run(display, binary, checkout, idle_seconds, script):
    start = time.monotonic()
    program, home, out = start_probe(display, binary, checkout, script)
    what = wait_report(program, out, 120)
    elapsed = time.monotonic() - start
    idle = None
    if what == "home" and idle_seconds > 0:
        time.sleep(2)  # the entrance has ended; the page rests
        before = cpu_seconds(tree(program.pid))
        time.sleep(idle_seconds)
        idle = (cpu_seconds(tree(program.pid)) - before) / idle_seconds
    stop(program)
    shutil.rmtree(home, ignore_errors=True)
    return (elapsed if what == "home" else None), what, idle


def startup(probe, bare, checkout, runs, idle_seconds):
    script = os.path.join(HERE, "home_probe.js")
    display = Display()
    bares, homes, idles = [], [], []
    try:
        for run in range(runs):
            b = bare_run(display, bare)
            h, what, idle = tarn_run(display, probe, checkout, idle_seconds if run < 3 else 0, script)
            print(f"run {run + 1}: bare window {b if b is None else f'{b:.3f}'} s, "
                  f"home screen {h if h is None else f'{h:.3f}'} s ({what})"
                  + (f", idle CPU {idle * 100:.2f} % of one core" if idle is not None else ""), flush=True)
            if b is not None:
                bares.append(b)
            if h is not None:
                homes.append(h)
            if idle is not None:
                idles.append(idle * 100)
    finally:
        display.stop()
    if not bares or not homes:
        print("no complete run: the home screen or the bare window was not reached")
        return 1
    print(f"bare window \"Bare WebKit\" mapped (s): {spread(bares, 3)}")
    print(f"home screen drawn (s):                {spread(homes, 3)}")
    print(f"ratio of the medians:                 {statistics.median(homes) / statistics.median(bares):.2f}")
    if idles:
        print(f"idle CPU on the home screen over {idle_seconds:.0f} s (% of one core): {spread(idles)} "
              f"{goal('at most 1', statistics.median(idles) <= 1)}")
    return 0


# --- the waiting screen ------------------------------------------------------

WAITING_GOAL = 5.0  # % of one core: program, web processes and X server


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def in_checkout(pid, checkout):
    """Whether the process runs a program of the checkout (the benchmark)."""
    try:
        return os.path.realpath(f"/proc/{pid}/exe").startswith(os.path.realpath(checkout) + os.sep)
    except OSError:
        return False


def screen_cpu(display, binary, checkout, screen, seconds, animations=True, unpaced=False):
    """CPU over `seconds` of each process of the program (the benchmark left
    out) and of the X server, in % of one core, once `screen` ("home" or
    "waiting") stands; None when it was not reached or not held throughout.
    `unpaced`: the emblem's sweeps run at the engine's frame rate."""
    script = os.path.join(HERE, "home_probe.js" if screen == "home" else "waiting_probe.js")
    if unpaced:
        with open(script) as source:
            text = "window.__TARN_WAIT_UNPACED__ = true;\n" + source.read()
        script = os.path.join(tempfile.mkdtemp(prefix="tarn-waiting-probe-"), "waiting_probe.js")
        with open(script, "w") as out:
            out.write(text)
    extra = {"TARN_STANDIN_HANG_DRY_RUN": "1"} if screen == "waiting" else {}
    program, home, out = start_probe(display, binary, checkout, script, animations, extra)
    try:
        if wait_report(program, out, 120) != screen:
            return None
        time.sleep(3)  # past the screen's entrance
        pids = {pid for pid in tree(program.pid) if not in_checkout(pid, checkout)}
        server = display.process.pid
        before = {pid: cpu_seconds([pid]) for pid in pids | {server}}
        started = time.monotonic()
        time.sleep(seconds)
        after = {pid: cpu_seconds([pid]) for pid in pids | {server}}
        wall = time.monotonic() - started
        if program.poll() is not None or len(probe_reports(out)) != 1:
            return None  # the program ended or the page moved on
        shares = {}
        for pid in pids:
            name = "program" if pid == program.pid else comm(pid)
            shares[name] = shares.get(name, 0) + (after[pid] - before[pid]) / wall * 100
        shares["X server"] = (after[server] - before[server]) / wall * 100
        return shares
    finally:
        stop(program)
        shutil.rmtree(home, ignore_errors=True)
        if unpaced:
            shutil.rmtree(os.path.dirname(script), ignore_errors=True)


def waiting(probe, checkout, seconds, rounds):
    variants = [("home screen at rest", "home", True, False),
                ("waiting screen, emblem animated", "waiting", True, False),
                ("waiting screen, emblem unpaced", "waiting", True, True),
                ("waiting screen, animations off (floor)", "waiting", False, False)]
    print(f"machine load before: {load()}", flush=True)
    display = Display()
    figures = {name: [] for name, _, _, _ in variants}
    try:
        for round_ in range(rounds):
            # Rotating the order, so that none always follows the same one.
            for name, screen, animations, unpaced in variants[round_ % 4:] + variants[:round_ % 4]:
                shares = screen_cpu(display, probe, checkout, screen, seconds, animations, unpaced)
                if shares is None:
                    print(f"round {round_ + 1}, {name}: the screen was not held all through the window", flush=True)
                    continue
                figures[name].append(shares)
                detail = ", ".join(f"{who} {share:.2f}" for who, share in sorted(shares.items(), key=lambda i: -i[1]))
                print(f"round {round_ + 1}, {name}: {sum(shares.values()):.2f} % of one core ({detail})", flush=True)
    finally:
        display.stop()
    print(f"machine load after: {load()}")
    if not all(figures.values()):
        return 1
    print(f"over {seconds:.0f} s, % of one core: the program, its web processes and the X server together")
    for name, runs in figures.items():
        totals = [sum(shares.values()) for shares in runs]
        line = f"  {name + ':':42} {spread(totals)}"
        if name == "waiting screen, emblem animated":
            line += f" {goal(f'at most {WAITING_GOAL:g}', statistics.median(totals) <= WAITING_GOAL)}"
        print(line)
        for who in sorted({who for shares in runs for who in shares}):
            print(f"      {who + ':':24} median {statistics.median(s.get(who, 0) for s in runs):.2f}")
    paced, unpaced = (statistics.median(sum(s.values()) for s in figures[name])
                      for name in ("waiting screen, emblem animated", "waiting screen, emblem unpaced"))
    print(f"  paced / unpaced emblem (medians): {paced / unpaced:.2f}")
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "waiting":
        probe, checkout = (os.path.abspath(arg) for arg in sys.argv[2:4])
        seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60
        rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
        return waiting(probe, checkout, min(seconds, 100), rounds)
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    probe, bare, checkout = (os.path.abspath(arg) for arg in sys.argv[1:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    idle_seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 30
    return startup(probe, bare, checkout, runs, idle_seconds)


if __name__ == "__main__":
    sys.exit(main())
