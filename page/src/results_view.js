// The results view of one saved run: the headline figures (the score panel
// and three tiles for a full run, the unloaded latency and one tile per mix
// for a quick evaluation), the bandwidth-latency chart with its legend and
// enlarged view, and a paged table of every measured point. The view stands
// at once with grey placeholders; its caller fills it with a RunMetrics answer
// or shows the failure panel.

import { announce } from './announce.js';
import { invoke_command } from './bridge.js';
import { chart_sheet } from './chart_sheet.js';
import { chart_keyboard_readout, ratio_legend, redraw_chart, slot_chart_size, valid_curves } from './charts.js';
import { details_block, folder_open_failed } from './dialogs.js';
import { append_children, disclosure, html_element, on_dispose, replace_content, unique_id } from './elements.js';
import { focus_for_user } from './focus_ring.js';
import { locale_number } from './format.js';
import { info_hint, warning_hint } from './hints.js';
import { folder_name } from './layout.js';
import { results_actions } from './results_actions.js';

const CHART_HELP = 'Each curve shows how latency changes as bandwidth rises for one read/write mix.';
const METER_HELP = 'Hardware limit calculated from transfer rate, channel count and bus width.';
const TABLE_PAGE = 50;
// A figure the run could not measure (RunMetrics answers null for it).
const MISSING = 'n/a';

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const fixed = (value, digits) => (finite(value) ? value.toFixed(digits) : MISSING);
const localised = (value, digits = 1) => (finite(value) ? locale_number(value, digits) : MISSING);
const capitalised = (word) => (word ? word[0].toUpperCase() + word.slice(1) : '');

// --- Pure wording, shared with the tests ---------------------------------

export function entry_flags(entry) {
  if (!entry) return { legacy: false, partial: false };
  const legacy = !entry.status || entry.status === 'legacy';
  return { legacy, partial: !legacy && entry.complete === false };
}

export function status_chip(mode, entry) {
  const { legacy, partial } = entry_flags(entry);
  if (legacy) return { word: 'Legacy', detail: 'Completion was not recorded.' };
  if (partial) {
    const status = entry.status === 'running' ? 'Interrupted' : capitalised(entry.status);
    return { word: 'Partial', detail: `${status} \u00b7 saved measurements only` };
  }
  if (mode === 'quick') return { word: 'Complete', detail: 'Quick evaluation' };
  return { word: 'Complete', detail: entry?.tier ? `${capitalised(entry.tier)} full run` : 'Full run' };
}

export function backpressure_warning(peak, full_load) {
  if (!finite(peak) || !finite(full_load) || peak <= 0) return null;
  const loss = peak - full_load;
  if (loss <= 0.025 * peak) return null;
  return {
    text: `${locale_number(loss)} GB/s under load`,
    detail: `Backpressure detected in the measurements. Under full load, the system achieved ${locale_number(full_load)} GB/s (${locale_number(loss)} GB/s less than its peak bandwidth).`,
  };
}

export function meter_reading(value, peak) {
  if (!finite(peak) || peak <= 0) return { width: null, caption: 'Theoretical peak unavailable' };
  if (!finite(value)) return { width: '0.0%', caption: `${MISSING} of ${locale_number(peak)} GB/s theoretical` };
  const share = Math.min(value / peak, 1);
  return {
    width: `${(share * 100).toFixed(1)}%`,
    caption: `${(share * 100).toFixed(0)}% of ${locale_number(peak)} GB/s theoretical`,
  };
}

export function ratio_tile_label(ratio) {
  if (ratio >= 100) return 'All reads';
  if (ratio <= 0) return 'All writes';
  return `${ratio}% reads`;
}

// Why a full run shows no score: the first reason that applies.
export function missing_score_reason(metrics, complete, entry) {
  const { legacy } = entry_flags(entry);
  if (complete === false && !legacy) return 'No score for a partial full run.';
  if (!finite(metrics.theoreticalGbs) || metrics.theoreticalGbs <= 0) return 'The hardware\u2019s theoretical peak is unknown.';
  if (legacy) return 'No score was saved with this older run.';
  const curves = Array.isArray(metrics.curves) ? metrics.curves : [];
  if (curves.some((curve) => Array.isArray(curve.points) && curve.points.length >= 2)) return 'No score was saved with this run.';
  return 'At least two valid points per mix are needed.';
}

export function table_status(first, last, count) {
  return `${first}\u2013${last} of ${count} points`;
}

// --- Tiles ----------------------------------------------------------------

function meter(value, peak, label) {
  const reading = meter_reading(value, peak);
  const fill = html_element('div', { class: 'tile-meter-fill' });
  if (reading.width) fill.style.width = reading.width;
  return html_element('div', { class: 'tile-meter' }, [
    html_element('div', { class: 'tile-meter-track' }, [fill]),
    html_element('div', { class: 'tile-meter-caption' }, [html_element('span', {}, [reading.caption]), info_hint(METER_HELP, `${label}, theoretical peak`)]),
  ]);
}

// What a screen reader reads for a tile: the engine leaves the text of the
// tile's flex items out of the accessibility tree, so the tile carries it as
// its name ("Peak bandwidth, 41.2 GB/s, reached at 100% reads").
export function tile_name(tile) {
  const meter = tile.meter ? meter_reading(tile.meter.value, tile.meter.peak).caption : null;
  return [tile.label, `${tile.value} ${tile.unit}`, tile.caption, meter, tile.warning?.text].filter(Boolean).join(', ');
}

export function result_tile(tile) {
  const warning = tile.warning
    ? html_element('div', { class: 'backpressure-warning' }, [
        warning_hint(tile.warning.detail),
        html_element('span', { class: 'backpressure-text' }, [tile.warning.text]),
      ])
    : html_element('div', { class: 'backpressure-warning warning-placeholder', 'aria-hidden': 'true' }, ['\u00a0']);
  return html_element('div', { class: 'card tile', role: 'group', 'aria-label': tile_name(tile) }, [
    warning,
    html_element('div', { class: 'tile-label eyebrow' }, [html_element('span', {}, [tile.label]), info_hint(tile.help, tile.label)]),
    html_element('div', { class: 'tile-value' }, [
      html_element('span', { class: 'tile-number' }, [tile.value]),
      html_element('span', { class: 'unit' }, [tile.unit]),
    ]),
    html_element('div', { class: 'tile-caption' }, [
      html_element('span', {}, [tile.caption]),
      tile.caption_help ? info_hint(tile.caption_help, `${tile.label}, ${tile.caption}`) : null,
    ]),
    tile.meter ? meter(tile.meter.value, tile.meter.peak, tile.label) : null,
  ]);
}

function latency_tile(metrics) {
  return {
    label: 'Unloaded latency',
    help: 'Time for a single memory access while the memory system is idle.',
    value: fixed(metrics.unloadedLatencyNs, 0),
    unit: 'ns',
    caption: 'on an idle memory system',
  };
}

export function quick_tiles(metrics) {
  const peaks = Array.isArray(metrics.ratioPeaks) ? metrics.ratioPeaks : [];
  return [
    latency_tile(metrics),
    ...peaks.map((peak) => ({
      label: ratio_tile_label(peak.ratio),
      help: 'The most bandwidth this read/write mix reached, and what one access cost at that point.',
      value: localised(peak.bandwidthGbs),
      unit: 'GB/s',
      caption: `${fixed(peak.latencyNs, 0)} ns at this load`,
      caption_help:
        'Latency where this mix reached its peak bandwidth. Each access has to queue behind the traffic already in flight, so load-to-use latency climbs with bandwidth and ends up well above the unloaded figure. That rise is what the bandwidth-latency curves plot.',
      warning: backpressure_warning(peak.bandwidthGbs, peak.fullLoadBandwidthGbs),
      meter: { value: peak.bandwidthGbs, peak: metrics.theoreticalGbs },
    })),
  ];
}

export function full_tiles(metrics) {
  const peaks = Array.isArray(metrics.ratioPeaks) ? metrics.ratioPeaks : [];
  const at_peak = peaks.find((peak) => peak.ratio === metrics.peakBandwidthRatio);
  return [
    {
      label: 'Peak bandwidth',
      help: 'Highest measured bandwidth and the read/write mix that reached it.',
      value: localised(metrics.peakBandwidthGbs),
      unit: 'GB/s',
      caption: `reached at ${metrics.peakBandwidthRatio}% reads`,
      warning: at_peak ? backpressure_warning(metrics.peakBandwidthGbs, at_peak.fullLoadBandwidthGbs) : null,
      meter: { value: metrics.peakBandwidthGbs, peak: metrics.theoreticalGbs },
    },
    {
      label: 'Peak sustained',
      help: 'Average peak bandwidth across all measured read/write mixes.',
      value: localised(metrics.peakSustainedGbs),
      unit: 'GB/s',
      caption: `mean peak over ${metrics.ratioCount} mixes`,
      meter: { value: metrics.peakSustainedGbs, peak: metrics.theoreticalGbs },
    },
    latency_tile(metrics),
  ];
}

function score_panel(metrics, complete, entry) {
  const score = metrics.tarnScore;
  const has_score = finite(score);
  const children = [
    html_element('div', { class: 'eyebrow score-label' }, [
      html_element('span', {}, ['Tarn Score']),
      info_hint('Overall bandwidth and latency quality across the complete curve family. Higher is better.', 'Tarn Score'),
    ]),
    html_element('div', { class: 'score-value readout' }, [
      html_element('span', { class: 'score-number' }, [has_score ? score.toFixed(1) : MISSING]),
      has_score ? html_element('span', { class: 'score-scale' }, ['/ 100']) : null,
    ]),
    html_element('p', { class: 'score-caption' }, [
      has_score ? 'Curve efficiency against the theoretical peak.' : missing_score_reason(metrics, complete, entry),
    ]),
  ];
  if (has_score) {
    const fill = html_element('div', { class: 'score-meter-fill' });
    fill.style.width = `${Math.min(Math.max(score, 0), 100).toFixed(1)}%`;
    children.push(html_element('div', { class: 'score-meter' }, [fill]));
  }
  const name = has_score ? `Tarn Score, ${score.toFixed(1)} / 100` : `Tarn Score, ${MISSING}`;
  return html_element('div', { class: 'card score-panel', role: 'group', 'aria-label': name }, children);
}

// --- Chart card and data table ---------------------------------------------

function legend_for(curves) {
  const ratios = curves.map((curve) => curve.ratio);
  const low = Math.min(...ratios);
  const high = Math.max(...ratios);
  return ratio_legend(ratios, `${low}:${100 - low}`, `${high}:${100 - high}`);
}

function axis_hint(label, help) {
  return html_element('span', { class: 'axis-hint' }, [label, info_hint(help, label)]);
}

function data_table(curves) {
  const section = disclosure({ class: 'curve-data' }, 'Data table');
  const ordered = [...curves].sort((a, b) => b.ratio - a.ratio);
  if (ordered.length === 0) {
    section.append(html_element('p', { class: 'subtle' }, ['No measurements available.']));
    return section;
  }
  let built = false;
  section.addEventListener('toggle', () => {
    if (!section.open || built) return;
    built = true;
    let curve = ordered[0];
    let start = 0;
    const select = html_element(
      'select',
      { class: 'history-filter', 'aria-label': 'Data table read/write mix' },
      ordered.map((c, index) => html_element('option', { value: String(index) }, [`${c.ratio}% reads / ${100 - c.ratio}% writes`])),
    );
    const status = html_element('p', { class: 'subtle table-status' });
    const caption = html_element('caption', { id: unique_id('data-table-caption') });
    const body = html_element('tbody', {});
    const previous = html_element('button', { type: 'button', class: 'btn btn-ghost' }, ['Previous points']);
    const next = html_element('button', { type: 'button', class: 'btn btn-ghost' }, ['Next points']);
    // The rows scroll inside their box: the box takes the focus, so that
    // the arrow and page keys scroll it, and is named by the caption.
    const box = html_element('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-labelledby': caption.id });
    const show = () => {
      const count = curve.points.length;
      const last = Math.min(start + TABLE_PAGE, count);
      caption.textContent = `${curve.ratio}% reads / ${100 - curve.ratio}% writes`;
      const rows = [];
      for (let i = start; i < last; i++) {
        const [bw, lat] = curve.points[i];
        rows.push(
          html_element('tr', {}, [
            html_element('th', { scope: 'row' }, [String(i + 1)]),
            html_element('td', {}, [locale_number(bw, 3)]),
            html_element('td', {}, [locale_number(lat, 3)]),
          ]),
        );
      }
      body.replaceChildren(...rows);
      status.textContent = table_status(start + 1, last, count);
      announce(status.textContent);
      const pressed = document.activeElement;
      previous.disabled = start === 0;
      next.disabled = last >= count;
      // A page button that has reached the end would drop the focus: the
      // rows it brought take it.
      if ((pressed === previous || pressed === next) && pressed.disabled) focus_for_user(box);
    };
    select.addEventListener('change', () => {
      curve = ordered[Number(select.value)];
      start = 0;
      show();
    });
    previous.addEventListener('click', () => {
      start = Math.max(0, start - TABLE_PAGE);
      show();
    });
    next.addEventListener('click', () => {
      if (start + TABLE_PAGE < curve.points.length) start += TABLE_PAGE;
      show();
    });
    section.append(
      html_element('div', { class: 'table-toolbar' }, [select, status]),
      append_children(box, [
        html_element('table', {}, [
          caption,
          html_element('thead', {}, [
            html_element('tr', {}, [
              html_element('th', { scope: 'col' }, ['Point']),
              html_element('th', { scope: 'col' }, ['Bandwidth (GB/s)']),
              html_element('th', { scope: 'col' }, ['Latency (ns)']),
            ]),
          ]),
          body,
        ]),
      ]),
      html_element('div', { class: 'actions table-pagination' }, [previous, next]),
    );
    show();
  });
  return section;
}

// Redraws the chart whenever the slot's rounded size changes; the observer
// ends when `owner` is disposed.
function follow_slot(owner, slot, draw, min_width, min_height) {
  const redraw = () => {
    const size = slot_chart_size(slot, min_width, min_height);
    if (size) draw(size);
  };
  const observer = new ResizeObserver(redraw);
  observer.observe(slot);
  on_dispose(owner, () => observer.disconnect());
}

function chart_card(curves, theoretical) {
  const drawn = valid_curves(curves);
  if (drawn.length === 0) return null;
  const peak = finite(theoretical) ? theoretical : 0;
  const slot = html_element('div', { class: 'chart-slot' });
  const enlarge = html_element('button', { type: 'button', class: 'btn btn-ghost chart-enlarge' }, ['Enlarge']);
  const card = html_element('div', { class: 'card chart-card' }, [
    html_element('div', { class: 'chart-head' }, [
      html_element('h2', {}, ['Bandwidth-latency curves']),
      info_hint(CHART_HELP, 'Bandwidth-latency curves'),
      html_element('div', { class: 'axis-hints' }, [
        axis_hint('Bandwidth', 'Data moved by the memory system each second.'),
        axis_hint('Latency', 'Time required for a single memory load operation.'),
        html_element('span', { class: 'chart-hover-hint' }, ['Hover to inspect']),
      ]),
      enlarge,
    ]),
    html_element('div', { class: 'chart-row' }, [
      slot,
      html_element('div', { class: 'chart-legend-column' }, [legend_for(drawn)]),
    ]),
    chart_keyboard_readout(slot),
    data_table(drawn),
  ]);
  follow_slot(card, slot, (size) => redraw_chart(slot, drawn, peak, size), 420, 200);
  let sheet = null;
  enlarge.addEventListener('click', () => {
    sheet = chart_sheet({
      title: 'Bandwidth-latency curves',
      hint: CHART_HELP,
      legend: legend_for(drawn),
      keyboard_readout: true,
      chart: (target, size, force) => redraw_chart(target, drawn, peak, size, { force }),
      on_close: () => {
        sheet = null;
        if (enlarge.isConnected) enlarge.focus({ preventScroll: true });
      },
    });
  });
  on_dispose(card, () => sheet?.close());
  return card;
}

// --- Placeholders and failure ---------------------------------------------

function skeleton(kind, lines) {
  return html_element(
    'div',
    { class: `card skeleton-panel skeleton-${kind}`, 'aria-hidden': 'true' },
    Array.from({ length: lines }, (_, i) => html_element('div', { class: `skeleton-line skeleton-line-${i + 1}` })),
  );
}

function loading_content(mode) {
  const headline =
    mode === 'quick'
      ? html_element('div', { class: 'tiles' }, Array.from({ length: 4 }, () => skeleton('tile', 3)))
      : html_element('div', { class: 'results-headline' }, [
          skeleton('score', 4),
          html_element('div', { class: 'results-supporting' }, Array.from({ length: 3 }, () => skeleton('tile', 3))),
        ]);
  const chart = html_element('div', { class: 'card chart-card is-loading' }, [
    html_element('div', { class: 'chart-head' }, [
      html_element('h2', {}, ['Bandwidth-latency curves']),
      html_element('button', { type: 'button', class: 'btn btn-ghost chart-enlarge', disabled: true }, ['Enlarge']),
    ]),
    html_element('div', { class: 'skeleton-chart', 'aria-hidden': 'true' }, [html_element('div', { class: 'skeleton-line' })]),
  ]);
  return [headline, chart];
}

// --- The view --------------------------------------------------------------

export function results_screen(mode, folder, back, complete = true, entry = null) {
  const quick = mode === 'quick';
  const chip = status_chip(mode, entry);
  const folder_text = String(folder);
  const source = html_element('p', { class: 'subtle results-source', title: folder_text }, [folder_name(folder_text)]);
  const open_folder = () =>
    invoke_command('open_folder', { path: folder_text }).catch((error) => folder_open_failed(error, open_folder));
  const stack = html_element('div', { class: 'results-stack' }, loading_content(mode));
  // Saving and exporting; the save state is looked up once the metrics have
  // loaded or failed (both commands take the workspace guard).
  let load_settled = () => {};
  const loaded = new Promise((resolve) => {
    load_settled = resolve;
  });
  const actions = results_actions(folder_text, () => element, { after: loaded });
  const element = html_element('div', { class: quick ? 'screen results-screen quick-results' : 'screen results-screen' }, [
    html_element('div', { class: 'results-head' }, [
      html_element('div', { class: 'results-title' }, [
        html_element('h1', {}, [quick ? 'Your system profile' : 'Tarn results']),
        source,
        html_element('div', { class: 'results-meta' }, [
          html_element('div', { class: `result-status result-status-${chip.word.toLowerCase()}` }, [chip.word]),
          html_element('div', { class: 'result-status-detail' }, [chip.detail]),
        ]),
      ]),
      html_element('div', { class: 'actions results-actions' }, [
        ...actions.buttons,
        html_element(
          'button',
          { type: 'button', class: 'btn btn-ghost results-open-folder', 'data-context-action': 'global', onclick: open_folder },
          ['Open folder'],
        ),
        html_element(
          'button',
          {
            type: 'button',
            class: 'btn btn-ghost results-back',
            'data-context-action': 'global',
            'data-escape-action': 'true',
            onclick: () => back(),
          },
          ['Back'],
        ),
      ]),
    ]),
    stack,
  ]);

  const fill = (metrics) => {
    if (typeof metrics?.directory === 'string') {
      source.textContent = metrics.directory;
      source.title = metrics.directory;
    }
    const headline = quick
      ? html_element('div', { class: 'tiles' }, quick_tiles(metrics).map(result_tile))
      : html_element('div', { class: 'results-headline' }, [
          score_panel(metrics, complete, entry),
          html_element('div', { class: 'results-supporting' }, full_tiles(metrics).map(result_tile)),
        ]);
    headline.classList.add('is-arriving');
    const chart = chart_card(metrics.curves, metrics.theoreticalGbs);
    chart?.classList.add('is-arriving');
    replace_content(stack, [headline, chart]);
    load_settled();
  };

  const fail = (error, retry) => {
    replace_content(stack, [
      // Said once, by the announcement below: the panel is no alert of its own.
      html_element('div', { class: 'card results-failure' }, [
        html_element('h2', {}, ['Results could not be read']),
        html_element('p', { class: 'subtle' }, ['Check that the data folder is still available.']),
        details_block(String(error)),
        html_element('div', { class: 'actions' }, [
          retry ? html_element('button', { type: 'button', class: 'btn btn-primary', onclick: () => retry() }, ['Try again']) : null,
          html_element('button', { type: 'button', class: 'btn btn-ghost', onclick: open_folder }, ['Open folder']),
        ]),
      ]),
    ]);
    announce('Results could not be read. Check that the data folder is still available.', { assertive: true });
    load_settled();
  };

  return { element, fill, fail };
}
