// What the user sees take no click whose press began before it was shown: the
// second click of a double click that opened a screen or a dialog would
// otherwise land on whatever now stands under the pointer (the new screen's
// Back, the dialog's backdrop). The same holds for what a closing overlay (a
// dialog, the right-click menu, the enlarged chart) uncovers: it counts as
// shown the moment the overlay goes, so the second click of a double click on
// a dialog's button never reaches the screen beneath. A press starts a
// sequence with its first button-down (a double click's second press belongs
// to the first one's sequence); clicks made by keyboard carry no press and
// always count. Such a dropped press changes nothing at all: its button-down
// does not move the focus either (the dialog's own first focus stands).
//
// Times are counted, not measured: a press and a showing always compare as
// they happened, however close together.

const shown_at = new WeakMap(); // element -> when it was shown
let clock = 0;
let press_began_at = 0;

// Notes that `element` (a screen, a dialog's overlay) has just been shown.
export function note_shown(element) {
  if (element) shown_at.set(element, ++clock);
}

// Notes that an overlay has just closed: everything it uncovered, which is
// the whole page beneath (a dialog's overlay and the enlarged chart cover
// the window; the menu stands over it), counts as shown now. Called by every
// path that takes an overlay away.
export function note_uncovered() {
  if (typeof document !== 'undefined') note_shown(document.documentElement);
}

// Whether the press or click belongs to a sequence that began before its
// target was shown.
function dropped(event) {
  return press_began_at < shown_time(event.target);
}

// The latest showing of the target or of any element around it.
function shown_time(target) {
  let latest = 0;
  for (let element = target instanceof Element ? target : null; element; element = element.parentElement) {
    latest = Math.max(latest, shown_at.get(element) ?? 0);
  }
  return latest;
}

if (typeof document !== 'undefined') {
  document.addEventListener(
    'mousedown',
    (event) => {
      if (event.detail <= 1) {
        press_began_at = ++clock;
      } else if (dropped(event)) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    },
    true,
  );
  document.addEventListener(
    'click',
    (event) => {
      if (event.detail < 1 || !dropped(event)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    true,
  );
}
