"""A test case that calls commands through tarn-invoke on its own copy of the
stand-in checkout, with synthetic curves and its own settings folder."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

INVOKE = os.environ["TARN_INVOKE"]
STANDIN = os.environ.get("TARN_STANDIN_CHECKOUT", "")


def run_invoke(command, env, timeout=180, cwd=None, object_pairs_hook=None):
    """Runs a tarn-invoke command line; the exit code and every JSON line it printed."""
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    lines = [json.loads(line, object_pairs_hook=object_pairs_hook) for line in done.stdout.splitlines() if line.strip()]
    return done.returncode, lines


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
        return run_invoke([INVOKE, *args], env, timeout)
