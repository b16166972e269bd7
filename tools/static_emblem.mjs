// Writes the static waiting emblem that index.html carries, so that a figure
// stands before any script runs. It follows the emblem the page script draws
// (six read-ratio curves that stay flat and then climb steeply), drawn to a
// plot that ends at x 962 and run out to the full reach of each curve, so the
// last two points of every trace share one height. Run: node tools/static_emblem.mjs
// The page test compares index.html against this output.

import { emblem_curves as page_emblem_curves } from '../page/src/charts.js';

export const EMBLEM_TRACE_STROKES = [
  'rgb(208, 225, 242)',
  'rgb(163, 204, 227)',
  'rgb(100, 170, 211)',
  'rgb(51, 131, 191)',
  'rgb(15, 90, 163)',
  'rgb(8, 48, 107)',
];

const LEFT = 46;
const TOP = 20;
const BOTTOM = 382;
const RIGHT = 962;
const PLOT_W = RIGHT - LEFT;
const PLOT_H = BOTTOM - TOP;

const fixed1 = (v) => v.toFixed(1);

// The curve family of the page's emblem, run out to each curve's full reach.
export function emblem_curves() {
  return page_emblem_curves(1);
}

export function static_emblem_svg(indent = '') {
  const curves = emblem_curves();
  const bw_max = Math.max(...curves.flat().map((p) => p[0]));
  const lat_max = Math.max(...curves.flat().map((p) => p[1]));
  const lines = [];
  const add = (s) => lines.push(indent + s);
  add('<svg class="emblem" viewBox="0 0 980 420" preserveAspectRatio="xMidYMax meet" fill="none" aria-hidden="true" focusable="false">');
  for (let i = 1; i <= 4; i++) {
    const y = fixed1(TOP + (PLOT_H * i) / 5);
    add(`  <line class="emblem-grid" x1="${LEFT}" y1="${y}" x2="${RIGHT}" y2="${y}"/>`);
  }
  for (let k = 1; k <= 6; k++) {
    const x = fixed1(LEFT + (PLOT_W * k) / 7);
    add(`  <line class="emblem-grid" x1="${x}" y1="${TOP}" x2="${x}" y2="${BOTTOM}"/>`);
  }
  add(`  <path class="emblem-axis" d="M${LEFT} ${TOP} V${BOTTOM} H${RIGHT}"/>`);
  add(`  <text class="emblem-axis-label" x="${RIGHT}" y="402" text-anchor="end">Bandwidth</text>`);
  add('  <text class="emblem-axis-label" x="-20" y="14" text-anchor="end" transform="rotate(-90)">Latency</text>');
  curves.forEach((points, i) => {
    const coords = points
      .map(([v, l]) => `${fixed1(LEFT + (v / bw_max) * PLOT_W)},${fixed1(BOTTOM - ((l - 1) / (lat_max - 1)) * PLOT_H)}`)
      .join(' ');
    add(`  <polyline class="emblem-trace" pathLength="1" style="--i:${i}" stroke="${EMBLEM_TRACE_STROKES[i]}" points="${coords}"/>`);
  });
  add('</svg>');
  return lines.join('\n');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  process.stdout.write(static_emblem_svg('          ') + '\n');
}
