// The chart rules that need no page: colours and their domain, the legend's
// gradient, the tick rule, labels, scales, marker thinning and where the
// readout goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chart_scales,
  legend_gradient,
  marker_step,
  page_nice_ticks,
  page_ratio_colour,
  tick_label,
  valid_curves,
} from '../../../page/src/chart_scales.js';
import { mix_label, readout_offset } from '../../../page/src/chart_inspection.js';

test('colours of a read ratio over a domain', () => {
  const cases = [
    // domain, ratio, colour
    [[100, 80, 60, 40, 20, 0], 100, 'rgb(74, 152, 201)'],
    [[100, 80, 60, 40, 20, 0], 80, 'rgb(51, 131, 191)'],
    [[100, 80, 60, 40, 20, 0], 60, 'rgb(31, 110, 179)'],
    [[100, 80, 60, 40, 20, 0], 40, 'rgb(15, 90, 163)'],
    [[100, 80, 60, 40, 20, 0], 20, 'rgb(8, 69, 138)'],
    [[100, 80, 60, 40, 20, 0], 0, 'rgb(8, 48, 107)'],
    [[100, 80, 60, 50], 100, 'rgb(74, 152, 201)'],
    [[100, 80, 60, 50], 80, 'rgb(31, 110, 179)'],
    [[100, 80, 60, 50], 60, 'rgb(8, 69, 138)'],
    [[100, 80, 60, 50], 50, 'rgb(8, 48, 107)'],
    // 0 % reads is the darkest class as soon as any ratio is below 50
    [[100, 50, 0], 0, 'rgb(8, 48, 107)'],
    [[100, 50, 0], 100, 'rgb(74, 152, 201)'],
    // ratios outside the domain are clamped to it
    [[100, 80, 60, 50], 10, 'rgb(8, 48, 107)'],
    [[100, 80, 60, 50], 140, 'rgb(74, 152, 201)'],
  ];
  for (const [domain, ratio, colour] of cases) {
    assert.equal(page_ratio_colour(domain)(ratio), colour, `${ratio} over ${domain}`);
  }
});

test('the legend gradient runs from the highest ratio at the bottom to the lowest at the top', () => {
  const gradient = legend_gradient([0, 100]);
  assert.match(gradient, /^linear-gradient\(0deg, /);
  const colours = gradient.slice('linear-gradient(0deg, '.length, -1).split(', rgb').map((c, i) => (i ? `rgb${c}` : c));
  assert.equal(colours.length, 13);
  assert.equal(colours[0], 'rgb(74, 152, 201)');
  assert.equal(colours[12], 'rgb(8, 48, 107)');
  assert.equal(legend_gradient([50, 100], 2).split('rgb').length - 1, 3);
});

test('tick values follow the 1, 2, 2.5, 5, 10 rule', () => {
  const cases = [
    [0, 47.7, [0, 10, 20, 30, 40]],
    [80, 140, [80, 90, 100, 110, 120, 130, 140]],
    [0, 1, [0, 0.2, 0.4, 0.6, 0.8, 1]],
    [0, 15, [0, 2.5, 5, 7.5, 10, 12.5, 15]],
    [88.38, 91.08, [88.5, 89, 89.5, 90, 90.5, 91]],
    [0, 0.3, [0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3]],
    [5, 5, [5]],
  ];
  for (const [low, high, ticks] of cases) assert.deepEqual(page_nice_ticks(low, high), ticks, `${low}..${high}`);
  assert.deepEqual(page_nice_ticks(0, 100, 4), [0, 25, 50, 75, 100]);
  assert.deepEqual(page_nice_ticks(NaN, 1), []);
});

test('tick labels and mix labels', () => {
  const ticks = [
    [0, '0'],
    [2.5, '2.5'],
    [40, '40'],
    [0.2, '0.2'],
    [100, '100'],
    [1250, '1250'],
    [-0, '0'],
  ];
  for (const [value, text] of ticks) assert.equal(tick_label(value), text);
  const mixes = [
    [100, 'All reads'],
    [120, 'All reads'],
    [0, 'All writes'],
    [-5, 'All writes'],
    [70, '70% reads \u00b7 30% writes'],
  ];
  for (const [ratio, text] of mixes) assert.equal(mix_label(ratio), text);
});

test('invalid points and empty curves are dropped', () => {
  const curves = valid_curves([
    { ratio: 100, points: [[1, 80], [null, 90], [-1, 90], [2, 0], [3, Infinity], [4, 100]] },
    { ratio: 50, points: [[1, null]] },
    { ratio: 0, points: [] },
  ]);
  assert.deepEqual(curves, [{ ratio: 100, points: [[1, 80], [4, 100]] }]);
});

test('scales: equal latencies span a tenth of the latency; no peak ends the axis at 1.06 of the largest bandwidth', () => {
  const flat = chart_scales([{ ratio: 100, points: [[10, 90], [20, 90]] }], 0, 600, 400);
  assert.ok(Math.abs(flat.y_min - 88.38) < 1e-9, String(flat.y_min));
  assert.ok(Math.abs(flat.y_max - 91.08) < 1e-9, String(flat.y_max));
  assert.ok(Math.abs(flat.x_max - 21.2) < 1e-9);
  assert.equal(chart_scales([{ ratio: 100, points: [[0.5, 90]] }], 0, 600, 400).x_max, 1);
  assert.ok(Math.abs(chart_scales([{ ratio: 100, points: [[10, 90]] }], 40, 600, 400).x_max - 42) < 1e-9);
  const scales = chart_scales([{ ratio: 100, points: [[10, 90], [20, 90]] }], 0, 600, 400);
  assert.equal(scales.x(0), 74);
  assert.ok(Math.abs(scales.x(scales.x_max) - (600 - 26)) < 1e-9);
  assert.ok(Math.abs(scales.y(scales.y_min) - (400 - 56)) < 1e-9);
  assert.ok(Math.abs(scales.y(scales.y_max) - 20) < 1e-9);
});

test('point markers are thinned to about 1,800 per chart', () => {
  const cases = [
    [10, 1, 1],
    [600, 51, 18],
    [600, 1, 1],
    [5000, 3, 9],
    [200, 100, 12],
    [200, 400, 17],
  ];
  for (const [points, curves, step] of cases) assert.equal(marker_step(points, curves), step, `${points} x ${curves}`);
});

test('the readout goes right of its point when it fits, else left, always inside the plot', () => {
  const plate = { x: -50, y: -30, width: 100, height: 40 };
  const place = (point) => {
    const offset = readout_offset(point, plate, 600, 400);
    return { left: offset.x + plate.x, top: offset.y + plate.y };
  };
  assert.deepEqual(place([200, 200]), { left: 218, top: 170 });
  assert.deepEqual(place([500, 200]), { left: 500 - 18 - 100, top: 170 });
  assert.deepEqual(place([80, 22]), { left: 98, top: 24 });
  assert.deepEqual(place([300, 400]), { left: 318, top: 400 - 56 - 4 - 40 });
});
