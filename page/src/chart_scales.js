// The numbers behind a bandwidth-latency chart, without any element: the
// colour of a read/write mix and the legend's gradient, the tick rule and tick
// labels, which curve points are drawn, the scales of a chart of a given size
// and how many points carry a marker. The drawing, the inspection and the
// emblem all measure with these.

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
const MARKER_BUDGET = 1800;

// Number helpers of every chart module.
export const fixed = (value, digits) => Number(value).toFixed(digits);
export const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
// Short coordinates keep the point lists of dense charts small.
export const coord = (value) => Math.round(value * 100) / 100;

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
