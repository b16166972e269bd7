// Everything the screens build on, in one place.
export { COMMAND_WITHDRAWN, invoke_command, listen_event, pending_workspace_commands, request_command } from './bridge.js';
export {
  append_children,
  dispose_tree,
  html_element,
  on_dispose,
  remove_element,
  replace_content,
  set_attributes,
  svg_element,
} from './elements.js';
export { announce, prepare_announcements, PROGRESS_INTERVAL_MS, STANDS_MS, throttled_announcer } from './announce.js';
export { details_block, feedback_dialog, folder_open_failed } from './dialogs.js';
export { modal_dialog } from './modal.js';
export { close_context_menu, context_menu_is_open, install_context_menu } from './context_menu.js';
export { install_escape_key } from './escape_key.js';
export { focusable_in, modal_focus_trap } from './focus_trap.js';
export { set_working } from './focus_ring.js';
export { install_focus_keeper } from './focus_keeper.js';
export { info_hint, make_hint, warning_hint } from './hints.js';
export { set_folder_button_enabled, status_bar_folder, wire_status_links } from './status_bar.js';
export { locale_number } from './format.js';
export { screen_actions, top_dialog } from './dom_state.js';
