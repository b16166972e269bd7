"""User journeys of the results view's pictures and of the encrypted archive
in the real window: a finished full run (stand-in, synthetic curves) saved as
PNG + PDF from its results view; then, with its pictures, exported to an
encrypted archive through the real GTK save dialog (passwords that differ
first, a cancelled save dialog, a taken name, a name typed without its
ending), and restored from the previous-results browser through the real
open dialog (a wrong password first), the restored run opened in the results
view and compared byte for byte with the run as it was exported. The saved
files are checked by other programs: qpdf, pdfimages, pdfinfo, ImageMagick's
identify, and the PNG reader below.

    archive_journeys.py SaveResultsPicture   (or ExportAndRestore)
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import zlib

from journey import JourneyCase, give_to_user, main

FAST = {"TARN_STANDIN_SYNTHETIC": "1", "TARN_STANDIN_POINT_MS": "0"}
PASSWORD = "correct horse battery"


def run_folders(checkout):
    return sorted(name for name in os.listdir(checkout) if name.startswith("measuring_gui_"))


def leftovers(checkout):
    """The program's temporaries in the checkout; its lock file stays."""
    return [name for name in os.listdir(checkout) if name.startswith(".tarn-") and name != ".tarn-locks"]


def settle(app):
    """Waits until nothing animates (an element fading in is not yet
    interactable)."""
    app.wait(lambda: app.script("return document.getAnimations().filter((a) => a.playState === 'running').length === 0;"),
             "the screen to settle")


def shot(app, name):
    settle(app)
    app.shot(name)


def read_png(data):
    """A PNG read from its bytes alone (zlib and struct, no imaging library):
    answers (width, height, channels). Fails on a bad signature, a chunk
    whose CRC does not match, a missing IEND or data after it, or image data
    of the wrong size or with an unknown row filter."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG signature")
    position, chunks = 8, []
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError(f"chunk {kind!r} at {position} is damaged")
        chunks.append((kind, body))
        position += 12 + length
        if kind == b"IEND":
            break
    if position != len(data) or chunks[-1][0] != b"IEND" or chunks[0][0] != b"IHDR":
        raise ValueError("the chunks do not run from IHDR to IEND")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    if depth != 8 or interlace != 0:
        raise ValueError(f"unexpected depth {depth} or interlace {interlace}")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels + 1
    if len(raw) != height * stride:
        raise ValueError(f"{len(raw)} bytes of image data for {width} x {height}")
    if any(raw[y * stride] > 4 for y in range(height)):
        raise ValueError("a row has an unknown filter")
    return width, height, channels


def content_bottom(png_path):
    """The row below the picture's last row of content: ImageMagick trims the
    border of the corner's colour (the page's background) and answers the
    box that is left."""
    box = subprocess.run(["convert", png_path, "-fuzz", "2%", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True, timeout=120).stdout.strip()
    match = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box)
    if not match:
        raise AssertionError(f"no content box in {png_path}: {box!r}")
    return int(match.group(2)) + int(match.group(4))


def contents(folder):
    """Every file and folder under folder: relative path -> the file's
    SHA-256, or "folder"."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = "folder"
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                found[os.path.relpath(os.path.join(root, name), folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


class ArchiveJourney(JourneyCase):
    def finished_full_run(self):
        """The program on the home screen, a full lite run made, its results
        view shown: answers (app, checkout, run folder)."""
        checkout = self.copy_checkout()
        app = self.start_app({"TARN_ROOT": checkout, **FAST})
        app.wait_for("#app > .screen-home .system-card", limit=180)
        settle(app)
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        app.click(".tier-screen .tier")
        app.wait_for(".results-screen .score-panel .score-number", limit=600)
        self.assertEqual(len(run_folders(checkout)), 1)
        folder = os.path.join(checkout, run_folders(checkout)[0])
        self.assertEqual(self.shown_run(app), os.path.basename(folder))
        settle(app)
        return app, checkout, folder

    @staticmethod
    def back_to_the_browser(app, count):
        """From the results view, Back to the home screen and on to the
        previous results, which list count."""
        app.click_button("Back", within=".results-actions")
        app.wait_for("#app > .screen-home")
        settle(app)
        app.click(".history-link")
        app.wait_text(".history-match-count", count)
        settle(app)

    @staticmethod
    def shown_run(app):
        """The run folder the results view shows: the first name of the
        measurement folder it names (relative to the workspace)."""
        source = app.script("return document.querySelector('.results-screen .score-panel .score-number')"
                            " ? document.querySelector('.results-screen .results-source').title : null;")
        return source.split("/")[0] if source else None


class SaveResultsPicture(ArchiveJourney):
    def test_save_png_and_pdf_writes_both_files_into_the_run_folder(self):
        app, _, folder = self.finished_full_run()
        shot(app, "results-view")
        app.click_button("Save PNG + PDF", within=".results-actions")
        app.wait_text(".results-actions .results-save", "Saved", limit=120)
        results = os.path.join(folder, "results")
        name = os.path.basename(folder)
        png_path, pdf_path = (os.path.join(results, f"{name}.{ext}") for ext in ("png", "pdf"))
        self.assertEqual(sorted(os.listdir(results)), sorted([f"{name}.png", f"{name}.pdf"]))
        self.assertEqual(app.script("return document.querySelector('.results-save').title;"), f"Saved in {results}")
        shot(app, "saved")
        shutil.copy(png_path, os.path.join(self.shots_dir, "saved-picture.png"))
        saved_at = os.path.getmtime(png_path)

        # The PNG reads soundly, ImageMagick decodes it, it is the view at
        # twice its size with the padding, and it is not one flat colour (a
        # picture that failed to render is).
        with open(png_path, "rb") as f:
            width, height, _ = read_png(f.read())
        decoded = subprocess.run(["identify", "-format", "%w %h %k", png_path], capture_output=True, text=True,
                                 check=True, timeout=120).stdout.split()
        self.assertEqual(decoded[:2], [str(width), str(height)])
        self.assertGreater(int(decoded[2]), 16)
        view_width = app.script("return Math.ceil(document.querySelector('.results-screen').getBoundingClientRect().width);")
        self.assertEqual(width, 2 * (view_width + 2 * 24))
        self.assertGreater(height, 2 * 2 * 24)
        self.assertLessEqual(height - content_bottom(png_path), 2 * 24 + 2)

        # The PDF: sound for qpdf, one page, one image of the PNG's size.
        check = subprocess.run(["qpdf", "--check", pdf_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("No syntax or stream encoding errors found", check.stdout)
        pages = subprocess.run(["qpdf", "--show-npages", pdf_path], capture_output=True, text=True, timeout=60)
        self.assertEqual(pages.stdout.strip(), "1")
        listing = subprocess.run(["pdfimages", "-list", pdf_path], capture_output=True, text=True, check=True,
                                 timeout=60).stdout.splitlines()
        images = [line.split() for line in listing[2:] if line.strip()]
        self.assertEqual(len(images), 1, listing)
        self.assertEqual((int(images[0][3]), int(images[0][4])), (width, height))
        # An RGB picture shown at its on-screen size: 96 pixels per inch at scale 1.
        self.assertEqual((images[0][2], images[0][5], images[0][12], images[0][13]), ("image", "rgb", "192", "192"))
        info = subprocess.run(["pdfinfo", pdf_path], capture_output=True, text=True, check=True, timeout=60).stdout
        page = re.search(r"Page size:\s+([\d.]+) x ([\d.]+) pts", info)
        self.assertIsNotNone(page, info)
        self.assertAlmostEqual(float(page.group(1)), width * 72 / 192, delta=0.01)
        self.assertAlmostEqual(float(page.group(2)), height * 72 / 192, delta=0.01)

        # With the data table open (and left out of the picture) the saved
        # picture still ends where its content ends: below the last content
        # lies only the bottom padding, 24 px at scale 2.
        app.script("const d = document.querySelector('.curve-data'); d.scrollIntoView(); return 1;")
        app.click(".curve-data summary")
        app.wait_for(".curve-data tbody tr")
        self.assertGreater(app.script("return document.querySelector('.results-screen').scrollHeight;"),
                           app.script("return window.innerHeight;"))
        app.click(".results-actions .results-save")  # it reads "Saved" now
        app.wait(lambda: os.path.getmtime(png_path) > saved_at, "the picture to be saved again")
        app.wait_text(".results-actions .results-save", "Saved", limit=120)
        shutil.copy(png_path, os.path.join(self.shots_dir, "saved-picture-with-table.png"))
        with open(png_path, "rb") as f:
            _, table_height, _ = read_png(f.read())
        # The chart keeps its height on screen, which the open table may make
        # smaller, never larger; the table itself adds nothing.
        self.assertLessEqual(table_height, height)
        self.assertLessEqual(table_height - content_bottom(png_path), 2 * 24 + 2)

        # Back in the view later, the button still says the run is saved.
        self.back_to_the_browser(app, "1 of 1 run")
        app.click_button("View results", within=".run-card")
        app.wait_text(".results-actions .results-save", "Saved", limit=120)


class ExportAndRestore(ArchiveJourney):
    def display_shot(self, name, title):
        """A picture of the whole display once the native dialog titled
        title is shown."""
        self.dialogs.wait(title)
        os.makedirs(self.shots_dir, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(self.shots_dir, f"dialog-{name}.png")],
                       env=self.display.env(), capture_output=True, timeout=60)

    def password_dialog(self, app, title):
        app.wait_text(".archive-dialog h2", title)
        settle(app)

    def test_export_encrypted_then_restore_from_the_browser_and_view_the_run(self):
        app, checkout, folder = self.finished_full_run()
        archives = os.path.join(self.home, "archives")
        os.makedirs(archives)
        give_to_user(archives)
        archive = os.path.join(archives, "journey-run.tarnenc")
        stem = archive[:-len(".tarnenc")]

        # The pictures saved first, so that the archive carries them too.
        app.click_button("Save PNG + PDF", within=".results-actions")
        app.wait_text(".results-actions .results-save", "Saved", limit=120)
        self.assertEqual(len(os.listdir(os.path.join(folder, "results"))), 2)

        # Passwords that differ, sent with Return: the dialog says so and
        # invokes nothing (an invoke empties both fields at once).
        first, second = (f".archive-dialog .archive-field:nth-of-type({n}) input" for n in (1, 2))
        fields = ".archive-dialog input[type=password]"

        def values():
            return app.script("return [...document.querySelectorAll(arguments[0])].map((f) => f.value);", fields)

        app.click_button("Export encrypted", within=".results-actions")
        self.password_dialog(app, "Export encrypted results")
        self.assertEqual(len(app.find(fields)), 2)
        app.type(first, PASSWORD)
        app.type(second, PASSWORD + "!")
        app.key("\uE007")
        app.wait_text(".archive-dialog .archive-status", "The passwords do not match.")
        self.assertEqual(values(), [PASSWORD, PASSWORD + "!"])
        self.assertEqual(app.script("return document.activeElement === document.querySelector(arguments[0]);", first), True)
        shot(app, "export-passwords-differ")
        self.assertEqual(os.listdir(archives), [])

        # The same password twice, and the save dialog cancelled: the
        # password dialog closes, nothing is written.
        app.script("document.querySelector(arguments[0]).value = ''; return 1;", second)
        app.type(second, PASSWORD)
        app.click_button("Export", within=".archive-dialog")
        app.wait_text(".archive-dialog .archive-status", "Choose where to save the archive\u2026")
        self.assertEqual(values(), ["", ""])
        self.dialogs.cancel("Export encrypted results")
        app.wait(lambda: not app.find(".archive-dialog"), "the password dialog to close")
        self.assertEqual(os.listdir(archives), [])

        # A name typed without its ending while an archive of that name with
        # the ending exists: Save leaves the dialog open in that folder,
        # showing the whole name (so that the chooser asks before replacing
        # it); cancelled then, the earlier archive is left as it was. (The
        # last letter is typed twice and taken back, so that the chooser's
        # completion does not finish the name itself.)
        with open(archive, "wb") as f:
            f.write(b"an earlier archive")
        give_to_user(archives)
        app.click_button("Export encrypted", within=".results-actions")
        self.password_dialog(app, "Export encrypted results")
        app.type(first, PASSWORD)
        app.type(second, PASSWORD)
        app.click_button("Export", within=".archive-dialog")
        self.dialogs.press("Export encrypted results", "ctrl+a", "type:" + stem + "n", "BackSpace", "Return")
        self.dialogs.cancel("Export encrypted results")
        app.wait(lambda: not app.find(".archive-dialog"), "the password dialog to close")
        self.assertEqual(os.listdir(archives), ["journey-run.tarnenc"])
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), b"an earlier archive")
        os.remove(archive)

        # Again, the name typed without its ending: the archive is saved
        # with it.
        app.click_button("Export encrypted", within=".results-actions")
        self.password_dialog(app, "Export encrypted results")
        self.assertEqual(values(), ["", ""])
        app.type(first, PASSWORD)
        app.type(second, PASSWORD)
        app.click_button("Export", within=".archive-dialog")
        self.display_shot("save-dialog", "Export encrypted results")
        self.dialogs.save_file("Export encrypted results", stem)
        app.wait_text(".archive-dialog .archive-status", "Encrypted archive saved.", limit=300)
        self.assertEqual(app.text(".archive-dialog .archive-path"), archive)
        shot(app, "export-saved")
        exported = contents(folder)
        self.assertIn(os.path.join("results", os.path.basename(folder) + ".pdf"), exported)
        self.assertEqual(os.listdir(archives), ["journey-run.tarnenc"])
        with open(archive, "rb") as f:
            self.assertEqual(f.read(8), b"TARNENC1")
        app.click_button("Done", within=".archive-dialog")
        app.wait(lambda: not app.find(".archive-dialog"), "the dialog to close")

        # Restore it from the previous-results browser.
        self.back_to_the_browser(app, "1 of 1 run")
        app.click_button("Restore encrypted", within=".history-actions")
        self.password_dialog(app, "Restore encrypted results")
        self.assertEqual(len(app.find(fields)), 1)

        # A wrong password: the archive is refused with the reader's
        # sentence, nothing is left in the workspace, and the form offers
        # another try.
        app.type(fields, PASSWORD.upper())
        app.click_button("Restore", within=".archive-dialog")
        self.display_shot("open-dialog", "Restore encrypted results")
        self.dialogs.open_file("Restore encrypted results", archive)
        app.wait_text(".archive-dialog .archive-status",
                      "Restore failed. Check the password and archive, then try again.", limit=300)
        self.assertEqual(app.script("return document.querySelector('.archive-dialog .feedback-details pre').textContent;"),
                         "The password is incorrect or the archive has been damaged.")
        self.assertEqual(app.script("return document.querySelector(arguments[0]).value;", fields), "")
        self.assertEqual(run_folders(checkout), [os.path.basename(folder)])
        self.assertEqual(leftovers(checkout), [])
        shot(app, "restore-wrong-password")

        app.type(fields, PASSWORD)
        shot(app, "restore-password")
        app.click_button("Try again", within=".archive-dialog")
        self.dialogs.open_file("Restore encrypted results", archive)
        app.wait_text(".archive-dialog .archive-status", "Results restored.", limit=300)
        restored = [name for name in run_folders(checkout) if name != os.path.basename(folder)]
        self.assertEqual(len(restored), 1, run_folders(checkout))
        restored = os.path.join(checkout, restored[0])
        self.assertEqual(app.text(".archive-dialog .archive-path"), restored)
        self.assertRegex(os.path.basename(restored), r"^measuring_gui_full_.+_[0-9a-f]{24}$")
        self.assertEqual(leftovers(checkout), [])
        shot(app, "restored")

        # The restored folder holds the same files, byte for byte.
        # (Compared with the run as it was exported: listing it later may add
        # its summary cache.)
        self.assertEqual(contents(restored), exported)

        # "View results" opens the restored run.
        app.click_button("View results", within=".archive-dialog")
        app.wait(lambda: self.shown_run(app) == os.path.basename(restored), "the restored run's results view")
        settle(app)
        self.assertFalse(app.find(".archive-dialog"))
        shot(app, "restored-run")
        # Back leads to the browser, which lists both runs now.
        app.click_button("Back", within=".results-actions")
        app.wait_for("#app > .history-screen")
        app.wait_text(".history-match-count", "2 of 2 runs")


if __name__ == "__main__":
    main()
