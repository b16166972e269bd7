"""Copies of the programs a test runs as another user, in a folder that user
can enter.

A test running as root runs the program as an unprivileged user, who cannot
count on entering the build folder: a checkout in a folder only its owner may
enter (mode 0700, as `mktemp -d` makes it, or root's home) keeps every other
user out. So the programs are copied into a fresh folder of the test's own
that every user may enter and read; the modes of the user's folders stay as
they are. The folder goes at the end of the test.
"""
import os
import shutil
import stat
import tempfile


class UserStage:
    def __init__(self, prefix="tarn-user-stage-"):
        self.path = tempfile.mkdtemp(prefix=prefix)
        # Only this folder of our own is opened up.
        os.chmod(self.path, 0o755)

    def add_program(self, program):
        """A copy of program that every user may run; answers its path."""
        copy = os.path.join(self.path, os.path.basename(program))
        shutil.copy2(program, copy)
        os.chmod(copy, stat.S_IMODE(os.stat(copy).st_mode) | 0o555)
        return copy

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
