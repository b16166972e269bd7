// Inspection of a drawn curve chart: the point nearest the pointer or the one
// the keyboard steps to is marked and read out beside it on a plate, its curve
// brought forward, and keyboard inspection is announced as a "chart:inspect"
// event that the status line under a chart slot reads out.
// Everything an inspection listens to is on the chart element itself, and the
// one thing that outlives an event (a pending animation frame) is cancelled
// through the element kit's disposal registry.

import { announce } from './announce.js';
import { html_element, on_dispose, svg_element } from './elements.js';
import { MARGIN, clamp, coord, fixed } from './chart_scales.js';

const BUCKET = 42; // px; also the largest distance at which a point is picked
const PLATE_PAD_X = 13;
const PLATE_PAD_Y = 8;
const READOUT_GAP = 18;
const READOUT_INSET = 4;
const BOX_MEMORY = 512;

export const KEYBOARD_READOUT_START = 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes';

export function mix_label(ratio) {
  if (ratio >= 100) return 'All reads';
  if (ratio <= 0) return 'All writes';
  return `${ratio}% reads \u00b7 ${100 - ratio}% writes`;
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

// Marks a curve's polyline and markers as the inspected one, or not.
function set_curve_focus(record, on) {
  record.polyline?.classList.toggle('is-focus', on);
  for (const point of record.markers) point.classList.toggle('is-focus', on);
}

// The keyboard's { curve, point }, kept on the chart element (so that a chart
// drawn anew takes it over), held inside the records; the first point of the
// first curve when none is kept.
function keyboard_position(chart, records) {
  const stored_curve = Number.parseInt(chart.dataset.keyboardCurve ?? '', 10);
  const stored_point = Number.parseInt(chart.dataset.keyboardPoint ?? '', 10);
  const curve = clamp(Number.isFinite(stored_curve) ? stored_curve : 0, 0, records.length - 1);
  const point = clamp(Number.isFinite(stored_point) ? stored_point : 0, 0, records[curve].values.length - 1);
  return { curve, point };
}

// A pointer position in client pixels in the chart's own coordinates; null
// while the chart is not in the page or not laid out.
function chart_point(chart, pointer) {
  if (!chart.isConnected) return null;
  const box = chart.getBoundingClientRect();
  const matrix = chart.getScreenCTM();
  if (box.width === 0 || box.height === 0 || !matrix) return null;
  return new DOMPoint(pointer.x, pointer.y).matrixTransform(matrix.inverse());
}

// Pointer and keyboard inspection of a drawn chart over its curve records,
// which the drawing changes in place when it draws new data into the chart;
// answers what the drawing calls after each such change.
export function chart_inspection(chart, records, width, height) {
  const readout = inspection_readout(chart, width, height);
  const lookup = point_lookup(records);

  let selected = null; // curve record
  let frame = 0;
  let pointer = null; // { x, y } in client pixels

  const clear = () => {
    if (!selected) return;
    set_curve_focus(selected, false);
    selected = null;
    chart.removeAttribute('data-hovering');
    readout.hide();
  };

  const select = (record, index, from_keyboard) => {
    clear();
    selected = record;
    chart.setAttribute('data-hovering', '');
    set_curve_focus(record, true);
    readout.name_mix(record.ratio);
    readout.place(record, index);
    if (from_keyboard) {
      chart.dataset.keyboardCurve = String(records.indexOf(record));
      chart.dataset.keyboardPoint = String(index);
      chart.dispatchEvent(new CustomEvent('chart:inspect', { bubbles: true, detail: inspect_detail(record, index) }));
    }
  };

  const select_keyboard_position = () => {
    const { curve, point } = keyboard_position(chart, records);
    select(records[curve], point, true);
  };

  const on_frame = () => {
    frame = 0;
    if (!pointer) return;
    const at = chart_point(chart, pointer);
    if (!at) return;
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
    const next = keyboard_step(event.key, keyboard_position(chart, records), records);
    if (!next) return;
    forget_pointer();
    event.preventDefault();
    event.stopPropagation();
    select(records[next.curve], next.point, true);
  });
  on_dispose(chart, forget_pointer);

  // After update_chart (chart_drawing.js) changed the records: the point lookup is built anew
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

// A status line under a chart slot that shows keyboard inspection; each new
// reading is announced.
export function chart_keyboard_readout(slot) {
  const line = html_element('p', { class: 'chart-keyboard-readout subtle' }, [KEYBOARD_READOUT_START]);
  const on_inspect = (event) => {
    const text = String(event.detail);
    if (line.textContent === text) return;
    line.textContent = text;
    announce(text);
  };
  slot.addEventListener('chart:inspect', on_inspect);
  on_dispose(line, () => slot.removeEventListener('chart:inspect', on_inspect));
  return line;
}
