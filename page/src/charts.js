// Bandwidth-latency pictures drawn as inline SVG: the colour of a read/write
// mix and its legend, the tick rule, the curve chart with pointer and keyboard
// inspection, the line that echoes keyboard inspection, redrawing on resize,
// and the decorative curve family (the emblem) of the waiting screens.
//
// A new size draws a new chart; new data is drawn into the chart there when
// it keeps the chart's scales and colours (a running measurement's new points
// mostly do), else it draws a new one.
// Everything a chart listens to is on the chart element itself, and the one
// thing that outlives an event (a pending animation frame) is cancelled
// through the element kit's disposal registry.

import { html_element, on_dispose, replace_content, svg_element } from './elements.js';
import { pace_emblem } from './emblem_pace.js';

// The nine classes of the sequential Blues scheme, lightest first.
export const BLUES = [
  [247, 251, 255],
  [222, 235, 247],
  [198, 219, 239],
  [158, 202, 225],
  [107, 174, 214],
  [66, 146, 198],
  [33, 113, 181],
  [8, 81, 156],
  [8, 48, 107],
];

export const MARGIN = { left: 74, right: 26, top: 20, bottom: 56 };
const BUCKET = 42; // px; also the largest distance at which a point is picked
const PLATE_PAD_X = 13;
const PLATE_PAD_Y = 8;
const READOUT_GAP = 18;
const READOUT_INSET = 4;
const BOX_MEMORY = 512;
const MARKER_BUDGET = 1800;

const CHART_LABEL =
  'Bandwidth-latency curves. Left and right: points. Up and down: read/write mixes. Home and End: first and last point.';
export const KEYBOARD_READOUT_START = 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes';

const fixed = (value, digits) => Number(value).toFixed(digits);
const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
// Short coordinates keep the point lists of dense charts small.
const coord = (value) => Math.round(value * 100) / 100;

// Colour of a read ratio over a domain of ratios: 100 % reads sits at 0.6 of
// the scale and the domain's low end (0, or 50 when no ratio is below 50) at
// its darkest class.
export function page_ratio_colour(ratios) {
  const low = ratios.some((ratio) => ratio < 50) ? 0 : 50;
  const span = 100 - low;
  return (ratio) => {
    const r = clamp(Number(ratio), low, 100);
    const position = clamp(0.6 + ((100 - r) / span) * 0.4, 0, 1) * 8;
    const index = Math.min(Math.floor(position), 7);
    const fraction = position - index;
    const from = BLUES[index];
    const to = BLUES[index + 1];
    const channel = (i) => Math.round(from[i] + (to[i] - from[i]) * fraction);
    return `rgb(${channel(0)}, ${channel(1)}, ${channel(2)})`;
  };
}

function ratio_range(ratios) {
  const list = ratios.length > 0 ? ratios : [0, 100];
  return { low: Math.min(...list), high: Math.max(...list) };
}

// A vertical gradient from the highest ratio's colour at the bottom to the
// lowest ratio's, the darkest, at the top.
export function legend_gradient(ratios, steps = 12) {
  const colour = page_ratio_colour(ratios);
  const { low, high } = ratio_range(ratios);
  const colours = [];
  for (let i = 0; i <= steps; i++) colours.push(colour(high + ((low - high) * i) / steps));
  return `linear-gradient(0deg, ${colours.join(', ')})`;
}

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

// Tick values from low to high: steps of 1, 2, 2.5, 5 or 10 times a power of
// ten, about `count` of them.
export function page_nice_ticks(low, high, count = 6) {
  if (!Number.isFinite(low) || !Number.isFinite(high)) return [];
  const range = Math.max(high - low, 0.000000001);
  const wanted = range / count;
  const base = 10 ** Math.floor(Math.log10(wanted));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * base).find((s) => s >= wanted) ?? 10 * base;
  const ticks = [];
  for (let k = Math.ceil(low / step); k * step <= high + 0.001 * step; k++) {
    ticks.push(Math.round(k * step * 1e6) / 1e6);
  }
  return ticks;
}

export function tick_label(value) {
  if (Math.abs(value) >= 100) return fixed(value, 0);
  return String(value === 0 ? 0 : value);
}

export function mix_label(ratio) {
  if (ratio >= 100) return 'All reads';
  if (ratio <= 0) return 'All writes';
  return `${ratio}% reads \u00b7 ${100 - ratio}% writes`;
}

const valid_point = (point) =>
  Array.isArray(point) &&
  Number.isFinite(point[0]) &&
  point[0] >= 0 &&
  Number.isFinite(point[1]) &&
  point[1] > 0;

// The curves with their invalid points dropped, and without the curves left
// empty.
export function valid_curves(curves) {
  const out = [];
  for (const curve of Array.isArray(curves) ? curves : []) {
    const points = (Array.isArray(curve?.points) ? curve.points : []).filter(valid_point);
    if (points.length > 0) out.push({ ratio: Number(curve.ratio), points });
  }
  return out;
}

// The scales of a chart of size W x H over valid curves.
export function chart_scales(curves, theoretical_gbs, width, height) {
  let max_bw = 0;
  let min_lat = Infinity;
  let max_lat = -Infinity;
  for (const curve of curves) {
    for (const [bw, lat] of curve.points) {
      if (bw > max_bw) max_bw = bw;
      if (lat < min_lat) min_lat = lat;
      if (lat > max_lat) max_lat = lat;
    }
  }
  const theoretical = Number.isFinite(theoretical_gbs) ? theoretical_gbs : 0;
  const x_max = Math.max(1.06 * max_bw, 1.05 * theoretical, 1);
  const lat_span = Math.max(max_lat - min_lat, 0.1 * max_lat, 1);
  const y_min = Math.max(0, min_lat - 0.18 * lat_span);
  const y_max = max_lat + 0.12 * lat_span;
  const plot_w = width - MARGIN.left - MARGIN.right;
  const plot_h = height - MARGIN.top - MARGIN.bottom;
  return {
    x_max,
    y_min,
    y_max,
    x: (v) => MARGIN.left + (v / x_max) * plot_w,
    y: (v) => height - MARGIN.bottom - ((v - y_min) / (y_max - y_min)) * plot_h,
  };
}

// Every k-th point and the last carry a marker, so that a chart holds about
// 1,800 markers at most.
export function marker_step(point_count, curve_count) {
  return Math.max(1, Math.ceil(point_count / Math.max(12, Math.floor(MARKER_BUDGET / curve_count))));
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

// The readout text boxes, measured once per pair of texts.
const box_memory = new Map();

function measured_boxes(mix_text, value_text, mix, value) {
  const key = `${mix_text}\u0000${value_text}`;
  const known = box_memory.get(key);
  if (known) return known;
  const a = mix.getBBox();
  const b = value.getBBox();
  const left = Math.min(a.x, b.x);
  const top = Math.min(a.y, b.y);
  const union = {
    x: left,
    y: top,
    width: Math.max(a.x + a.width, b.x + b.width) - left,
    height: Math.max(a.y + a.height, b.y + b.height) - top,
  };
  // A chart that is not laid out measures nothing; such a box is not kept.
  if (union.width > 0) {
    if (box_memory.size >= BOX_MEMORY) box_memory.clear();
    box_memory.set(key, union);
  }
  return union;
}

export function readout_value_text(point) {
  return `${fixed(point[0], 1)} GB/s \u00b7 ${fixed(point[1], 0)} ns`;
}

export function inspect_detail(record, index) {
  const point = record.values[index];
  return `${mix_label(record.ratio)} \u00b7 point ${index + 1} of ${record.values.length} \u00b7 ${readout_value_text(point)}`;
}

// Where the readout group goes for a point: beside it, right when it fits,
// inside the plot with a small inset.
export function readout_offset(point, plate, width, height) {
  const low_x = MARGIN.left + READOUT_INSET;
  const high_x = width - MARGIN.right - READOUT_INSET;
  let left = point[0] + READOUT_GAP;
  if (left + plate.width > high_x) left = point[0] - READOUT_GAP - plate.width;
  left = Math.max(low_x, Math.min(left, high_x - plate.width));
  const low_y = MARGIN.top + READOUT_INSET;
  const high_y = height - MARGIN.bottom - READOUT_INSET;
  const top = Math.max(low_y, Math.min(point[1] + plate.y, high_y - plate.height));
  return { x: left - plate.x, y: top - plate.y };
}

// The marker and the readout plate of the inspected point, appended to the
// chart hidden.
function inspection_readout(chart, width, height) {
  const marker = svg_element('circle', { class: 'curve-marker', r: 4.5, cx: 0, cy: 0, opacity: 0 });
  const plate = svg_element('rect', { class: 'curve-readout-plate', rx: 5, ry: 5 });
  const mix = svg_element('text', { class: 'curve-readout-mix', x: 0, y: -8, 'text-anchor': 'middle' });
  const value = svg_element('text', { class: 'curve-readout-value', x: 0, y: 6, 'text-anchor': 'middle' });
  const readout = svg_element('g', { class: 'curve-readout', opacity: 0 }, [plate, mix, value]);
  chart.append(marker, readout);
  return {
    name_mix(ratio) {
      mix.textContent = mix_label(ratio);
    },
    // Shows the readout of point `index` of the record, kept inside the plot.
    place(record, index) {
      const x = record.pixels[2 * index];
      const y = record.pixels[2 * index + 1];
      marker.setAttribute('cx', coord(x));
      marker.setAttribute('cy', coord(y));
      marker.setAttribute('opacity', 1);
      const value_text = readout_value_text(record.values[index]);
      value.textContent = value_text;
      const box = measured_boxes(mix.textContent, value_text, mix, value);
      const plate_box = {
        x: box.x - PLATE_PAD_X,
        y: box.y - PLATE_PAD_Y,
        width: box.width + 2 * PLATE_PAD_X,
        height: box.height + 2 * PLATE_PAD_Y,
      };
      plate.setAttribute('x', coord(plate_box.x));
      plate.setAttribute('y', coord(plate_box.y));
      plate.setAttribute('width', coord(plate_box.width));
      plate.setAttribute('height', coord(plate_box.height));
      const offset = readout_offset([x, y], plate_box, width, height);
      readout.setAttribute('transform', `translate(${coord(offset.x)} ${coord(offset.y)})`);
      readout.setAttribute('opacity', 1);
    },
    hide() {
      marker.setAttribute('opacity', 0);
      readout.setAttribute('opacity', 0);
    },
  };
}

// The points of the records by 42 px bucket, built when first needed:
// nearest(x, y) answers { record, index } of the closest point within a
// bucket's reach, or null; forget() has the buckets built anew.
function point_lookup(records) {
  let buckets = null;
  const fill_buckets = () => {
    buckets = new Map();
    for (const record of records) {
      const { pixels } = record;
      for (let index = 0; index < pixels.length / 2; index++) {
        const key = `${Math.floor(pixels[2 * index] / BUCKET)},${Math.floor(pixels[2 * index + 1] / BUCKET)}`;
        let bucket = buckets.get(key);
        if (!bucket) buckets.set(key, (bucket = []));
        bucket.push(record, index);
      }
    }
  };
  return {
    forget() {
      buckets = null;
    },
    nearest(x, y) {
      if (!buckets) fill_buckets();
      const bx = Math.floor(x / BUCKET);
      const by = Math.floor(y / BUCKET);
      let best = null;
      let best_distance = Infinity;
      for (let dx = -1; dx <= 1; dx++) {
        for (let dy = -1; dy <= 1; dy++) {
          const bucket = buckets.get(`${bx + dx},${by + dy}`);
          if (!bucket) continue;
          for (let i = 0; i < bucket.length; i += 2) {
            const { pixels } = bucket[i];
            const px = pixels[2 * bucket[i + 1]];
            const py = pixels[2 * bucket[i + 1] + 1];
            const distance = (px - x) ** 2 + (py - y) ** 2;
            if (distance < best_distance) {
              best_distance = distance;
              best = { record: bucket[i], index: bucket[i + 1] };
            }
          }
        }
      }
      return best && best_distance <= BUCKET * BUCKET ? best : null;
    },
  };
}

// Where a key moves the keyboard inspection from { curve, point }: the
// arrows step through points and mixes, Home and End jump to a curve's ends.
// Answers null for any other key.
function keyboard_step(key, { curve, point }, records) {
  switch (key) {
    case 'ArrowUp':
      curve = Math.max(0, curve - 1);
      break;
    case 'ArrowDown':
      curve = Math.min(records.length - 1, curve + 1);
      break;
    case 'ArrowLeft':
      point -= 1;
      break;
    case 'ArrowRight':
      point += 1;
      break;
    case 'Home':
      point = 0;
      break;
    case 'End':
      point = Infinity;
      break;
    default:
      return null;
  }
  return { curve, point: clamp(point, 0, records[curve].values.length - 1) };
}

function chart_inspection(chart, records, width, height) {
  const readout = inspection_readout(chart, width, height);
  const lookup = point_lookup(records);

  let selected = null; // curve record
  let frame = 0;
  let pointer = null; // { x, y } in client pixels

  const set_focus = (record, on) => {
    record.polyline?.classList.toggle('is-focus', on);
    for (const point of record.markers) point.classList.toggle('is-focus', on);
  };

  const clear = () => {
    if (!selected) return;
    set_focus(selected, false);
    selected = null;
    chart.removeAttribute('data-hovering');
    readout.hide();
  };

  const select = (record, index, from_keyboard) => {
    clear();
    selected = record;
    chart.setAttribute('data-hovering', '');
    set_focus(record, true);
    readout.name_mix(record.ratio);
    readout.place(record, index);
    if (from_keyboard) {
      chart.dataset.keyboardCurve = String(records.indexOf(record));
      chart.dataset.keyboardPoint = String(index);
      chart.dispatchEvent(new CustomEvent('chart:inspect', { bubbles: true, detail: inspect_detail(record, index) }));
    }
  };

  const keyboard_position = () => {
    const stored_curve = Number.parseInt(chart.dataset.keyboardCurve ?? '', 10);
    const stored_point = Number.parseInt(chart.dataset.keyboardPoint ?? '', 10);
    const curve = clamp(Number.isFinite(stored_curve) ? stored_curve : 0, 0, records.length - 1);
    const point = clamp(Number.isFinite(stored_point) ? stored_point : 0, 0, records[curve].values.length - 1);
    return { curve, point };
  };
  const select_keyboard_position = () => {
    const { curve, point } = keyboard_position();
    select(records[curve], point, true);
  };

  const on_frame = () => {
    frame = 0;
    if (!pointer || !chart.isConnected) return;
    const box = chart.getBoundingClientRect();
    const matrix = chart.getScreenCTM();
    if (box.width === 0 || box.height === 0 || !matrix) return;
    const at = new DOMPoint(pointer.x, pointer.y).matrixTransform(matrix.inverse());
    const inside =
      at.x >= MARGIN.left && at.x <= width - MARGIN.right && at.y >= MARGIN.top && at.y <= height - MARGIN.bottom;
    const hit = inside ? lookup.nearest(at.x, at.y) : null;
    if (!hit) {
      clear();
    } else if (hit.record !== selected) {
      select(hit.record, hit.index, false);
    } else {
      readout.place(hit.record, hit.index);
    }
  };

  const forget_pointer = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    pointer = null;
  };

  chart.addEventListener('pointermove', (event) => {
    pointer = { x: event.clientX, y: event.clientY };
    if (!frame) frame = requestAnimationFrame(on_frame);
  });
  chart.addEventListener('pointerleave', () => {
    forget_pointer();
    if (document.activeElement === chart) select_keyboard_position();
    else clear();
  });
  chart.addEventListener('focus', select_keyboard_position);
  chart.addEventListener('blur', clear);
  chart.addEventListener('keydown', (event) => {
    const next = keyboard_step(event.key, keyboard_position(), records);
    if (!next) return;
    forget_pointer();
    event.preventDefault();
    event.stopPropagation();
    select(records[next.curve], next.point, true);
  });
  on_dispose(chart, forget_pointer);

  // After update_chart changed the records: the point lookup is built anew
  // when next needed, and an inspected curve that was drawn anew is let go,
  // or, while the chart has the keyboard focus, inspected again at the
  // keyboard's point (as a chart drawn anew does when it takes the focus).
  return () => {
    lookup.forget();
    if (!selected || records.includes(selected)) return;
    clear();
    forget_pointer();
    if (document.activeElement === chart) select_keyboard_position();
  };
}

// A status line under a chart slot that reads out keyboard inspection.
export function chart_keyboard_readout(slot) {
  const line = html_element(
    'p',
    { class: 'chart-keyboard-readout subtle', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' },
    [KEYBOARD_READOUT_START],
  );
  const on_inspect = (event) => {
    line.textContent = String(event.detail);
  };
  slot.addEventListener('chart:inspect', on_inspect);
  on_dispose(line, () => slot.removeEventListener('chart:inspect', on_inspect));
  return line;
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

// The emblem's curve family: for each read ratio 100, 80, ... 0, 45 points
// (bandwidth, latency) that stay nearly flat and then climb steeply as the
// bandwidth nears the curve's reach. `span` is how far along its reach each
// curve is run out (the script's emblem stops at 0.96).
export const EMBLEM_RATIOS = [100, 80, 60, 40, 20, 0];

export function emblem_curves(span = 0.96) {
  return EMBLEM_RATIOS.map((ratio) => {
    const reach = 0.55 + (ratio / 100) * 0.36;
    const lift = 1 + 0.0016 * (100 - ratio);
    const points = [];
    for (let i = 0; i <= 44; i++) {
      const s = (i / 44) * span;
      const q = Math.max(1 - s ** 2.7, 0.1);
      points.push([reach * s, lift / q ** 0.58]);
    }
    return points;
  });
}

const EMBLEM = { width: 980, height: 420, left: 46, top: 20 };

export function waiting_emblem(traces = true) {
  const right = EMBLEM.width - 6;
  const bottom = EMBLEM.height - 38;
  const plot_w = right - EMBLEM.left;
  const plot_h = bottom - EMBLEM.top;
  const emblem = svg_element('svg', {
    class: 'emblem',
    viewBox: `0 0 ${EMBLEM.width} ${EMBLEM.height}`,
    preserveAspectRatio: 'xMidYMax meet',
    fill: 'none',
    'aria-hidden': 'true',
    focusable: 'false',
  });
  for (let i = 1; i <= 4; i++) {
    const y = fixed(EMBLEM.top + (plot_h * i) / 5, 1);
    emblem.append(svg_element('line', { class: 'emblem-grid', x1: EMBLEM.left, y1: y, x2: right, y2: y }));
  }
  for (let i = 1; i <= 6; i++) {
    const x = fixed(EMBLEM.left + (plot_w * i) / 7, 1);
    emblem.append(svg_element('line', { class: 'emblem-grid', x1: x, y1: EMBLEM.top, x2: x, y2: bottom }));
  }
  emblem.append(
    svg_element('path', { class: 'emblem-axis', d: `M${EMBLEM.left} ${EMBLEM.top} V${bottom} H${right}` }),
    svg_element('text', { class: 'emblem-axis-label', x: right, y: 402, 'text-anchor': 'end' }, ['Bandwidth']),
    svg_element('text', { class: 'emblem-axis-label', x: -20, y: 14, 'text-anchor': 'end', transform: 'rotate(-90)' }, [
      'Latency',
    ]),
  );
  if (!traces) return emblem;
  const curves = emblem_curves();
  const colour = page_ratio_colour(EMBLEM_RATIOS);
  let bw_max = 0;
  let lat_max = 0;
  for (const points of curves) {
    for (const [bw, lat] of points) {
      bw_max = Math.max(bw_max, bw);
      lat_max = Math.max(lat_max, lat);
    }
  }
  curves.forEach((points, index) => {
    const d = points
      .map(([bw, lat], i) => {
        const x = fixed(EMBLEM.left + (bw / bw_max) * plot_w, 1);
        const y = fixed(bottom - ((lat - 1) / (lat_max - 1)) * plot_h, 1);
        return `${i === 0 ? 'M' : 'L'}${x} ${y}`;
      })
      .join(' ');
    const trace = svg_element('path', {
      class: 'emblem-trace',
      pathLength: 1,
      stroke: colour(EMBLEM_RATIOS[index]),
      d,
    });
    trace.style.setProperty('--i', String(index));
    emblem.append(trace);
  });
  on_dispose(emblem, pace_emblem(emblem));
  return emblem;
}
