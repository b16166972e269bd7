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
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import run_invoke  # noqa: E402
from user_stage import UserStage  # noqa: E402

INVOKE = os.environ["TARN_INVOKE"]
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

    @unittest.skipUnless(ROOT, "needs root")
    def test_root_is_refused(self):
        sentence = ("Compile or download Tarn as a regular user. Reopen the app with administrator rights only "
                    "when the measurement backend requires them.")
        for command in ("install_tarn", "build_tarn"):
            self.assertEqual(self.invoke("--dialog-answer", self.dir, command, as_root=True),
                             (1, [{"error": sentence}]), command)


if __name__ == "__main__":
    unittest.main()
