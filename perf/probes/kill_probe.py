#!/usr/bin/python3
"""Fault probe: SIGKILL the program in the middle of its work, then start it
again, and count what the kill left behind. Not a test: ctest never runs it.

Each trial copies a prepared workspace (the built stand-in checkout with a
full standard run, a quick run and a 96 MiB file in the full run, so that an
archive takes a while) into a folder of its own, starts tarn-invoke on one of
export_encrypted_run, import_encrypted_run, delete_run, save_results and
start_run (quick, and a full lite sweep; synthetic curves, a sweep that first
starts a process in a session of its own with a cleared environment, and one
double-forked), and SIGKILLs it at a random moment (0 to 2 s, within 1.2 times the
command's uninterrupted time measured at the start) or right after a
file of its own appears (a .tarn-export-, .tarn-import- or .tarn-delete-
name, the results folder, a run folder). Then:
  (a) survivors: processes whose working folder, command line or executable
      lies in the trial folder, or that carry the trial's own sleep mark, still
      there 5 s after the kill (the figure printed is how long they took to go);
  (b) a restart: the real tarn-gui under Xvfb with the trial's TARN_ROOT until
      the start-up has cleared .tarn-import-/.tarn-delete-/.tarn-write- names
      and turned "running" records into "interrupted" (30 s at most), then
      SIGTERM; list_runs must then list no half run and no run "running";
  (c) writes outside: anything new in the trial folder outside the workspace,
      the export destination folder and the settings folder (TMPDIR points
      into the trial folder too); a .tarn-export- file left beside the
      destination is counted apart (a SIGKILL may leave one, as the README says).

Run (as any user; ~2-4 s a trial):
  /usr/bin/python3 perf/probes/kill_probe.py [--build build/release] [--trials 80] [--seed N] [--keep]
It prints one line per trial and a table per kind at the end; the exit code is
1 when a trial found survivors, leftovers, a half run, a run left "running",
a write outside or a crash of the restarted program.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PASSWORD = "correct horse battery staple"
TEMP_PREFIXES = (".tarn-import-", ".tarn-delete-", ".tarn-write-")
KINDS = ["export", "import", "delete", "save_results", "run_quick", "run_full_lite"]


def png_bytes(width, height):
    """A large but highly compressible RGBA PNG (one colour), so that the
    decode and the PDF take a while while the argument stays small."""
    row = b"\x00" + bytes([40, 90, 160, 255]) * width
    raw = zlib.compress(row * height, 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


class Probe:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.invoke_bin = os.path.join(self.build, "tests/invoke/tarn-invoke")
        self.gui_bin = os.path.join(self.build, "app/tarn-gui")
        self.standin = os.path.join(self.build, "standin/Tarn-2.0")
        self.base = tempfile.mkdtemp(prefix="tarn-kill-probe-")
        self.keep = args.keep
        self.xvfb = None
        self.display = None

    # ------------------------------------------------------------------ set-up
    def env(self, trial_dir, root, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARN_")}
        env.update(XDG_CONFIG_HOME=os.path.join(trial_dir, "config"), HOME=trial_dir, TARN_ROOT=root,
                   TMPDIR=os.path.join(trial_dir, "tmp"), TARN_STANDIN_SYNTHETIC="1", TARN_STANDIN_POINT_MS="0")
        env.update(extra)
        return env

    def invoke(self, trial_dir, root, *args, timeout=300, **extra):
        done = subprocess.run([self.invoke_bin, *args], capture_output=True, text=True, cwd=trial_dir,
                              env=self.env(trial_dir, root, **extra), timeout=timeout)
        lines = [json.loads(l) for l in done.stdout.splitlines() if l.strip().startswith("{")]
        return done.returncode, lines

    def prepare(self):
        """The workspace every trial starts from, and an archive of its full run."""
        fixture = os.path.join(self.base, "fixture")
        root = os.path.join(fixture, "root")
        for sub in ("config", "tmp", "dest"):
            os.makedirs(os.path.join(fixture, sub))
        shutil.copytree(self.standin, root, symlinks=True)
        for mode in ({"mode": "full", "tier": "standard", "livePlot": False}, {"mode": "quick", "livePlot": False}):
            code, lines = self.invoke(fixture, root, "start_run", json.dumps(mode), "--until",
                                      "run:done,run:failed,run:stale", "--timeout", "300")
            if code != 0:
                sys.exit(f"fixture run failed: {lines[-1:]}")
            time.sleep(1.1)  # run folders are named by the second
        self.full_run = sorted(n for n in os.listdir(root) if n.startswith("measuring_gui_full"))[0]
        self.quick_run = sorted(n for n in os.listdir(root) if n.startswith("measuring_gui_quick"))[0]
        with open(os.path.join(root, self.full_run, "blob.bin"), "wb") as f:
            f.write(os.urandom(96 << 20))
        self.archive = os.path.join(fixture, "dest", "full.tarnenc")
        code, lines = self.invoke(fixture, root, "export_encrypted_run",
                                  json.dumps({"folder": os.path.join(root, self.full_run), "password": PASSWORD}),
                                  "--dialog-answer", self.archive)
        if code != 0:
            sys.exit(f"fixture export failed: {lines}")
        code, lines = self.invoke(fixture, root, "list_runs", "{}")
        self.fixture_runs = {r["name"] for r in lines[-1]["ok"]["runs"]}
        self.fixture_trees = {n: tree(os.path.join(root, n)) for n in self.fixture_runs}
        self.fixture = fixture
        self.picture = base64.b64encode(png_bytes(4000, 4000)).decode()
        # How long each command takes uninterrupted: a kill at a random moment
        # falls within that (and at most 2 s).
        self.durations = {"run_quick": 2.0, "run_full_lite": 2.0}
        t = time.monotonic()
        self.invoke(fixture, root, "export_encrypted_run",
                    json.dumps({"folder": os.path.join(root, self.full_run), "password": PASSWORD}),
                    "--dialog-answer", os.path.join(fixture, "dest", "again.tarnenc"))
        self.durations["export"] = time.monotonic() - t
        os.remove(os.path.join(fixture, "dest", "again.tarnenc"))
        t = time.monotonic()
        code, lines = self.invoke(fixture, root, "import_encrypted_run", json.dumps({"password": PASSWORD}),
                                  "--dialog-answer", self.archive)
        self.durations["import"] = time.monotonic() - t
        t = time.monotonic()
        self.invoke(fixture, root, "delete_run", json.dumps({"folder": lines[-1]["ok"]}))
        self.durations["delete"] = time.monotonic() - t
        t = time.monotonic()
        self.invoke(fixture, root, "save_results", json.dumps({"folder": os.path.join(root, self.quick_run),
                                                               "png": self.picture, "scale": 2}))
        self.durations["save_results"] = time.monotonic() - t
        shutil.rmtree(os.path.join(root, self.quick_run, "results"))
        print("uninterrupted seconds: " + ", ".join(f"{k} {v:.2f}" for k, v in self.durations.items()), flush=True)

    def start_xvfb(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            part = os.read(r, 16)
            if not part:
                sys.exit("Xvfb did not start")
            number += part
        os.close(r)
        self.display = ":" + number.decode().strip()

    # ------------------------------------------------------------------ trials
    def new_trial(self, index):
        trial_dir = os.path.join(self.base, f"t{index:03d}")
        os.mkdir(trial_dir)
        for sub in ("config", "tmp", "dest", "probe"):
            os.mkdir(os.path.join(trial_dir, sub))
        root = os.path.join(trial_dir, "root")
        # Hard links: every command here replaces or removes files, never writes into one.
        subprocess.run(["cp", "-al", os.path.join(self.fixture, "root"), root], check=True)
        shutil.copy(self.archive, os.path.join(trial_dir, "src.tarnenc"))
        return trial_dir, root

    def command_for(self, kind, trial_dir, root, index):
        mark = f"300.{index:03d}7"  # the sleep's own duration finds it again whatever its folder or environment
        extra = {}
        if kind == "export":
            cmd = ["export_encrypted_run", json.dumps({"folder": os.path.join(root, self.full_run),
                                                       "password": PASSWORD}),
                   "--dialog-answer", os.path.join(trial_dir, "dest", "out.tarnenc")]
            watch = (os.path.join(trial_dir, "dest"), ".tarn-export-")
        elif kind == "import":
            cmd = ["import_encrypted_run", json.dumps({"password": PASSWORD}), "--dialog-answer",
                   os.path.join(trial_dir, "src.tarnenc")]
            watch = (root, ".tarn-import-")
        elif kind == "delete":
            cmd = ["delete_run", json.dumps({"folder": os.path.join(root, self.full_run)})]
            watch = (root, ".tarn-delete-")
        elif kind == "save_results":
            cmd = ["save_results", json.dumps({"folder": os.path.join(root, self.quick_run), "png": self.picture,
                                               "scale": 2})]
            # The results folder is made just before the pair of files is written.
            watch = (os.path.join(root, self.quick_run), "results")
        else:
            mode = {"mode": "quick"} if kind == "run_quick" else {"mode": "full", "tier": "lite"}
            # Every other round of the kinds: live curves, and a double fork instead of a new session.
            other = (index // len(KINDS)) % 2 == 1
            mode["livePlot"] = other
            cmd = ["start_run", json.dumps(mode), "--until", "run:done,run:failed,run:stale", "--timeout", "120"]
            leave = f"( ( env -i sleep {mark} & ) & ) ; true" if other else f"setsid env -i sleep {mark} &"
            # A mark that the process meant to outlive the job was started before the kill.
            leave = f"touch {os.path.join(trial_dir, 'probe', 'left-behind')}; " + leave
            extra = {"TARN_STANDIN_LEAVE_BEHIND": leave, "TARN_STANDIN_POINT_MS": str(random.choice([1, 2, 5]))}
            watch = (root, "measuring_gui_")
        return cmd, watch, extra, mark

    def run_trial(self, index, kind):
        trial_dir, root = self.new_trial(index)
        cmd, (watch_dir, watch_prefix), extra, mark = self.command_for(kind, trial_dir, root, index)
        # Rounds of the kinds alternate between a kill on a file of its own and one at a random moment.
        by_event = (index // len(KINDS)) % 2 == 0
        delay = random.uniform(0, 0.05) if by_event else random.uniform(0, min(2.0, 1.2 * self.durations[kind]))
        before_entries = set(os.listdir(root))
        proc = subprocess.Popen([self.invoke_bin, *cmd], cwd=trial_dir, env=self.env(trial_dir, root, **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        trigger = "time"
        if by_event:
            trigger = "never"
            while proc.poll() is None and time.monotonic() - started < 10:
                if os.path.isdir(watch_dir) and any(n.startswith(watch_prefix) and n not in before_entries
                                                    for n in os.listdir(watch_dir)):
                    trigger = watch_prefix
                    break
                time.sleep(0.002)
        deadline = time.monotonic() + delay
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        killed_at = time.monotonic() - started
        finished_first = proc.poll() is not None
        if not finished_first:
            proc.send_signal(signal.SIGKILL)
        out = proc.communicate()[0].decode(errors="replace")
        crashed = proc.returncode not in (0, 1, -signal.SIGKILL)

        # (a) survivors: wait up to 5 s for every process of the job to go.
        survivors, gone_after = [], None
        end = time.monotonic() + 5
        while True:
            survivors = find_processes(trial_dir, mark)
            if not survivors:
                gone_after = time.monotonic() - (started + killed_at)
                break
            if time.monotonic() > end:
                break
            time.sleep(0.02)
        for pid, _ in survivors:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        # (c) writes outside, taken before the restart (which writes its own caches in HOME).
        outside = sorted(set(os.listdir(trial_dir)) - {"root", "dest", "config", "tmp", "src.tarnenc", "probe"})
        outside += [f"tmp/{n}" for n in os.listdir(os.path.join(trial_dir, "tmp"))]
        dest_names = os.listdir(os.path.join(trial_dir, "dest"))
        export_left = [n for n in dest_names if n.startswith(".tarn-export-")]
        outside += [f"dest/{n}" for n in dest_names if n != "out.tarnenc" and not n.startswith(".tarn-export-")]
        if kind != "export" and dest_names:
            outside += [f"dest/{n}" for n in dest_names]
        temporaries_before = count_temporaries(root)

        # (b) restart and look again.
        restart = self.restart(trial_dir, root)
        temporaries_after = count_temporaries(root)
        code, lines = self.invoke(trial_dir, root, "list_runs", "{}")
        runs = lines[-1]["ok"]["runs"] if lines and "ok" in lines[-1] else []
        running = [r["name"] for r in runs if r.get("status") == "running"]
        half = self.half_runs(kind, root, runs)
        survivors_after_restart = find_processes(trial_dir, mark)
        for pid, _ in survivors_after_restart:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        left_behind = os.path.exists(os.path.join(trial_dir, "probe", "left-behind"))
        result = dict(kind=kind, index=index, trigger=trigger, killed_at=round(killed_at, 3), left_behind=left_behind,
                      finished_first=finished_first, crashed=crashed, survivors=[c for _, c in survivors],
                      gone_after=None if gone_after is None else round(gone_after, 3),
                      temporaries_before=temporaries_before, temporaries_after=temporaries_after,
                      restart=restart, running=running, half=half, outside=outside, export_left=len(export_left),
                      survivors_after_restart=[c for _, c in survivors_after_restart],
                      answer=out.strip().splitlines()[-1][:120] if out.strip() else "")
        if not self.keep:
            shutil.rmtree(trial_dir, ignore_errors=True)
        return result

    def half_runs(self, kind, root, runs):
        """Listed runs that are not whole: a fixture run whose files changed,
        an imported run that is not the archived one, a results folder with
        only one of its pair."""
        problems = []
        for r in runs:
            name, folder = r["name"], os.path.join(root, r["name"])
            if name in self.fixture_trees:
                now = tree(folder)
                if kind == "save_results" and name == self.quick_run:
                    results = {k for k in now if k.startswith("results/")}
                    kinds = {os.path.splitext(k)[1] for k in results}
                    if kinds and kinds != {".png", ".pdf"}:
                        problems.append(f"{name}: results hold {sorted(results)}")
                    now = {k: v for k, v in now.items() if not k.startswith("results/") and k != "results"}
                if now != self.fixture_trees[name]:
                    problems.append(f"{name}: files changed")
            elif name.startswith(self.full_run + "_"):
                if tree(folder) != self.fixture_trees[self.full_run]:
                    problems.append(f"{name}: imported run differs from the archived one")
            elif kind.startswith("run_"):
                if not os.path.exists(os.path.join(folder, "tarn-gui-run.json")):
                    # list_runs itself leaves its summary cache in the folder.
                    files = [n for n in os.listdir(folder) if n != ".tarn-gui-summary.json"]
                    what = "run folder with files" if files else "empty run folder"
                    problems.append(f"{name}: {what} listed without a run record (status {r.get('status')})")
            else:
                problems.append(f"{name}: a run that should not exist")
        return problems

    def restart(self, trial_dir, root):
        """Starts tarn-gui on the trial's workspace until its start-up has done
        its clearing, then ends it with SIGTERM; answers what happened."""
        env = self.env(trial_dir, root, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        gui = subprocess.Popen([self.gui_bin], cwd=trial_dir, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True)
        started = time.monotonic()
        state = "timeout"
        while time.monotonic() - started < 30:
            if gui.poll() is not None:
                state = f"exited {gui.returncode}"
                break
            # At least a second, so that a start that fails soon is seen.
            if time.monotonic() - started > 1 and count_temporaries(root) == 0 and not running_records(root):
                state = "cleared"
                break
            time.sleep(0.05)
        took = time.monotonic() - started
        if gui.poll() is None:
            gui.send_signal(signal.SIGTERM)
            try:
                gui.wait(30)
            except subprocess.TimeoutExpired:
                gui.kill()
                gui.wait()
                state += ", needed SIGKILL to close"
        err = gui.stderr.read().decode(errors="replace")
        if gui.returncode not in (0, -signal.SIGTERM, 143) and "SIGKILL" not in state:
            state += f", closed with {gui.returncode}"
        return {"state": state, "seconds": round(took, 2), "stderr": err[-300:] if state != "cleared" else ""}

    def cleanup(self):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        if not self.keep:
            shutil.rmtree(self.base, ignore_errors=True)


def tree(folder):
    """Relative path -> size of every file below folder (the summary cache aside)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for n in filenames:
            if n == ".tarn-gui-summary.json":
                continue
            p = os.path.join(dirpath, n)
            try:
                out[os.path.relpath(p, folder)] = os.lstat(p).st_size
            except FileNotFoundError:
                pass
    return out


def count_temporaries(root):
    count = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            if n.startswith(TEMP_PREFIXES):
                count += 1
    return count


def running_records(root):
    found = []
    for n in os.listdir(root):
        path = os.path.join(root, n, "tarn-gui-run.json")
        try:
            with open(path) as f:
                if json.load(f).get("status") == "running":
                    found.append(n)
        except (OSError, ValueError):
            pass
    return found


def find_processes(trial_dir, mark):
    """Processes (not zombies) that belong to the trial: working folder,
    executable or command line inside its folder, or its sleep mark."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            places = []
            for link in ("cwd", "exe"):
                try:
                    places.append(os.readlink(f"/proc/{pid}/{link}"))
                except OSError:
                    pass
        except (OSError, IndexError):
            continue
        if trial_dir in cmdline or mark in cmdline or any(p == trial_dir or p.startswith(trial_dir + "/")
                                                         for p in places):
            found.append((int(pid), cmdline[:100]))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--trials", type=int, default=80)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the trial folders")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    probe = Probe(args)
    print(f"seed {seed}, folder {probe.base}", flush=True)
    results = []
    try:
        probe.prepare()
        probe.start_xvfb()
        for i in range(args.trials):
            kind = KINDS[i % len(KINDS)]
            r = probe.run_trial(i, kind)
            results.append(r)
            bad = (r["crashed"] or r["survivors"] or r["temporaries_after"] or r["running"] or r["half"]
                   or r["outside"] or r["restart"]["state"] != "cleared" or r["survivors_after_restart"])
            print(("FAULT " if bad else "ok    ") + json.dumps(r), flush=True)
    finally:
        probe.cleanup()
    print("\nkind            trials killed finished crashes survivors(5s) slowest-gone temporaries(before->after) "
          "running half outside .tarn-export- left-behind-started")
    for kind in KINDS:
        rs = [r for r in results if r["kind"] == kind]
        if not rs:
            continue
        gone = [r["gone_after"] for r in rs if r["gone_after"] is not None and not r["finished_first"]]
        print(f"{kind:15} {len(rs):6} {sum(not r['finished_first'] for r in rs):6} "
              f"{sum(r['finished_first'] for r in rs):8} {sum(r['crashed'] for r in rs):7} "
              f"{sum(bool(r['survivors']) for r in rs):13} {max(gone) if gone else 0:12.3f} "
              f"{sum(r['temporaries_before'] for r in rs):10}->{sum(r['temporaries_after'] for r in rs):<10} "
              f"{sum(bool(r['running']) for r in rs):7} {sum(bool(r['half']) for r in rs):4} "
              f"{sum(bool(r['outside']) for r in rs):7} {sum(r['export_left'] for r in rs):12} "
              f"{sum(r['left_behind'] and not r['finished_first'] for r in rs):8}")
    faults = [r for r in results if r["crashed"] or r["survivors"] or r["temporaries_after"] or r["running"]
              or r["half"] or r["outside"] or r["restart"]["state"] != "cleared" or r["survivors_after_restart"]]
    print(f"\n{len(results)} trials, {len(faults)} with a fault")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
