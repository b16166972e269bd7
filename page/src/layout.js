// Pure placement and text helpers of the foundation (no DOM access), so that
// they can be checked outside the browser.

export const EDGE_GAP = 8;

// Keeps value between low and high; when the range is empty (the box is wider
// than the window) the low edge wins, so the start of the box stays visible.
export function keep_between(value, low, high) {
  return Math.max(low, Math.min(value, high));
}

// Position of a hint bubble for a button box: centred under the button, 8 px
// below it, or 8 px above it when it would end closer than 8 px to the
// window's bottom; never closer than 8 px to any window edge.
export function place_bubble(button, bubble, view) {
  const centre = button.left + button.width / 2;
  const left = keep_between(centre - bubble.width / 2, EDGE_GAP, view.width - bubble.width - EDGE_GAP);
  let top = button.bottom + EDGE_GAP;
  if (top + bubble.height > view.height - EDGE_GAP) {
    top = button.top - EDGE_GAP - bubble.height;
  }
  return { left, top: Math.max(top, EDGE_GAP) };
}

// Position of the right-click menu at the pointer, kept inside the window.
export function place_menu(pointer, menu, view) {
  return {
    left: keep_between(pointer.x, EDGE_GAP, view.width - menu.width - EDGE_GAP),
    top: keep_between(pointer.y, EDGE_GAP, view.height - menu.height - EDGE_GAP),
  };
}

// The last component of a folder path, split at either kind of slash; the
// whole path when it has no non-empty component.
export function folder_name(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part !== '');
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
}

// Drops entries whose label is empty or repeats an earlier one; the first of
// equal labels stays.
export function unique_labels(entries) {
  const seen = new Set();
  return entries.filter((entry) => {
    if (entry.label === '' || seen.has(entry.label)) return false;
    seen.add(entry.label);
    return true;
  });
}

// Index of the next menu entry for an arrow key, wrapping around; from no
// focused entry (-1) both keys go to the first.
export function next_menu_index(current, count, step) {
  if (count === 0) return -1;
  if (current < 0) return 0;
  return (current + step + count) % count;
}
