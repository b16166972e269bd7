// The decorative curve family of the waiting screens (the emblem): a grid, two
// axes and six read-ratio traces in the chart's colours, whose sweep the
// stylesheet animates and emblem_pace.js paces.

import { on_dispose, svg_element } from './elements.js';
import { pace_emblem } from './emblem_pace.js';
import { fixed, page_ratio_colour } from './chart_scales.js';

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
