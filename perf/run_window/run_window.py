"""The run screen in the real window: drawing the live chart, the CPU the
program uses while a run measures, and whether it disturbs what it measures.

    run_window.py chart TARN_GUI_PROBE CHECKOUT [ROUNDS]
    run_window.py cpu TARN_GUI_PROBE CHECKOUT [SECONDS] [REPEATS] [POINT_MS|plan] [TIERS]
    run_window.py undisturbed TARN_GUI_PROBE CHECKOUT [ROUNDS] [POINT_MS]

TARN_GUI_PROBE is the probe build of tarn-gui (the program with a page script
that reports), CHECKOUT a compiled stand-in checkout (copied for every start).
Each start of the program gets an Xvfb display, a home folder of its own and
runs as an unprivileged user, as the user journeys do.

chart: the page's chart code times the draws of perf/page_chart/chart_draws.mjs
  (the live chart of a detailed run, 51 curves x 600 points with their circle
  markers, against an empty chart) inside the program's running page, in its
  own WebKitGTK web view. The chart code is bundled from page/src with the
  page's esbuild and served to the page under /__probe__/.
cpu: full runs of each tier of TIERS ("standard,lite" by default: the
  recommended tier, and the one whose bar moves most per point) on the
  synthetic stand-in (a sleep per point: the benchmark loads no core), with
  live curves off and on, alternating, REPEATS times (3). The points come at
  the pace the program plans for the tier ("plan", the default: a lite sweep
  plans 765 points in an hour, 4,705 ms each; standard and detailed 2,823 ms)
  or every POINT_MS (250 puts a lite run's bar in motion nearly all the time:
  a harder load than a real sweep). Once the run screen stands and 5 s have
  passed, the CPU time (utime + stime) of the program and every process below
  it except the benchmark (its WebKit web and network processes) is read
  over SECONDS (60) and printed as a share of one core, with the busiest
  processes.
undisturbed: the points of the read-only curve of a lite sweep (read ratio
  100, its 15 pauses, POINT_MS 1000 by default so that the curve takes longer
  than a live curve pass) measured for real by the stand-in, alternately
  (a) with no GUI running: the stand-in started directly with the sweep's
  arguments and --ratio=100, and (b) in a full lite run started from the
  program's home screen with live curves on, the run screen open (the run is
  made to end after those 15 points). Compares the bandwidth the stand-in
  wrote for the first point (pause 0, the peak) and the mean over the 15.
  The goal (the run screen costs the measurement at most 2 %) is smaller
  than what a shared machine changes from one minute to the next, so the
  figure is the ratio within each round (both halves of a round see nearly
  the same machine), given as the median of the rounds' ratios with its
  95 % interval (distribution-free, from the ranks of the ratios). ROUNDS
  (12) rounds run, however the figures turn out on the way: stopping as
  soon as the interval cleared 98 % would pick the rounds that happened to
  agree and leave the interval narrower than it is. An interval that
  straddles 98 % is printed as "not resolved": the machine was too unsteady
  to tell; so are fewer than 6 rounds, which give no 95 % interval. Two runs with no GUI at all can differ by far more than 2 % on a
  shared machine, so beside the ratio each round prints the CPU the run
  screen itself used (the program and every process below it except the
  benchmark, as cpu measures it) while its curve was measured, as a share of
  one core: how much the run screen competes with the benchmark for the
  machine, which the ratio alone cannot resolve.

Prints every run, medians with their spreads, the ratios and the machine's
load (uptime) before and after. Not a test.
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
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "journey"))
sys.path.insert(0, os.path.join(ROOT, "perf", "home"))
sys.path.insert(0, os.path.join(ROOT, "perf", "support"))
from journey import as_user, give_to_user  # noqa: E402
from home_bench import comm, cpu_seconds, stop, tree  # noqa: E402
from e2e_test import Display  # noqa: E402
from figures import goal, median_interval, resolved, spread  # noqa: E402


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


class Program:
    """tarn-gui's probe build on its own home folder, a copy of the checkout
    and a probe script."""

    def __init__(self, display, binary, checkout, script, extra_env=None, asset_dir=None):
        self.home = tempfile.mkdtemp(prefix="tarn-run-window-")
        os.chmod(self.home, 0o755)
        self.checkout = os.path.join(self.home, "work", "Tarn-2.0")
        shutil.copytree(checkout, self.checkout, symlinks=True)
        script_path = os.path.join(self.home, "probe.js")
        with open(script_path, "w") as out:
            out.write(script)
        self.out = os.path.join(self.home, "probe.jsonl")
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700)
        give_to_user(self.home)
        env = display.env()
        for key in ("TARN_ROOT", "TARN_BINARY", "TARN_REPOSITORY_URL"):
            env.pop(key, None)
        env.update({"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                    "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                    "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"), "NO_AT_BRIDGE": "1",
                    "TARN_ROOT": self.checkout, "TARN_PROBE_SCRIPT": script_path, "TARN_PROBE_OUT": self.out})
        if asset_dir:
            env["TARN_PROBE_ASSET_DIR"] = asset_dir
        env.update(extra_env or {})
        self.process = subprocess.Popen(as_user() + [binary], cwd=self.home, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def reports(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as lines:
            return [json.loads(json.loads(line)["message"]) for line in lines if line.strip()]

    def wait_report(self, whats, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.process.poll() is None:
            for report in self.reports():
                if report.get("what") in whats:
                    return report
            time.sleep(0.05)
        return None

    def benchmark_pids(self):
        """The benchmark (a program of the checkout) and what it started."""
        benchmark = set()
        for pid in tree(self.process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe").startswith(self.checkout + os.sep):
                    benchmark |= tree(pid)
            except OSError:
                pass
        return benchmark

    def pids(self):
        """The program and every process below it except the benchmark."""
        return tree(self.process.pid) - self.benchmark_pids()

    def close(self):
        # The benchmark runs in a process group of its own: everything below
        # the program is found before the program ends.
        below = tree(self.process.pid) - {self.process.pid}
        stop(self.process)
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


# --- chart -------------------------------------------------------------------

def chart(binary, checkout, rounds=25):
    assets = tempfile.mkdtemp(prefix="tarn-chart-bench-")
    try:
        esbuild = os.environ.get("TARN_ESBUILD", os.path.join(ROOT, "node_modules", ".bin", "esbuild"))
        subprocess.run([esbuild, os.path.join(HERE, "chart_entry.mjs"), "--bundle", "--format=esm",
                        "--target=safari17", "--log-level=warning", "--outfile=" + os.path.join(assets, "chart_bench.js")],
                       check=True, cwd=ROOT)
        os.chmod(assets, 0o755)
        script = f"window.__TARN_CHART_ROUNDS__ = {int(rounds)};\n"
        for part in (os.path.join(HERE, "chart_probe.js"), os.path.join(ROOT, "perf", "home", "home_probe.js")):
            with open(part) as source:
                script += source.read() + "\n"
        print(f"machine load before: {load()}", flush=True)
        display = Display()
        program = None
        try:
            program = Program(display, binary, checkout, script, asset_dir=assets)
            report = program.wait_report({"chart", "error", "not-home", "not-loaded"}, 600)
        finally:
            if program:
                program.close()
            display.stop()
        print(f"machine load after: {load()}")
        if not report or report["what"] != "chart":
            print(f"no figures: {report}")
            return 1
        for line in report["lines"]:
            print(line)
        return 0
    finally:
        shutil.rmtree(assets, ignore_errors=True)


# --- cpu ---------------------------------------------------------------------

def run_plan_script(live, mode="full", tier="lite"):
    with open(os.path.join(HERE, "run_probe.js")) as source:
        plan = json.dumps({"mode": mode, "tier": tier, "live": live})
        return f"window.__TARN_RUN_PLAN__ = {plan};\n" + source.read()


def cpu_of_run(display, binary, checkout, live, seconds, point_ms, tier):
    program = Program(display, binary, checkout, run_plan_script(live, tier=tier),
                      {"TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": str(point_ms)})
    try:
        if not program.wait_report({"running", "not-running"}, 180) or \
                program.reports()[-1].get("what") != "running":
            return None, None
        time.sleep(5)  # the screen's entrance has ended, the first points are in
        pids = program.pids()
        before = {pid: cpu_seconds([pid]) for pid in pids}
        time.sleep(seconds)
        after = {pid: cpu_seconds([pid]) for pid in pids}
        if program.process.poll() is not None or not program.benchmark_pids():
            return None, None  # the program or the measuring ended within the window
        used = {pid: after[pid] - before[pid] for pid in pids}
        share = sum(used.values()) / seconds * 100
        busiest = sorted(used.items(), key=lambda item: -item[1])[:4]
        detail = ", ".join(f"{comm(pid)} {value / seconds * 100:.2f}" for pid, value in busiest)
        return share, detail
    finally:
        program.close()


# Milliseconds per point of each tier's plan (planned seconds / points).
PLAN_POINT_MS = {"lite": 3600 * 1000 // 765, "standard": 21600 * 1000 // 7650, "detailed": 86400 * 1000 // 30600}


def cpu(binary, checkout, seconds=60.0, repeats=3, point_ms=None, tiers="standard,lite"):
    paces = {tier: point_ms or PLAN_POINT_MS[tier] for tier in tiers.split(",")}
    print(f"machine load before: {load()}", flush=True)
    display = Display()
    shares = {}
    try:
        for repeat in range(repeats):
            for tier in tiers.split(","):
                for live in (False, True):
                    share, detail = cpu_of_run(display, binary, checkout, live, seconds, paces[tier], tier)
                    name = f"{tier} (a point every {paces[tier]} ms), live curves {'on' if live else 'off'}"
                    if share is None:
                        print(f"run {repeat + 1}, {name}: the run was not measuring all through the window",
                              flush=True)
                        continue
                    shares.setdefault(name, []).append(share)
                    print(f"run {repeat + 1}, {name}: {share:.2f} % of one core over {seconds:.0f} s ({detail})",
                          flush=True)
    finally:
        display.stop()
    print(f"machine load after: {load()}")
    print("runs measuring, synthetic points; the program and its web processes, "
          "the benchmark left out (% of one core):")
    for name, values in shares.items():
        most = 5 if name.endswith("on") else 2
        print(f"  {name + ':':60} {spread(values)} {goal(f'at most {most}', statistics.median(values) <= most)}")
    return 0 if shares else 1


# --- undisturbed -------------------------------------------------------------

NUMBER = re.compile(r"^\s*([\d,]+)\s+tarn_sw/dram_byte_(rd|wr)/")
ELAPSED = re.compile(r"^\s*([\d.]+)\s+seconds time elapsed")


def bandwidth_gbs(path):
    """Bytes read and written over the measured time of one bandwidth file,
    every repetition together, in GB/s."""
    moved, elapsed = 0, 0.0
    with open(path) as lines:
        for line in lines:
            if m := NUMBER.match(line):
                moved += int(m.group(1).replace(",", ""))
            elif m := ELAPSED.match(line):
                elapsed += float(m.group(1))
    return moved / elapsed / 1e9 if elapsed > 0 else None


def curve_files(folder):
    """{pause: path} of the read-only curve's bandwidth files under folder."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            if m := re.fullmatch(r"bw_100_(\d+)\.txt", name):
                found[int(m.group(1))] = os.path.join(root, name)
    return found


def figures(files):
    pauses = sorted(files)
    values = [bandwidth_gbs(files[pause]) for pause in pauses]
    return values[0], statistics.mean(values)


def lite_pauses(checkout):
    with open(os.path.join(checkout, "build", "bin", "tarn_kernels.conf")) as conf:
        for line in conf:
            key, _, value = line.strip().partition("=")
            if key == "PAUSES_LITE":
                return len(value.replace(",", " ").split())
    return 15


def profile_option(program):
    listing = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60).stdout
    return ["--profile"] if "--profile" in listing else []


def direct_curve(checkout, point_ms):
    """The read-only curve of a lite sweep, the stand-in started directly as
    the program would start it (same user, same options), no GUI running."""
    home = tempfile.mkdtemp(prefix="tarn-direct-")
    os.chmod(home, 0o755)
    try:
        copy = os.path.join(home, "Tarn-2.0")
        shutil.copytree(checkout, copy, symlinks=True)
        give_to_user(home)
        program = os.path.join(copy, "build", "bin", "tarn")
        folder = os.path.join(home, "run")
        env = dict(os.environ, TARN_STANDIN_POINT_MS=str(point_ms))
        subprocess.run(as_user() + [program, "--multiseq", "--folder=" + folder, "--tier=lite", "--ratio=100"]
                       + profile_option(program), cwd=copy, env=env, stdout=subprocess.DEVNULL, check=True,
                       timeout=600)
        return figures(curve_files(folder))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def cpu_since(program, before):
    """CPU seconds the program and its processes (the benchmark left out)
    used since `before` ({pid: CPU seconds} taken then): a process started
    since counts whole, one that has ended since is lost."""
    return sum(max(cpu_seconds([pid]) - before.get(pid, 0.0), 0.0) for pid in program.pids())


def gui_curve(display, binary, checkout, point_ms, count):
    """The same curve in a full lite run from the home screen, live curves
    on, the run screen open; the run fails on purpose after the curve.
    Answers the curve's figures and the run screen's CPU share (% of one
    core) while the curve was measured."""
    program = Program(display, binary, checkout, run_plan_script(True),
                      {"TARN_STANDIN_POINT_MS": str(point_ms), "TARN_STANDIN_FAIL_AFTER": str(count)})
    try:
        report = program.wait_report({"running", "not-running"}, 180)
        if not report or report["what"] != "running":
            return None
        before = {pid: cpu_seconds([pid]) for pid in program.pids()}
        start = time.monotonic()
        deadline = start + 120 + count * point_ms / 1000 * 3
        while time.monotonic() < deadline and len(curve_files(program.home)) < count:
            time.sleep(0.2)
        share = cpu_since(program, before) / (time.monotonic() - start) * 100
        files = curve_files(program.home)
        return (*figures(files), share) if len(files) == count else None
    finally:
        program.close()


UNDISTURBED_GOAL = 98.0  # % of the no-GUI figure
ROUNDS = 12


def undisturbed_verdicts(ratios):
    """{figure: (median, low, high, coverage, verdict)} of the rounds' ratios;
    fewer than 6 rounds give no 95 % interval and decide nothing."""
    verdicts = {}
    for name, values in ratios.items():
        middle, low, high, coverage = median_interval(values)
        verdict = resolved(low, high, UNDISTURBED_GOAL) if coverage >= 0.95 else "not resolved (too few rounds)"
        verdicts[name] = (middle, low, high, coverage, verdict)
    return verdicts


def undisturbed(binary, checkout, rounds=ROUNDS, point_ms=1000):
    count = lite_pauses(checkout)
    rounds = max(rounds, 1)
    figures_ = {"first": "first point (pause 0)", "mean": f"mean of the {count} points"}
    print(f"machine load before: {load()}", flush=True)
    display = Display()
    gbs = {key: {"direct": [], "gui": []} for key in figures_}
    ratios = {key: [] for key in figures_}
    screen_cpu = []
    try:
        for round_ in range(rounds):
            # Alternating which goes first, so that neither always follows the other.
            order = ("direct", "gui") if round_ % 2 == 0 else ("gui", "direct")
            got = {}
            for kind in order:
                got[kind] = direct_curve(checkout, point_ms) if kind == "direct" else \
                    gui_curve(display, binary, checkout, point_ms, count)
                if got[kind] is None:
                    print(f"round {round_ + 1}, {kind}: no complete curve", flush=True)
                    continue
                print(f"round {round_ + 1}, {kind}: first point {got[kind][0]:.2f} GB/s, mean of {count} points "
                      f"{got[kind][1]:.2f} GB/s", flush=True)
            if got["direct"] is None or got["gui"] is None:
                continue  # a round counts only as a pair
            for index, key in enumerate(figures_):
                gbs[key]["direct"].append(got["direct"][index])
                gbs[key]["gui"].append(got["gui"][index])
                ratios[key].append(got["gui"][index] / got["direct"][index] * 100)
            screen_cpu.append(got["gui"][2])
            print(f"round {round_ + 1}: run screen / no GUI: first point {ratios['first'][-1]:.1f} %, "
                  f"mean {ratios['mean'][-1]:.1f} %; run screen's CPU {screen_cpu[-1]:.2f} % of one core",
                  flush=True)
    finally:
        display.stop()
    print(f"machine load after: {load()}")
    if not ratios["first"]:
        return 1
    print(f"read-only curve of a lite sweep, {count} points of {point_ms} ms measured by the stand-in, "
          f"{len(ratios['first'])} paired rounds of {rounds}:")
    print(f"  run screen's own CPU while its curve was measured (the program and its web processes, "
          f"% of one core): {spread(screen_cpu)}")
    for key, (middle, low, high, coverage, verdict) in undisturbed_verdicts(ratios).items():
        print(f"  {figures_[key]}:\n    no GUI (GB/s):           {spread(gbs[key]['direct'])}\n"
              f"    run screen open (GB/s):  {spread(gbs[key]['gui'])}\n"
              f"    run screen / no GUI within each round: median {middle:.1f} %, "
              f"{coverage * 100:.0f} % interval {low:.1f} .. {high:.1f} % "
              f"(goal: at least {UNDISTURBED_GOAL:g} %: {verdict})")
    return 0


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("chart", "cpu", "undisturbed"):
        print(__doc__)
        return 2
    what, binary, checkout = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    rest = sys.argv[4:]
    if what == "chart":
        return chart(binary, checkout, *(int(v) for v in rest[:1]))
    if what == "cpu":
        args = [float(rest[0])] if rest else []
        args += [int(v) for v in rest[1:2]]
        args += [None if v == "plan" else int(v) for v in rest[2:3]]
        args += rest[3:4]
        return cpu(binary, checkout, *args)
    return undisturbed(binary, checkout, *(int(v) for v in rest[:2]))


if __name__ == "__main__":
    sys.exit(main())
