// The enlarged chart: a modal sheet over the window with a head, the chart
// slot beside a legend and, when asked, the keyboard readout. The chart is
// drawn at least 480 x 320 and follows the slot's size; the caller redraws it
// for new data through `draw`.

import { prepare_announcements } from './announce.js';
import { chart_keyboard_readout, slot_chart_size } from './charts.js';
import { html_element, on_dispose, remove_element } from './elements.js';
import { follow_dialogs } from './focus_trap.js';
import { note_shown, note_uncovered } from './fresh_clicks.js';
import { info_hint } from './hints.js';

const MIN_SIZE = { width: 480, height: 320 };

// options: title, hint (help text), legend (element), keyboard_readout (bool),
// chart (a function (slot, size, force) that draws into the slot), on_close.
export function chart_sheet(options) {
  const slot = html_element('div', { class: 'chart-slot' });
  let overlay = null;
  const close = () => {
    if (!overlay) return;
    const closing = overlay;
    overlay = null;
    remove_element(closing);
    note_uncovered();
    // The page behind is no longer inert from here on, so that a screen
    // shown right after (a run's results) can take the focus.
    follow_dialogs();
    options.on_close?.();
  };
  const close_button = html_element(
    'button',
    { type: 'button', class: 'btn btn-ghost', 'data-escape-action': 'true', 'data-context-action': 'local', onclick: close },
    ['Close'],
  );
  const sheet = html_element('div', { class: 'sheet', role: 'dialog', 'aria-modal': 'true' }, [
    html_element('div', { class: 'chart-head' }, [html_element('h2', {}, [options.title]), info_hint(options.hint, options.title), close_button]),
    html_element('div', { class: 'chart-row' }, [
      slot,
      html_element('div', { class: 'chart-legend-column' }, [options.legend]),
    ]),
    options.keyboard_readout ? chart_keyboard_readout(slot) : null,
  ]);
  overlay = html_element(
    'div',
    {
      class: 'overlay',
      onclick: (event) => {
        if (event.target === overlay) close();
      },
    },
    [sheet],
  );
  const draw = (force = false) => {
    const size = slot_chart_size(slot, MIN_SIZE.width, MIN_SIZE.height);
    if (size) options.chart(slot, size, force);
  };
  const observer = new ResizeObserver(() => draw(false));
  observer.observe(slot);
  on_dispose(overlay, () => observer.disconnect());
  document.body.append(overlay);
  note_shown(overlay);
  prepare_announcements(sheet);
  draw(true);
  close_button.focus({ preventScroll: true });
  return { close, draw: () => draw(true), is_open: () => overlay !== null };
}
