// The emblem of the waiting screens: a family of six bandwidth-latency curves
// (read ratios 100 to 0) that the stylesheet draws and fades in turn.

import { svg_element } from './elements.js';

// The nine classes of the sequential Blues scheme, lightest first.
const BLUES = [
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

// The colour of a read ratio over a domain of ratios: 100 % reads at 0.6 of
// the scale, the domain's low end (0 or 50) at its darkest end.
export function emblem_ratio_colour(ratios) {
  const low = ratios.some((ratio) => ratio < 50) ? 0 : 50;
  const span = 100 - low;
  return (ratio) => {
    const r = Math.min(Math.max(ratio, low), 100);
    const position = Math.min(Math.max(0.6 + ((100 - r) / span) * 0.4, 0), 1) * 8;
    const index = Math.min(Math.floor(position), 7);
    const fraction = position - index;
    const channel = (c) => Math.round(BLUES[index][c] + (BLUES[index + 1][c] - BLUES[index][c]) * fraction);
    return `rgb(${channel(0)}, ${channel(1)}, ${channel(2)})`;
  };
}

const WIDTH = 980;
const HEIGHT = 420;
const LEFT = 46;
const TOP = 20;
const RIGHT = 974;
const BOTTOM = 382;
const RATIOS = [100, 80, 60, 40, 20, 0];

function emblem_curves() {
  return RATIOS.map((ratio) => {
    const reach = 0.55 + (ratio / 100) * 0.36;
    const lift = 1 + 0.0016 * (100 - ratio);
    const points = [];
    for (let i = 0; i <= 44; i++) {
      const s = (i / 44) * 0.96;
      const q = Math.max(1 - s ** 2.7, 0.1);
      points.push([reach * s, lift / q ** 0.58]);
    }
    return { ratio, points };
  });
}

export function waiting_emblem(traces = true) {
  const children = [];
  for (let i = 1; i <= 4; i++) {
    const y = (TOP + ((BOTTOM - TOP) * i) / 5).toFixed(1);
    children.push(svg_element('line', { class: 'emblem-grid', x1: LEFT, y1: y, x2: RIGHT, y2: y }));
  }
  for (let i = 1; i <= 6; i++) {
    const x = (LEFT + ((RIGHT - LEFT) * i) / 7).toFixed(1);
    children.push(svg_element('line', { class: 'emblem-grid', x1: x, y1: TOP, x2: x, y2: BOTTOM }));
  }
  children.push(svg_element('path', { class: 'emblem-axis', d: `M46 20 V${HEIGHT - 38} H${WIDTH - 6}` }));
  children.push(
    svg_element('text', { class: 'emblem-axis-label', x: RIGHT, y: 402, 'text-anchor': 'end' }, ['Bandwidth']),
    svg_element('text', { class: 'emblem-axis-label', x: -20, y: 14, 'text-anchor': 'end', transform: 'rotate(-90)' }, [
      'Latency',
    ]),
  );
  if (traces) {
    const curves = emblem_curves();
    const colour = emblem_ratio_colour(RATIOS);
    const bw_max = Math.max(...curves.flatMap((curve) => curve.points.map((p) => p[0])));
    const lat_max = Math.max(...curves.flatMap((curve) => curve.points.map((p) => p[1])));
    curves.forEach((curve, index) => {
      const d = curve.points
        .map(([bw, lat], i) => {
          const x = (LEFT + (bw / bw_max) * (RIGHT - LEFT)).toFixed(1);
          const y = (BOTTOM - ((lat - 1) / (lat_max - 1)) * (BOTTOM - TOP)).toFixed(1);
          return `${i === 0 ? 'M' : 'L'}${x} ${y}`;
        })
        .join(' ');
      children.push(
        svg_element('path', {
          class: 'emblem-trace',
          pathLength: '1',
          style: `--i:${index}`,
          stroke: colour(curve.ratio),
          d,
        }),
      );
    });
  }
  return svg_element(
    'svg',
    {
      class: 'emblem',
      viewBox: `0 0 ${WIDTH} ${HEIGHT}`,
      preserveAspectRatio: 'xMidYMax meet',
      fill: 'none',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    children,
  );
}
