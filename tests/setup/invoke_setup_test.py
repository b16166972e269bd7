#!/usr/bin/env python3
"""The five installation commands through tarn-invoke: a new user installs the
stand-in from a local repository, compiles it and connects it again. As root
(CI) tarn-invoke runs under a throwaway regular user id, since the program
refuses to clone or compile as root; that refusal is checked too."""
import os
import pwd
import shutil
import subprocess
import sys
import signal
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import run_invoke  # noqa: E402
from user_stage import UserStage  # noqa: E402

INVOKE = os.environ["TARN_INVOKE"]
ESCAPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "escape.sh")
ESCAPE_FORMS = ("setsid", "setsid-env", "double-fork")
STANDIN_SOURCES = os.environ["TARN_STANDIN_SOURCES"]
ROOT = os.geteuid() == 0


def throwaway_uid():
    uid = 61300
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


def wait_for_pid(path, limit):
    """The process id in the file once it is there, or None after `limit` seconds."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            with open(path, encoding="utf-8") as text:
                return int(text.read())
        except (OSError, ValueError):
            time.sleep(0.01)
    return None


def gone_within(pid, limit):
    """True once the process has ended (a zombie counts), False after `limit` seconds."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.01)
    return False


class InstallCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarn-invoke-setup-")
        self.uid = throwaway_uid() if ROOT else os.geteuid()
        # The throwaway user runs a copy it can reach.
        self.program = INVOKE
        if ROOT:
            stage = UserStage()
            self.addCleanup(stage.remove)
            self.program = stage.add_program(INVOKE)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".config"))
        os.makedirs(os.path.join(self.dir, "apps"))
        # The repository: the stand-in's sources in one commit.
        work = os.path.join(self.dir, "work")
        shutil.copytree(STANDIN_SOURCES, work, ignore=shutil.ignore_patterns("build"))
        git_env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
        for args in (["init", "-q", "-b", "main"], ["add", "-A"],
                     ["-c", "user.name=T", "-c", "user.email=t@t.invalid", "commit", "-q", "-m", "Tarn"]):
            subprocess.run(["git", *args], cwd=work, env=git_env, check=True, capture_output=True)
        self.repo = os.path.join(self.dir, "server", "Tarn-2.0")
        subprocess.run(["git", "clone", "-q", "--bare", work, self.repo], env=git_env, check=True,
                       capture_output=True)
        for folder, _, files in os.walk(self.dir):
            os.chown(folder, self.uid, self.uid)
            for name in files:
                os.chown(os.path.join(folder, name), self.uid, self.uid, follow_symlinks=False)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def invoke(self, *args, as_root=False, program=None, timeout=300):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   TMPDIR=self.home, TARN_REPOSITORY_URL="file://" + self.repo)
        for name in ("TARN_ROOT", "TARN_BINARY", "TARN_CMAKE"):
            env.pop(name, None)
        command = [program or self.program, *args]
        if ROOT and not as_root:
            command = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                       "--pdeathsig", "KILL", "--", *command]
        return run_invoke(command, env, timeout, cwd=self.dir)

    def test_install_build_and_connect(self):
        destination = os.path.join(self.dir, "apps", "Tarn-2.0")
        self.assertEqual(self.invoke("installation_check"),
                         (0, [{"ok": {"ok": False, "root": None, "tarnCompiled": False}}]))
        self.assertEqual(self.invoke("environment"), (0, [{"ok": {
            "projectRoot": self.dir, "tarnBinary": os.path.join(self.dir, "build", "bin", "tarn"),
            "tarnAvailable": False, "tarnCompiled": False}}]))

        code, lines = self.invoke("--dialog-answer", os.path.join(self.dir, "apps"),
                                  "--until", "setup:done,setup:failed", "install_tarn")
        self.assertEqual(code, 0, lines)
        # The setup thread starts before the command answers, so its first
        # events may be printed before the answer.
        self.assertEqual([l for l in lines if "ok" in l], [{"ok": destination}])
        progress = [l["payload"] for l in lines if l.get("event") == "setup:progress"]
        fractions = [p["fraction"] for p in progress]
        self.assertEqual(fractions, sorted(fractions))
        self.assertEqual(progress[0], {"operation": "clone", "text": "Connecting to the Tarn repository",
                                       "fraction": 0.01})
        self.assertIn("Downloading Tarn", [p["text"] for p in progress])
        self.assertEqual(lines[-1], {"event": "setup:done", "target": None, "payload": {
            "operation": "clone", "root": destination, "tarnCompiled": False}})
        self.assertEqual(self.invoke("installation_check"),
                         (0, [{"ok": {"ok": True, "root": destination, "tarnCompiled": False}}]))

        code, lines = self.invoke("--until", "setup:done,setup:failed", "build_tarn")
        self.assertEqual(code, 0, lines)
        # The setup thread starts before the command answers, so its first
        # events may be printed before the answer.
        self.assertEqual([l for l in lines if "ok" in l], [{"ok": destination}])
        self.assertEqual(lines[-1]["payload"], {"operation": "build", "root": destination, "tarnCompiled": True})
        self.assertEqual(lines[-2]["payload"], {"operation": "build", "text": "Tarn is ready", "fraction": 1})
        self.assertEqual(self.invoke("installation_check"),
                         (0, [{"ok": {"ok": True, "root": destination, "tarnCompiled": True}}]))

        # The launcher the clone wrote starts this program with its arguments.
        launcher = os.path.join(destination, "gui", "bin", "tarn-gui")
        self.assertEqual(os.stat(launcher).st_mode & 0o7777, 0o755)
        self.assertEqual(self.invoke("installation_check", program=launcher),
                         (0, [{"ok": {"ok": True, "root": destination, "tarnCompiled": True}}]))

        code, lines = self.invoke("--dialog-answer", os.path.join(destination, "build", "bin"), "--confirm", "yes",
                                  "locate_tarn")
        self.assertEqual((code, lines), (0, [{"ok": destination}]))
        code, lines = self.invoke("--dialog-answer", os.path.join(self.dir, "apps"), "install_tarn")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [{"error": destination + " already exists. Choose it with \u2018Locate existing "
                                  "Tarn\u2019 or select another destination."}])

    def test_killing_the_program_ends_what_a_build_step_left_running(self):
        """A build step (here cmake's configure step) starts processes that
        leave its job: a session of their own, a cleared environment, a
        double fork with closed standard streams. When the program is killed
        with SIGKILL they end too."""
        checkout = os.path.join(self.dir, "Tarn-2.0")
        shutil.copytree(STANDIN_SOURCES, checkout, ignore=shutil.ignore_patterns("build"))
        pids = os.path.join(self.dir, "escaped")
        os.makedirs(pids)
        escape = os.path.join(self.dir, "escape.sh")
        shutil.copy(ESCAPE, escape)
        cmake = os.path.join(self.dir, "cmake")
        with open(cmake, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n")
            for form in ESCAPE_FORMS:
                script.write(f"/bin/sh '{escape}' {form} '{os.path.join(pids, form)}' || exit 1\n")
            script.write("echo configuring\nexec sleep 300\n")
        os.chmod(cmake, 0o755)
        for folder, _, files in os.walk(self.dir):
            os.chown(folder, self.uid, self.uid)
            for name in files:
                os.chown(os.path.join(folder, name), self.uid, self.uid, follow_symlinks=False)

        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   TMPDIR=self.home, TARN_ROOT=checkout, TARN_CMAKE=cmake)
        command = [INVOKE, "--until", "setup:done,setup:failed", "build_tarn"]
        if ROOT:
            command = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--", *command]
        program = subprocess.Popen(command, env=env, cwd=self.dir, stdout=subprocess.DEVNULL)
        try:
            escaped = []
            for form in ESCAPE_FORMS:
                escaped.append(wait_for_pid(os.path.join(pids, form), 120))
                self.assertIsNotNone(escaped[-1], form)
            killed = time.monotonic()
            program.kill()
            program.wait(60)
            left = [pid for pid in escaped if not gone_within(pid, 30)]
            print(f"gone {(time.monotonic() - killed) * 1000:.0f} ms after the program was killed", file=sys.stderr)
            self.assertEqual(left, [])
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            for pid in filter(None, escaped):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    @unittest.skipUnless(ROOT, "needs root")
    def test_root_is_refused(self):
        sentence = ("Compile or download Tarn as a regular user. Reopen the app with administrator rights only "
                    "when the measurement backend requires them.")
        for command in ("install_tarn", "build_tarn"):
            self.assertEqual(self.invoke("--dialog-answer", self.dir, command, as_root=True),
                             (1, [{"error": sentence}]), command)


if __name__ == "__main__":
    unittest.main()
