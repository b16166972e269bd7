// The focus keeper: the one floor under every flow's own focus rule. When the
// focused element leaves the page, is disabled, hidden or made inert, and no
// flow has placed the focus elsewhere by then, the focus goes to the top
// dialog (its first control, or the dialog itself), or else to the shown
// screen's heading, so that it never falls to the body. A flow's own rule
// still wins afterwards: focus the keeper placed counts as lost (see
// focus_is_lost), so a control owed the focus, a dialog's return focus or new
// content takes it over.
//
// The engine drops the focus of a removed element at once, but a disabled or
// hidden one keeps document.activeElement until its next style update. The
// keeper looks after a batch of changes to the page that may take the focus
// away (a mutation observer) and after a focus that leaves for nowhere
// (focusout without a relatedTarget), at the next frame: by then the task
// that made them is over, with any focus its flow placed itself, and so is
// a focus change under way (a bubble closed by the blur of its button, while
// Tab moves the focus on, finds the focus nowhere for a moment). One frame
// is asked for per batch; no timer runs.

import { has_layout_box, screen_heading, top_dialog } from './dom_state.js';
import { focus_for_user, focus_has_fallen, focus_heading, keyboard_used_last, note_kept } from './focus_ring.js';
import { dialog_focus_target } from './focus_trap.js';

// The focused element can no longer hold the focus where it is.
function cannot_hold(active) {
  return (
    focus_has_fallen(active) ||
    active.disabled === true ||
    active.closest('[inert]') !== null ||
    !has_layout_box(active)
  );
}

// Where the focus goes when it has nowhere to stay: [element, is_heading].
function floor() {
  const dialog = top_dialog();
  if (dialog) return [dialog_focus_target(dialog), false];
  const heading = screen_heading();
  if (heading && !heading.closest('[inert]') && has_layout_box(heading)) return [heading, true];
  return [null, false];
}

function keep_focus() {
  const active = document.activeElement;
  if (!cannot_hold(active)) return;
  const [target, is_heading] = floor();
  if (!target || target === active) return;
  // A press of the pointer on something that takes no focus drops it too:
  // the heading takes it then without moving the view under the pointer.
  if (is_heading) focus_heading(target, keyboard_used_last());
  else focus_for_user(target);
  note_kept(target);
}

// A change that may have taken the focus away: nodes removed while it fell
// (the focused element among them), or an attribute that may disable, hide
// or make inert set on the focused element or around it. A change elsewhere
// (a progress line's text, a bar's width) asks for nothing.
function may_drop_focus(record) {
  const active = document.activeElement;
  if (record.type === 'childList') return focus_has_fallen(active);
  return active !== null && record.target.contains(active);
}

let frame_asked = false;

function keep_focus_soon() {
  if (frame_asked) return;
  frame_asked = true;
  requestAnimationFrame(() => {
    frame_asked = false;
    keep_focus();
  });
}

export function install_focus_keeper() {
  new MutationObserver((records) => {
    if (records.some(may_drop_focus)) keep_focus_soon();
  }).observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden', 'inert', 'class', 'style', 'open', 'aria-modal'],
  });
  document.addEventListener(
    'focusout',
    (event) => {
      // The engine blurs a removed element in the middle of the script
      // that removes it: the frame is asked for once that script is done.
      if (event.relatedTarget === null) queueMicrotask(keep_focus_soon);
    },
    true,
  );
}
