"""User journeys of the close question: once the user has said "Close Tarn",
nothing new begins (a close confirmed while a run starts), and a double click
on "Keep Tarn open" keeps Tarn open and does nothing else. The real program
with the real backend and the stand-in checkout.

    close_journeys.py CloseDuringStart   (or KeepOpenByDoubleClick)
"""
import os
import subprocess

from journey import give_to_user, main, wait_for
from run_journeys import (CLOSE_WINDOW, FAST, RunJourney, benchmark_processes, record_status, resize_window,
                          run_folders, settle, shot, slow_git)

ESCAPE = "\ue00c"


class CloseDuringStart(RunJourney):
    def close_window(self, app):
        window = self.display.windows("^Tarn Benchmark$")[0]
        subprocess.run([CLOSE_WINDOW, str(window)], check=True, env=self.display.env(), timeout=30)
        app.wait_for(".close-app-dialog")

    def window_gone(self):
        return wait_for(lambda: not self.display.windows("^Tarn Benchmark$", visible=False), 30, step=0.1)

    def test_a_close_confirmed_while_the_start_is_in_flight_stops_its_run_at_once(self):
        # The start's pre-flight calls git, which takes 1.5 s here: the close
        # is confirmed while the start is on its way.
        checkout = self.copy_checkout()
        env = {"TARN_ROOT": checkout, **FAST, "TARN_STANDIN_POINT_MS": "1000",
               "PATH": slow_git(self.home) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        give_to_user(self.home)
        app = self.start_app(env)
        app.wait_for("#app > .screen-home .system-card", limit=180)
        settle(app)
        app.click(".mode-full")
        app.wait_for(".tier-screen")
        settle(app)
        app.click(".tier-screen .tier")  # lite
        app.wait(lambda: run_folders(checkout) and record_status(os.path.join(checkout, run_folders(checkout)[0])) is None,
                 "the start on its way")
        self.close_window(app)
        with app.focus_elsewhere("the window closes"):
            app.click_button("Close Tarn", within=".close-app-dialog")
        # The close goes through at once: the run the start made was stopped
        # the moment it existed, its data kept.
        if not self.window_gone():
            self.fail("the window stayed: " + str(app.text("#close-app-detail")))
        [folder] = run_folders(checkout)
        self.assertEqual(record_status(os.path.join(checkout, folder)), "cancelled")
        self.assertTrue(wait_for(lambda: not benchmark_processes(checkout), 10, step=0.05),
                        f"a benchmark still runs: {benchmark_processes(checkout)}")

    def test_a_start_queued_behind_a_held_check_is_never_sent_after_the_confirmation(self):
        app, checkout, hold = self.home_with_a_held_recheck()
        self.assertTrue(wait_for(lambda: benchmark_processes(checkout), 60, step=0.05), "the check did not start")
        app.click("#app > .screen-home .mode-quick")
        app.wait_for(".running-screen")
        self.close_window(app)
        app.click_button("Close Tarn", within=".close-app-dialog")
        # The check holds the workspace longer than the close's bound: the
        # close fails, which is allowed.
        app.wait_text("#close-app-detail", "Tarn could not close. Try again.", limit=60)
        os.remove(hold)
        self.assertTrue(wait_for(lambda: not benchmark_processes(checkout), 60, step=0.05), "the check did not end")
        # The check has answered; the start that waited behind it was
        # withdrawn at the confirmation. Closing again goes through, at once:
        # the click is left to the page, so that the window's end does not
        # cut the click's own answer.
        self.assertEqual(app.script("const b = document.querySelector('.close-app-dialog .btn-primary');"
                                    "setTimeout(() => b.click(), 50); return b.textContent;"), "Close Tarn")
        if not self.window_gone():
            self.fail("the window stayed: " + str(app.text("#close-app-detail")))
        self.assertEqual(run_folders(checkout), [], "a run started after the close was confirmed")


class KeepOpenByDoubleClick(RunJourney):
    """Escape on the home screen asks "Close Tarn?"; a double click on "Keep
    Tarn open" closes the question, and its second click does not press the
    mode card the question covered: no run starts, no run folder is made."""

    def test_a_double_click_on_keep_tarn_open_starts_nothing(self):
        app, checkout = self.reach_home()
        # At each size a mode card lies under the button.
        for width, height, under in ((800, 600, "Quick evaluation"), (1120, 760, "Full run")):
            self.assertEqual(resize_window(app, width, height), width)
            settle(app)
            app.record_screens()
            app.key(ESCAPE)
            app.wait_text(".close-app-dialog h2", "Close Tarn?")
            settle(app)
            covered = app.controls_under_button("Keep Tarn open", ".close-app-dialog")
            self.assertTrue(any(under in text for text in covered), f"at {width} x {height} the button covers {covered}")
            shot(app, f"close-question-{width}x{height}")
            app.double_click_button("Keep Tarn open", within=".close-app-dialog")
            app.wait(lambda: not app.find(".close-app-dialog"), "the question to close")
            # A start turns "Change folder" off in the click that asks for it.
            self.assertFalse(app.script("return document.querySelector('#status-path .status-edit').disabled;"),
                             f"a run is starting at {width} x {height}")
            self.assertEqual([entry["screen"] for entry in app.screens_seen()], ["screen screen-home"])
            shot(app, f"kept-open-{width}x{height}")
        # The page's queue sends the listing after any start asked before it:
        # the browser lists no run, and there is no run folder.
        app.click(".history-link")
        app.wait_text(".history-match-count", "0 of 0 runs")
        self.assertEqual(run_folders(checkout), [])


if __name__ == "__main__":
    main()
