// The run screen in the built page with a fake backend: the pre-flight
// check, stages, a rising bar, live curves, cancelling with keep or delete,
// the hand-over to the results view and the failure routes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser, open_clocked_browser, wait_announcement } from './support.mjs';
import { ready_report } from './fixtures.mjs';

let session;
// For the pace of what is said: pages on a clock the test moves.
let clocked;
before(async () => {
  session = await open_browser();
  clocked = await open_clocked_browser();
});
after(async () => {
  await session?.close();
  await clocked?.close();
});

// The name of every curve chart: what it shows and how its keys inspect it.
const CHART_NAME = 'Bandwidth-latency curves. Left and right: points. Up and down: read/write mixes. Home and End: first and last point.';
const COMPILED = { ok: true, root: '/work/Tarn', tarnCompiled: true };
const FOLDER = '/work/Tarn/measuring_gui_quick_2025-03-07T09-05-00';

// A page whose fake backend answers from window.__answers (a value, or a
// function of the arguments). options.clocked: on the clocked session.
async function run_page(options = {}) {
  const page = await (options.clocked ? clocked : session).open_page(options);
  await page.evaluate(([compiled, report]) => {
    // The home screen stands only with a system report.
    window.__tarn.hold_system_report(report);
    window.__answers = {
      installation_check: compiled,
      environment: { projectRoot: '/work/Tarn', tarnBinary: '/work/Tarn/build/bin/tarn', tarnAvailable: true, tarnCompiled: true },
      start_run: '/work/Tarn/measuring_gui_x',
      build_tarn: '/work/Tarn',
    };
    window.__fake.respond = (name, args) => {
      const answer = window.__answers[name];
      return typeof answer === 'function' ? answer(args) : answer;
    };
    window.__send = (name, payload) => window.__TARN_BRIDGE__.__dispatch(name, payload);
  }, [COMPILED, ready_report]);
  return page;
}

const invokes = (page, name) => page.evaluate((n) => window.__fake.invokes.filter((i) => i.name === n).map((i) => i.args), name);
const wait_invokes = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__fake.invokes.filter((i) => i.name === n).length >= c, [name, count]);
const send = (page, name, payload) => page.evaluate(([n, p]) => window.__send(n, p), [name, payload]);
// Listener counts of the run events (the page listens to others from its start).
const run_listeners = (page) =>
  page.evaluate(() =>
    Object.entries(window.__fake.listeners)
      .filter(([name]) => name.startsWith('run:') && name !== 'run:cleanup-failed')
      .map(([, list]) => list.length),
  );
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

async function start(page, mode, tier, live) {
  await page.evaluate(([m, t, l]) => window.__tarn.run_screen(m, t, l), [mode, tier, live]);
  await wait_invokes(page, 'start_run');
}

test('a quick evaluation starts without a tier and follows stages and a rising bar', async () => {
  const page = await run_page();
  await start(page, 'quick', undefined, true);
  const [args] = await invokes(page, 'start_run');
  assert.deepEqual(Object.keys(args), ['mode', 'livePlot', 'stamp']);
  assert.equal(args.mode, 'quick');
  assert.equal(args.livePlot, true);
  assert.match(args.stamp, /^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d$/);
  assert.equal(await text(page, '.running-kicker'), 'Quick evaluation');
  assert.equal(await text(page, '.running-stage'), 'Starting the benchmark');
  assert.deepEqual(await page.$$eval('.run-fact-label', (l) => l.map((e) => e.textContent)), ['Started', 'Elapsed']);
  assert.equal(await text(page, '.run-fact:last-child .run-fact-value'), '0m 0s');

  const state = () =>
    page.evaluate(() => ({
      percent: document.querySelector('.percent').textContent,
      eta: document.querySelector('.eta').textContent,
      width: document.querySelector('.progress-fill').style.width,
      now: document.querySelector('.progress').getAttribute('aria-valuenow'),
      busy: document.querySelector('.progress').getAttribute('aria-busy'),
      stage: document.querySelector('.running-stage').textContent,
    }));
  await send(page, 'run:stage', { text: 'Discovering peak bandwidth', detail: 'Tarn is measuring in the background', determinate: true });
  await send(page, 'run:progress', { fraction: 0, eta: '', secondsPerPoint: null });
  assert.deepEqual(await state(), {
    percent: '0%',
    eta: 'Waiting for the first data point',
    width: '0%',
    now: '0',
    busy: null,
    stage: 'Discovering peak bandwidth',
  });
  await send(page, 'run:progress', { fraction: 0.5, eta: '3 min', secondsPerPoint: 2 });
  assert.deepEqual(await state(), { percent: '50%', eta: 'About 3 min remaining', width: '50%', now: '50', busy: null, stage: 'Discovering peak bandwidth' });
  await send(page, 'run:progress', { fraction: 0.4, eta: '9 min', secondsPerPoint: 2 });
  await send(page, 'run:progress', { fraction: 0.5, eta: '1 min', secondsPerPoint: 2 });
  assert.equal((await state()).eta, 'About 3 min remaining', 'a fraction that does not rise is ignored whole');
  await send(page, 'run:progress', { fraction: 0.734, eta: '', secondsPerPoint: null });
  assert.deepEqual(await state(), { percent: '73%', eta: 'About 3 min remaining', width: '73.4%', now: '73', busy: null, stage: 'Discovering peak bandwidth' });
  await send(page, 'run:progress', { fraction: 1.2, eta: '', secondsPerPoint: null });
  assert.equal((await state()).percent, '100%');
  await send(page, 'run:stage', { text: 'Putting your results together', detail: 'Almost there', determinate: false });
  assert.deepEqual(await state(), {
    percent: '100%',
    eta: 'Measurements complete \u00b7 Finalising results',
    width: '100%',
    now: '100',
    busy: 'true',
    stage: 'Putting your results together',
  });
  assert.equal(await page.$eval('.running-screen', (s) => s.classList.contains('is-finalising')), true);
  await page.close();
});

test('a stage is said at once, the time left at most once every 10 s, the latest winning, and nothing twice', async () => {
  const page = await run_page({ clocked: true });
  await start(page, 'full', 'lite', false);
  const said = await keep_announcements(page);
  const progress = (fraction, eta) => send(page, 'run:progress', { fraction, eta, secondsPerPoint: 2 });
  await send(page, 'run:stage', { text: 'Discovering peak bandwidth', detail: '', determinate: true });
  await progress(0.1, '5 min');
  assert.deepEqual(await said(), ['Discovering peak bandwidth', 'About 5 min remaining']);
  // A new estimate every 2 s, as a run sends them: the bar and its texts
  // follow each one, what is said waits for its 10 s.
  for (const [fraction, eta] of [[0.2, '4 min'], [0.3, '3 min'], [0.4, '2 min'], [0.5, '3 min']]) {
    await page.clock.runFor(2000);
    await progress(fraction, eta);
    assert.equal(await page.$eval('.running-screen .eta', (e) => e.textContent), `About ${eta} remaining`);
    assert.equal(await page.$eval('.running-screen .progress', (bar) => bar.getAttribute('aria-valuenow')), String(fraction * 100));
  }
  await page.clock.runFor(1999);
  assert.deepEqual(await said(), ['Discovering peak bandwidth', 'About 5 min remaining']);
  await page.clock.runFor(1);
  assert.deepEqual(await said(), ['Discovering peak bandwidth', 'About 5 min remaining', 'About 3 min remaining']);
  // A stage comes at once, an estimate at its pace; each once.
  await page.clock.runFor(3000);
  await progress(0.6, '1 min');
  await send(page, 'run:stage', { text: 'Measuring unloaded latency', detail: '', determinate: true });
  await send(page, 'run:stage', { text: 'Measuring unloaded latency', detail: '', determinate: true });
  assert.deepEqual((await said()).slice(2), ['About 3 min remaining', 'Measuring unloaded latency']);
  await page.clock.runFor(6999);
  assert.deepEqual((await said()).slice(2), ['About 3 min remaining', 'Measuring unloaded latency']);
  await page.clock.runFor(1);
  assert.deepEqual((await said()).slice(2), ['About 3 min remaining', 'Measuring unloaded latency', 'About 1 min remaining']);
  await page.clock.runFor(30_000);
  assert.equal((await said()).length, 5);
  await page.close();
});

test('steps under a pixel of the bar keep the fill still until they add up to a pixel; the texts follow every step', async () => {
  const page = await run_page();
  await start(page, 'full', 'detailed', false);
  await send(page, 'run:progress', { fraction: 0.5, eta: '3 min', secondsPerPoint: 2 });
  const track = await page.$eval('.progress', (bar) => bar.clientWidth);
  assert.ok(track > 100, `the bar is laid out (${track} px)`);
  const state = () =>
    page.evaluate(() => ({
      width: document.querySelector('.progress-fill').style.width,
      percent: document.querySelector('.percent').textContent,
      eta: document.querySelector('.eta').textContent,
    }));
  // A third of a pixel, twice: the fill stays; the estimate moves on.
  await send(page, 'run:progress', { fraction: 0.5 + 0.34 / track, eta: '2 min', secondsPerPoint: 2 });
  await send(page, 'run:progress', { fraction: 0.5 + 0.68 / track, eta: '1 min', secondsPerPoint: 2 });
  assert.deepEqual(await state(), { width: '50%', percent: '50%', eta: 'About 1 min remaining' });
  // The third adds up to a pixel: the fill moves to the whole fraction.
  const fraction = 0.5 + 1.02 / track;
  await send(page, 'run:progress', { fraction, eta: '1 min', secondsPerPoint: 2 });
  assert.equal((await state()).width, `${Number((fraction * 100).toFixed(2))}%`);
  // A bar that is full takes its last step whatever its size.
  await send(page, 'run:progress', { fraction: 1 - 0.1 / track, eta: '', secondsPerPoint: null });
  await send(page, 'run:progress', { fraction: 1, eta: '', secondsPerPoint: null });
  assert.deepEqual(await state(), { width: '100%', percent: '100%', eta: 'About 1 min remaining' });
  await page.close();
});

test('live curves: a quick run draws its first point, a full run waits for two', async () => {
  const page = await run_page();
  await start(page, 'full', 'lite', true);
  const [args] = await invokes(page, 'start_run');
  assert.deepEqual([args.mode, args.tier, args.livePlot], ['full', 'lite', true]);
  assert.equal(await text(page, '.running-kicker'), 'Full run \u00b7 Lite');
  await send(page, 'run:plan', { totalPoints: 0, secondsPerPoint: 0, measurementFraction: 0.95 });
  assert.equal(await text(page, '.run-fact:first-child .run-fact-value'), '0');
  await send(page, 'run:plan', { totalPoints: 7650, secondsPerPoint: 2.8, measurementFraction: 0.95 });
  assert.equal(await text(page, '.run-fact:first-child .run-fact-value'), '7,650');
  assert.equal(await page.$eval('.live-chart-enlarge', (b) => b.disabled), true);
  assert.equal(await page.$$eval('.live-chart .emblem-trace', (t) => t.length), 0);
  assert.equal(await page.$$eval('.live-chart .emblem', (t) => t.length), 1);
  await send(page, 'run:curves', { curves: [{ ratio: 100, points: [[0, 80], [12.5, 90]] }] });
  assert.equal(await page.$$eval('.live-chart .chart', (c) => c.length), 0, 'one measured point is not enough for a full run');
  await send(page, 'run:curves', {
    curves: [
      { ratio: 0, points: [[3, 85], [6, 95]] },
      { ratio: 100, points: [[5, 80], [12.5, 90], [18, 130]] },
    ],
  });
  const chart = await page.$eval('.live-chart .chart', (c) => ({
    label: c.getAttribute('aria-label'),
    count: c.querySelector('desc').textContent,
    curves: Array.from(c.querySelectorAll('polyline.curve'), (p) => p.getAttribute('stroke')),
    enlarge: document.querySelector('.live-chart-enlarge').disabled,
  }));
  assert.deepEqual(chart, { label: CHART_NAME, count: '5 measured points shown', curves: ['rgb(74, 152, 201)', 'rgb(8, 48, 107)'], enlarge: false });

  // The enlarged chart follows new curves and Escape closes it.
  await page.click('.live-chart-enlarge');
  await page.waitForSelector('.sheet .chart');
  assert.equal(await text(page, '.sheet h2'), 'Live bandwidth-latency curves');
  await send(page, 'run:curves', { curves: [{ ratio: 50, points: [[3, 85], [6, 95], [7, 99]] }] });
  assert.equal(await page.$eval('.sheet .chart', (c) => c.querySelectorAll('.curve-point').length), 3);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.sheet'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Enlarge');
  await page.close();

  const quick = await run_page();
  await start(quick, 'quick', undefined, true);
  await send(quick, 'run:curves', { curves: [{ ratio: 100, points: [[0, 80], [12.5, 90]] }] });
  assert.deepEqual(await quick.$eval('.live-chart .chart', (c) => [c.getAttribute('aria-label'), c.querySelector('desc').textContent]), [CHART_NAME, '1 measured points shown']);
  await quick.close();

  const plain = await run_page();
  await start(plain, 'quick', undefined, false);
  await send(plain, 'run:curves', { curves: [{ ratio: 100, points: [[1, 80], [12.5, 90]] }] });
  assert.deepEqual(
    await plain.evaluate(() => [
      document.querySelectorAll('.running-plot .chart').length,
      document.querySelectorAll('.running-plot .emblem').length,
      document.querySelectorAll('.running-plot .chart-head, .running-plot .ratio-legend').length,
    ]),
    [0, 1, 0],
  );
  await plain.close();
});

// The live chart on the run screen and in its enlarged view: the keys move
// the mark, its readout follows and each new reading is said; new curves
// keep the chart's name.
test('the live chart reads out its keys on the run screen and enlarged, and keeps its name', async () => {
  const curves = {
    curves: [
      { ratio: 0, points: [[3, 85], [6, 95]] },
      { ratio: 100, points: [[5, 80], [12.5, 90], [18, 130]] },
    ],
  };
  for (const where of ['run screen', 'enlarged']) {
    const page = await run_page();
    await start(page, 'full', 'lite', true);
    await send(page, 'run:curves', curves);
    const scope = where === 'run screen' ? '.running-screen' : '.sheet';
    if (where === 'enlarged') {
      await page.click('.live-chart-enlarge');
      await page.waitForSelector('.sheet .chart');
    }
    const readout = () => page.$eval(`${scope} .chart-keyboard-readout`, (p) => p.textContent);
    assert.equal(await readout(), 'Focus chart \u00b7 \u2190 \u2192 points \u00b7 \u2191 \u2193 mixes', where);
    const said = await keep_announcements(page);
    await page.focus(`${scope} .chart`);
    const readings = [await readout()];
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowDown', 'End']) {
      await page.keyboard.press(key);
      readings.push(await readout());
    }
    assert.deepEqual(readings, [
      'All reads \u00b7 point 1 of 3 \u00b7 5.0 GB/s \u00b7 80 ns',
      'All reads \u00b7 point 2 of 3 \u00b7 12.5 GB/s \u00b7 90 ns',
      'All reads \u00b7 point 3 of 3 \u00b7 18.0 GB/s \u00b7 130 ns',
      'All writes \u00b7 point 2 of 2 \u00b7 6.0 GB/s \u00b7 95 ns',
      'All writes \u00b7 point 2 of 2 \u00b7 6.0 GB/s \u00b7 95 ns',
    ], where);
    // Each new reading is said once, the unchanged one not again.
    assert.deepEqual(await said(), readings.slice(0, 4), where);
    await send(page, 'run:curves', { curves: [curves.curves[0], { ratio: 100, points: [...curves.curves[1].points, [24, 180]] }] });
    assert.deepEqual(
      await page.$eval(`${scope} .chart`, (c) => [c.getAttribute('aria-label'), c.querySelector('desc').textContent, document.activeElement === c]),
      [CHART_NAME, '6 measured points shown', true],
      where,
    );
    await page.close();
  }
});

test('cancel: continue changes nothing; keep cancels without discarding and returns home', async () => {
  const page = await run_page();
  await start(page, 'quick', undefined, false);
  await page.click('.run-cancel');
  await page.waitForSelector('.confirm-dialog');
  assert.equal(await text(page, '.confirm-dialog h2'), 'Cancel benchmark?');
  // The question's message is its description.
  assert.equal(
    await page.$eval('.confirm-dialog', (d) => document.getElementById(d.getAttribute('aria-describedby')) === d.querySelector('h2 + p')),
    true,
  );
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel and keep data');
  assert.equal(await page.$eval('.run-cancel', (b) => b.disabled), true);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.confirm-dialog'));
  assert.equal(await page.$eval('.run-cancel', (b) => b.disabled), false);
  assert.deepEqual(await invokes(page, 'cancel_run'), []);
  // The focus is back on Cancel, for Escape and for "Continue benchmark".
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'btn btn-ghost run-cancel');
  await page.keyboard.press('Enter');
  await page.click('text=Continue benchmark');
  await page.waitForFunction(() => !document.querySelector('.confirm-dialog'));
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'btn btn-ghost run-cancel');

  await page.evaluate(() => {
    window.__answers.cancel_run = () => new Promise((resolve) => (window.__finish_cancel = resolve));
  });
  await page.click('.run-cancel');
  await page.click('text=Cancel and keep data');
  await wait_invokes(page, 'cancel_run');
  assert.deepEqual(await invokes(page, 'cancel_run'), [{ discardOutput: false }]);
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelector('.running-screen h1').textContent,
      document.querySelector('.running-stage').textContent,
      document.querySelector('.eta').textContent,
      document.querySelector('.run-cancel').textContent,
      document.querySelector('.run-cancel').disabled,
    ]),
    ['Cancelling benchmark', 'Stopping workers and preserving incomplete data', 'Please wait', 'Cancelling\u2026', true],
  );
  // Events of a cancelling run are ignored.
  await send(page, 'run:progress', { fraction: 0.9, eta: '1 min', secondsPerPoint: null });
  assert.equal(await text(page, '.percent'), '0%');
  await page.evaluate(() => window.__finish_cancel(null));
  await page.waitForSelector('.screen-home');
  assert.equal(await page.evaluate(() => window.__tarn.run_view_is_current()), false);
  // The focus went with the run screen's Cancel: the home screen's heading has it.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Characterise your memory system');
  await page.close();
});

test('cancel and delete: a failed cancel needs attention and its retry discards again without asking', async () => {
  const page = await run_page();
  await page.evaluate(() => {
    let calls = 0;
    window.__answers.cancel_run = () => (++calls === 1 ? Promise.reject('Workers are still stopping.') : null);
  });
  await start(page, 'full', 'standard', false);
  await page.click('.run-cancel');
  await page.click('text=Cancel and delete data');
  await page.waitForSelector('.feedback-dialog');
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelector('.running-screen h1').textContent,
      document.querySelector('.running-stage').textContent,
      document.querySelector('.eta').textContent,
      document.querySelector('.run-cancel').textContent,
      document.querySelector('.run-cancel').disabled,
      document.querySelector('.feedback-dialog h2').textContent,
      document.querySelector('.feedback-dialog pre').textContent,
    ]),
    [
      'Cancellation needs attention',
      'Retry to confirm all workers have stopped.',
      '',
      'Retry cancel',
      false,
      'Cancellation could not be confirmed',
      'Workers are still stopping.',
    ],
  );
  await page.click('text=Retry cancellation');
  await page.waitForSelector('.screen-home');
  assert.deepEqual(await invokes(page, 'cancel_run'), [{ discardOutput: true }, { discardOutput: true }]);
  assert.equal(await page.$$eval('.confirm-dialog:not(.feedback-dialog)', (d) => d.length), 0);
  await page.close();
});

test('by keyboard, the title holds the focus while the run stops, and a failed stop gives it to Retry cancel once its dialog closes', { timeout: 20000 }, async () => {
  const page = await run_page();
  await page.evaluate(() => {
    window.__answers.cancel_run = () => new Promise((resolve, reject) => (window.__fail_cancel = reject));
  });
  await start(page, 'quick', undefined, false);
  await page.focus('.run-cancel');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.confirm-dialog');
  // "Cancel and keep data" has the focus.
  await page.keyboard.press('Enter');
  await wait_invokes(page, 'cancel_run');
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement.tagName, document.activeElement.textContent]),
    ['H1', 'Cancelling benchmark'],
  );
  await page.evaluate(() => window.__fail_cancel('Workers are still stopping.'));
  await page.waitForSelector('.feedback-dialog');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.feedback-dialog'));
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement.className, document.activeElement.textContent]),
    ['btn btn-ghost run-cancel', 'Retry cancel'],
  );
  await page.close();
});

const METRICS = {
  directory: 'measuring_gui_quick_2025-03-07T09-05-00/run',
  kernel: 'run',
  unloadedLatencyNs: 91.7,
  peakBandwidthGbs: 20,
  peakBandwidthRatio: 100,
  peakSustainedGbs: 17.1,
  ratioPeaks: [
    { ratio: 100, bandwidthGbs: 20, latencyNs: 140.2, fullLoadBandwidthGbs: 19.9 },
    { ratio: 50, bandwidthGbs: 17, latencyNs: 150, fullLoadBandwidthGbs: 16.9 },
    { ratio: 0, bandwidthGbs: 14.3, latencyNs: 160, fullLoadBandwidthGbs: 14.2 },
  ],
  ratioCount: 3,
  theoreticalGbs: 0,
  tarnScore: null,
  scoreUnavailableReason: 'no score',
  curves: [
    { ratio: 0, points: [[14, 160], [4, 95]] },
    { ratio: 50, points: [[17, 150], [5, 92]] },
    { ratio: 100, points: [[20, 140.2], [6, 91.7]] },
  ],
  system: {},
};

test("a double click on Cancel opens the question and leaves it open", async () => {
  const page = await run_page();
  await start(page, 'quick', undefined, false);
  // The second click lands on the question's backdrop, which closes it when
  // clicked by itself.
  await page.dblclick('.run-cancel');
  assert.equal(await page.evaluate(() => document.querySelector('.confirm-dialog h2')?.textContent), 'Cancel benchmark?');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.confirm-dialog'));
  assert.deepEqual(await invokes(page, 'cancel_run'), []);
  await page.close();
});

test('run:done hands over to the results view filled from load_metrics', async () => {
  const page = await run_page();
  await page.evaluate((metrics) => {
    window.__answers.load_metrics = () => new Promise((resolve) => (window.__finish_load = () => resolve(metrics)));
  }, METRICS);
  await start(page, 'quick', undefined, true);
  await page.focus('.run-cancel');
  await send(page, 'run:done', { folder: FOLDER, mode: 'quick' });
  await page.waitForSelector('.results-screen');
  assert.equal(await page.evaluate(() => window.__tarn.run_view_is_current()), false);
  // The results arrive with the focus on their heading, not on the body.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Your system profile');
  assert.deepEqual(await invokes(page, 'load_metrics'), [{ folder: FOLDER }]);
  assert.equal(await text(page, '.results-source'), 'measuring_gui_quick_2025-03-07T09-05-00');
  assert.equal(await page.$$eval('.skeleton-panel', (p) => p.length), 4);
  await page.evaluate(() => window.__finish_load());
  await page.waitForSelector('.tile .tile-number');
  assert.deepEqual(await page.$$eval('.tile .tile-label > span:first-child', (l) => l.map((e) => e.textContent)), [
    'Unloaded latency',
    'All reads',
    '50% reads',
    'All writes',
  ]);
  assert.equal(await text(page, '.results-source'), METRICS.directory);
  // The metrics are cached: the run's results open again without a second read.
  const cached = await page.evaluate((folder) => window.__tarn.cached_metrics(folder)?.kernel, FOLDER);
  assert.equal(cached, 'run');
  // Back collapses into the quick card of the home screen.
  await page.click('.results-back');
  await page.waitForSelector('.screen-home');
  await page.close();
});

test('late run events after leaving the run screen change nothing', async () => {
  const page = await run_page();
  await start(page, 'quick', undefined, false);
  await page.evaluate(() => window.__tarn.leave_run_screen());
  await page.evaluate(() => window.__tarn.replace_content(document.getElementById('app'), ['elsewhere']));
  await send(page, 'run:done', { folder: FOLDER, mode: 'quick' });
  await send(page, 'run:failed', 'The benchmark exited with code 1.');
  assert.equal(await text(page, '#app'), 'elsewhere');
  assert.deepEqual(await invokes(page, 'load_metrics'), []);
  assert.deepEqual(await run_listeners(page), Array(7).fill(0));
  await page.close();
});

test('failure routes: error screen, rebuild after a vanished benchmark, set-up choice without a checkout', async () => {
  const failed = await run_page();
  await start(failed, 'quick', undefined, false);
  await send(failed, 'run:failed', 'The benchmark exited with code 2.\n\nError: perf_event_paranoid is 4');
  await failed.waitForSelector('.run-error-screen');
  assert.equal(await text(failed, '.run-error-panel pre'), 'The benchmark exited with code 2.\n\nError: perf_event_paranoid is 4');
  assert.equal(await text(failed, '.run-error-panel h1'), 'Tarn could not continue');
  // Try again refreshes the environment and starts the same run anew.
  await failed.click('.run-error-panel .btn-primary');
  await wait_invokes(failed, 'start_run', 2);
  assert.equal((await invokes(failed, 'environment')).length, 1);
  await failed.close();

  const stale = await run_page();
  await start(stale, 'full', 'detailed', true);
  await send(stale, 'run:stale', 'The benchmark stopped because /work/Tarn/build/bin/tarn was no longer there.');
  await stale.waitForSelector('.waiting-warning');
  assert.equal(
    await text(stale, '.waiting-warning > span:last-child'),
    'The Tarn binary was not found, so the benchmark could not continue. It will start again from the beginning once Tarn is compiled.',
  );
  await wait_invokes(stale, 'build_tarn');
  await send(stale, 'setup:done', { operation: 'build', root: '/work/Tarn', tarnCompiled: true });
  await wait_invokes(stale, 'start_run', 2);
  const runs = await invokes(stale, 'start_run');
  assert.deepEqual([runs[1].mode, runs[1].tier, runs[1].livePlot], ['full', 'detailed', true]);
  await stale.waitForSelector('.running-screen');
  await stale.close();

  const unconfigured = await run_page();
  await start(unconfigured, 'quick', undefined, false);
  await unconfigured.evaluate(() => {
    window.__answers.installation_check = { ok: false, root: null, tarnCompiled: false };
  });
  await send(unconfigured, 'run:stale', 'The benchmark stopped because tarn was no longer there.');
  await unconfigured.waitForSelector('.setup-choice-screen');
  await unconfigured.close();

  // A failed installation check counts as no answer: the error screen.
  const unknown = await run_page();
  await start(unknown, 'quick', undefined, false);
  await unknown.evaluate(() => {
    window.__answers.installation_check = () => Promise.reject('no answer');
  });
  await send(unknown, 'run:stale', 'The benchmark stopped because tarn was no longer there.');
  await unknown.waitForSelector('.run-error-screen');
  await unknown.close();
});

test('start refusals and listening failures reach the error screen', async () => {
  const busy = await run_page();
  await busy.evaluate(() => {
    window.__answers.start_run = () => Promise.reject('A benchmark is already running.');
  });
  await busy.evaluate(() => window.__tarn.run_screen('quick', undefined, false));
  await busy.waitForSelector('.run-error-screen');
  assert.equal(await text(busy, '.run-error-panel h1'), 'A benchmark is already active');
  assert.equal(await busy.$$eval('.run-error-panel .btn-primary', (b) => b.length), 0);
  await busy.close();

  const deaf = await run_page();
  await deaf.evaluate(() => {
    window.__fake.refuse_listen = ['run:curves'];
  });
  await deaf.evaluate(() => window.__tarn.run_screen('quick', undefined, false));
  await deaf.waitForSelector('.run-error-screen');
  assert.equal(await text(deaf, '.run-error-panel pre'), 'Could not monitor the benchmark.\n\nCould not listen to run:curves.');
  assert.deepEqual(await invokes(deaf, 'start_run'), []);
  assert.deepEqual(await run_listeners(deaf), Array(6).fill(0));
  await deaf.close();
});

test('pre-flight: an uncompiled checkout is built first; a second start meanwhile is ignored', async () => {
  const page = await run_page();
  // The page's own start asked once already (held by the fake backend).
  const asked = (await invokes(page, 'installation_check')).length;
  await page.evaluate(() => {
    window.__answers.installation_check = () =>
      new Promise((resolve) => (window.__finish_check = () => resolve({ ok: true, root: '/work/Tarn', tarnCompiled: false })));
    window.__tarn.run_screen('quick', undefined, false);
    window.__tarn.run_screen('full', 'lite', false);
  });
  assert.equal((await invokes(page, 'installation_check')).length, asked + 1);
  await page.evaluate(() => window.__finish_check());
  await wait_invokes(page, 'build_tarn');
  assert.equal(await page.$$eval('.waiting-warning', (w) => w.length), 0);
  assert.deepEqual(await invokes(page, 'start_run'), []);
  await send(page, 'setup:done', { operation: 'build', root: '/work/Tarn', tarnCompiled: true });
  await wait_invokes(page, 'installation_check', asked + 2);
  await page.close();
});

// The moments of a start a cancel can meet, each with what the page must have
// sent by the end: a start still waiting in the queue is withdrawn and never
// sent; one in flight is answered before the cancel goes out; one answered is
// cancelled at once.
test('a cancel at any moment of a start ends the run it starts or keeps it from starting', async () => {
  const cases = [
    { moment: 'waiting behind a system check', sent: [] },
    { moment: 'in flight', sent: ['start_run', 'cancel_run'] },
    { moment: 'answered', sent: ['start_run', 'cancel_run'] },
  ];
  for (const { moment, sent } of cases) {
    const page = await run_page();
    await page.evaluate(() => {
      window.__answers.system_report = () => new Promise((resolve) => (window.__finish_check = resolve));
      window.__answers.start_run = () => new Promise((resolve) => (window.__finish_start = resolve));
      // Notes whether the start had been answered when the cancel went out.
      window.__answers.cancel_run = () => {
        window.__cancel_after_start = window.__start_answered === true;
        return null;
      };
      window.__tarn.status_bar_folder('/work/Tarn', () => {});
    });
    const order = () => page.evaluate(() => window.__fake.invokes.map((i) => i.name).filter((n) => n === 'start_run' || n === 'cancel_run'));
    if (moment === 'waiting behind a system check') {
      await page.evaluate(() => {
        window.__tarn.invoke_command('system_report');
      });
      await wait_invokes(page, 'system_report');
    }
    await page.evaluate(() => {
      window.__tarn.run_screen('full', 'lite', false);
    });
    await page.waitForSelector('.running-screen');
    if (moment !== 'waiting behind a system check') await wait_invokes(page, 'start_run');
    if (moment === 'answered') await page.evaluate(() => ((window.__start_answered = true), window.__finish_start('/work/Tarn/measuring_gui_x')));
    // A start on its way counts as a run: "Change folder" waits, and the
    // close question speaks of the workers.
    assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), true, moment);
    await page.click('.run-cancel');
    await page.click('text=Cancel and keep data');
    if (moment === 'in flight') {
      await page.waitForFunction(() => document.querySelector('.run-cancel').textContent === 'Cancelling\u2026');
      assert.deepEqual(await order(), ['start_run'], 'the cancel waits for the start it cancels');
      await page.evaluate(() => ((window.__start_answered = true), window.__finish_start('/work/Tarn/measuring_gui_x')));
    }
    await page.waitForSelector('.screen-home', { timeout: 20000 }).catch(async (error) => {
      const shown = await page.evaluate(() => document.querySelector('#app > div')?.className);
      throw new Error(`${moment}: ${shown} ${await order()} ${error}`);
    });
    if (moment === 'waiting behind a system check') {
      await page.evaluate(() => window.__finish_check(null));
      await page.waitForFunction(() => window.__tarn.pending_workspace_commands().length === 0);
    }
    assert.deepEqual(await order(), sent, moment);
    const cancels = await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'cancel_run').length);
    assert.equal(cancels, sent.includes('cancel_run') ? 1 : 0, moment);
    if (cancels > 0) assert.equal(await page.evaluate(() => window.__cancel_after_start), true, `${moment}: the cancel followed the start's answer`);
    assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), false, moment);
    await page.close();
  }
});

test('the close question counts a start still checking the installation as a run', async () => {
  const page = await run_page();
  await page.evaluate(() => {
    window.__answers.installation_check = () => new Promise(() => {});
    window.__tarn.run_screen('quick', null, false);
  });
  await wait_invokes(page, 'installation_check');
  await send(page, 'app:close-requested', null);
  await page.waitForSelector('.close-app-dialog');
  assert.equal(
    await text(page, '#close-app-detail'),
    'Tarn will stop the active workers and keep incomplete measurements before closing.',
  );
  await page.close();
});

// Last: the clock it installs stays on the browser context that every later
// page shares, and a paused clock holds their animation frames.
test('elapsed time ticks every 10 s and the texts rotate every 15 s; leaving stops both', async () => {
  const page = await run_page();
  await page.clock.install({ time: new Date('2026-01-05T10:00:00') });
  await page.clock.pauseAt(new Date('2026-01-05T10:00:01'));
  await start(page, 'quick', undefined, false);
  const elapsed = () => text(page, '.run-fact:last-child .run-fact-value');
  const trivia = () => text(page, '.trivia-text');
  assert.equal(await elapsed(), '0m 0s');
  const first = await trivia();
  await page.clock.runFor(10_000);
  assert.equal(await elapsed(), '10s');
  await page.clock.runFor(5_000);
  assert.equal(await page.$eval('.trivia-text', (t) => t.className), 'trivia-text trivia-fading trivia-hidden');
  await page.clock.runFor(220);
  assert.notEqual(await trivia(), first);
  assert.equal(await page.$eval('.trivia-text', (t) => t.className), 'trivia-text trivia-fading');
  await page.clock.runFor(220);
  assert.equal(await page.$eval('.trivia-text', (t) => t.className), 'trivia-text');
  await page.clock.runFor(45_000);
  assert.equal(await elapsed(), '1m 0s');
  const screen = await page.$('.running-screen');
  await page.evaluate(() => window.__tarn.leave_run_screen());
  const frozen = [await screen.$eval('.run-fact:last-child .run-fact-value', (v) => v.textContent), await screen.$eval('.trivia-text', (t) => t.textContent)];
  await page.clock.runFor(3_600_000);
  assert.deepEqual(
    [await screen.$eval('.run-fact:last-child .run-fact-value', (v) => v.textContent), await screen.$eval('.trivia-text', (t) => t.textContent)],
    frozen,
  );
  await page.close();

  const still = await run_page({ reduced_motion: true });
  await still.clock.install({ time: new Date('2026-01-05T10:00:00') });
  await still.clock.pauseAt(new Date('2026-01-05T10:00:01'));
  await start(still, 'quick', undefined, false);
  const before_text = await text(still, '.trivia-text');
  await still.clock.runFor(15_000);
  assert.notEqual(await text(still, '.trivia-text'), before_text);
  assert.equal(await still.$eval('.trivia-text', (t) => t.className), 'trivia-text');
  await still.close();
});
