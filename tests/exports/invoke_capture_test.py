#!/usr/bin/env python3
"""save_results and saved_results through tarn-invoke, checked with qpdf and
pdfimages. The PNGs are made here with zlib and struct."""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from collections import OrderedDict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from invoke_case import run_invoke  # noqa: E402

INVOKE = os.environ["TARN_INVOKE"]
RUN = "measuring_gui_quick_2025-03-07T09-05-00"
PAGE_SIZE = ("The results image cannot be laid out on a PDF page at this scale: each side must measure between 0.01 and "
             "14,400 points.")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, colour_type, channels, rows):
    """An 8-bit PNG; rows are lists of sample values."""
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class CaptureCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarn-invoke-capture-")
        self.root = os.path.join(self.dir, "checkout")
        os.makedirs(os.path.join(self.root, "include"))
        for name in ("CMakeLists.txt", "Tarn.cpp"):
            open(os.path.join(self.root, name), "w").close()
        self.run_folder = os.path.join(self.root, RUN)
        os.mkdir(self.run_folder)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def invoke(self, command, args):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"), HOME=self.dir, TARN_ROOT=self.root)
        code, lines = run_invoke([INVOKE, command, json.dumps(args)], env, 120, object_pairs_hook=OrderedDict)
        return code, lines[-1]

    def check_pdf(self, path, width, height):
        check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("No syntax or stream encoding errors found", check.stdout)
        listing = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True, check=True)
        images = [line.split() for line in listing.stdout.splitlines()[2:] if line.strip()]
        self.assertEqual(len(images), 1, listing.stdout)
        self.assertEqual(images[0][3:8], [str(width), str(height), "rgb", "3", "8"])

    def test_save_then_saved(self):
        self.assertEqual(self.invoke("saved_results", {"folder": self.run_folder}), (0, {"ok": None}))
        picture = png(4, 3, 6, 4, [[255, 0, 0, 255] * 4, [0, 255, 0, 128] * 4, [0, 0, 255, 0] * 4])
        code, answer = self.invoke("save_results",
                                   {"folder": self.run_folder, "png": base64.b64encode(picture).decode(), "scale": 2})
        self.assertEqual(code, 0, answer)
        results = os.path.join(self.run_folder, "results")
        expected = OrderedDict([("directory", results), ("png", os.path.join(results, RUN + ".png")),
                                ("pdf", os.path.join(results, RUN + ".pdf"))])
        self.assertEqual(list(answer["ok"].items()), list(expected.items()))
        with open(expected["png"], "rb") as f:
            self.assertEqual(f.read(), picture)
        self.check_pdf(expected["pdf"], 4, 3)
        with open(expected["pdf"], "rb") as f:
            self.assertIn(b"/MediaBox [0 0 1.50 1.12]", f.read())
        self.assertEqual(self.invoke("saved_results", {"folder": self.run_folder}), (0, answer))

    def test_grey_pixel_at_scale_two(self):
        picture = png(1, 1, 0, 1, [[128]])
        code, answer = self.invoke("save_results",
                                   {"folder": self.run_folder, "png": " " + base64.b64encode(picture).decode() + "\n",
                                    "scale": 2})
        self.assertEqual(code, 0, answer)
        self.check_pdf(answer["ok"]["pdf"], 1, 1)
        with open(answer["ok"]["pdf"], "rb") as f:
            pdf = f.read()
        self.assertIn(b"/MediaBox [0 0 0.38 0.38]", pdf)
        start = pdf.index(b"stream\n") + 7
        self.assertEqual(zlib.decompressobj().decompress(pdf[start:]), b"\x80\x80\x80")

    def test_refusals(self):
        good = base64.b64encode(png(1, 1, 0, 1, [[0]])).decode()
        cases = [
            ({"folder": self.run_folder, "png": "data:image/png;base64," + good, "scale": 2},
             "The results image could not be read: "),
            ({"folder": self.run_folder, "png": good.rstrip("="), "scale": 2}, "The results image could not be read: "),
            ({"folder": self.run_folder, "png": base64.b64encode(b"not a png").decode(), "scale": 2},
             "The results image is not a readable PNG: "),
            ({"folder": self.root, "png": good, "scale": 2},
             "Only saved runs inside the selected Tarn workspace can be accessed."),
            ({"folder": self.run_folder, "png": good, "scale": 200}, PAGE_SIZE),
            ({"folder": self.run_folder, "png": good, "scale": 1e-300}, PAGE_SIZE),
            ({"folder": self.run_folder, "png": good, "scale": "2"}, "save_results"),
            ({"folder": self.run_folder, "png": good}, "save_results"),
        ]
        for args, start in cases:
            code, answer = self.invoke("save_results", args)
            self.assertEqual(code, 1, args)
            self.assertTrue(answer["error"].startswith(start) or start in answer["error"], answer)
        self.assertFalse(os.path.exists(os.path.join(self.run_folder, "results")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
