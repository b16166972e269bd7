// Screen changes: the render step replaces the screen area's content, then the
// new screen settles in with a short animation (a plain fade under reduced
// motion); a card transition also flies a shell from the clicked card to the
// new screen. The first change tells the backend, once, that the page stands.

import { invoke_command } from './bridge.js';
import { html_element, replace_content } from './elements.js';
import { screen_area, screen_heading } from './dom_state.js';
import { focus_heading, focus_is_lost, give_back_focus } from './focus_ring.js';
import { note_shown } from './fresh_clicks.js';
import { screens } from './navigator.js';
import { waiting_emblem } from './charts.js';

const EASE = 'cubic-bezier(.23,1,.32,1)';
const SHELL_EASE = 'cubic-bezier(.32,.72,0,1)';
const READY_FALLBACK_MS = 400;

const ENTRANCES = {
  forward: ['translateX(10px)', 200],
  back: ['translateX(-10px)', 200],
  settle: ['translateY(4px) scale(0.998)', 180],
  collapse: ['scale(1.002)', 200],
  replace: ['scale(0.995)', 160],
};

let screen_animation = null;
let shell = null; // { element, animation }
let frontend_ready_sent = false;

export function reduced_motion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function drop_shell() {
  if (!shell) return;
  const { element, animation } = shell;
  shell = null;
  animation?.cancel();
  element.remove();
}

// Sends frontend_ready once the first screen stands. A hidden document (the
// main window is built unmapped behind the splash) paints no frames, so there
// the signal goes out as soon as the screen is laid out: the window is mapped
// in answer and paints then. A shown one waits for two animation frames, or
// 400 ms when frames do not come.
function schedule_ready_signal() {
  if (frontend_ready_sent) return;
  frontend_ready_sent = true;
  let sent = false;
  let timer = 0;
  const send = () => {
    if (sent) return;
    sent = true;
    clearTimeout(timer);
    invoke_command('frontend_ready').catch(() => {});
  };
  if (document.visibilityState === 'hidden') {
    void document.body.offsetHeight; // lay the screen out now
    send();
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(send));
  timer = setTimeout(send, READY_FALLBACK_MS);
}

function measure_card(element) {
  const box = element.getBoundingClientRect();
  const style = getComputedStyle(element);
  return {
    box,
    look: {
      background: style.backgroundColor,
      border: style.border,
      borderRadius: style.borderRadius,
      boxShadow: style.boxShadow,
    },
  };
}

function empty(box) {
  return !box || box.width <= 0 || box.height <= 0;
}

function fly_shell(source, target, direction) {
  const target_box = target.getBoundingClientRect();
  if (empty(source.box) || empty(target_box)) return;
  const look = direction === 'collapse' ? measure_card(target).look : source.look;
  const element = html_element('div', { class: 'card-transition-shell', 'aria-hidden': 'true' });
  Object.assign(element.style, {
    width: `${source.box.width}px`,
    height: `${source.box.height}px`,
    background: look.background,
    border: look.border,
    borderRadius: look.borderRadius,
    boxShadow: look.boxShadow,
  });
  document.body.append(element);
  const from = `translate3d(${source.box.left}px, ${source.box.top}px, 0) scale(1)`;
  const to =
    `translate3d(${target_box.left}px, ${target_box.top}px, 0) ` +
    `scale(${target_box.width / source.box.width}, ${target_box.height / source.box.height})`;
  const animation = element.animate(
    [
      { transform: from, opacity: direction === 'collapse' ? 0.72 : 0.96 },
      { transform: to, opacity: 0 },
    ],
    { duration: 220, easing: SHELL_EASE },
  );
  shell = { element, animation };
  const done = () => {
    if (shell && shell.element === element) shell = null;
    element.remove();
  };
  animation.onfinish = done;
  animation.oncancel = done;
}

// When the element that had the focus left with the old screen, the focus
// would fall back to the document body and a keyboard user would start again
// from the top: the control of the new screen that stands for a working
// control owed the focus takes it (see set_working), else the new screen's
// heading (focusable by script only, without a ring). Focus that stands
// elsewhere, or that the new screen gives itself afterwards, is left alone.
function focus_new_screen(area) {
  if (!focus_is_lost()) return;
  if (area && give_back_focus(area)) return;
  const heading = screen_heading();
  if (heading) focus_heading(heading);
}

// Runs the render step and animates the change. card: { source, target,
// direction } for the "expand" and "collapse" transitions. Answers false, and
// shows nothing, while a live run holds the page's screen.
export function show_screen(render, direction = 'replace', card = null) {
  if (!screens.may_change_screen()) return false;
  screen_animation?.cancel();
  screen_animation = null;
  drop_shell();

  const source = card && card.source && card.source.isConnected ? measure_card(card.source) : null;
  render();
  screens.note_screen_change();

  const area = screen_area();
  for (const shown of area?.children ?? []) note_shown(shown);
  focus_new_screen(area);
  const kind = card ? card.direction : direction;
  const animated = kind === 'expand' && card ? area.querySelector(card.target) : area.firstElementChild;
  const reduced = reduced_motion();
  if (animated && typeof animated.animate === 'function') {
    const animation = reduced
      ? animated.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 120, easing: 'ease-out' })
      : (() => {
          const [start, duration] = ENTRANCES[kind] ?? ['scale(0.995)', 200];
          return animated.animate([{ opacity: 0, transform: start }, { opacity: 1, transform: 'none' }], {
            duration,
            easing: EASE,
          });
        })();
    screen_animation = animation;
    animation.onfinish = () => {
      if (screen_animation === animation) screen_animation = null;
    };
  }
  if (card && source && !reduced) {
    const target = area.querySelector(card.target);
    if (target) fly_shell(source, target, card.direction);
  }
  schedule_ready_signal();
  return true;
}

function render_into_area(elements) {
  return () => replace_content(screen_area(), elements);
}

export function show_replacing(elements) {
  return show_screen(render_into_area(elements), 'replace');
}

export function show_with_transition(direction, elements) {
  return show_screen(render_into_area(elements), direction);
}

export function show_expanding(source, target, elements) {
  return show_screen(render_into_area(elements), 'expand', { source, target, direction: 'expand' });
}

export function show_collapsing(source, target, elements) {
  return show_screen(render_into_area(elements), 'collapse', { source, target, direction: 'collapse' });
}

// A loading screen: title, optional detail and warning, and the emblem.
export function waiting_screen(title, detail, warning) {
  return html_element('div', { class: 'waiting loading-screen' }, [
    html_element('div', { class: 'wait-aurora', 'aria-hidden': 'true' }),
    html_element('div', { class: 'waiting-copy' }, [
      html_element('h1', { class: 'waiting-title loading-title' }, [title]),
      detail ? html_element('p', { class: 'waiting-detail' }, [detail]) : null,
      warning
        ? html_element('p', { class: 'waiting-warning' }, [
            html_element('span', { class: 'warning-glyph', 'aria-hidden': 'true' }, ['\u26a0']),
            html_element('span', {}, [warning]),
          ])
        : null,
    ]),
    html_element('div', { class: 'waiting-emblem' }, [waiting_emblem(true)]),
  ]);
}

// The name of the screen standing in the screen area, by its marker class.
export function current_screen() {
  return screen_area()?.firstElementChild ?? null;
}

// The ghost "Back" button of a screen's head: a screen-wide context action
// and the screen's Escape action.
export function back_button(run) {
  return html_element(
    'button',
    { type: 'button', class: 'btn btn-ghost', 'data-context-action': 'global', 'data-escape-action': 'true', onclick: run },
    ['Back'],
  );
}
