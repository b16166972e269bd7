// The right-click menu: it offers the actions the current screen marks with
// "data-context-action" (a dialog's own actions while one is open) and never
// lets the browser's menu show.

import { html_element, remove_element } from './elements.js';
import { note_uncovered } from './fresh_clicks.js';
import {
  context_label,
  is_enabled,
  is_shown,
  screen_actions,
  screen_area,
  top_dialog,
} from './dom_state.js';
import { focus_for_user, focus_has_fallen } from './focus_ring.js';
import { next_menu_index, place_menu, unique_labels } from './layout.js';

const RECHECK_LABEL = 'Recheck system';

let open_menu = null; // { element, return_to, detach }

export function context_menu_is_open() {
  return open_menu !== null;
}

// Closes the open menu, if any; with restore_focus the element that had the
// focus when the menu opened takes it back.
export function close_context_menu(restore_focus = false) {
  if (!open_menu) return;
  const { element, return_to, detach } = open_menu;
  open_menu = null;
  detach();
  remove_element(element);
  note_uncovered();
  if (restore_focus && return_to && return_to.isConnected && typeof return_to.focus === 'function') {
    focus_for_user(return_to);
  }
}

function offered(element) {
  return is_shown(element) && is_enabled(element);
}

// The menu's sources: with a dialog open every offered action inside it;
// otherwise the local actions of the target's scope followed by the global
// ones, each label once.
export function context_sources(target, dialog) {
  if (dialog) {
    return Array.from(dialog.querySelectorAll('[data-context-action]'))
      .filter(offered)
      .map((element) => ({ element, label: context_label(element) }));
  }
  const scope = target.closest('[data-context-scope]');
  const local = scope ? Array.from(scope.querySelectorAll('[data-context-action="local"]')) : [];
  const global = Array.from(document.querySelectorAll('[data-context-action="global"]'));
  return unique_labels(
    [...local, ...global].filter(offered).map((element) => ({ element, label: context_label(element) })),
  );
}

function menu_entry(label, run, { danger = false, escape = false } = {}) {
  return html_element(
    'button',
    {
      type: 'button',
      role: 'menuitem',
      class: danger ? 'context-menu-item is-danger' : 'context-menu-item',
      tabindex: '-1',
      onclick: (event) => {
        event.preventDefault();
        close_context_menu(false);
        run();
      },
    },
    [
      html_element('span', { class: 'context-menu-label' }, [label]),
      escape ? html_element('span', { class: 'context-menu-key', 'aria-hidden': 'true' }, ['Esc']) : null,
    ],
  );
}

function build_entries(target, dialog) {
  const sources = context_sources(target, dialog);
  const entries = sources.map(({ element, label }) =>
    menu_entry(label, () => element.click(), {
      danger: element.classList.contains('btn-danger') || element.classList.contains('run-link-danger'),
      escape: element.hasAttribute('data-escape-action'),
    }),
  );
  const offers_recheck =
    !dialog &&
    typeof screen_actions.recheckSystem === 'function' &&
    screen_actions.canRecheckSystem() &&
    !sources.some((source) => source.label === RECHECK_LABEL);
  if (offers_recheck) {
    if (entries.length > 0) entries.push(html_element('div', { class: 'context-menu-separator', role: 'separator' }));
    entries.push(menu_entry(RECHECK_LABEL, () => screen_actions.recheckSystem()));
  }
  return entries;
}

function menu_items(menu) {
  return Array.from(menu.querySelectorAll('.context-menu-item'));
}

function open_context_menu(event) {
  event.preventDefault();
  close_context_menu(false);

  const clicked = event.target instanceof Element ? event.target : event.target?.parentElement;
  const target = clicked || screen_area() || document.body;
  const dialog = top_dialog();
  const entries = build_entries(target, dialog);
  if (entries.length === 0) return;

  const menu = html_element(
    'div',
    {
      class: 'context-menu',
      role: 'menu',
      'aria-label': 'Screen actions',
      tabindex: '-1',
      onkeydown: (key_event) => {
        const step = key_event.key === 'ArrowDown' ? 1 : key_event.key === 'ArrowUp' ? -1 : 0;
        if (step === 0) return;
        key_event.preventDefault();
        const items = menu_items(menu);
        const index = next_menu_index(items.indexOf(document.activeElement), items.length, step);
        if (index >= 0) items[index].focus({ preventScroll: true });
      },
    },
    entries,
  );
  menu.style.left = '0px';
  menu.style.top = '0px';
  document.body.append(menu);
  // Layout size: the menu's entrance animation scales it.
  const place = place_menu(
    { x: event.clientX, y: event.clientY },
    { width: menu.offsetWidth, height: menu.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
  );
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;

  const on_pointer = (pointer_event) => {
    if (!menu.contains(pointer_event.target)) close_context_menu(false);
  };
  const on_close = () => close_context_menu(false);
  document.addEventListener('pointerdown', on_pointer, true);
  document.addEventListener('scroll', on_close, true);
  window.addEventListener('blur', on_close);
  window.addEventListener('resize', on_close);
  // The focus goes back where it was: a menu opened from the keyboard comes
  // with the node under the focused control's corner as its target (its
  // parent, on a rounded control), not the control.
  const had_focus = document.activeElement;
  open_menu = {
    element: menu,
    return_to: focus_has_fallen(had_focus) ? target : had_focus,
    detach: () => {
      document.removeEventListener('pointerdown', on_pointer, true);
      document.removeEventListener('scroll', on_close, true);
      window.removeEventListener('blur', on_close);
      window.removeEventListener('resize', on_close);
    },
  };
  menu_items(menu)[0]?.focus({ preventScroll: true });
}

export function install_context_menu() {
  document.addEventListener('contextmenu', open_context_menu);
}
