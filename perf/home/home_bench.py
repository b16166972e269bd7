"""Time to the home screen and idle CPU of tarn-gui, in a real window.

    home_bench.py TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [RUNS] [IDLE_SECONDS]

On an Xvfb display of its own, each run starts
  - the baseline: a bare GTK + WebKitGTK window showing an empty page (the
    start-up benchmark's), timed from exec to its window being mapped;
  - tarn-gui (the probe build: the same program with a page script that
    reports) on a ready, compiled stand-in checkout, timed from exec to the
    home screen drawn with its system check card filled; then the CPU time
    of the program and every process below it (its WebKit processes) while
    the home screen sits idle for IDLE_SECONDS (30 by default).
Prints every run, the medians and spreads, the ratio of the medians and the
idle CPU as a share of one core (goal: at most 1 %).
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from e2e_test import Display  # noqa: E402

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


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=30)


def bare_run(display, binary):
    watcher = subprocess.Popen(["xev", "-root", "-event", "substructure"], env=display.env(),
                               stdout=subprocess.PIPE, text=True, bufsize=1, start_new_session=True)
    time.sleep(0.3)  # xev selects its events before the window starts
    start = time.monotonic()
    program = subprocess.Popen([binary], env=display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    elapsed = None
    for line in watcher.stdout:
        if line.startswith("MapNotify"):
            elapsed = time.monotonic() - start
            break
    stop(program)
    stop(watcher)
    return elapsed


def tarn_run(display, binary, checkout, idle_seconds, script):
    home = tempfile.mkdtemp(prefix="tarn-home-bench-")
    out = os.path.join(home, "probe.jsonl")
    env = display.env()
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "NO_AT_BRIDGE": "1", "TARN_ROOT": checkout, "TARN_PROBE_SCRIPT": script, "TARN_PROBE_OUT": out})
    start = time.monotonic()
    program = subprocess.Popen([binary], cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    elapsed, what = None, None
    deadline = start + 120
    while time.monotonic() < deadline and program.poll() is None:
        if os.path.exists(out):
            with open(out) as lines:
                for line in lines:
                    what = json.loads(json.loads(line)["message"])["what"]
            if what:
                elapsed = time.monotonic() - start
                break
        time.sleep(0.002)
    idle = None
    if what == "home" and idle_seconds > 0:
        time.sleep(2)  # the entrance has ended; the page rests
        before = cpu_seconds(tree(program.pid))
        time.sleep(idle_seconds)
        idle = (cpu_seconds(tree(program.pid)) - before) / idle_seconds
    stop(program)
    shutil.rmtree(home, ignore_errors=True)
    return (elapsed if what == "home" else None), what, idle


def spread(values):
    return f"median {statistics.median(values):.3f}, min {min(values):.3f}, max {max(values):.3f}"


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    probe, bare, checkout = (os.path.abspath(arg) for arg in sys.argv[1:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    idle_seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 30
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "home_probe.js")
    display = Display()
    bares, homes, idles = [], [], []
    try:
        for run in range(runs):
            b = bare_run(display, bare)
            h, what, idle = tarn_run(display, probe, checkout, idle_seconds if run < 3 else 0, script)
            print(f"run {run + 1}: bare window {b:.3f} s, home screen {h if h is None else f'{h:.3f}'} s ({what})"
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
        print("no complete run: the home screen was not reached")
        return 1
    print(f"bare window mapped (s): {spread(bares)}")
    print(f"home screen drawn (s):  {spread(homes)}")
    print(f"ratio of the medians:   {statistics.median(homes) / statistics.median(bares):.2f}")
    if idles:
        print(f"idle CPU on the home screen over {idle_seconds:.0f} s (% of one core): {spread(idles)} (goal: at most 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
