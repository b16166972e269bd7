// Hint buttons: small round buttons whose text opens in a bubble on hover,
// focus or click. One bubble is open at a time. Escape closes it for good:
// the focus coming back to its button (from a dialog, or with the window)
// does not open it again, only a new hover, a click or a focus that came
// from elsewhere on the page.

import { html_element, on_dispose, remove_element, unique_id } from './elements.js';
import { place_bubble } from './layout.js';

let open_bubble = null; // { button, element, text }
let dismissed = null; // the button whose bubble Escape closed
let closers_installed = false;

function close_bubble() {
  if (!open_bubble) return;
  const { button, element } = open_bubble;
  open_bubble = null;
  button.setAttribute('aria-expanded', 'false');
  button.removeAttribute('aria-describedby');
  remove_element(element);
}

function read_text(source) {
  return String(typeof source === 'function' ? source() : source);
}

function position(bubble, button) {
  const box = button.getBoundingClientRect();
  // Layout size: the bubble's entrance animation moves and scales it.
  const place = place_bubble(box, { width: bubble.offsetWidth, height: bubble.offsetHeight }, {
    width: window.innerWidth,
    height: window.innerHeight,
  });
  bubble.style.left = `${place.left}px`;
  bubble.style.top = `${place.top}px`;
}

function open_for(button, text_source) {
  if (open_bubble && open_bubble.button === button) return;
  close_bubble();
  // The bubble lives in the body, away from its button: the button names it
  // as its description while it is open, so its text is announced.
  const bubble = html_element('div', { class: 'hint-bubble', role: 'tooltip', id: unique_id('hint-bubble') }, [
    read_text(text_source),
  ]);
  bubble.style.left = '0px';
  bubble.style.top = '0px';
  document.body.append(bubble);
  position(bubble, button);
  button.setAttribute('aria-expanded', 'true');
  button.setAttribute('aria-describedby', bubble.id);
  open_bubble = { button, element: bubble };
}

// Closes the open bubble, as Escape does; answers whether one was open.
export function dismiss_bubble() {
  if (!open_bubble) return false;
  dismissed = open_bubble.button;
  close_bubble();
  return true;
}

// The focus moved on to another control beside the button (not into a
// dialog over it): the dismissed bubble may open again when its button is
// next focused.
function forget_dismissal(event) {
  const target = event.target;
  if (!dismissed || target === dismissed || !(target instanceof Element)) return;
  const dialog = target.closest('[aria-modal="true"]');
  if (!dialog || dialog.contains(dismissed)) dismissed = null;
}

function install_closers() {
  if (closers_installed) return;
  closers_installed = true;
  document.addEventListener('scroll', close_bubble, true);
  document.addEventListener('focusin', forget_dismissal, true);
  window.addEventListener('resize', close_bubble);
}

// Answers { button, refresh }: refresh re-reads the text into the button's
// bubble, when it is open, and places the bubble again.
export function make_hint(text_source, glyph, class_name, label, on_click) {
  install_closers();
  const button = html_element('button', {
    type: 'button',
    class: class_name,
    'aria-label': label,
    'aria-expanded': 'false',
  }, [html_element('span', { class: 'hint-glyph', 'aria-hidden': 'true' }, [glyph])]);
  // A hover or a click asks for the bubble anew; a focus only when Escape
  // has not closed it.
  const open = () => {
    if (dismissed === button) dismissed = null;
    open_for(button, text_source);
  };
  const close = () => {
    if (open_bubble && open_bubble.button === button) close_bubble();
  };
  button.addEventListener('pointerenter', open);
  button.addEventListener('focus', () => {
    if (dismissed !== button) open_for(button, text_source);
  });
  button.addEventListener('pointerleave', close);
  button.addEventListener('blur', close);
  button.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    open();
    if (on_click) on_click(event);
  });
  on_dispose(button, close);
  const refresh = () => {
    if (!open_bubble || open_bubble.button !== button) return;
    open_bubble.element.textContent = read_text(text_source);
    position(open_bubble.element, button);
  };
  return { button, refresh };
}

// A "What is this?" button; its name says what it explains ("What is this?
// Peak bandwidth") and still begins with what a sighted user hears of it.
export function info_hint(text, subject) {
  return make_hint(text, '?', 'hint', `What is this? ${subject}`).button;
}

export function warning_hint(text) {
  return make_hint(text, '\u26a0', 'hint warning-hint', `Warning: ${read_text(text)}`).button;
}
