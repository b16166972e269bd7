// Focus that the page moves by script (into a dialog, back to where it was
// when a dialog closes) shows its ring when the user last used the keyboard,
// as focus moved by the keyboard itself does, and none after a pointer press.
// The engine's own guess for focus moved by script follows the element that
// had the focus before, which is often none (it left with a closed dialog).

let keyboard_last = false;

if (typeof window !== 'undefined') {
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

// Focuses the element, with its ring when the keyboard was used last.
export function focus_for_user(element) {
  element.focus({ preventScroll: true, focusVisible: keyboard_last });
}

// The focus has fallen to the body (or nowhere), where the engine drops it
// when the focused control is disabled, hidden or removed, or it still sits
// on `leaving`, a control disabled or hidden whose drop is still to come
// (the engine drops it at its next style update).
export function focus_is_lost(leaving = null) {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || (leaving !== null && active === leaving);
}
