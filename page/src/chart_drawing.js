// The curve chart as inline SVG: its grid, axes and ticks, one polyline and
// one circle per marked point for each read/write mix, the ceiling and the
// axis titles, the colour legend beside it, and redrawing into a chart slot.
//
// A new size draws a new chart; new data is drawn into the chart there when
// it keeps the chart's scales and colours (a running measurement's new points
// mostly do), else it draws a new one. Pointer and keyboard inspection of a
// drawn chart is chart_inspection.js's.

import { html_element, replace_content, svg_element } from './elements.js';
import { chart_inspection } from './chart_inspection.js';
import {
  MARGIN,
  chart_scales,
  coord,
  fixed,
  legend_gradient,
  marker_step,
  page_nice_ticks,
  page_ratio_colour,
  tick_label,
  valid_curves,
} from './chart_scales.js';

const CHART_LABEL =
  'Bandwidth-latency curves. Left and right: points. Up and down: read/write mixes. Home and End: first and last point.';

export function ratio_legend(ratios, dark, light) {
  const ramp = html_element('div', { class: 'ratio-legend-ramp' });
  ramp.style.backgroundImage = legend_gradient(ratios, 12);
  const mark = (label) =>
    html_element('div', { class: 'ratio-legend-mark' }, [
      html_element('span', { class: 'ratio-legend-title' }, ['Rd:Wr']),
      html_element('span', { class: 'ratio-legend-value' }, [label]),
    ]);
  return html_element(
    'div',
    {
      class: 'ratio-legend',
      role: 'img',
      'aria-label': `Curve colour by read to write ratio, from ${dark} in dark blue to ${light} in pale blue`,
    },
    [ramp, html_element('div', { class: 'ratio-legend-labels' }, [mark(dark), mark(light)])],
  );
}

function text(attributes, content) {
  return svg_element('text', attributes, [content]);
}

function draw_grid(chart, scales, width, height) {
  const bottom = height - MARGIN.bottom;
  const right = width - MARGIN.right;
  for (const tick of page_nice_ticks(0, scales.x_max)) {
    const x = scales.x(tick);
    if (x > right) continue;
    chart.append(
      svg_element('line', { class: 'grid', x1: coord(x), y1: MARGIN.top, x2: coord(x), y2: bottom }),
      text({ class: 'tick', x: coord(x), y: height - 40, 'text-anchor': 'middle' }, tick_label(tick)),
    );
  }
  for (const tick of page_nice_ticks(scales.y_min, scales.y_max)) {
    const y = scales.y(tick);
    if (y < MARGIN.top - 1 || y > bottom + 1) continue;
    chart.append(
      svg_element('line', { class: 'grid', x1: MARGIN.left, y1: coord(y), x2: right, y2: coord(y) }),
      text({ class: 'tick', x: 64, y: coord(y + 4), 'text-anchor': 'end' }, tick_label(tick)),
    );
  }
  chart.append(
    svg_element('line', { class: 'axis', x1: MARGIN.left, y1: MARGIN.top, x2: MARGIN.left, y2: bottom }),
    svg_element('line', { class: 'axis', x1: MARGIN.left, y1: bottom, x2: right, y2: bottom }),
  );
}

// A coordinate with one decimal, finer than a pixel. Curve points are never
// negative; integer arithmetic writes them about three times faster than
// the number-to-text conversion, which dominates drawing a dense chart.
function short(value) {
  if (!(value >= 0 && value < 1e8)) return String(Math.round(value * 10) / 10);
  const tenths = (value * 10 + 0.5) | 0;
  return `${(tenths / 10) | 0}.${tenths % 10}`;
}

// One curve's elements: its polyline (two points or more) and the group of
// its markers, not yet in a chart, with the curve's record. Pixel positions
// are kept as x, y pairs in one typed array. This is the hot path of a live
// chart (51 curves of 600 points in a detailed run): markers are cloned from
// one circle and take their colour from their curve's group.
let MARKER = null;

function draw_curve(curve, scales, stroke, step) {
  MARKER ??= svg_element('circle', { class: 'curve-point', r: 2.5 });
  const count = curve.points.length;
  const pixels = new Float64Array(count * 2);
  let list = '';
  for (let i = 0; i < count; i++) {
    const x = scales.x(curve.points[i][0]);
    const y = scales.y(curve.points[i][1]);
    pixels[2 * i] = x;
    pixels[2 * i + 1] = y;
    list += i === 0 ? `${short(x)},${short(y)}` : ` ${short(x)},${short(y)}`;
  }
  const polyline = count >= 2 ? svg_element('polyline', { class: 'curve', stroke, points: list }) : null;
  const group = svg_element('g', { class: 'curve-points', fill: stroke });
  const markers = [];
  for (let i = 0; i < count; i++) {
    if (i % step !== 0 && i !== count - 1) continue;
    const marker = MARKER.cloneNode(false);
    marker.setAttribute('cx', short(pixels[2 * i]));
    marker.setAttribute('cy', short(pixels[2 * i + 1]));
    markers.push(marker);
  }
  group.append(...markers);
  return {
    ratio: curve.ratio,
    polyline,
    markers,
    pixels,
    values: curve.points,
    step,
    nodes: polyline ? [polyline, group] : [group],
  };
}

// The curves from highest ratio to lowest: the lowest ratio is drawn last,
// on top.
const by_ratio_descending = (curves) => [...curves].sort((a, b) => b.ratio - a.ratio);

// Draws the curves and answers one record per curve, highest ratio first.
function draw_curves(chart, curves, scales, colour) {
  const ordered = by_ratio_descending(curves);
  const records = [];
  for (const curve of ordered) {
    const record = draw_curve(curve, scales, colour(curve.ratio), marker_step(curve.points.length, ordered.length));
    chart.append(...record.nodes);
    records.push(record);
  }
  return records;
}

function draw_labels(chart, theoretical_gbs, scales, width, height) {
  if (theoretical_gbs > 0) {
    const x = coord(scales.x(theoretical_gbs));
    chart.append(
      svg_element('line', { class: 'ceiling', x1: x, y1: MARGIN.top, x2: x, y2: height - MARGIN.bottom }),
      text(
        { class: 'ceiling-label', x: coord(x - 8), y: 32, 'text-anchor': 'end' },
        `theoretical peak ${fixed(theoretical_gbs, 1)} GB/s`,
      ),
    );
  }
  const plot_w = width - MARGIN.left - MARGIN.right;
  const plot_h = height - MARGIN.top - MARGIN.bottom;
  chart.append(
    text(
      { class: 'axis-title', x: coord(MARGIN.left + plot_w / 2), y: height - 12, 'text-anchor': 'middle' },
      'Bandwidth (GB/s)',
    ),
    text(
      {
        class: 'axis-title',
        x: coord(-(MARGIN.top + plot_h / 2)),
        y: 16,
        transform: 'rotate(-90)',
        'text-anchor': 'middle',
      },
      'Latency (ns)',
    ),
  );
}

// What a drawn chart keeps so that new curves at the same scales can be
// drawn into it (update_chart): its size, the key of its scales and colours,
// its curve records (shared with its inspection), the last element before
// the curves and its inspection's reset.
const chart_states = new WeakMap();

function scales_key(scales, theoretical, colour_ratios) {
  return `${scales.x_max}|${scales.y_min}|${scales.y_max}|${theoretical}|${colour_ratios.some((ratio) => ratio < 50)}`;
}

export function page_curve_chart(curves, theoretical_gbs = 0, size, domain) {
  const width = Math.round(size.width);
  const height = Math.round(size.height);
  const chart = svg_element('svg', {
    class: 'chart',
    viewBox: `0 0 ${width} ${height}`,
    preserveAspectRatio: 'xMidYMid meet',
    role: 'img',
    tabindex: '0',
    'aria-label': CHART_LABEL,
  });
  const drawn = valid_curves(curves);
  if (drawn.length === 0) return chart;
  const theoretical = Number.isFinite(theoretical_gbs) ? theoretical_gbs : 0;
  const scales = chart_scales(drawn, theoretical, width, height);
  const colour_ratios = domain ?? drawn.map((curve) => curve.ratio);
  const colour = page_ratio_colour(colour_ratios);
  draw_grid(chart, scales, width, height);
  const before_curves = chart.lastElementChild;
  const records = draw_curves(chart, drawn, scales, colour);
  draw_labels(chart, theoretical, scales, width, height);
  const reset = chart_inspection(chart, records, width, height);
  chart_states.set(chart, {
    width,
    height,
    key: scales_key(scales, theoretical, colour_ratios),
    records,
    before_curves,
    reset,
  });
  return chart;
}

const same_points = (a, b) =>
  a.length === b.length && a.every((point, i) => point[0] === b[i][0] && point[1] === b[i][1]);

// Draws new curves into a drawn chart when they keep its scales and colours,
// as new points of a run mostly do: a curve whose points and marker spacing
// are unchanged keeps its elements, so that only what changed is built, laid
// out and painted again. Answers false, changing nothing, when the chart
// must be drawn anew.
function update_chart(chart, curves, theoretical_gbs, domain) {
  const state = chart_states.get(chart);
  if (!state) return false;
  const drawn = valid_curves(curves);
  if (drawn.length === 0) return false;
  const theoretical = Number.isFinite(theoretical_gbs) ? theoretical_gbs : 0;
  const scales = chart_scales(drawn, theoretical, state.width, state.height);
  const colour_ratios = domain ?? drawn.map((curve) => curve.ratio);
  if (scales_key(scales, theoretical, colour_ratios) !== state.key) return false;
  const colour = page_ratio_colour(colour_ratios);
  const ordered = by_ratio_descending(drawn);
  const old = new Map(state.records.map((record) => [record.ratio, record]));
  const next = ordered.map((curve) => {
    const step = marker_step(curve.points.length, ordered.length);
    const kept = old.get(curve.ratio);
    if (kept && kept.step === step && same_points(kept.values, curve.points)) {
      old.delete(curve.ratio);
      return kept;
    }
    return draw_curve(curve, scales, colour(curve.ratio), step);
  });
  for (const record of old.values()) for (const node of record.nodes) node.remove();
  // Kept elements stay where they are (moving one would lay it out anew);
  // new ones go in between, in drawing order.
  let cursor = state.before_curves.nextElementSibling;
  for (const record of next) {
    for (const node of record.nodes) {
      if (node === cursor) cursor = cursor.nextElementSibling;
      else chart.insertBefore(node, cursor);
    }
  }
  state.records.splice(0, state.records.length, ...next);
  state.reset();
  return true;
}

// The size a chart slot asks for: its rounded box, at least the given minimum;
// none when the slot has no size (hidden or not laid out). The box is the
// layout's, which transforms leave alone: a slot measured while its sheet or
// card still scales in (and the resize observer then has nothing to report)
// gets a chart of its full size, not of the animation's passing scale.
export function slot_chart_size(slot, min_width, min_height) {
  const style = getComputedStyle(slot);
  const width = Math.round(Number.parseFloat(style.width));
  const height = Math.round(Number.parseFloat(style.height));
  if (!(width >= 1 && height >= 1)) return null;
  if (width < 1 || height < 1) return null;
  return { width: Math.max(min_width, width), height: Math.max(min_height, height) };
}

function slot_chart(slot) {
  const first = slot.firstElementChild;
  return first && first.classList.contains('chart') ? first : null;
}

// Draws a new chart into the slot unless the one there already has this size
// (options.force draws anyway, for new data: into the chart there when the
// new data keeps its scales, see update_chart). The inspected point and the
// focus move to a new chart. options.domain: the colour domain.
export function redraw_chart(slot, curves, theoretical_gbs, size, options = {}) {
  const old = slot_chart(slot);
  const width = Math.round(size.width);
  const height = Math.round(size.height);
  const same_size = old !== null && old.getAttribute('viewBox') === `0 0 ${width} ${height}`;
  if (same_size && (!options.force || update_chart(old, curves, theoretical_gbs, options.domain))) return old;
  const chart = page_curve_chart(curves, theoretical_gbs, { width, height }, options.domain);
  if (old) {
    if (old.dataset.keyboardCurve !== undefined) chart.dataset.keyboardCurve = old.dataset.keyboardCurve;
    if (old.dataset.keyboardPoint !== undefined) chart.dataset.keyboardPoint = old.dataset.keyboardPoint;
  }
  const had_focus = old !== null && document.activeElement === old;
  replace_content(slot, [chart]);
  if (had_focus) chart.focus({ preventScroll: true });
  return chart;
}
