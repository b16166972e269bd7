// The screens' entry points, in one place (the page's tests reach them here).
export {
  page_boot,
  continue_boot,
  show_setup_choice,
  build_flow,
  setup_flow,
  setup_error_dialog,
  end_setup_listening,
  locate_from_status_bar,
} from './boot.js';
export { home_screen, show_home_or_inspect, recheck_system } from './home.js';
export { close_confirmation } from './close_dialog.js';
export { run_error_screen } from './run_error.js';
export { show_screen, show_replacing, show_with_transition, show_expanding, show_collapsing, waiting_screen } from './screens.js';
export { trim_error_text } from './report_text.js';
export { page_environment, page_system_report, store_environment, hold_system_report } from './page_state.js';
