"""User journeys of tarn-gui: first start, connecting a checkout by locating
or installing it, a failing build and closing during a setup. Each runs the
real program (the automation-enabled test build) with the real backend and
the stand-in checkout, and keeps a screenshot of every screen it reaches.

    journeys.py LocateCheckout   (or InstallByClone, BuildFailure, CloseDuringSetup)
"""
import os
import platform
import subprocess
import sys

from journey import JourneyCase, main, wait_for

CLOSE_WINDOW = os.environ.get("TARN_CLOSE_WINDOW", "")


def dry_run_cores(checkout):
    """The first word of the "Cores" line the checkout's dry run prints in its
    first section."""
    report = subprocess.run([os.path.join(checkout, "build", "bin", "tarn"), "--dry-run", "--verbose=2"],
                            cwd=checkout, capture_output=True, text=True, check=True, timeout=120).stdout
    return next(line.split(":", 1)[1].split()[0] for line in report.splitlines()
                if line.strip().startswith("Cores:"))


def home_facts(app):
    """The system check card's facts as {label: value}."""
    return app.script(
        "const facts = {};"
        "for (const row of document.querySelectorAll('.system-card .system-fact'))"
        "  facts[row.querySelector('.k').textContent] = row.querySelector('.v').textContent;"
        "return facts;")


class FirstStart(JourneyCase):
    def reach_setup_choice(self):
        app = self.start_app()
        app.wait_text("#app h1", "Connect the app to Tarn")
        app.shot("setup-choice")
        return app

    def check_home(self, app, checkout):
        app.wait_for("#app > .screen-home .system-card", limit=180)
        app.wait_text(".home-head h1", "Characterise your memory system")
        facts = home_facts(app)
        # This machine's facts, as the stand-in's dry run read them: its core
        # count is the physical cores, which is not the number of CPUs on a
        # machine with more than one thread per core.
        self.assertTrue(facts.get("Cores", "").startswith(dry_run_cores(checkout) + " "), facts)
        self.assertIn(platform.release(), facts.get("Operating system", ""))
        self.assertEqual(app.text("#status-path .status-folder"), os.path.basename(checkout))
        # Nothing animates on the screen the page rests on.
        app.wait(lambda: app.script("return document.getAnimations().length === 0;"), "the home screen to settle")
        app.shot("home")


class LocateCheckout(FirstStart):
    def test_locating_the_stand_in_checkout_reaches_the_home_screen(self):
        checkout = self.copy_checkout()
        app = self.reach_setup_choice()
        app.click_button("Locate existing Tarn")
        self.dialogs.pick_folder("Choose the Tarn folder", os.path.join(checkout, "build", "bin"))
        self.dialogs.press("Use this Tarn checkout\\?", "Return")
        self.check_home(app, checkout)


class InstallByClone(FirstStart):
    def test_installing_from_a_local_repository_clones_builds_and_reaches_home(self):
        bare = self.bare_repository()
        destination = os.path.join(self.home, "apps")
        os.makedirs(destination)
        app = self.start_app({"TARN_REPOSITORY_URL": "file://" + bare})
        app.wait_text("#app h1", "Connect the app to Tarn")
        app.shot("setup-choice")
        app.record_screens()
        app.click_button("Install Tarn")
        app.wait_text("#app h1", "Installing Tarn")
        app.shot("install-started")
        self.dialogs.pick_folder("Choose where to install Tarn", destination)
        # The clone's progress screen, then the build's.
        app.wait_text("#app .waiting-title", "Preparing Tarn", limit=180)
        app.shot("build-progress")
        self.check_home(app, os.path.join(destination, "Tarn-2.0"))
        seen = app.screens_seen()
        clone = [s for s in seen if "balanced-message-screen" in s["screen"]]
        build = [s for s in seen if s["heading"].startswith("Preparing Tarn")]
        self.assertTrue(clone and build, seen)
        # The clone reported its steps on the card (not only its first
        # heading) and reached 100 %, before the build screen came.
        self.assertTrue(any(s["heading"] != "Installing Tarn / Preparing the download" for s in clone), clone)
        self.assertIn("100%", [s["detail"] for s in clone])
        self.assertLess(seen.index(clone[-1]), seen.index(build[0]))
        self.assertTrue(any(s["detail"] not in ("", build[0]["detail"]) for s in build), build)
        # Then the machine is read before the home screen shows it.
        self.assertTrue(any(s["heading"] == "Reading your memory system" for s in seen[seen.index(build[-1]):]), seen)
        self.assertTrue(os.path.isfile(os.path.join(destination, "Tarn-2.0", "build", "bin", "tarn")))


def break_build(checkout):
    with open(os.path.join(checkout, "Tarn.cpp"), "a", encoding="utf-8") as source:
        source.write("\nint journey_broken_build( { return 0; }\n")


def mend_build(checkout, original):
    with open(os.path.join(checkout, "Tarn.cpp"), "w", encoding="utf-8") as source:
        source.write(original)


class BuildFailure(FirstStart):
    def test_a_compiler_error_shows_the_trimmed_tail_and_try_again_builds(self):
        checkout = self.copy_checkout(compiled=False)
        with open(os.path.join(checkout, "Tarn.cpp"), encoding="utf-8") as source:
            original = source.read()
        break_build(checkout)
        app = self.reach_setup_choice()
        app.click_button("Locate existing Tarn")
        self.dialogs.pick_folder("Choose the Tarn folder", checkout)
        self.dialogs.press("Use this Tarn checkout\\?", "Return")
        app.wait_text("#app .waiting-title", "Preparing Tarn")
        app.shot("build-progress")
        app.wait_for(".setup-error-dialog", limit=300)
        app.wait_text("#setup-error-title", "Tarn could not be prepared")
        # The text as the page holds it, line breaks and all (innerText would
        # render the paragraph's lines as one).
        reason = app.script("return document.querySelector('#setup-error-detail').textContent;")
        lines = reason.split("\n")
        self.assertLessEqual(len(lines), 8, reason)
        self.assertLessEqual(len(reason), 501, reason)
        self.assertEqual(lines[:2], ["Tarn could not be compiled.", ""], reason)
        # How many progress lines the build tool prints before the compiler's
        # message depends on its parallelism and on which jobs it started, so
        # the message is in the shown part only when the trimming left room
        # for it: when the page shows the whole text.
        cut = len(lines) == 8 or reason.endswith("\u2026")
        if not cut:
            self.assertIn("journey_broken_build", reason)
        app.shot("build-error")
        mend_build(checkout, original)
        app.click_button("Try again", within=".setup-error-dialog")
        app.wait_text("#app .waiting-title", "Preparing Tarn")
        self.check_home(app, checkout)


def processes_with(marker):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if marker.encode() in cmdline.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class CloseDuringSetup(FirstStart):
    def test_closing_the_window_during_a_build_asks_and_closing_ends_the_build(self):
        checkout = self.copy_checkout(compiled=False)
        marker = f"journey-{os.getpid()}-configure"
        # The configure step waits a long time, so the build is surely running.
        with open(os.path.join(checkout, "CMakeLists.txt"), "a", encoding="utf-8") as cmake:
            cmake.write(f'\nexecute_process(COMMAND sh -c "sleep 900 # {marker}")\n')
        app = self.reach_setup_choice()
        app.click_button("Locate existing Tarn")
        self.dialogs.pick_folder("Choose the Tarn folder", checkout)
        self.dialogs.press("Use this Tarn checkout\\?", "Return")
        app.wait_text("#app .waiting-title", "Preparing Tarn")
        self.assertTrue(wait_for(lambda: processes_with(marker), 120, step=0.2), "the build did not start")
        app.shot("build-progress")
        window = self.display.windows("^Tarn Benchmark$")[0]
        subprocess.run([CLOSE_WINDOW, str(window)], check=True, env=self.display.env(), timeout=30)
        app.wait_for(".close-app-dialog")
        app.wait_text("#close-app-detail",
                      "Tarn will stop the active workers and keep incomplete measurements before closing.")
        app.shot("close-confirmation")
        with app.focus_elsewhere("the window closes"):
            app.click_button("Close Tarn", within=".close-app-dialog")
        # The program ends, and the build's children with it.
        self.assertTrue(wait_for(lambda: not self.display.windows("^Tarn Benchmark$", visible=False), 60, step=0.2), "the window stayed")
        self.assertTrue(wait_for(lambda: not processes_with(marker), 30, step=0.2), "the build child survived")


if __name__ == "__main__":
    main()
