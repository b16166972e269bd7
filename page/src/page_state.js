// What the page holds between screens and what several screens read: the last
// environment answer, the last system report, the run under way and the
// choices of the home screen. Memory only; read through the getters, changed
// through the setters.

import { note_workspace_root } from './metrics_cache.js';

const state = {
  environment: null,
  system_report: null,
  run_view: null,
  run_starting: false,
  live_curves: false,
  detail_level: 'brief',
};

export const page_environment = () => state.environment;
export const page_system_report = () => state.system_report;

// Stores an `environment` answer; a new workspace root empties the metrics
// cache.
export function store_environment(answer) {
  note_workspace_root(answer?.projectRoot ?? null);
  state.environment = answer;
}

export function hold_system_report(report) {
  state.system_report = report;
}

// The next boot step then checks the machine again.
export function forget_system_report() {
  state.system_report = null;
}

// The page counts as macOS when its user agent says "Mac".
export function page_is_macos() {
  return /mac/i.test(navigator.userAgent);
}

// The view of the run on screen, null when none is.
export const current_run_view = () => state.run_view;
export function set_current_run_view(view) {
  state.run_view = view;
}

// True while a run start checks the installation, before its view shows.
export const run_starting = () => state.run_starting;
export function set_run_starting(starting) {
  state.run_starting = starting;
}

// The home screen's "Live curves" switch.
export const live_curves_flag = () => state.live_curves;
export function set_live_curves_flag(on) {
  state.live_curves = on;
}

// The level of detail the system check card shows ("brief" or "advanced").
export const system_detail_level = () => state.detail_level;
export function set_system_detail_level(level) {
  state.detail_level = level;
}
