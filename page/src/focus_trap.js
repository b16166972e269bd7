// Focus handling of modal dialogs: the page behind the top dialog is made
// inert, the focus moves into the dialog and Tab cycles inside it, and when
// the last dialog closes the focus returns to where it was before. Without a
// dialog, Tab cycles round the page.

import { has_layout_box, top_dialog } from './dom_state.js';
import { focus_for_user, give_back_focus, owe_focus } from './focus_ring.js';

// What Tab stops at, in the dialogs' trap and the page's wrap alike: the
// summary of a disclosure too (only the first one of a details element
// toggles it).
const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'details > summary:first-of-type',
  '[tabindex="0"]',
].join(', ');

const return_focus = new WeakMap(); // dialog -> element focused before it opened
let current_dialog = null;
let made_inert = []; // [{ element, was }] for the current dialog
let focused_now = null;
let title_counter = 0;

export function focusable_in(dialog) {
  return Array.from(dialog.querySelectorAll(FOCUSABLE)).filter(
    (element) => has_layout_box(element) && !element.closest('[inert]'),
  );
}

function focus_quietly(element) {
  focus_for_user(element);
}

function restore_inert() {
  for (const { element, was } of made_inert) element.inert = was;
  made_inert = [];
}

function make_rest_inert(dialog) {
  for (let node = dialog; node && node.parentElement && node !== document.documentElement; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node) continue;
      made_inert.push({ element: sibling, was: sibling.inert });
      sibling.inert = true;
    }
  }
}

function label_dialog(dialog) {
  if (dialog.hasAttribute('aria-labelledby')) return;
  const heading = dialog.querySelector('h1, h2, h3');
  if (!heading) return;
  if (!heading.id) {
    title_counter += 1;
    heading.id = `dialog-title-${title_counter}`;
  }
  dialog.setAttribute('aria-labelledby', heading.id);
}

function enter_dialog(dialog) {
  if (!return_focus.has(dialog)) {
    const active = document.activeElement;
    if (active && active !== document.body && !dialog.contains(active)) return_focus.set(dialog, active);
  }
  label_dialog(dialog);
  make_rest_inert(dialog);
  if (!dialog.contains(document.activeElement)) focus_quietly(dialog_focus_target(dialog));
}

// What takes the focus in a dialog that gets it: its first control, or the
// dialog itself while none is on.
export function dialog_focus_target(dialog) {
  const first = focusable_in(dialog)[0];
  if (first) return first;
  dialog.tabIndex = -1;
  return dialog;
}

// Brings the page behind the dialogs and the focus up to date with the
// dialogs shown; a dialog that closes calls it at once, so that a screen
// shown right after it (as when a run ends under its cancel question) is no
// longer inert when it takes the focus.
export function follow_dialogs() {
  const dialog = top_dialog();
  if (dialog === current_dialog) return;
  const previous = current_dialog;
  current_dialog = dialog;
  restore_inert();
  if (dialog) {
    enter_dialog(dialog);
    return;
  }
  // The focus goes back where it was before the dialog opened; a control
  // there that is still working (disabled) is owed it until it is done.
  const back = previous ? return_focus.get(previous) : null;
  if (back && back.isConnected) focus_quietly(back);
  if (back) owe_focus(back);
  give_back_focus();
}

function on_focus_in(event) {
  const previous = focused_now;
  focused_now = event.target;
  const dialog = event.target instanceof Element ? event.target.closest('[aria-modal="true"]') : null;
  if (dialog && !return_focus.has(dialog) && previous && previous.isConnected && !dialog.contains(previous)) {
    return_focus.set(dialog, previous);
  }
}

// Where Tab (or Shift+Tab, backwards) goes from `active` among `items`, the
// focusable elements of the dialog or the page in document order, when the
// engine would not take it there itself; null where the engine's own step
// is right. From the last item Tab wraps round to the first, from the first
// Shift+Tab to the last: the web view would hand such a key press to the
// window, which has nothing else to focus, and it would land nowhere. An
// element outside the list (a screen's heading or a dialog focused by
// script, the body) steps to the next item after it in document order, or
// the one before it, wrapping round likewise.
function tab_target(active, items, backwards) {
  if (items.length === 0) return null;
  const first = items[0];
  const last = items[items.length - 1];
  if (items.includes(active)) {
    if (active === (backwards ? first : last)) return backwards ? last : first;
    return null;
  }
  const after = (item) => active.compareDocumentPosition(item) & Node.DOCUMENT_POSITION_FOLLOWING;
  if (backwards) return items.findLast((item) => !after(item)) ?? last;
  return items.find(after) ?? first;
}

// The engine names Shift+Tab's key (ISO_Left_Tab) "Unidentified": the
// physical key tells.
function is_tab(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// Tab cycles inside the top dialog (from outside it, it enters at its
// first or last control), or, without one, round the page.
function on_tab(event) {
  if (!is_tab(event)) return;
  const dialog = current_dialog;
  const items = focusable_in(dialog ?? document.body);
  if (dialog && items.length === 0) {
    event.preventDefault();
    focus_quietly(dialog_focus_target(dialog));
    return;
  }
  const active = document.activeElement ?? document.body;
  const entering = dialog !== null && !dialog.contains(active);
  const target = entering ? (event.shiftKey ? items.at(-1) : items[0]) : tab_target(active, items, event.shiftKey);
  if (!target) return;
  event.preventDefault();
  focus_quietly(target);
}

export function modal_focus_trap() {
  document.addEventListener('focusin', on_focus_in, true);
  document.addEventListener('keydown', on_tab, true);
  new MutationObserver(follow_dialogs).observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['aria-modal', 'hidden', 'class', 'style'],
  });
  follow_dialogs();
}
