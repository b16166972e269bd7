// The small pictures of the two run modes: a quick evaluation is three points
// on a dashed curve, a full run a family of three curves.

import { svg_element } from './elements.js';

function mode_icon(parts) {
  return svg_element(
    'svg',
    { class: 'mode-icon', viewBox: '0 0 32 32', width: '32', height: '32', fill: 'none', 'aria-hidden': 'true', focusable: 'false' },
    [
      svg_element('path', {
        d: 'M4.5 4.5v23h23',
        stroke: 'currentColor',
        opacity: '0.28',
        'stroke-width': '1.5',
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
      }),
      ...parts,
    ],
  );
}

export function quick_mode_icon() {
  return mode_icon([
    svg_element('path', {
      d: 'M7.5 25.5c6.2 0 9.4-1.1 11.7-4.1 2.1-2.8 2.8-7.7 5.3-14.4',
      stroke: 'currentColor',
      opacity: '0.6',
      'stroke-width': '1.5',
      'stroke-linecap': 'round',
      'stroke-dasharray': '2.5 2.5',
    }),
    ...[
      [9, 25],
      [19, 21],
      [25, 7],
    ].map(([cx, cy]) =>
      svg_element('circle', { cx, cy, r: '2.1', fill: 'var(--surface)', stroke: 'currentColor', 'stroke-width': '1.6' }),
    ),
  ]);
}

export function full_mode_icon() {
  return mode_icon(
    [
      ['M7.5 25.5c3.7 0 6.1-.3 7.4-2.5 1.2-2 1.4-5.1 1.8-8', '0.28'],
      ['M7.5 25.5c6.2 0 9.3-.4 11-2.8 1.5-2.2 1.9-6.6 2.5-12.1', '0.6'],
      ['M7.5 25.5c8.1 0 11.8-.4 13.8-3 1.8-2.4 2.4-8.2 3.2-15.5', '1'],
    ].map(([d, opacity]) =>
      svg_element('path', { d, stroke: 'currentColor', opacity, 'stroke-width': '1.55', 'stroke-linecap': 'round' }),
    ),
  );
}
