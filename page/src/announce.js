// The one way the page tells a screen reader what changed. The web view's
// engine raises no accessibility event when the text of a live region is
// set; it does raise one when a block element is added to a live region.
// So every announcement is a new element appended to a visually hidden live
// region: a polite one, or an assertive one for what must interrupt (a
// refused password, a failure).
//
// While a modal dialog is open, the engine leaves everything outside it out
// of the accessibility tree, a live region included: the regions then live
// in the innermost open dialog, so that what is said from inside it is
// heard.
//
// Progress-like texts (a build's stage, a run's time left) go through a
// throttled announcer: at most one a second, the latest text winning, and
// the last one said once its second is over.

import { top_dialog } from './dom_state.js';
import { html_element, on_dispose } from './elements.js';

export const PROGRESS_INTERVAL_MS = 1000;
// Announcements kept in a region: older ones have been read and are dropped.
const KEPT = 3;

// The regions of each host (the body or an open dialog), made when first needed.
const regions = new WeakMap();

// Puts the regions into host (the body, or a modal dialog as it opens) ahead
// of the first announcement: a screen reader follows a region that stands,
// while one that arrives with its first text may pass as new content.
export function prepare_announcements(host) {
  return regions_of(host);
}

function regions_of(host) {
  let pair = regions.get(host);
  if (!pair || !pair.holder.isConnected || pair.holder.parentElement !== host) {
    const polite = html_element('div', { class: 'announcement-region', 'aria-live': 'polite', 'aria-relevant': 'additions' });
    const urgent = html_element('div', { class: 'announcement-region', 'aria-live': 'assertive', 'aria-relevant': 'additions' });
    const holder = html_element('div', { class: 'announcements visually-hidden' }, [polite, urgent]);
    host.append(holder);
    pair = { holder, polite, urgent };
    regions.set(host, pair);
  }
  return pair;
}

function region(assertive) {
  const pair = regions_of(top_dialog() ?? document.body);
  return assertive ? pair.urgent : pair.polite;
}

// Says text now: polite unless options.assertive.
export function announce(text, { assertive = false } = {}) {
  const said = String(text ?? '').trim();
  if (!said) return;
  const target = region(assertive);
  target.append(html_element('div', { class: 'announcement' }, [said]));
  while (target.childElementCount > KEPT) target.firstElementChild.remove();
}

// An announcer for a line that changes often: say(text) announces at most
// once per interval, a text equal to the one last said is not said again,
// and a text held back is said when the interval ends unless a later one
// replaced it. stop() drops what is held back. With owner, the announcer
// stops when that element leaves the page.
export function throttled_announcer({ assertive = false, interval = PROGRESS_INTERVAL_MS, owner = null } = {}) {
  let last_text = '';
  let last_time = -Infinity;
  let held = null;
  let timer = 0;
  const deliver = (text) => {
    last_text = text;
    last_time = performance.now();
    announce(text, { assertive });
  };
  const release = () => {
    timer = 0;
    const text = held;
    held = null;
    if (text !== null && text !== last_text) deliver(text);
  };
  const announcer = {
    say(value) {
      const text = String(value ?? '').trim();
      if (!text) return;
      if (timer) {
        held = text;
        return;
      }
      if (text === last_text) return;
      const wait = last_time + interval - performance.now();
      if (wait <= 0) {
        deliver(text);
      } else {
        held = text;
        timer = setTimeout(release, wait);
      }
    },
    stop() {
      clearTimeout(timer);
      timer = 0;
      held = null;
    },
  };
  if (owner) on_dispose(owner, announcer.stop);
  return announcer;
}
