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
// The pace a listener can follow: a stage or an outcome is said at once
// (announce, or a paced announcer's stage), a progress line (the time left,
// a percentage, a build step) at most once every ten seconds through a paced
// announcer, the latest line winning, and nothing is said twice in a row.

import { top_dialog } from './dom_state.js';
import { html_element, on_dispose } from './elements.js';

export const PROGRESS_INTERVAL_MS = 10000;
// Announcements kept in a region: older ones have been read and are
// dropped. The engine reports an added node at its next rendering update,
// which a busy machine can hold back, and a node gone by then is never
// heard: so an announcement is dropped only once it has stood for
// STANDS_MS, and a burst is trimmed when its last one has.
const KEPT = 3;
export const STANDS_MS = 5000;
// When each announcement was made (performance.now()).
const made = new WeakMap();
// The regions with a trim already waiting.
const trimming = new WeakSet();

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
  const item = html_element('div', { class: 'announcement' }, [said]);
  made.set(item, performance.now());
  target.append(item);
  trim(target);
}

// Drops the oldest announcements beyond KEPT that have stood long enough,
// and comes back for those that have not.
function trim(target) {
  const now = performance.now();
  while (target.childElementCount > KEPT && now - (made.get(target.firstElementChild) ?? -Infinity) >= STANDS_MS) {
    target.firstElementChild.remove();
  }
  if (target.childElementCount <= KEPT || trimming.has(target)) return;
  trimming.add(target);
  const wait = made.get(target.firstElementChild) + STANDS_MS - now;
  setTimeout(() => {
    trimming.delete(target);
    trim(target);
  }, wait);
}

// An announcer for one flow's stages and progress (a run, a build, an
// install). stage(text) says a new stage at once. say(text) says a progress
// line at most once per interval after the last progress line said, holding
// the latest one back until the interval ends; say_now(text) says a progress
// line that opens a new stage at once, in place of one held back, and the
// interval starts again. A line equal to the last one said is not said
// again, nor a stage equal to the last stage. stop() drops what is held
// back. With owner, the announcer stops when that element leaves the page.
// The page's own timers pace it, so a test's fake clock paces it too.
export function throttled_announcer({ assertive = false, interval = PROGRESS_INTERVAL_MS, owner = null } = {}) {
  let last_line = '';
  let last_time = -Infinity;
  let last_stage = '';
  let held = null;
  let timer = 0;
  const deliver = (text) => {
    last_line = text;
    last_time = performance.now();
    announce(text, { assertive });
  };
  const release = () => {
    timer = 0;
    const text = held;
    held = null;
    if (text !== null && text !== last_line) deliver(text);
  };
  const trimmed = (value) => String(value ?? '').trim();
  const announcer = {
    say(value) {
      const text = trimmed(value);
      if (!text) return;
      if (timer) {
        held = text;
        return;
      }
      if (text === last_line) return;
      const wait = last_time + interval - performance.now();
      if (wait <= 0) {
        deliver(text);
      } else {
        held = text;
        timer = setTimeout(release, wait);
      }
    },
    say_now(value) {
      const text = trimmed(value);
      if (!text) return;
      announcer.stop();
      if (text !== last_line) deliver(text);
    },
    stage(value) {
      const text = trimmed(value);
      if (!text || text === last_stage) return;
      last_stage = text;
      announce(text, { assertive });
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
