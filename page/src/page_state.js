// What the page holds between screens and what several screens read: the last
// environment answer, the last system report, the run under way and the
// choices of the home screen. Memory only; read through the getters, changed
// through the setters.

import { note_workspace_root } from './metrics_cache.js';

// A value with its getter and its setter.
function held(initial) {
  let value = initial;
  return [
    () => value,
    (next) => {
      value = next;
    },
  ];
}

// The environment changes only through store_environment.
const [environment, set_environment] = held(null);
export const page_environment = environment;
export const [page_system_report, hold_system_report] = held(null);

// Stores an `environment` answer; a new workspace root empties the metrics
// cache.
export function store_environment(answer) {
  note_workspace_root(answer?.projectRoot ?? null);
  set_environment(answer);
}

// The next boot step then checks the machine again.
export function forget_system_report() {
  hold_system_report(null);
}

// The page counts as macOS when its user agent says "Mac".
export function page_is_macos() {
  return /mac/i.test(navigator.userAgent);
}

// The view of the run on screen, null when none is.
export const [current_run_view, set_current_run_view] = held(null);

// True while a run start checks the installation, before its view shows.
export const [run_starting, set_run_starting] = held(false);

// The home screen's "Live curves" switch.
export const [live_curves_flag, set_live_curves_flag] = held(false);

// The level of detail the system check card shows ("brief" or "advanced").
export const [system_detail_level, set_system_detail_level] = held('brief');
