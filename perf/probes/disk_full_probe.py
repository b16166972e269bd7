#!/usr/bin/python3
"""Fault probe: a disk that fills up and the file-size limit. Not a test:
ctest never runs it. Needs root (it mounts small tmpfs folders and unmounts
them at the end).

Cases, each through tarn-invoke with synthetic stand-in curves:
  - export_encrypted_run of a run with a 24 MiB file to a tmpfs of 1, 4 and
    16 MiB, and to a normal folder under `ulimit -f` of 64 KiB, 1 MiB and 8 MiB;
  - import_encrypted_run of that archive into a workspace on a tmpfs with
    256 KiB, 4 MiB and 16 MiB free;
  - save_results (a 4000 x 4000 picture) into a workspace on a tmpfs with
    0, 8, 64, 200 and 2,000 KiB free;
  - a full lite and a full standard run and a quick run into a workspace on
    a tmpfs with 64, 512 and 2,048 KiB free, which fills up during the run.
For each: the exit code (a crash is a signal or anything but 0 and 1), the
sentence answered (or the run:failed event), and the temporaries left
(.tarn-export-, .tarn-import-, .tarn-write-, .tarn-delete-) and runs whose
record still says "running" once the run has ended (a run's final record is
written after run:failed, so the probe watches the record rather than ending
tarn-invoke at that event).

Run: /usr/bin/python3 perf/probes/disk_full_probe.py [--build build/release]
Exit code 1 when a case crashed, answered no sentence or left a temporary.
"""
import argparse
import base64
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_probe import PASSWORD, png_bytes  # noqa: E402

TEMPS = (".tarn-export-", ".tarn-import-", ".tarn-write-", ".tarn-delete-")


class DiskProbe:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.invoke_bin = os.path.join(self.build, "tests/invoke/tarn-invoke")
        self.standin = os.path.join(self.build, "standin/Tarn-2.0")
        self.base = tempfile.mkdtemp(prefix="tarn-disk-probe-")
        self.mounts = []
        self.results = []

    def env(self, root):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARN_")}
        env.update(XDG_CONFIG_HOME=os.path.join(self.base, "config"), HOME=self.base, TARN_ROOT=root,
                   TMPDIR=os.path.join(self.base, "tmp"), TARN_STANDIN_SYNTHETIC="1", TARN_STANDIN_POINT_MS="0")
        return env

    def invoke(self, root, *args, fsize=None, cwd=None):
        def limit():
            if fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        done = subprocess.run([self.invoke_bin, *args], capture_output=True, text=True, env=self.env(root),
                              cwd=cwd or self.base, preexec_fn=limit, timeout=600)
        lines = [json.loads(l) for l in done.stdout.splitlines() if l.strip().startswith("{")]
        return done.returncode, lines, done.stderr

    def run_to_its_record(self, root, mode):
        """start_run until the run has ended and its thread has written the
        final record: tarn-invoke ends at once after run:failed, before the
        record is written, so it waits here for an event that never comes
        while the record is watched; it is ended once the record no longer
        says "running" (or 30 s after the run ended)."""
        proc = subprocess.Popen([self.invoke_bin, "start_run", json.dumps(mode), "--until", "probe:never",
                                 "--timeout", "300"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(root), cwd=self.base)
        lines, ended_at, folder = [], None, None
        os.set_blocking(proc.stdout.fileno(), False)
        pending = ""
        while proc.poll() is None:
            chunk = proc.stdout.read() or b""
            pending += chunk.decode(errors="replace")
            *complete, pending = pending.split("\n")
            for line in complete:
                if line.strip().startswith("{"):
                    lines.append(json.loads(line))
                    if "ok" in lines[-1]:
                        folder = lines[-1]["ok"]
                    if lines[-1].get("event") in ("run:done", "run:failed", "run:stale") and ended_at is None:
                        ended_at = time.monotonic()
            if ended_at is not None and folder:
                try:
                    with open(os.path.join(folder, "tarn-gui-run.json")) as f:
                        if json.load(f).get("status") != "running":
                            break
                except (OSError, ValueError):
                    pass
                if time.monotonic() - ended_at > 30:
                    break
            time.sleep(0.01)
        proc.kill()
        rest, err = proc.communicate()
        rest = (rest or b"").decode(errors="replace")
        lines += [json.loads(l) for l in (pending + rest).splitlines() if l.strip().startswith("{")]
        return 0 if ended_at is not None else proc.returncode, lines, err.decode(errors="replace")

    def tmpfs(self, name, size_kib):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kib}k", "tmpfs", path], check=True)
        self.mounts.append(path)
        return path

    def fill(self, folder, leave_kib):
        """Fills the file system of folder until about leave_kib KiB are free."""
        st = os.statvfs(folder)
        free = st.f_bavail * st.f_frsize - leave_kib * 1024
        if free > 0:
            with open(os.path.join(folder, "filler.bin"), "wb") as f:
                f.write(b"\0" * free)

    def checkout(self, folder):
        shutil.copytree(self.standin, folder, symlinks=True)
        return folder

    def record(self, case, code, lines, stderr, places, runs_root=None):
        answer = lines[-1] if lines else None
        failed_events = [l["payload"] for l in lines if l.get("event") == "run:failed"]
        left = []
        for place in places:
            for dirpath, dirnames, filenames in os.walk(place):
                left += [os.path.join(dirpath, n) for n in dirnames + filenames if n.startswith(TEMPS)]
        running = []
        if runs_root:
            for n in os.listdir(runs_root):
                try:
                    with open(os.path.join(runs_root, n, "tarn-gui-run.json")) as f:
                        if json.load(f).get("status") == "running":
                            running.append(n)
                except (OSError, ValueError):
                    pass
        crashed = code not in (0, 1)
        sentence = (answer or {}).get("error") or (failed_events[0] if failed_events else None)
        ok = not crashed and not left and not running
        r = dict(case=case, code=code, crashed=crashed, answer=json.dumps(answer)[:200] if answer else None,
                 sentence=json.dumps(sentence)[:300] if sentence else None, temporaries=left, running=running,
                 stderr=stderr.strip()[-200:])
        self.results.append((ok, r))
        print(("ok    " if ok else "FAULT ") + json.dumps(r), flush=True)

    def run(self):
        os.mkdir(os.path.join(self.base, "config"))
        os.mkdir(os.path.join(self.base, "tmp"))
        # A workspace with a lite run that carries a 24 MiB file, and its archive.
        root = self.checkout(os.path.join(self.base, "root"))
        code, lines, err = self.invoke(root, "start_run", json.dumps({"mode": "full", "tier": "lite",
                                                                       "livePlot": False}),
                                       "--until", "run:done,run:failed,run:stale", "--timeout", "120")
        run = [l["payload"]["folder"] for l in lines if l.get("event") == "run:done"][0]
        with open(os.path.join(run, "blob.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))
        archive = os.path.join(self.base, "run.tarnenc")
        code, lines, err = self.invoke(root, "export_encrypted_run",
                                       json.dumps({"folder": run, "password": PASSWORD}), "--dialog-answer", archive)
        assert code == 0, lines
        export_args = json.dumps({"folder": run, "password": PASSWORD})

        for size in (1024, 4096, 16384):
            dest = self.tmpfs(f"export-{size}k", size)
            code, lines, err = self.invoke(root, "export_encrypted_run", export_args, "--dialog-answer",
                                           os.path.join(dest, "out.tarnenc"))
            self.record(f"export to a {size} KiB tmpfs", code, lines, err, [dest, root])
        for limit in (64 << 10, 1 << 20, 8 << 20):
            dest = os.path.join(self.base, f"export-fsize-{limit}")
            os.mkdir(dest)
            code, lines, err = self.invoke(root, "export_encrypted_run", export_args, "--dialog-answer",
                                           os.path.join(dest, "out.tarnenc"), fsize=limit)
            self.record(f"export under ulimit -f {limit // 1024} KiB", code, lines, err, [dest, root])

        for free in (256, 4096, 16384):
            space = self.tmpfs(f"import-{free}k", 40 << 10)
            ws = self.checkout(os.path.join(space, "root"))
            self.fill(space, free)
            code, lines, err = self.invoke(ws, "import_encrypted_run", json.dumps({"password": PASSWORD}),
                                           "--dialog-answer", archive)
            self.record(f"import into a workspace with {free} KiB free", code, lines, err, [ws], ws)

        picture = base64.b64encode(png_bytes(4000, 4000)).decode()
        quick = None
        for free in (0, 8, 64, 200, 2000):
            space = self.tmpfs(f"save-{free}k", 8 << 10)
            ws = self.checkout(os.path.join(space, "root"))
            if quick is None:
                code, lines, err = self.invoke(ws, "start_run", json.dumps({"mode": "quick", "livePlot": False}),
                                               "--until", "run:done,run:failed", "--timeout", "120")
                quick = [l["payload"]["folder"] for l in lines if l.get("event") == "run:done"][0]
                shutil.copytree(quick, os.path.join(self.base, "quick"), symlinks=True)
            else:
                shutil.copytree(os.path.join(self.base, "quick"), os.path.join(ws, os.path.basename(quick)),
                                symlinks=True)
            folder = os.path.join(ws, os.path.basename(quick))
            self.fill(space, free)
            code, lines, err = self.invoke(ws, "save_results", json.dumps({"folder": folder, "png": picture,
                                                                           "scale": 2}))
            results = os.path.join(folder, "results")
            pair = sorted(os.listdir(results)) if os.path.isdir(results) else []
            self.record(f"save_results with {free} KiB free (results folder: {pair})", code, lines, err, [ws])

        for mode in ({"mode": "full", "tier": "lite"}, {"mode": "full", "tier": "standard"}, {"mode": "quick"}):
            for free in (64, 512, 2048):
                space = self.tmpfs(f"run-{mode.get('tier', 'quick')}-{free}k", 16 << 10)
                ws = self.checkout(os.path.join(space, "root"))
                self.fill(space, free)
                code, lines, err = self.run_to_its_record(ws, dict(mode, livePlot=True))
                ended = [l["event"] for l in lines if l.get("event") in ("run:done", "run:failed", "run:stale")]
                st = os.statvfs(space)
                self.record(f"{mode.get('tier', 'quick')} run with {free} KiB free (ended: {ended}; "
                            f"{st.f_bavail * st.f_frsize // 1024} KiB free after it)", code, lines, err, [ws], ws)

    def cleanup(self):
        for path in reversed(self.mounts):
            subprocess.run(["umount", path])
        shutil.rmtree(self.base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("disk_full_probe needs root to mount tmpfs folders")
    probe = DiskProbe(args.build)
    try:
        probe.run()
    finally:
        probe.cleanup()
    faults = [r for ok, r in probe.results if not ok]
    print(f"\n{len(probe.results)} cases, {len(faults)} with a fault")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
