// The Escape key, caught ahead of everything else, closes the innermost
// thing first: the menu, else an open help bubble, else it presses the
// Escape action of the top dialog or the screen, or dismisses a dismissible
// dialog, or, on the home screen, asks to close the application.

import { close_context_menu, context_menu_is_open } from './context_menu.js';
import { is_enabled, is_shown, screen_actions, screen_area, top_dialog } from './dom_state.js';
import { remove_element } from './elements.js';
import { note_uncovered } from './fresh_clicks.js';
import { dismiss_bubble } from './hints.js';

function handle_escape() {
  if (context_menu_is_open()) {
    close_context_menu(true);
    return true;
  }
  if (dismiss_bubble()) return true;
  const dialog = top_dialog();
  const scope = dialog || screen_area();
  const action = scope ? scope.querySelector('[data-escape-action]') : null;
  if (action && is_shown(action) && is_enabled(action)) {
    action.click();
    return true;
  }
  if (dialog && dialog.hasAttribute('data-escape-dismiss')) {
    remove_element(dialog.closest('.confirm-overlay') || dialog);
    note_uncovered();
    return true;
  }
  if (!dialog && typeof screen_actions.requestClose === 'function' && screen_actions.canRequestClose()) {
    screen_actions.requestClose();
    return true;
  }
  return false;
}

export function install_escape_key() {
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (handle_escape()) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    },
    true,
  );
}
