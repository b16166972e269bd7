// The curve chart in the built page: its paths, ticks, ceiling and legend,
// pointer and keyboard inspection, redrawing on resize and disposal.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser } from './support.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const CURVES = [
  { ratio: 0, points: [[5, 85], [8, 100]] },
  { ratio: 100, points: [[10, 80], [20, 90], [30, 120], [null, 130]] },
  { ratio: 50, points: [[1, null]] },
];

// Draws the known curves at 600 x 400 with a 40 GB/s ceiling into a slot with
// a keyboard readout under it.
async function chart_page() {
  const page = await session.open_page();
  await page.evaluate((curves) => {
    const { html_element, page_curve_chart, chart_keyboard_readout, replace_content } = window.__tarn;
    const slot = html_element('div', { id: 'slot', style: 'width: 600px; height: 400px' });
    const chart = page_curve_chart(curves, 40, { width: 600, height: 400 });
    slot.append(chart);
    replace_content(document.getElementById('app'), [html_element('div', {}, [slot, chart_keyboard_readout(slot)])]);
  }, CURVES);
  return page;
}

test('a chart of known curves has its paths, ticks, ceiling and titles where they belong', async () => {
  const page = await chart_page();
  const facts = await page.evaluate(() => {
    const chart = document.querySelector('#slot .chart');
    const texts = (selector) => Array.from(chart.querySelectorAll(selector), (e) => e.textContent);
    return {
      viewBox: chart.getAttribute('viewBox'),
      label: chart.getAttribute('aria-label'),
      tabindex: chart.getAttribute('tabindex'),
      curves: Array.from(chart.querySelectorAll('polyline.curve'), (p) => [p.getAttribute('stroke'), p.getAttribute('points')]),
      markers: chart.querySelectorAll('circle.curve-point').length,
      ticks: texts('.tick'),
      ceiling: [chart.querySelector('.ceiling').getAttribute('x1'), texts('.ceiling-label')[0]],
      titles: texts('.axis-title'),
      last: [chart.lastElementChild.getAttribute('class'), chart.lastElementChild.getAttribute('opacity')],
      marker: chart.querySelector('.curve-marker').getAttribute('opacity'),
    };
  });
  assert.equal(facts.viewBox, '0 0 600 400');
  assert.match(facts.label, /^Bandwidth-latency curves\. Left and right: points\./);
  assert.equal(facts.tabindex, '0');
  // x runs to max(1.06 x 30, 1.05 x 40) = 42 over 500 px; y from 72.8 to 124.8 over 324 px.
  const x = (v) => 74 + (v / 42) * 500;
  const y = (v) => 344 - ((v - 72.8) / 52) * 324;
  // Curve points are written with one decimal.
  const tenth = (v) => {
    const t = Math.floor(v * 10 + 0.5);
    return `${Math.floor(t / 10)}.${t % 10}`;
  };
  const list = (points) => points.map(([b, l]) => `${tenth(x(b))},${tenth(y(l))}`).join(' ');
  assert.deepEqual(facts.curves, [
    ['rgb(74, 152, 201)', list([[10, 80], [20, 90], [30, 120]])],
    ['rgb(8, 48, 107)', list([[5, 85], [8, 100]])],
  ]);
  assert.equal(facts.markers, 5);
  assert.deepEqual(facts.ticks, ['0', '10', '20', '30', '40', '80', '90', '100', '110', '120']);
  assert.deepEqual(facts.ceiling, [String(Math.round(x(40) * 100) / 100), 'theoretical peak 40.0 GB/s']);
  assert.deepEqual(facts.titles, ['Bandwidth (GB/s)', 'Latency (ns)']);
  assert.deepEqual(facts.last, ['curve-readout', '0']);
  assert.equal(facts.marker, '0');
  await page.close();
});

test('no valid point gives an empty chart; a one-point curve gets a marker and no line', async () => {
  const page = await session.open_page();
  const result = await page.evaluate(() => {
    const { page_curve_chart } = window.__tarn;
    const empty = page_curve_chart([{ ratio: 100, points: [[NaN, 3], [1, 0]] }], 0, { width: 500, height: 300 });
    const single = page_curve_chart([{ ratio: 100, points: [[4, 90]] }], 0, { width: 500, height: 300 });
    return {
      empty: [empty.childElementCount, empty.getAttribute('viewBox')],
      single: [single.querySelectorAll('polyline').length, single.querySelectorAll('.curve-point').length, single.querySelectorAll('.ceiling').length],
    };
  });
  assert.deepEqual(result, { empty: [0, '0 0 500 300'], single: [0, 1, 0] });
  await page.close();
});

test('the legend labels its ends and spans the colours of its ratios', async () => {
  const page = await session.open_page();
  const legend = await page.evaluate(() => {
    const element = window.__tarn.ratio_legend([0, 100], '0:100', '100:0');
    document.body.append(element);
    return {
      role: element.getAttribute('role'),
      label: element.getAttribute('aria-label'),
      marks: Array.from(element.querySelectorAll('.ratio-legend-mark'), (m) => m.textContent),
      ramp: getComputedStyle(element.querySelector('.ratio-legend-ramp')).backgroundImage,
    };
  });
  assert.equal(legend.role, 'img');
  assert.equal(legend.label, 'Curve colour by read to write ratio, from 0:100 in dark blue to 100:0 in pale blue');
  assert.deepEqual(legend.marks, ['Rd:Wr0:100', 'Rd:Wr100:0']);
  assert.match(legend.ramp, /^linear-gradient\(0deg, rgb\(74, 152, 201\), (rgb\([^)]*\), ){11}rgb\(8, 48, 107\)\)$/);
  await page.close();
});

test('keyboard inspection moves point by point and mix by mix, clamped at the ends', async () => {
  const page = await chart_page();
  const readout = () => page.$eval('.chart-keyboard-readout', (p) => p.textContent);
  assert.equal(await readout(), 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes');
  const said = await keep_announcements(page);
  await page.focus('#slot .chart');
  const steps = [
    [null, 'All reads \u00b7 point 1 of 3 \u00b7 10.0 GB/s \u00b7 80 ns'],
    ['ArrowRight', 'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 90 ns'],
    ['ArrowUp', 'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 90 ns'],
    ['End', 'All reads \u00b7 point 3 of 3 \u00b7 30.0 GB/s \u00b7 120 ns'],
    ['ArrowRight', 'All reads \u00b7 point 3 of 3 \u00b7 30.0 GB/s \u00b7 120 ns'],
    ['ArrowDown', 'All writes \u00b7 point 2 of 2 \u00b7 8.0 GB/s \u00b7 100 ns'],
    ['ArrowDown', 'All writes \u00b7 point 2 of 2 \u00b7 8.0 GB/s \u00b7 100 ns'],
    ['Home', 'All writes \u00b7 point 1 of 2 \u00b7 5.0 GB/s \u00b7 85 ns'],
    ['ArrowLeft', 'All writes \u00b7 point 1 of 2 \u00b7 5.0 GB/s \u00b7 85 ns'],
  ];
  for (const [key, text] of steps) {
    if (key) await page.keyboard.press(key);
    assert.equal(await readout(), text, `after ${key}`);
  }
  // Each new reading is announced, politely; a key that changes nothing
  // says nothing.
  assert.deepEqual(await said(), [
    'All reads \u00b7 point 1 of 3 \u00b7 10.0 GB/s \u00b7 80 ns',
    'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 90 ns',
    'All reads \u00b7 point 3 of 3 \u00b7 30.0 GB/s \u00b7 120 ns',
    'All writes \u00b7 point 2 of 2 \u00b7 8.0 GB/s \u00b7 100 ns',
    'All writes \u00b7 point 1 of 2 \u00b7 5.0 GB/s \u00b7 85 ns',
  ]);
  assert.deepEqual([...new Set((await announcements(page)).map((a) => a.live))], ['polite']);
  assert.equal(await page.$eval('.chart-keyboard-readout', (p) => p.hasAttribute('aria-live')), false);
  const state = await page.evaluate(() => {
    const chart = document.querySelector('#slot .chart');
    return {
      hovering: chart.hasAttribute('data-hovering'),
      focused: Array.from(chart.querySelectorAll('.curve.is-focus'), (p) => p.getAttribute('stroke')),
      indices: [chart.dataset.keyboardCurve, chart.dataset.keyboardPoint],
      readout: [chart.querySelector('.curve-readout').getAttribute('opacity'), chart.querySelector('.curve-readout-mix').textContent],
      value: chart.querySelector('.curve-readout-value').textContent,
    };
  });
  assert.deepEqual(state, {
    hovering: true,
    focused: ['rgb(8, 48, 107)'],
    indices: ['1', '0'],
    readout: ['1', 'All writes'],
    value: '5.0 GB/s \u00b7 85 ns',
  });
  // The plate lies inside the plot.
  const plate = await page.$eval('#slot .curve-readout-plate', (rect) => {
    const box = rect.getBBox();
    const m = rect.parentNode.transform.baseVal.consolidate().matrix;
    return { left: box.x + m.e, right: box.x + m.e + box.width, top: box.y + m.f, bottom: box.y + m.f + box.height };
  });
  assert.ok(plate.left >= 78 && plate.right <= 570 && plate.top >= 24 && plate.bottom <= 340, JSON.stringify(plate));
  await page.evaluate(() => document.activeElement.blur());
  assert.equal(await page.$eval('#slot .chart', (c) => c.hasAttribute('data-hovering')), false);
  await page.close();
});

test('the pointer selects the nearest point within reach and clears outside the plot', async () => {
  const page = await chart_page();
  const box = await page.$eval('#slot .chart', (c) => {
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top };
  });
  const x = (v) => 74 + (v / 42) * 500;
  const y = (v) => 344 - ((v - 72.8) / 52) * 324;
  await page.mouse.move(box.left + x(20) + 6, box.top + y(90) - 5);
  await page.waitForFunction(() => document.querySelector('#slot .chart').hasAttribute('data-hovering'));
  const hover = await page.$eval('#slot .chart', (c) => [
    c.querySelector('.curve-readout-mix').textContent,
    c.querySelector('.curve-readout-value').textContent,
    c.querySelector('.curve-marker').getAttribute('opacity'),
  ]);
  assert.deepEqual(hover, ['All reads', '20.0 GB/s \u00b7 90 ns', '1']);
  // Pointer selection announces nothing.
  assert.equal(await page.$eval('.chart-keyboard-readout', (p) => p.textContent), 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes');
  await page.mouse.move(box.left + 20, box.top + 20);
  await page.waitForFunction(() => !document.querySelector('#slot .chart').hasAttribute('data-hovering'));
  await page.close();
});

// The chart page with the keyboard inspecting the second point of "All reads".
async function inspected_chart_page() {
  const page = await chart_page();
  await page.focus('#slot .chart');
  await page.keyboard.press('ArrowRight');
  return page;
}

test('redraw keeps a chart of the same size and moves focus and the inspected point to a new one', async () => {
  const page = await inspected_chart_page();
  const result = await page.evaluate((curves) => {
    const { redraw_chart } = window.__tarn;
    const slot = document.getElementById('slot');
    const before = slot.firstElementChild;
    const same = redraw_chart(slot, curves, 40, { width: 600.4, height: 399.6 }) === before;
    const next = redraw_chart(slot, curves, 40, { width: 500, height: 300 });
    return {
      same,
      replaced: next !== before && !before.isConnected,
      viewBox: next.getAttribute('viewBox'),
      focused: document.activeElement === next,
      indices: [next.dataset.keyboardCurve, next.dataset.keyboardPoint],
      readout: document.querySelector('.chart-keyboard-readout').textContent,
    };
  }, CURVES);
  assert.deepEqual(result, {
    same: true,
    replaced: true,
    viewBox: '0 0 500 300',
    focused: true,
    indices: ['0', '1'],
    readout: 'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 90 ns',
  });
  await page.close();
});

test('new curves at the same scales are drawn into the chart there; new scales draw a new chart', async () => {
  const page = await inspected_chart_page();
  const result = await page.evaluate((curves) => {
    const { redraw_chart } = window.__tarn;
    const slot = document.getElementById('slot');
    const before = slot.firstElementChild;
    const lines = () => Array.from(before.querySelectorAll('polyline.curve'));
    const [reads, writes] = lines();
    const readout = () => document.querySelector('.chart-keyboard-readout').textContent;
    // All reads: its second point moves within the latency range.
    const moved = [curves[0], { ratio: 100, points: [[10, 80], [20, 95], [30, 120]] }];
    const same = redraw_chart(slot, moved, 40, { width: 600, height: 400 }, { force: true }) === before;
    const [reads_after, writes_after] = lines();
    const in_place = {
      same,
      writes_kept: writes_after === writes,
      reads_drawn_anew: reads_after !== reads && !reads.isConnected,
      reads_points: reads_after.getAttribute('points') === reads.getAttribute('points'),
      markers: before.querySelectorAll('circle.curve-point').length,
      focused: document.activeElement === before,
      readout: readout(),
      order: Array.from(before.children, (e) => e.getAttribute('class')).filter((c) => /curve/.test(c)),
    };
    // A latency above the range moves the scale: a new chart.
    const next = redraw_chart(slot, [curves[0], { ratio: 100, points: [[10, 80], [20, 95], [30, 200]] }], 40,
      { width: 600, height: 400 }, { force: true });
    return {
      in_place,
      anew: { replaced: next !== before && !before.isConnected, focused: document.activeElement === next, readout: readout() },
    };
  }, CURVES);
  assert.deepEqual(result, {
    in_place: {
      same: true,
      writes_kept: true,
      reads_drawn_anew: true,
      reads_points: false,
      markers: 5,
      focused: true,
      readout: 'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 95 ns',
      order: ['curve is-focus', 'curve-points', 'curve', 'curve-points', 'curve-marker', 'curve-readout'],
    },
    anew: { replaced: true, focused: true, readout: 'All reads \u00b7 point 2 of 3 \u00b7 20.0 GB/s \u00b7 95 ns' },
  });
  await page.close();
});

test('disposal leaves no listener behind and cancels a pending pointer frame', async () => {
  const page = await session.open_page();
  const result = await page.evaluate((curves) => {
    const { html_element, page_curve_chart, chart_keyboard_readout, replace_content } = window.__tarn;
    const added = [];
    const removed = [];
    for (const target of [window, document]) {
      const add = target.addEventListener.bind(target);
      const remove = target.removeEventListener.bind(target);
      target.addEventListener = (type, listener, options) => {
        added.push(type);
        return add(type, listener, options);
      };
      target.removeEventListener = (type, listener, options) => {
        removed.push(type);
        return remove(type, listener, options);
      };
    }
    const frames = [];
    const cancelled = [];
    window.requestAnimationFrame = (callback) => frames.push(callback);
    window.cancelAnimationFrame = (id) => cancelled.push(id);
    const slot = html_element('div', { style: 'width: 600px; height: 400px' });
    const chart = page_curve_chart(curves, 0, { width: 600, height: 400 });
    slot.append(chart);
    const line = chart_keyboard_readout(slot);
    replace_content(document.getElementById('app'), [html_element('div', {}, [slot, line])]);
    chart.dispatchEvent(new PointerEvent('pointermove', { clientX: 200, clientY: 200 }));
    chart.dispatchEvent(new PointerEvent('pointermove', { clientX: 210, clientY: 200 }));
    replace_content(document.getElementById('app'), ['next screen']);
    // After disposal the slot no longer reaches the readout line.
    slot.dispatchEvent(new CustomEvent('chart:inspect', { detail: 'late' }));
    return { added, removed, frames: frames.length, cancelled, line: line.textContent };
  }, CURVES);
  assert.deepEqual(result.added, []);
  assert.deepEqual(result.removed, []);
  assert.equal(result.frames, 1, 'pointer moves are folded into one frame');
  assert.deepEqual(result.cancelled, [1]);
  assert.equal(result.line, 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes');
  await page.close();
});

test("the emblem's sweep is moved on by the page, frame by frame, until the emblem leaves", async () => {
  const page = await session.open_page({ track_timers: true });
  await page.evaluate(() => {
    const { waiting_emblem, replace_content } = window.__tarn;
    replace_content(document.getElementById('app'), [waiting_emblem()]);
  });
  // The stylesheet's six sweeps, paused, and their time advanced by the page.
  await page.waitForFunction(() => {
    const list = Array.from(document.querySelectorAll('#app .emblem-trace'), (trace) =>
      trace.getAnimations().find((a) => a.animationName === 'emblem-sweep'),
    );
    return list.length === 6 && list.every((a) => a && a.playState === 'paused' && a.currentTime > 600);
  });
  const state = await page.evaluate(() => {
    const traces = Array.from(document.querySelectorAll('#app .emblem-trace'));
    const timing = traces.map((trace) =>
      trace
        .getAnimations()
        .find((a) => a.animationName === 'emblem-sweep')
        .effect.getTiming(),
    );
    return {
      durations: timing.map((t) => t.duration),
      delays: timing.map((t) => Math.round(t.delay)),
      offset: Number.parseFloat(getComputedStyle(traces[0]).strokeDashoffset),
    };
  });
  // The stylesheet's own timing stays; the first trace is part drawn.
  assert.deepEqual(state.durations, [7200, 7200, 7200, 7200, 7200, 7200]);
  assert.deepEqual(state.delays, [0, 150, 300, 450, 600, 750]);
  assert.ok(state.offset < 1, `dash offset ${state.offset}`);
  // Leaving the page stops it: no timer or frame request is left.
  await page.evaluate(() => window.__tarn.replace_content(document.getElementById('app'), []));
  await page.waitForFunction(() => window.__timers.timeouts.size === 0 && window.__timers.frames.size === 0);
  await page.close();
});

test('the emblem draws six traces over the 980 x 420 plot, or none', async () => {
  const page = await session.open_page();
  const result = await page.evaluate(() => {
    const { waiting_emblem } = window.__tarn;
    const full = waiting_emblem();
    const bare = waiting_emblem(false);
    const traces = Array.from(full.querySelectorAll('.emblem-trace'));
    return {
      viewBox: full.getAttribute('viewBox'),
      aspect: full.getAttribute('preserveAspectRatio'),
      hidden: full.getAttribute('aria-hidden'),
      grid: full.querySelectorAll('.emblem-grid').length,
      axis: full.querySelector('.emblem-axis').getAttribute('d'),
      labels: Array.from(full.querySelectorAll('.emblem-axis-label'), (t) => t.textContent),
      traces: traces.map((t) => [t.style.getPropertyValue('--i'), t.getAttribute('stroke'), t.getAttribute('d').split(' L').length]),
      first: traces[0].getAttribute('d').slice(0, 12),
      bare: [bare.querySelectorAll('.emblem-trace').length, bare.querySelectorAll('.emblem-grid').length],
    };
  });
  assert.equal(result.viewBox, '0 0 980 420');
  assert.equal(result.aspect, 'xMidYMax meet');
  assert.equal(result.hidden, 'true');
  assert.equal(result.grid, 10);
  assert.equal(result.axis, 'M46 20 V382 H974');
  assert.deepEqual(result.labels, ['Bandwidth', 'Latency']);
  assert.deepEqual(
    result.traces.map(([i, stroke, points]) => [i, stroke, points]),
    [
      ['0', 'rgb(74, 152, 201)', 45],
      ['1', 'rgb(51, 131, 191)', 45],
      ['2', 'rgb(31, 110, 179)', 45],
      ['3', 'rgb(15, 90, 163)', 45],
      ['4', 'rgb(8, 69, 138)', 45],
      ['5', 'rgb(8, 48, 107)', 45],
    ],
  );
  assert.equal(result.first, 'M46.0 382.0 ');
  assert.deepEqual(result.bare, [0, 10]);
  await page.close();
});
