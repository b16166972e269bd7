// One builder for the page's modal dialogs: the dialog (aria-modal) on the
// dialog overlay, what a click on the backdrop does, the control that takes
// the focus first and, on request, the focus given back to where it was when
// the dialog closes. The focus trap keeps Tab inside the top dialog.

import { prepare_announcements } from './announce.js';
import { html_element, remove_element } from './elements.js';
import { focus_for_user, focus_is_lost } from './focus_ring.js';
import { follow_dialogs } from './focus_trap.js';
import { note_shown, note_uncovered } from './fresh_clicks.js';

// options: dialog_class, role ("alertdialog" unless given), attributes (more
// attributes of the dialog), content (its children), on_backdrop (run on a
// click on the overlay itself; none: such a click does nothing),
// return_focus (close() focuses again the element focused at creation).
export function modal_dialog({ dialog_class, role = 'alertdialog', attributes = {}, content = [], on_backdrop = null, return_focus = false }) {
  const return_to = return_focus ? document.activeElement : null;
  const dialog = html_element('div', { class: dialog_class, role, 'aria-modal': 'true', ...attributes }, content);
  const overlay = html_element('div', { class: 'confirm-overlay' }, [dialog]);
  // A press on the backdrop would move the focus to the body: it stays in
  // the dialog.
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) event.preventDefault();
  });
  if (on_backdrop) {
    overlay.addEventListener('click', (event) => {
      if (event.target === overlay) on_backdrop();
    });
  }
  const is_open = () => overlay.isConnected;
  return {
    dialog,
    overlay,
    is_open,
    // Puts the overlay on the page (at the end of the body unless place says
    // otherwise) and focuses first_focus.
    show(first_focus, place = (element) => document.body.append(element)) {
      place(overlay);
      // A placement that did not happen (the screen it came with was not
      // shown) still leaves the dialog on the page.
      if (!overlay.isConnected) document.body.append(overlay);
      note_shown(overlay);
      prepare_announcements(dialog);
      if (first_focus) focus_for_user(first_focus);
    },
    // While every control of the dialog is off (it works), the dialog itself
    // holds the focus, which would otherwise fall to the body; the caller
    // hands it to a control once one is on again.
    hold_focus() {
      dialog.tabIndex = -1;
      dialog.focus({ preventScroll: true });
    },
    // Removes the dialog; answers false when it was no longer open.
    close() {
      if (!is_open()) return false;
      remove_element(overlay);
      note_uncovered();
      follow_dialogs();
      // Unless the dialogs' return or a control owed it has placed it.
      if (return_to && return_to.isConnected && typeof return_to.focus === 'function' && focus_is_lost()) {
        focus_for_user(return_to);
      }
      return true;
    },
  };
}
