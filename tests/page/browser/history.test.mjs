// The previous-results browser in the built page with a fake catalogue:
// paging by 24, search and filters, opening and deleting runs, and answers
// dropped after the user moved on.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser, open_clocked_browser, wait_announcement } from './support.mjs';
import { ready_report, saved_run as entry } from './fixtures.mjs';

let session;
// For the search's pause: pages on a clock the test moves.
let clocked;
before(async () => {
  session = await open_browser();
  clocked = await open_clocked_browser();
});
after(async () => {
  await session?.close();
  await clocked?.close();
});

// A browser page whose fake catalogue is window.__runs; list_runs pages and
// filters it like the backend, unless window.__hold_list keeps answers back.
// clocked: on the clocked session.
async function history_page(runs, clocked_page = false) {
  const page = await (clocked_page ? clocked : session).open_page();
  await page.evaluate(([list, report]) => {
    // The home screen stands only with a system report.
    window.__tarn.hold_system_report(report);
    window.__runs = list;
    window.__held = [];
    window.__fake.respond = (name, args) => {
      if (name === 'list_runs') {
        const matching = window.__runs.filter(
          (run) =>
            run.name.toLowerCase().includes(args.query.trim().toLowerCase()) &&
            (args.mode === 'all' || (args.mode === 'unknown' ? run.mode === null : run.mode === args.mode)),
        );
        const page = {
          runs: matching.slice(args.offset, args.offset + 24),
          total: matching.length,
          nextOffset: args.offset + 24 < matching.length ? args.offset + 24 : null,
        };
        if (window.__hold_list) return new Promise((resolve) => window.__held.push(() => resolve(page)));
        return page;
      }
      if (name === 'delete_run') {
        if ((window.__refuse_delete ?? []).includes(args.folder)) return Promise.reject(`Could not delete ${args.folder}: busy`);
        window.__runs = window.__runs.filter((run) => run.folder !== args.folder);
        return null;
      }
      if (name === 'load_metrics') return { directory: args.folder, unloadedLatencyNs: 90, peakBandwidthGbs: 20, peakBandwidthRatio: 100, peakSustainedGbs: 19, ratioPeaks: [], ratioCount: 0, theoreticalGbs: 0, tarnScore: null, curves: [] };
      return undefined;
    };
  }, [runs, ready_report]);
  return page;
}

const list_calls = (page) => page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'list_runs').map((i) => i.args));
const wait_list_calls = (page, count) =>
  page.waitForFunction((c) => window.__fake.invokes.filter((i) => i.name === 'list_runs').length >= c, count);
// Does `action`, waits for the list_runs calls it makes, and answers them.
const list_calls_of = async (page, action) => {
  const before = (await list_calls(page)).length;
  await action();
  await wait_list_calls(page, before + 1);
  return (await list_calls(page)).slice(before);
};
const count_text = (page) => page.$eval('.history-match-count', (c) => c.textContent);
const open_history = (page) => page.evaluate(() => window.__tarn.history_screen('forward'));

test('no saved runs', async () => {
  const page = await history_page([]);
  await open_history(page);
  assert.equal(await count_text(page), '0 of 0 runs');
  assert.equal(await page.$eval('.history-no-matches', (e) => e.textContent), 'No matching runs.');
  assert.equal(await page.$eval('.history-clear', (b) => b.disabled), true);
  assert.equal(await page.$eval('.history-more', (b) => b.hidden), true);
  assert.deepEqual(await list_calls(page), [{ offset: 0, query: '', mode: 'all', status: 'all' }]);
  await page.close();
});

test('30 saved runs come in two pages of 24 and 6, in a full and a quick column', async () => {
  const runs = Array.from({ length: 30 }, (_, i) => entry(i));
  const page = await history_page(runs);
  await open_history(page);
  assert.equal(await count_text(page), '24 of 30 runs');
  assert.equal(await page.$eval('.history-more', (b) => b.hidden), false);
  assert.deepEqual(await page.$$eval('.history-column h2', (h) => h.map((e) => e.textContent)), ['Full runs', 'Quick evaluations']);
  assert.deepEqual(await page.$$eval('.history-count', (h) => h.map((e) => e.textContent)), ['16 runs', '8 runs']);
  // The column counts sit in the column heads' flex rows as block elements
  // of their own, where the engine keeps their text in the accessibility tree.
  assert.deepEqual(await page.$$eval('.history-count', (h) => h.map((e) => [e.tagName, getComputedStyle(e).display])), [
    ['DIV', 'block'],
    ['DIV', 'block'],
  ]);
  assert.deepEqual(await wait_announcement(page, '24 of 30 runs'), { text: '24 of 30 runs', live: 'polite', in: 'page' });
  await page.click('.history-more');
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '30 of 30 runs');
  await wait_announcement(page, '30 of 30 runs');
  assert.deepEqual((await announcements(page)).map((a) => a.text), ['24 of 30 runs', '30 of 30 runs']);
  assert.equal(await page.$eval('.history-more', (b) => b.hidden), true);
  assert.equal(await page.$$eval('.run-card', (c) => c.length), 30);
  assert.deepEqual((await list_calls(page))[1], { offset: 24, query: '', mode: 'all', status: 'all' });
  // A card of the first run.
  const card = await page.$eval('.run-card', (c) => ({
    tags: Array.from(c.querySelectorAll('.run-tag, .run-status'), (t) => t.textContent),
    figures: Array.from(c.querySelectorAll('.run-figure'), (f) => f.textContent),
    actions: Array.from(c.querySelectorAll('.run-actions button'), (b) => b.textContent),
  }));
  assert.deepEqual(card, {
    tags: ['Standard', 'Complete'],
    figures: ['21.0GB/speak bandwidth', '90nsunloaded latency', '70.0Tarn Score (0-100)'],
    actions: ['View results', 'Open folder', 'Delete'],
  });
  await page.close();
});

test('typing is debounced into one request; selectors and Reset apply at once', async () => {
  const runs = Array.from({ length: 5 }, (_, i) => entry(i)).concat([entry(7, { mode: null, name: 'measuring_gui_misc', tier: null, status: 'legacy' })]);
  const page = await history_page(runs, true);
  await open_history(page);
  await page.focus('.history-search');
  // Keystrokes 200 ms apart: the search goes out 250 ms after the last one.
  for (const letter of 'qui') {
    await page.keyboard.type(letter);
    await page.clock.runFor(200);
  }
  await page.clock.runFor(49);
  assert.deepEqual((await list_calls(page)).map((c) => c.query), ['']);
  await page.clock.runFor(1);
  assert.deepEqual((await list_calls(page)).map((c) => c.query), ['', 'qui']);
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '2 of 2 runs');

  await page.selectOption('select[aria-label="Run type"]', 'unknown');
  await wait_list_calls(page, 3);
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '0 of 0 runs');
  const cleared = await list_calls_of(page, async () => {
    await page.fill('.history-search', '');
    await page.keyboard.press('Enter');
  });
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '1 of 1 run');
  assert.deepEqual(await page.$$eval('.history-column h2', (h) => h.map((e) => e.textContent)), ['Older results']);
  // Enter searches at once; the pause that typing started is dropped.
  await page.clock.runFor(1000);
  assert.deepEqual(cleared, [{ offset: 0, query: '', mode: 'unknown', status: 'all' }]);
  assert.equal((await list_calls(page)).length, 4);

  assert.deepEqual(await list_calls_of(page, () => page.selectOption('select[aria-label="Run status"]', 'legacy')), [
    { offset: 0, query: '', mode: 'unknown', status: 'legacy' },
  ]);
  assert.deepEqual(await list_calls_of(page, () => page.click('.history-reset')), [
    { offset: 0, query: '', mode: 'all', status: 'all' },
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'history-search');
  // The filter outlives the screen.
  await list_calls_of(page, () => page.selectOption('select[aria-label="Run type"]', 'quick'));
  const reopened = await list_calls_of(page, () => open_history(page));
  assert.equal(await page.$eval('select[aria-label="Run type"]', (s) => s.value), 'quick');
  assert.deepEqual(reopened[0].mode, 'quick');
  await page.evaluate(() => window.__tarn.history_filter.mode = 'all');
  await page.close();
});

test('deleting one run asks first; Escape keeps it', async () => {
  const page = await history_page([entry(1), entry(2)]);
  await open_history(page);
  await page.click('.run-card >> text=Delete');
  await page.waitForSelector('.delete-run-dialog');
  assert.equal(await page.$eval('.delete-run-dialog h2', (h) => h.textContent), 'Delete this run?');
  // The question names the dialog; the run it asks about and its message
  // describe it.
  const tied = await page.$eval('.delete-run-dialog', (d) => [
    document.getElementById(d.getAttribute('aria-labelledby'))?.textContent,
    d.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id)?.textContent),
    d.querySelector('h2 + p').textContent,
  ]);
  assert.deepEqual(tied, [
    'Delete this run?',
    ['Mar 2, 2025, 9:05 AM, Standard, Complete.', 'This removes the raw measurements and processed results for this run. This cannot be undone.'],
    'This removes the raw measurements and processed results for this run. This cannot be undone.',
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep run');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.delete-run-dialog'));
  assert.equal(await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'delete_run').length), 0);
  await page.click('.run-card >> text=Delete');
  await page.click('.delete-run-dialog >> text=Delete run');
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '1 of 1 run');
  assert.deepEqual(await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'delete_run').map((i) => i.args)), [
    { folder: entry(1).folder },
  ]);
  await page.close();
});

// A card is a group named as its head reads, so that its buttons are heard
// with their run; a question about one run is described by the same words
// (hidden: what the dialog shows stays as it was).
test('each run card is named by its date and title; the delete question names its run the same way', async () => {
  const cases = [
    [entry(1), 'Mar 2, 2025, 9:05 AM, Standard, Complete'],
    [entry(3), 'Mar 4, 2025, 9:05 AM, Complete'],
    [entry(4, { tier: 'lite', curveComplete: false, status: 'cancelled', complete: false }), 'Mar 5, 2025, 9:05 AM, Incomplete curves, Lite, Cancelled'],
    [entry(5, { status: 'legacy', tier: null, localStamp: null, recordedAt: null, curveComplete: null }), 'measuring_gui_full_2025-03-06T09-05-05, Legacy'],
  ];
  const page = await history_page(cases.map(([run]) => run));
  await open_history(page);
  await page.waitForFunction((n) => document.querySelectorAll('.run-card').length === n, cases.length);
  for (const [, name] of cases) {
    const named = await page.evaluate(
      ([wanted]) =>
        Array.from(document.querySelectorAll('.run-card'))
          .filter((c) => c.getAttribute('aria-label') === wanted)
          .map((c) => ({
            role: c.getAttribute('role'),
            reads: [c.querySelector('.run-when'), c.querySelector('.run-curve-status'), c.querySelector('.run-tag'), c.querySelector('.run-status')]
              .filter(Boolean)
              .map((e) => e.textContent)
              .join(', '),
            buttons: Array.from(c.querySelectorAll('.run-actions button'), (b) => b.closest('[role="group"]') === c),
          })),
      [name],
    );
    assert.equal(named.length, 1, `one card named ${name}`);
    assert.deepEqual(named[0].role, 'group', name);
    assert.equal(named[0].reads, name, 'the name is what the card reads');
    assert.ok(named[0].buttons.length >= 2 && named[0].buttons.every(Boolean), name);
  }
  // The question about one run, from its card and from "Delete shown" with
  // one run shown.
  const described = () =>
    page.$eval('.delete-run-dialog', (d) => d.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent));
  await page.click(`.run-card[aria-label="${cases[2][1]}"] >> text=Delete`);
  await page.waitForSelector('.delete-run-dialog');
  assert.deepEqual(await described(), [
    `${cases[2][1]}.`,
    'This removes the raw measurements and processed results for this run. This cannot be undone.',
  ]);
  assert.equal(await page.$eval('.delete-run-dialog', (d) => d.querySelector('.visually-hidden').textContent), `${cases[2][1]}.`);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.delete-run-dialog'));
  await page.fill('.history-search', cases[0][0].name);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '1 of 1 run');
  await page.click('.history-clear');
  await page.waitForSelector('.delete-run-dialog');
  assert.deepEqual(await described(), [`${cases[0][1]}.`, 'Raw data and results will be removed permanently.']);
  await page.keyboard.press('Escape');
  await page.close();
});

test('deleting three shown runs of which one fails offers to retry that one', async () => {
  const runs = [entry(1), entry(2), entry(4)];
  const page = await history_page(runs);
  await page.evaluate((folder) => (window.__refuse_delete = [folder]), runs[1].folder);
  await open_history(page);
  await page.click('.history-clear');
  await page.waitForSelector('.delete-run-dialog');
  assert.deepEqual(await page.$$eval('.delete-run-dialog h2, .delete-run-dialog p, .delete-run-dialog button', (e) => e.map((x) => x.textContent)), [
    'Delete these 3 runs?',
    'Raw data and results will be removed permanently.',
    'Keep runs',
    'Delete runs',
  ]);
  await page.click('text=Delete runs');
  await page.waitForSelector('.feedback-dialog');
  assert.equal(await count_text(page), '1 of 1 run');
  assert.deepEqual(await page.$eval('.feedback-dialog', (d) => [d.querySelector('h2').textContent, d.querySelector('pre').textContent]), [
    'Run could not be deleted',
    `Could not delete ${runs[1].folder}: busy`,
  ]);
  await page.evaluate(() => (window.__refuse_delete = []));
  await page.click('text=Retry deletion');
  await page.waitForFunction(() => document.querySelector('.history-match-count')?.textContent === '0 of 0 runs');
  const deleted = await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'delete_run').map((i) => i.args.folder));
  assert.deepEqual(deleted, [runs[0].folder, runs[1].folder, runs[2].folder, runs[1].folder]);
  await page.close();
});

// Like the backend: each of the named commands answers after `ms` and holds
// the workspace guard meanwhile; one made while it is held is refused.
const hold_workspace_guard = (page, names, ms) =>
  page.evaluate(
    ([guarded, hold]) => {
      const respond = window.__fake.respond;
      let held = false;
      window.__fake.respond = (name, args) => {
        if (!guarded.includes(name)) return respond(name, args);
        if (held) return Promise.reject('Another workspace operation is still in progress. Try again when it finishes.');
        held = true;
        return new Promise((resolve) => setTimeout(resolve, hold)).then(() => {
          held = false;
          return respond(name, args);
        });
      };
    },
    [names, ms],
  );

test('Delete shown deletes one run after another, each answered before the next is sent', async () => {
  const runs = [entry(1), entry(2), entry(4)];
  const page = await history_page(runs);
  await hold_workspace_guard(page, ['delete_run'], 20);
  await open_history(page);
  await page.click('.history-clear');
  await page.click('.delete-run-dialog >> text=Delete runs');
  await page.waitForFunction(() => document.querySelector('.history-match-count')?.textContent === '0 of 0 runs');
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  const deleted = await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'delete_run').map((i) => i.args.folder));
  assert.deepEqual(deleted, runs.map((run) => run.folder));
  await page.close();
});

test("Back at once from a run's results: the listing waits for the save state lookup and is sent once", async () => {
  const runs = [entry(1)];
  const page = await history_page(runs);
  await hold_workspace_guard(page, ['list_runs', 'load_metrics', 'saved_results'], 100);
  await open_history(page);
  await page.evaluate((entry) => {
    window.__tarn.open_saved_run(entry);
  }, runs[0]);
  // As soon as the view is filled (its save state is being looked up), Back.
  await page.waitForFunction(() => {
    const back = document.querySelector('.results-screen .results-back');
    if (!back || !window.__fake.invokes.some((i) => i.name === 'saved_results')) return false;
    back.click();
    return true;
  });
  await page.waitForFunction(() => document.querySelector('.history-match-count')?.textContent === '1 of 1 run');
  const names = await page.evaluate(() => window.__fake.invokes.map((i) => i.name).filter((n) => n !== 'system_report'));
  // Nothing was refused: the listing went out after the lookup's answer.
  assert.deepEqual(names.slice(-2), ['saved_results', 'list_runs']);
  assert.deepEqual(names.filter((n) => n === 'list_runs').length, 2, 'the first listing, and the one after Back');
  await page.close();
});

test('an answer that arrives after Back changes nothing', async () => {
  const page = await history_page([entry(1)]);
  await page.evaluate(() => (window.__hold_list = true));
  page.evaluate(() => window.__tarn.history_screen('forward'));
  await wait_list_calls(page, 1);
  assert.equal(await count_text(page), 'Loading\u2026');
  await page.click('.history-screen >> text=Back');
  await page.waitForSelector('.screen-home');
  await page.evaluate(() => window.__held[0]());
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(await page.$$eval('.history-screen', (s) => s.length), 0);
  assert.equal(await page.$$eval('.screen-home', (s) => s.length), 1);
  await page.close();
});

test('overlapping loads: the newest request wins', async () => {
  const runs = Array.from({ length: 3 }, (_, i) => entry(i));
  const page = await history_page(runs);
  await page.evaluate(() => (window.__hold_list = true));
  page.evaluate(() => window.__tarn.history_screen('forward'));
  await wait_list_calls(page, 1);
  await page.waitForSelector('.history-match-count');
  // Every count the screen shows from now on.
  await page.evaluate(() => {
    window.__counts = [];
    new MutationObserver(() => window.__counts.push(document.querySelector('.history-match-count')?.textContent)).observe(
      document.getElementById('app'),
      { childList: true, subtree: true, characterData: true },
    );
  });
  await page.selectOption('select[aria-label="Run type"]', 'quick');
  // The newer listing goes out once the older one is answered; the older
  // answer is dropped.
  await page.evaluate(() => window.__held[0]());
  await wait_list_calls(page, 2);
  await page.evaluate(() => window.__held[1]());
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '1 of 1 run');
  assert.equal((await page.evaluate(() => window.__counts)).includes('3 of 3 runs'), false);
  await page.evaluate(() => (window.__tarn.history_filter.mode = 'all'));
  await page.close();
});

test('a failed listing shows the panel; Try again loads the same offset', async () => {
  const page = await history_page([entry(1)]);
  await page.evaluate(() => {
    const respond = window.__fake.respond;
    let calls = 0;
    window.__fake.respond = (name, args) => (name === 'list_runs' && ++calls === 1 ? Promise.reject('Another workspace operation is still in progress.') : respond(name, args));
  });
  const said = await keep_announcements(page);
  await open_history(page);
  assert.equal(await count_text(page), 'Could not load results.');
  assert.equal(await page.$eval('.history-failure pre', (p) => p.textContent), 'Another workspace operation is still in progress.');
  // Said once, by the announcement: the panel is no alert that would say it again.
  assert.equal(await page.$eval('.history-failure', (panel) => panel.closest('[role="alert"], [aria-live]')), null);
  assert.deepEqual(
    (await said()).filter((text) => text.startsWith('Could not load results.')),
    ['Could not load results. Check the Tarn folder and try again.'],
  );
  await page.click('.history-failure button:has-text("Try again")');
  await page.waitForFunction(() => document.querySelector('.history-match-count').textContent === '1 of 1 run');
  await page.close();
});

test('opening runs: the cache holds the last five, Back returns to the browser', async () => {
  const runs = Array.from({ length: 6 }, (_, i) => entry(i * 3 + 1));
  runs.push(entry(40, { hasData: undefined, complete: true }), entry(41, { hasData: false, complete: false, status: 'failed' }));
  const page = await history_page(runs);
  await open_history(page);
  const loads = () => page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'load_metrics').map((i) => i.args.folder));
  for (let i = 0; i < 6; i++) {
    await page.evaluate((e) => window.__tarn.open_saved_run(e), runs[i]);
    await page.waitForSelector('.results-screen .tile');
  }
  await page.evaluate((e) => window.__tarn.open_saved_run(e), runs[5]);
  assert.equal((await loads()).length, 6, 'a cached run is not read again');
  await page.evaluate((e) => window.__tarn.open_saved_run(e), runs[0]);
  await page.waitForSelector('.results-screen .tile');
  assert.equal((await loads()).length, 7, 'the first of six was dropped from the cache');
  assert.equal(await page.$eval('.results-source', (s) => s.textContent), runs[0].folder);
  await page.click('.results-back');
  await page.waitForSelector('.history-screen .run-card');
  // An entry without hasData but complete shows its figures and "View results".
  const cards = await page.$$eval('.run-card', (list) => list.map((c) => [c.querySelectorAll('.run-open').length, c.querySelector('.run-note')?.textContent ?? null]));
  assert.deepEqual(cards.slice(-2), [
    [1, null],
    [0, 'No measurements saved.'],
  ]);
  await page.click('.run-card >> text=View results');
  await page.waitForSelector('.results-screen');
  await page.close();
});
