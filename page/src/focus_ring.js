// Focus that the page moves by script (into a dialog, back to where it was
// when a dialog closes) shows its ring when the user last used the keyboard,
// as focus moved by the keyboard itself does, and none after a pointer press.
// The engine's own guess for focus moved by script follows the element that
// had the focus before, which is often none (it left with a closed dialog).

let keyboard_last = false;
// Where the focus keeper last put the focus (see focus_keeper.js), while it
// is still there: a floor that any flow's own rule overrides, so focus there
// counts as lost.
let kept_at = null;

if (typeof window !== 'undefined') {
  window.addEventListener(
    'focusin',
    (event) => {
      if (event.target !== kept_at) kept_at = null;
    },
    true,
  );
  window.addEventListener(
    'keydown',
    () => {
      keyboard_last = true;
    },
    true,
  );
  window.addEventListener(
    'pointerdown',
    () => {
      keyboard_last = false;
    },
    true,
  );
}

// An element that took the focus is brought into view, as little as
// needed: the engine's own scroll on focus would centre it, and a focus
// that did not take leaves the view alone.
function show_focused(element) {
  if (document.activeElement === element) element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Focuses the element, with its ring when the keyboard was used last, and
// scrolls it into view.
export function focus_for_user(element) {
  element.focus({ preventScroll: true, focusVisible: keyboard_last });
  show_focused(element);
}

// Whether the last thing the user did was a key press (not a pointer press).
export function keyboard_used_last() {
  return keyboard_last;
}

// A screen's heading takes the focus, by script only (tabindex -1), where
// nothing else should hold it and it would otherwise fall to the body.
// scroll: false leaves the view where it is (the user pressed elsewhere on
// the page).
export function focus_heading(heading, scroll = true) {
  heading.classList.add('screen-heading');
  if (!heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
  if (scroll) show_focused(heading);
}

// The focus keeper placed the focus on `element` (which has it now): a
// placement that stands only until a flow or the user moves the focus.
export function note_kept(element) {
  kept_at = document.activeElement === element ? element : null;
}

// The focus sits nowhere (the body, the document, an element gone from the
// page): what the engine leaves when the focused element is removed.
export function focus_has_fallen(active = document.activeElement) {
  return !active || active === document.body || active === document.documentElement || !active.isConnected;
}

// The focus has fallen to the body (or nowhere, or onto an element gone from
// the page), where the engine drops it when the focused control is disabled,
// hidden or removed, or it still sits on `leaving`, a control disabled or
// hidden whose drop is still to come (the engine drops it at its next style
// update), or it stands in for a better place: where the focus keeper put
// it, or where the focus of a control owed it waits (see set_working).
export function focus_is_lost(leaving = null) {
  const active = document.activeElement;
  return (
    focus_has_fallen(active) ||
    (leaving !== null && active === leaving) ||
    (kept_at !== null && active === kept_at) ||
    Array.from(waiting_at.values()).includes(active)
  );
}

// Controls that work: each is disabled while it works, which drops the focus
// to the body when it had it. Such a control is owed the focus: it takes it
// back when it is enabled again, or, when new content has replaced it
// meanwhile, the control of that content that stands for it (the same
// data-focus-key) takes it. Either only while the focus is still lost (or
// waits where the control put it): a focus the user or new content has
// placed is left alone. A control enabled while a dialog holds the focus
// stays owed until that dialog closes.
const owed = new Set();
const waiting_at = new Map(); // control -> where its focus waits while it works

function in_dialog(element) {
  return element instanceof Element && element.closest('[aria-modal="true"]') !== null;
}

// The control of the content now shown that stands for `control`, which has
// left the page.
function stand_in(control, within) {
  const key = control.dataset?.focusKey;
  return key ? within.querySelector(`[data-focus-key="${CSS.escape(key)}"]`) : null;
}

// Disables `control` while it works (working true) and enables it again
// (working false), keeping the user's place as described above. `waiting`,
// an element focusable by script (tabindex -1), holds the owed focus while
// the control works, for a work that lasts (it tells what goes on).
export function set_working(control, working, waiting = null) {
  if (working) {
    if (document.activeElement === control) owed.add(control);
    control.disabled = true;
    if (waiting && owed.has(control) && focus_is_lost(control)) {
      waiting_at.set(control, waiting);
      focus_for_user(waiting);
    }
    return;
  }
  control.disabled = false;
  if (!owed.has(control)) {
    waiting_at.delete(control);
  } else if (!control.isConnected) {
    settle(control);
  } else if (focus_is_lost(control)) {
    settle(control);
    focus_for_user(control);
  } else if (!in_dialog(document.activeElement)) {
    settle(control);
  }
}

// `control` is no longer owed the focus, nor does its focus wait anywhere.
function settle(control) {
  owed.delete(control);
  waiting_at.delete(control);
}

// Marks `control`, disabled while it works, as owed the focus (a dialog
// that closed gave the focus back to it, which it could not take).
export function owe_focus(control) {
  if (control instanceof HTMLElement && control.isConnected && control.disabled) owed.add(control);
}

// When the focus is lost, gives it to the control last owed it that can take
// it now (enabled, on the page), or to its stand-in within `within`; a
// control that left the page with no stand-in there is forgotten. Answers
// whether it placed the focus.
export function give_back_focus(within = document) {
  if (!focus_is_lost()) return false;
  for (const control of Array.from(owed).reverse()) {
    const target = control.isConnected ? control : stand_in(control, within);
    if (!target) {
      settle(control);
      continue;
    }
    if (target.disabled) continue;
    settle(control);
    focus_for_user(target);
    return true;
  }
  return false;
}
