// The results view in the built page: tiles and the score panel from a
// RunMetrics fixture, the chart card and its enlarged view, the data table,
// the failure panel and the metrics cache.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser } from './support.mjs';
import { full_metrics as FULL } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const FOLDER = '/work/Tarn/measuring_gui_full_2025-03-07T09-05-00';

async function results_page(mode, complete = true, entry = null, options = {}) {
  const page = await session.open_page(options);
  await page.evaluate(
    ([folder, m, c, e]) => {
      window.__back = 0;
      const view = window.__tarn.results_screen(m, folder, () => window.__back++, c, e);
      window.__view = view;
      window.__tarn.replace_content(document.getElementById('app'), [view.element]);
    },
    [FOLDER, mode, complete, entry],
  );
  return page;
}

// Waits until no animation of the page runs (the view's arrival, the sheet
// opening), so that what is measured next is the layout at rest.
const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

// Fills the view and waits for its arrival to end. The test tool checks a
// click's target at the press only: a control still moving in (the arrival
// shifts it a few pixels) can take the press and lose the release to the
// element beside it on a loaded machine, and then gets no click at all.
const fill = async (page, metrics) => {
  await page.evaluate((m) => window.__view.fill(m), metrics);
  await settled(page);
};
const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent));

test('a full run: placeholders, then the score panel, three tiles, the chart and the legend', async () => {
  const page = await results_page('full', true, { status: 'completed', complete: true, tier: 'standard' });
  assert.equal(await page.$eval('h1', (h) => h.textContent), 'Tarn results');
  assert.equal(await page.$eval('.results-source', (s) => [s.textContent, s.title].join('|')), `measuring_gui_full_2025-03-07T09-05-00|${FOLDER}`);
  assert.deepEqual(await texts(page, '.result-status, .result-status-detail'), ['Complete', 'Standard full run']);
  assert.deepEqual(await texts(page, '.results-actions .btn'), ['Export encrypted', 'Save PNG + PDF', 'Open folder', 'Back']);
  assert.equal(await page.$$eval('.skeleton-score', (s) => s.length), 1);
  assert.equal(await page.$$eval('.skeleton-tile', (s) => s.length), 3);
  assert.equal(await page.$eval('.chart-card .chart-enlarge', (b) => b.disabled), true);

  await fill(page, FULL);
  assert.equal(await page.$eval('.results-source', (s) => s.textContent), FULL.directory);
  assert.deepEqual(await texts(page, '.score-number, .score-scale, .score-caption'), ['71.3', '/ 100', 'Curve efficiency against the theoretical peak.']);
  assert.equal(await page.$eval('.score-meter-fill', (f) => f.style.width), '71.3%');
  const tiles = await page.$$eval('.results-supporting .tile', (list) =>
    list.map((tile) => ({
      label: tile.querySelector('.tile-label > span').textContent,
      value: tile.querySelector('.tile-value').textContent,
      caption: tile.querySelector('.tile-caption > span').textContent,
      warning: tile.querySelector('.backpressure-text')?.textContent ?? null,
      meter: tile.querySelector('.tile-meter-caption > span')?.textContent ?? null,
    })),
  );
  assert.deepEqual(tiles, [
    { label: 'Peak bandwidth', value: '20.0GB/s', caption: 'reached at 100% reads', warning: '0.6 GB/s under load', meter: '50% of 40.0 GB/s theoretical' },
    { label: 'Peak sustained', value: '17.3GB/s', caption: 'mean peak over 2 mixes', warning: null, meter: '43% of 40.0 GB/s theoretical' },
    { label: 'Unloaded latency', value: '92ns', caption: 'on an idle memory system', warning: null, meter: null },
  ]);
  await page.waitForSelector('.chart-slot .chart');
  const chart = await page.$eval('.chart-slot .chart', (c) => ({
    curves: c.querySelectorAll('polyline.curve').length,
    ceiling: c.querySelector('.ceiling-label').textContent,
    width: Number(c.getAttribute('viewBox').split(' ')[2]),
  }));
  assert.deepEqual([chart.curves, chart.ceiling], [2, 'theoretical peak 40.0 GB/s']);
  assert.ok(chart.width >= 420);
  assert.equal(await page.$eval('.chart-card .ratio-legend', (l) => l.getAttribute('aria-label')), 'Curve colour by read to write ratio, from 50:50 in dark blue to 100:0 in pale blue');
  assert.deepEqual(await texts(page, '.axis-hint'), ['Bandwidth?', 'Latency?']);
  await page.click('.results-back');
  assert.equal(await page.evaluate(() => window.__back), 1);
  await page.close();
});

test('no score: the reason in the order of the rules; empty curves leave the chart card out', async () => {
  const cases = [
    [false, { status: 'cancelled', complete: false }, 40, 'No score for a partial full run.', 'Partial', 'Cancelled \u00b7 saved measurements only'],
    [true, null, 0, 'The hardware\u2019s theoretical peak is unknown.', 'Complete', 'Full run'],
    [true, { complete: true }, 40, 'No score was saved with this older run.', 'Legacy', 'Completion was not recorded.'],
    [true, null, 40, 'No score was saved with this run.', 'Complete', 'Full run'],
  ];
  for (const [complete, entry, theoretical, reason, chip, detail] of cases) {
    const page = await results_page('full', complete, entry);
    await fill(page, { ...FULL, tarnScore: null, scoreUnavailableReason: 'x', theoreticalGbs: theoretical });
    assert.deepEqual(await texts(page, '.score-number, .score-caption'), ['n/a', reason]);
    assert.equal(await page.$$eval('.score-meter, .score-scale', (m) => m.length), 0);
    assert.deepEqual(await texts(page, '.result-status, .result-status-detail'), [chip, detail]);
    if (theoretical === 0) {
      assert.deepEqual(await texts(page, '.tile-meter-caption > span'), ['Theoretical peak unavailable', 'Theoretical peak unavailable']);
    }
    await page.close();
  }
  const page = await results_page('full');
  await fill(page, { ...FULL, tarnScore: null, curves: [{ ratio: 100, points: [] }, { ratio: 50, points: [[1, null]] }] });
  assert.equal(await page.$$eval('.chart-card', (c) => c.length), 0);
  assert.equal(await page.$$eval('.results-supporting .tile', (c) => c.length), 3);
  assert.equal(await page.$eval('.score-caption', (c) => c.textContent), 'At least two valid points per mix are needed.');
  await page.close();
});

test('a quick evaluation shows the unloaded latency and one tile per mix, in the order received', async () => {
  const page = await results_page('quick');
  assert.equal(await page.$eval('h1', (h) => h.textContent), 'Your system profile');
  assert.equal(await page.$$eval('.skeleton-tile', (s) => s.length), 4);
  await fill(page, {
    ...FULL,
    ratioPeaks: [
      { ratio: 100, bandwidthGbs: 20, latencyNs: 140, fullLoadBandwidthGbs: 19.6 },
      { ratio: 50, bandwidthGbs: 17, latencyNs: 150, fullLoadBandwidthGbs: 16.9 },
      { ratio: 0, bandwidthGbs: 14, latencyNs: 160, fullLoadBandwidthGbs: 12 },
    ],
    theoreticalGbs: 0,
  });
  assert.deepEqual(await texts(page, '.tile .tile-label > span'), ['Unloaded latency', 'All reads', '50% reads', 'All writes']);
  assert.deepEqual(await texts(page, '.tile .backpressure-text'), ['2.0 GB/s under load']);
  assert.equal(await page.$$eval('.score-panel', (s) => s.length), 0);
  // Each "What is this?" button is named after what it explains, its
  // visible text first.
  const names = await page.$$eval('.results-screen .hint:not(.warning-hint)', (b) => b.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(names, [
    'What is this? Unloaded latency',
    'What is this? All reads',
    'What is this? All reads, 140 ns at this load',
    'What is this? All reads, theoretical peak',
    'What is this? 50% reads',
    'What is this? 50% reads, 150 ns at this load',
    'What is this? 50% reads, theoretical peak',
    'What is this? All writes',
    'What is this? All writes, 160 ns at this load',
    'What is this? All writes, theoretical peak',
    'What is this? Bandwidth-latency curves',
    'What is this? Bandwidth',
    'What is this? Latency',
  ]);
  await page.close();
});

test('the data table pages 50 points at a time and starts over on another mix', async () => {
  const page = await results_page('full');
  await fill(page, FULL);
  assert.equal(await page.$$eval('.curve-data table', (t) => t.length), 0, 'built only when opened');
  // A button with its state for assistive technology (a bare summary has neither).
  const disclosure = () => page.$eval('.curve-data summary', (s) => [s.getAttribute('role'), s.getAttribute('aria-expanded')]);
  assert.deepEqual(await disclosure(), ['button', 'false']);
  const said = await keep_announcements(page);
  await page.click('.curve-data summary');
  await page.waitForSelector('.curve-data table');
  assert.deepEqual(await disclosure(), ['button', 'true']);
  const state = () =>
    page.evaluate(() => ({
      status: document.querySelector('.table-status').textContent,
      caption: document.querySelector('.curve-data caption').textContent,
      rows: document.querySelectorAll('.curve-data tbody tr').length,
      first: document.querySelector('.curve-data tbody tr').textContent,
      previous: document.querySelector('.table-pagination .btn:first-child').disabled,
      next: document.querySelector('.table-pagination .btn:last-child').disabled,
    }));
  assert.deepEqual(await texts(page, '.curve-data option'), ['100% reads / 0% writes', '50% reads / 50% writes']);
  assert.deepEqual(await state(), {
    status: '1\u201330 of 30 points',
    caption: '100% reads / 0% writes',
    rows: 30,
    first: '10.66790.000',
    previous: true,
    next: true,
  });
  await page.selectOption('.curve-data select', '1');
  assert.deepEqual(await state(), {
    status: '1\u201350 of 120 points',
    caption: '50% reads / 50% writes',
    rows: 50,
    first: '10.14290.000',
    previous: true,
    next: false,
  });
  await page.click('text=Next points');
  assert.equal((await state()).status, '51\u2013100 of 120 points');
  await page.click('text=Next points');
  assert.deepEqual([(await state()).status, (await state()).rows, (await state()).next], ['101\u2013120 of 120 points', 20, true]);
  await page.click('text=Previous points');
  assert.equal((await state()).status, '51\u2013100 of 120 points');
  await page.selectOption('.curve-data select', '0');
  await page.selectOption('.curve-data select', '1');
  assert.equal((await state()).status, '1\u201350 of 120 points');
  // Each page shown is announced.
  assert.deepEqual(await said(), [
    '1\u201330 of 30 points',
    '1\u201350 of 120 points',
    '51\u2013100 of 120 points',
    '101\u2013120 of 120 points',
    '51\u2013100 of 120 points',
    '1\u201330 of 30 points',
    '1\u201350 of 120 points',
  ]);
  await page.close();
});

test('the enlarged chart opens over the view and closes with Escape, Close or the backdrop', async () => {
  const page = await results_page('full');
  await fill(page, FULL);
  for (const close of ['Escape', 'Close', 'backdrop']) {
    await page.click('.chart-card .chart-enlarge');
    await page.waitForSelector('.overlay .sheet .chart');
    const sheet = await page.$eval('.overlay .sheet', (s) => ({
      title: s.querySelector('h2').textContent,
      width: Number(s.querySelector('.chart').getAttribute('viewBox').split(' ')[2]),
      legend: s.querySelectorAll('.ratio-legend').length,
      readout: s.querySelectorAll('.chart-keyboard-readout').length,
    }));
    assert.equal(sheet.title, 'Bandwidth-latency curves');
    assert.ok(sheet.width >= 480);
    assert.deepEqual([sheet.legend, sheet.readout], [1, 1]);
    if (close === 'Escape') await page.keyboard.press('Escape');
    else if (close === 'Close') await page.click('.sheet .btn');
    else await page.mouse.click(5, 5);
    await page.waitForFunction(() => !document.querySelector('.overlay'));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Enlarge');
  }
  await page.close();
});

// The chart's viewBox size against its slot's layout size (which transforms
// leave alone), each at least the drawing's minimum.
const chart_against_slot = (page, slot, minimum) =>
  page.$eval(
    slot,
    (s, [min_width, min_height]) => {
      const [, , width, height] = s.querySelector('.chart').getAttribute('viewBox').split(' ').map(Number);
      return {
        chart: [width, height],
        slot: [Math.max(min_width, Math.round(s.offsetWidth)), Math.max(min_height, Math.round(s.offsetHeight))],
      };
    },
    minimum,
  );

test('the charts are drawn at their slots\' full size, not at the scale of the opening animations', async () => {
  const page = await results_page('full', true, null, { viewport: { width: 1120, height: 760 } });
  await fill(page, FULL);
  await page.waitForSelector('.chart-card .chart-slot .chart');
  await settled(page);
  const card = await chart_against_slot(page, '.chart-card .chart-slot', [420, 200]);
  assert.deepEqual(card.chart, card.slot);
  await page.click('.chart-card .chart-enlarge');
  await page.waitForSelector('.overlay .sheet .chart');
  await settled(page);
  const sheet = await chart_against_slot(page, '.sheet .chart-slot', [480, 320]);
  assert.ok(sheet.slot[0] > 480 && sheet.slot[1] > 320, `the sheet's slot is ${sheet.slot}`);
  assert.deepEqual(sheet.chart, sheet.slot);
  await page.close();
});

test('at 1,000 px and less every action of the head lies inside the window, and nothing pads the title block', async () => {
  const sizes = [
    [1000, 760],
    [800, 760],
    [760, 760],
    [760, 600],
  ];
  for (const mode of ['quick', 'full']) {
    for (const [width, height] of sizes) {
      const page = await results_page(mode, true, null, { viewport: { width, height } });
      await fill(page, FULL);
      await settled(page);
      const head = await page.evaluate(() => {
        const box = (e) => e.getBoundingClientRect();
        const title = box(document.querySelector('.results-title'));
        const meta = box(document.querySelector('.results-meta'));
        const actions = [...document.querySelectorAll('.results-actions .btn')].map((b) => {
          const r = box(b);
          // What a click in the middle of the button reaches.
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { label: b.textContent, left: r.left, right: r.right, top: r.top, reached: b.contains(hit) };
        });
        return { title_bottom: title.bottom, meta_bottom: meta.bottom, actions, window: window.innerWidth };
      });
      const where = `${mode} at ${width} x ${height}`;
      assert.equal(head.window, width);
      for (const action of head.actions) {
        assert.ok(action.left >= 0 && action.right <= width, `${where}: ${action.label} lies at ${action.left}-${action.right}`);
        assert.ok(action.reached, `${where}: a click on ${action.label} reaches it`);
        assert.ok(action.top >= head.title_bottom, `${where}: ${action.label} stands below the title block`);
      }
      assert.ok(head.title_bottom - head.meta_bottom < 1, `${where}: ${head.title_bottom - head.meta_bottom} px below the meta line`);
      await page.close();
    }
  }
});

test('at 800 px and less a chart card has 14 px padding on every side, also in a low window', async () => {
  for (const [width, height] of [
    [800, 900],
    [760, 600],
  ]) {
    const page = await results_page('full', true, null, { viewport: { width, height } });
    await fill(page, FULL);
    assert.equal(await page.$eval('.chart-card', (c) => getComputedStyle(c).padding), '14px', `at ${width} x ${height}`);
    await page.close();
  }
});

test('the failure panel offers to try again and to open the folder', async () => {
  const page = await results_page('full');
  await page.evaluate(() => {
    window.__retries = 0;
    window.__view.fail('No measurement folder with curves was found.', () => window.__retries++);
    window.__fake.respond = (name) => (name === 'open_folder' ? Promise.reject('The folder is gone.') : undefined);
  });
  // Said once, by the announcement: the panel is no alert that would say it again.
  const panel = await page.$eval('.results-failure', (p) => [
    p.closest('[role="alert"], [aria-live]') === null,
    p.querySelector('h2').textContent,
    p.querySelector('pre').textContent,
  ]);
  assert.deepEqual(panel, [true, 'Results could not be read', 'No measurement folder with curves was found.']);
  assert.deepEqual((await announcements(page)).pop(), {
    text: 'Results could not be read. Check that the data folder is still available.',
    live: 'assertive',
    in: 'page',
  });
  await page.click('.results-failure >> text=Try again');
  assert.equal(await page.evaluate(() => window.__retries), 1);
  await page.click('.results-failure >> text=Open folder');
  await page.waitForSelector('.feedback-dialog');
  assert.equal(await page.$eval('.feedback-dialog h2', (h) => h.textContent), 'Folder could not be opened');
  assert.deepEqual(await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'open_folder').map((i) => i.args)), [{ path: FOLDER }]);
  // A failed view can still be filled.
  await fill(page, FULL);
  assert.equal(await page.$$eval('.results-failure', (p) => p.length), 0);
  await page.close();
});

test('the metrics cache holds five runs, shares a request under way and empties on a new workspace', async () => {
  const page = await session.open_page();
  const result = await page.evaluate(async () => {
    const t = window.__tarn;
    const resolvers = [];
    window.__fake.respond = (name, args) =>
      name === 'load_metrics' ? new Promise((resolve) => resolvers.push(() => resolve({ kernel: args.folder }))) : undefined;
    t.store_environment({ projectRoot: '/a' });
    const first = t.shared_metrics_load('/a/run1');
    const second = t.shared_metrics_load('/a/run1');
    // The command goes out from the bridge's queue, after this task.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const requests = window.__fake.invokes.filter((i) => i.name === 'load_metrics').length;
    resolvers[0]();
    const answers = [(await first).kernel, (await second).kernel];
    const hit = await t.shared_metrics_load('/a/run1');
    for (let i = 2; i <= 6; i++) t.store_metrics(`/a/run${i}`, { kernel: i });
    const evicted = t.cached_metrics('/a/run1') === undefined;
    const kept = t.cached_metrics('/a/run2')?.kernel;
    t.store_environment({ projectRoot: '/a' });
    const same_root = t.cached_metrics('/a/run3')?.kernel;
    t.store_environment({ projectRoot: '/b' });
    return {
      requests,
      answers,
      hit: hit.kernel,
      total: window.__fake.invokes.filter((i) => i.name === 'load_metrics').length,
      evicted,
      kept,
      same_root,
      after_change: t.cached_metrics('/a/run3'),
    };
  });
  assert.deepEqual(result, {
    requests: 1,
    answers: ['/a/run1', '/a/run1'],
    hit: '/a/run1',
    total: 1,
    evicted: true,
    kept: 2,
    same_root: 3,
    after_change: undefined,
  });
  await page.close();
});
