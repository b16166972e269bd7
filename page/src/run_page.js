// Stand-in for the run screen until it is built: the entry point the home
// screen calls, the state the other screens read, and leaving the screen.
// With no run screen, a start says so in the run error screen.

import { run_error_screen } from './run_error.js';

export let current_run_view = null;
export let run_starting = false;

export function leave_run_screen() {}

// mode "quick" or "full"; tier for a full run; live_curves; card: the clicked
// mode card, for the expanding transition.
export function run_screen(mode, tier, live_curves, card) {
  void tier;
  void live_curves;
  void card;
  run_error_screen(`The ${mode === 'quick' ? 'quick evaluation' : 'full run'} cannot be started from this version of the page yet.`);
}
