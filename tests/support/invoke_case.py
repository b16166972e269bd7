"""A test case that calls commands through tarn-invoke on its own copy of the
stand-in checkout, with synthetic curves and its own settings folder."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

INVOKE = os.environ["TARN_INVOKE"]
STANDIN = os.environ["TARN_STANDIN_CHECKOUT"]


class StandinInvokeCase(unittest.TestCase):
    temp_prefix = "tarn-invoke-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.temp_prefix)
        self.root = os.path.join(self.dir, "checkout")
        shutil.copytree(STANDIN, self.root, symlinks=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def invoke(self, *args, timeout=180):
        """The exit code and every JSON line tarn-invoke printed."""
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"), HOME=self.dir,
                   TARN_ROOT=self.root, TARN_STANDIN_SYNTHETIC="1", TARN_STANDIN_POINT_MS="0")
        env.pop("TARN_BINARY", None)
        done = subprocess.run([INVOKE, *args], capture_output=True, text=True, env=env, timeout=timeout)
        return done.returncode, [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
