// Fills in the page-wide hooks of the right-click menu and the Escape key.

import { close_confirmation, home_is_shown } from './close_dialog.js';
import { screen_actions } from './dom_state.js';
import { recheck_system } from './home.js';
import { current_run_view, page_system_report } from './page_state.js';

export function install_screen_hooks() {
  screen_actions.recheckSystem = () => recheck_system();
  screen_actions.canRecheckSystem = () => page_system_report() !== null && !current_run_view();
  screen_actions.requestClose = () => close_confirmation(false);
  screen_actions.canRequestClose = () => !current_run_view() && home_is_shown();
}
