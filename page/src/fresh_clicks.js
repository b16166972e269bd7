// What the user sees take no click whose press began before it was shown: the
// second click of a double click that opened a screen or a dialog would
// otherwise land on whatever now stands under the pointer (the new screen's
// Back, the dialog's backdrop). A press starts a sequence with its first
// button-down (a double click's second press belongs to the first one's
// sequence); clicks made by keyboard carry no press and always count. Such a
// dropped press changes nothing at all: its button-down does not move the
// focus either (the dialog's own first focus stands).

const shown_at = new WeakMap(); // element -> when it was shown
let press_began_at = -Infinity;

// Notes that `element` (a screen, a dialog's overlay) has just been shown.
export function note_shown(element) {
  if (element) shown_at.set(element, performance.now());
}

// Whether the press or click belongs to a sequence that began before its
// target was shown.
function dropped(event) {
  return press_began_at < shown_time(event.target);
}

function shown_time(target) {
  for (let element = target instanceof Element ? target : null; element; element = element.parentElement) {
    const time = shown_at.get(element);
    if (time !== undefined) return time;
  }
  return -Infinity;
}

if (typeof document !== 'undefined') {
  document.addEventListener(
    'mousedown',
    (event) => {
      if (event.detail <= 1) {
        press_began_at = performance.now();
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
