// Questions about the page that the menu, the Escape key and the dialog focus
// handling share.

export function screen_area() {
  return document.getElementById('app');
}

// The shown screen's heading (its h1), or null.
export function screen_heading() {
  return screen_area()?.firstElementChild?.querySelector('h1') ?? null;
}

export function has_layout_box(element) {
  return element.getClientRects().length > 0;
}

// Shown: not hidden, not hidden from assistive technology, displayed, visible
// and laid out.
export function is_shown(element) {
  if (element.hidden || element.getAttribute('aria-hidden') === 'true') return false;
  const style = getComputedStyle(element);
  if (style.display === 'none' || style.visibility === 'hidden') return false;
  return has_layout_box(element);
}

// A control that refuses clicks while it works but keeps the focus says so
// with aria-disabled: it counts as unavailable too.
export function is_enabled(element) {
  return !(element.disabled === true || element.hasAttribute('disabled') || element.getAttribute('aria-disabled') === 'true');
}

// The dialog the user is looking at: the last modal dialog in document order
// that is laid out. Dialogs stacked later stand above earlier ones.
export function top_dialog() {
  const dialogs = Array.from(document.querySelectorAll('[aria-modal="true"]'));
  for (let i = dialogs.length - 1; i >= 0; i--) {
    if (has_layout_box(dialogs[i])) return dialogs[i];
  }
  return null;
}

// The label an element offers in the right-click menu.
export function context_label(element) {
  const label = element.getAttribute('data-context-label');
  return label !== null ? label : (element.textContent || '').trim();
}

// The page-wide hooks that the menu and the Escape key call; the screens fill
// them in.
export const screen_actions = {
  recheckSystem: null,
  canRecheckSystem: () => false,
  requestClose: null,
  canRequestClose: () => false,
};
