// Answers that come back after the user has moved on, in the built page with
// a fake backend: each flow's continuation changes the screen only while the
// screen it began on is shown, a live run keeps its screen, a deletion tells
// its outcome where the user is; and what stands over a run ends with it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser } from './support.mjs';
import { ready_report } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const ROOT = '/work/Tarn';
const run_entry = (i) => ({
  folder: `${ROOT}/measuring_gui_full_2025-03-0${i}T09-05-00`,
  name: `measuring_gui_full_2025-03-0${i}T09-05-00`,
  mode: 'full',
  tier: 'lite',
  localStamp: `2025-03-0${i}T09-05-00`,
  complete: true,
  hasData: true,
  status: 'completed',
  curveComplete: true,
  peakBandwidthGbs: 20 + i,
});
const METRICS = {
  directory: 'run',
  unloadedLatencyNs: 90,
  peakBandwidthGbs: 20,
  peakBandwidthRatio: 100,
  peakSustainedGbs: 19,
  ratioPeaks: [],
  ratioCount: 0,
  theoreticalGbs: 0,
  tarnScore: null,
  curves: [],
};

// A page on its home screen (unless `boot`: the page's own start then goes
// on when the test lets it) with a fake backend that answers from
// window.__answers (a value, or a function of the arguments) and keeps back
// every command named in window.__hold until window.__release(name) answers
// the oldest one kept (from the table, or with `outcome`: { value } or
// { error }).
async function app_page({ runs = [1, 2, 3].map(run_entry), boot = false } = {}) {
  const page = await session.open_page();
  await page.evaluate(
    ([report, list, metrics, root, booting]) => {
      window.__runs = list;
      window.__hold = new Set();
      window.__kept = [];
      window.__answers = {
        installation_check: { ok: true, root, tarnCompiled: true },
        environment: { projectRoot: root, tarnBinary: `${root}/build/bin/tarn`, tarnAvailable: true, tarnCompiled: true },
        system_report: report,
        start_run: `${root}/measuring_gui_quick_x`,
        cancel_run: null,
        list_runs: () => ({ runs: window.__runs, total: window.__runs.length, nextOffset: null }),
        delete_run: ({ folder }) => {
          window.__runs = window.__runs.filter((run) => run.folder !== folder);
          return null;
        },
        load_metrics: metrics,
        saved_results: null,
      };
      const answer = (name, args) => {
        const entry = window.__answers[name];
        return typeof entry === 'function' ? entry(args) : entry;
      };
      window.__fake.respond = (name, args) => {
        if (!window.__hold.has(name)) return answer(name, args);
        return new Promise((resolve, reject) => window.__kept.push({ name, args, resolve, reject }));
      };
      window.__release = (name, outcome) => {
        const index = window.__kept.findIndex((kept) => kept.name === name);
        if (index < 0) return false;
        const [kept] = window.__kept.splice(index, 1);
        if (outcome?.error !== undefined) kept.reject(outcome.error);
        else if (outcome) kept.resolve(outcome.value);
        else {
          try {
            Promise.resolve(answer(name, kept.args)).then(kept.resolve, kept.reject);
          } catch (error) {
            kept.reject(error);
          }
        }
        return true;
      };
      window.__send = (name, payload) => window.__TARN_BRIDGE__.__dispatch(name, payload);
      window.__tarn.status_bar_folder(root, () => {});
      if (!booting) {
        window.__tarn.hold_system_report(report);
        window.__tarn.home_screen('settle');
      }
    },
    [ready_report, runs, METRICS, ROOT, boot],
  );
  if (!boot) await page.waitForSelector('.screen-home');
  return page;
}

const hold = (page, ...names) => page.evaluate((list) => list.forEach((name) => window.__hold.add(name)), names);
const let_go = (page, ...names) => page.evaluate((list) => list.forEach((name) => window.__hold.delete(name)), names);
const release = (page, name, outcome) => page.evaluate(([n, o]) => window.__release(n, o), [name, outcome]);
const wait_kept = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__kept.filter((kept) => kept.name === n).length >= c, [name, count]);
const invokes = (page, name) => page.evaluate((n) => window.__fake.invokes.filter((i) => i.name === n).map((i) => i.args), name);
const wait_invokes = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__fake.invokes.filter((i) => i.name === n).length >= c, [name, count]);
// The screen standing in the screen area, by its classes.
const shown = (page) => page.evaluate(() => document.querySelector('#app > *')?.className ?? null);
// Marks the screen shown now, to tell later whether it is still the same one.
const mark_screen = (page) => page.evaluate(() => (document.querySelector('#app > *').dataset.marked = 'true'));
const same_screen = (page) => page.evaluate(() => document.querySelector('#app > *')?.dataset.marked === 'true');
// Waits until the page's queue of workspace commands is empty.
const queue_empty = (page) => page.waitForFunction(() => window.__tarn.pending_workspace_commands().length === 0);

async function open_browser_screen(page) {
  await page.click('.history-link');
  await page.waitForSelector('.history-screen .run-card');
}

// A saved run's results, its save state looked up.
async function open_results(page) {
  await open_browser_screen(page);
  await page.click('.run-card:nth-child(1) >> text=View results');
  await page.waitForSelector('.results-screen .results-save');
  await wait_invokes(page, 'saved_results');
  await queue_empty(page);
}

// The two ways of asking for a deletion in the browser.
async function ask_delete_shown(page) {
  await page.click('.history-clear');
  await page.click('.delete-run-dialog >> text=Delete runs');
}

async function ask_card_delete(page) {
  await page.click('.run-card:nth-child(1) >> text=Delete');
  await page.click('.delete-run-dialog >> text=Delete run');
}

// Asks for a deletion on the browser shown, its first delete_run kept back.
async function deletion_kept_back(page, ask) {
  await hold(page, 'delete_run');
  await ask(page);
  await wait_kept(page, 'delete_run');
}

// Home during a deletion kept back, and a quick evaluation: it shows its
// screen and says it is starting while its start waits behind the deletion.
async function start_during_deletion(page) {
  await open_browser_screen(page);
  await deletion_kept_back(page, ask_delete_shown);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.screen-home');
  await page.click('.mode-quick');
  await page.waitForSelector('.running-screen');
  await page.waitForFunction(() => window.__tarn.pending_workspace_commands().includes('start_run'));
  assert.equal(await page.$eval('.running-stage', (s) => s.textContent), 'Starting the benchmark');
  assert.deepEqual(await invokes(page, 'start_run'), []);
}

const deletions_and_start = (page) =>
  page.evaluate(() => window.__fake.invokes.map((i) => i.name).filter((n) => n === 'delete_run' || n === 'start_run'));

test('a run started during a deletion waits behind the whole of it: every confirmed run is deleted first', async () => {
  const page = await app_page();
  // As the backend does, a deletion is refused once a run is live.
  await page.evaluate((root) => {
    const remove = window.__answers.delete_run;
    window.__answers.start_run = () => {
      window.__run_live = true;
      return `${root}/measuring_gui_quick_x`;
    };
    window.__answers.delete_run = (args) =>
      window.__run_live ? Promise.reject('A benchmark is running. Try again when it has finished.') : remove(args);
  }, ROOT);
  await start_during_deletion(page);
  await let_go(page, 'delete_run');
  await release(page, 'delete_run');
  await wait_invokes(page, 'start_run');
  await queue_empty(page);
  assert.deepEqual(await deletions_and_start(page), ['delete_run', 'delete_run', 'delete_run', 'start_run']);
  assert.deepEqual(await page.evaluate(() => window.__runs), []);
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  assert.match(await shown(page), /running-screen/);
  assert.equal(await page.evaluate(() => window.__tarn.run_view_is_current()), true);
  await page.close();
});

test('deletions that fail while a run waits are told over the run, which keeps its screen', async () => {
  const page = await app_page();
  await page.evaluate(() => {
    window.__answers.delete_run = () => Promise.reject('Permission denied.');
  });
  await start_during_deletion(page);
  await let_go(page, 'delete_run');
  await release(page, 'delete_run');
  await page.waitForSelector('.feedback-dialog');
  await wait_invokes(page, 'start_run');
  assert.deepEqual(await deletions_and_start(page), ['delete_run', 'delete_run', 'delete_run', 'start_run']);
  assert.deepEqual(await page.$eval('.feedback-dialog', (d) => [d.querySelector('h2').textContent, d.querySelector('pre').textContent]), [
    '3 runs could not be deleted',
    'Permission denied.',
  ]);
  assert.match(await shown(page), /running-screen/);
  assert.equal(await page.evaluate(() => window.__tarn.run_view_is_current()), true);
  // A retry asked over the run is refused again and does not leave it either.
  await page.click('text=Retry deletion');
  await page.waitForSelector('.feedback-dialog');
  await queue_empty(page);
  assert.equal((await invokes(page, 'delete_run')).length, 6);
  assert.match(await shown(page), /running-screen/);
  // The run still follows its events to its end.
  await page.evaluate(() => window.__send('run:progress', { fraction: 0.5, eta: '1 min', secondsPerPoint: 1 }));
  assert.equal(await page.$eval('.percent', (p) => p.textContent), '50%');
  await page.close();
});

test('a single deletion that ends while another run is viewed leaves its results standing', async () => {
  const page = await app_page();
  await open_browser_screen(page);
  await deletion_kept_back(page, ask_card_delete);
  await page.click('.run-card:nth-child(2) >> text=View results');
  await page.waitForSelector('.results-screen');
  await mark_screen(page);
  await let_go(page, 'delete_run');
  await release(page, 'delete_run');
  await queue_empty(page);
  await page.waitForSelector('.results-screen .tile');
  assert.equal(await same_screen(page), true);
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  await page.close();
});

test('a save that fails after the user left its results: Try again sends the picture it captured', async () => {
  const page = await app_page();
  await hold(page, 'save_results');
  await open_results(page);
  await page.click('.results-save');
  await wait_kept(page, 'save_results');
  await page.click('.results-screen >> text=Back');
  await page.waitForSelector('#app > .history-screen');
  await let_go(page, 'save_results');
  await release(page, 'save_results', { error: 'Could not create /work/Tarn/x/results: Permission denied' });
  await page.waitForSelector('.feedback-dialog');
  assert.match(await shown(page), /history-screen/);
  await page.click('.feedback-dialog >> text="Try again"');
  await wait_invokes(page, 'save_results', 2);
  const [first, again] = await invokes(page, 'save_results');
  assert.equal(first.folder, run_entry(1).folder);
  assert.deepEqual(again, first);
  await page.close();
});

// Flows whose answer is kept back while the user moves on (home, the browser
// and, with back_home, home again): after the answer the screen the user
// moved to still stands.
const moved_on = [
  {
    flow: 'a start whose installation check answers after the user left the home screen',
    async begin(page) {
      await hold(page, 'installation_check');
      await page.click('.mode-quick');
      await wait_kept(page, 'installation_check');
    },
    answered: 'installation_check',
    async settled(page) {
      // The start ends: dropped (the folder can be changed again), or shown.
      await page.waitForFunction(
        () => !document.querySelector('#status-path .status-edit').disabled || document.querySelector('.running-screen'),
      );
      await queue_empty(page);
      assert.deepEqual(await invokes(page, 'start_run'), []);
    },
  },
  {
    flow: "restore's View results whose lookup answers after the user left the browser",
    async begin(page) {
      await open_browser_screen(page);
      await page.evaluate((root) => (window.__answers.import_encrypted_run = `${root}/restored`), ROOT);
      await page.click('.history-restore');
      await page.fill('.archive-dialog input[type=password]', 'correct horse battery');
      await page.click('.archive-dialog button[type=submit]');
      await page.waitForSelector('.archive-path');
      await hold(page, 'list_runs');
      await page.click('.archive-dialog >> text=View results');
      await wait_kept(page, 'list_runs');
      await let_go(page, 'list_runs');
    },
    answered: 'list_runs',
  },
  {
    flow: 'a recheck that answers after the user went to the browser and back home',
    async begin(page) {
      await hold(page, 'system_report');
      await page.evaluate(() => {
        window.__tarn.recheck_system();
      });
      await wait_kept(page, 'system_report');
    },
    answered: 'system_report',
    back_home: true,
  },
  {
    flow: "a run's retry whose environment answers after the user left the error screen",
    async begin(page) {
      await page.click('.mode-quick');
      await wait_invokes(page, 'start_run');
      await page.evaluate(() => window.__send('run:failed', 'The benchmark exited with code 2.'));
      await page.waitForSelector('.run-error-screen');
      await hold(page, 'environment');
      await page.click('.run-error-panel .btn-primary');
      await wait_kept(page, 'environment');
    },
    answered: 'environment',
    async settled(page) {
      await queue_empty(page);
      assert.equal((await invokes(page, 'start_run')).length, 1);
    },
  },
];

test('answers that come after the user moved on change no screen', async (t) => {
  for (const { flow, begin, answered, settled, back_home } of moved_on) {
    await t.test(flow, async () => {
      const page = await app_page();
      await begin(page);
      await page.evaluate(() => window.__tarn.home_screen('back'));
      await page.waitForSelector('.screen-home');
      // (Its list may wait behind the kept answer.)
      await page.click('.history-link');
      await page.waitForSelector('.history-screen');
      if (back_home) {
        await page.click('.history-screen >> text=Back');
        await page.waitForSelector('.screen-home');
      }
      await mark_screen(page);
      await let_go(page, answered);
      assert.equal(await release(page, answered), true, flow);
      await queue_empty(page);
      await page.evaluate(() => window.__tarn.invoke_command('list_runs', { offset: 0, query: '', mode: 'all', status: 'all' }));
      await settled?.(page);
      assert.equal(await same_screen(page), true, `${flow}: ${await shown(page)}`);
      assert.equal(await page.$$eval('.running-screen, .results-screen', (s) => s.length), 0, flow);
      await page.close();
    });
  }
});

test('a locate whose installation check answers after the user moved on builds nothing over their screen', async () => {
  const page = await app_page();
  await page.evaluate((root) => {
    window.__answers.locate_tarn = `${root}-other`;
    window.__tarn.status_bar_folder(root, window.__tarn.locate_from_status_bar);
  }, ROOT);
  await hold(page, 'installation_check');
  await page.click('#status-path .status-edit');
  await wait_kept(page, 'installation_check');
  await page.click('.history-link');
  await page.waitForSelector('.history-screen');
  await mark_screen(page);
  await let_go(page, 'installation_check');
  await release(page, 'installation_check', { value: { ok: true, root: `${ROOT}-other`, tarnCompiled: false } });
  await page.evaluate(() => window.__tarn.invoke_command('list_runs', { offset: 0, query: '', mode: 'all', status: 'all' }));
  assert.deepEqual(await invokes(page, 'build_tarn'), []);
  assert.equal(await same_screen(page), true, await shown(page));
  // The page still takes the new checkout's environment.
  await wait_invokes(page, 'environment');
  await page.close();
});

test("the start's system check answering after the user moved on keeps the user's screen and holds the report", async () => {
  const page = await app_page({ boot: true });
  await hold(page, 'system_report');
  await page.evaluate((installed) => window.__fake.settle('installation_check', { value: installed }), {
    ok: true,
    root: ROOT,
    tarnCompiled: true,
  });
  await page.waitForFunction(() => document.querySelector('.waiting-title')?.textContent === 'Reading your memory system');
  await wait_kept(page, 'system_report');
  // As the "Previous results" of a kept incomplete run's dialog would.
  await page.evaluate(() => {
    window.__tarn.history_screen('forward');
  });
  await page.waitForSelector('.history-screen');
  await mark_screen(page);
  await let_go(page, 'system_report');
  await release(page, 'system_report');
  await page.waitForFunction(() => window.__tarn.page_system_report() !== null);
  await queue_empty(page);
  assert.equal(await same_screen(page), true, await shown(page));
  // Back leads home, which now has the report to show.
  await page.click('.history-screen >> text=Back');
  await page.waitForSelector('.screen-home');
  await page.close();
});

test('the cancel question closes when its run ends; the results take the focus', async () => {
  const page = await app_page();
  await page.click('.mode-quick');
  await wait_invokes(page, 'start_run');
  await page.click('.run-cancel');
  await page.waitForSelector('.confirm-dialog');
  await page.evaluate((root) => window.__send('run:done', { folder: `${root}/measuring_gui_quick_x`, mode: 'quick' }), ROOT);
  await page.waitForSelector('.results-screen');
  await page.waitForFunction(() => !document.querySelector('.confirm-dialog'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Your system profile');
  await queue_empty(page);
  assert.deepEqual(await invokes(page, 'cancel_run'), []);
  await page.close();
});

// A double click on what opens a dialog: the dropped second press leaves the
// dialog's own first focus where it is.
const double_clicks = [
  {
    opener: "the run screen's Cancel",
    async open(page) {
      await page.click('.mode-quick');
      await wait_invokes(page, 'start_run');
      return '.run-cancel';
    },
    focused: 'Cancel and keep data',
  },
  {
    opener: "a run card's Delete",
    async open(page) {
      await open_browser_screen(page);
      return '.run-card .run-link-danger';
    },
    focused: 'Keep run',
  },
  {
    opener: 'Restore encrypted',
    async open(page) {
      await open_browser_screen(page);
      return '.history-restore';
    },
    focused: 'password',
  },
  {
    opener: 'Export encrypted',
    async open(page) {
      await open_browser_screen(page);
      await page.click('.run-card >> text=View results');
      await page.waitForSelector('.results-screen .results-export');
      return '.results-export';
    },
    focused: 'password',
  },
];

test('a double click that opens a dialog leaves the focus on what the dialog focuses', async (t) => {
  for (const { opener, open, focused } of double_clicks) {
    await t.test(opener, async () => {
      const page = await app_page();
      const selector = await open(page);
      await page.dblclick(selector);
      await page.waitForSelector('[aria-modal="true"]');
      const active = await page.evaluate(() => {
        const element = document.activeElement;
        return { in_dialog: Boolean(element.closest('[aria-modal="true"]')), text: element.type === 'password' ? 'password' : element.textContent };
    });
    assert.deepEqual(active, { in_dialog: true, text: focused }, opener);
    await page.close();
    });
  }
});

// Every way a dialog (or the menu, or the enlarged chart) closes under a
// click: a double click on it ends where one click ends. A trap button is
// laid in the screen beneath, right under the clicked control: the second
// press of a double click must not reach it, nor anything else the overlay
// uncovered. Each case: how to open it, the control to click, the commands
// whose answers are kept back until both presses are in (the work the click
// began is still under way at the second press, as with a real backend) and
// when the click's work has ended (`ended`, run in the page with
// `ended_with`).
const no_dialog = () => !document.querySelector('[aria-modal="true"], .context-menu');
const home = () => document.querySelector('#app > .screen-home');
// Whether the command was sent that often, and a dialog stands again.
const asked_again = ([name, count]) =>
  window.__fake.invokes.filter((i) => i.name === name).length === count && document.querySelector('.feedback-dialog');
// Rows of one dialog's closing controls: [label, ended, ended_with, kept]
// each, all opened the same way (open(page, label)).
const dialog_rows = (prefix, dialog, rows, open) =>
  rows.map(([label, ended, ended_with, kept = []]) => ({
    name: `${prefix}: ${label}`,
    open: (page) => open(page, label),
    control: `${dialog} >> text="${label}"`,
    ended,
    ended_with,
    kept,
  }));
const closing_clicks = [
  {
    name: 'close question: Keep Tarn open',
    async open(page) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('.close-app-dialog');
    },
    control: '.close-app-dialog >> text="Keep Tarn open"',
    ended: no_dialog,
  },
  ...dialog_rows('cancel question', '.confirm-dialog', [
    ['Continue benchmark', no_dialog],
    ['Cancel and keep data', home],
    ['Cancel and delete data', home],
  ], async (page) => {
    await page.click('.mode-quick');
    await wait_invokes(page, 'start_run');
    await page.click('.run-cancel');
    await page.waitForSelector('.confirm-dialog');
  }),
  ...dialog_rows('delete question of a card', '.delete-run-dialog', [
    ['Keep run', no_dialog],
    ['Delete run', () => document.querySelectorAll('.run-card').length === 2, undefined, ['delete_run']],
  ], async (page) => {
    await open_browser_screen(page);
    await page.click('.run-card:nth-child(1) >> text=Delete');
    await page.waitForSelector('.delete-run-dialog');
  }),
  ...dialog_rows('delete question of Delete shown', '.delete-run-dialog', [
    ['Keep runs', no_dialog],
    ['Delete runs', () => document.querySelector('.history-match-count')?.textContent === '0 of 0 runs', undefined, ['delete_run']],
  ], async (page) => {
    await open_browser_screen(page);
    await page.click('.history-clear');
    await page.waitForSelector('.delete-run-dialog');
  }),
  ...dialog_rows('folder could not be opened', '.feedback-dialog', [
    ['Close', no_dialog],
    ['Try again', asked_again, ['open_folder', 2], ['open_folder']],
  ], async (page) => {
    await page.evaluate(() => (window.__answers.open_folder = () => Promise.reject('No file manager.')));
    await open_browser_screen(page);
    await page.click('.run-card:nth-child(1) >> text=Open folder');
    await page.waitForSelector('.feedback-dialog');
  }),
  ...dialog_rows('run could not be deleted', '.feedback-dialog', [
    ['Close', no_dialog],
    ['Retry deletion', asked_again, ['delete_run', 2], ['delete_run']],
  ], async (page) => {
    await page.evaluate(() => (window.__answers.delete_run = () => Promise.reject('Permission denied.')));
    await open_browser_screen(page);
    await ask_card_delete(page);
    await page.waitForSelector('.feedback-dialog');
  }),
  ...dialog_rows('export could not be saved', '.feedback-dialog', [
    ['Close', no_dialog],
    ['Try again', asked_again, ['save_results', 2], ['save_results']],
  ], async (page) => {
    await page.evaluate(() => (window.__answers.save_results = () => Promise.reject('Permission denied.')));
    await open_results(page);
    await page.click('.results-save');
    await page.waitForSelector('.feedback-dialog');
  }),
  {
    name: 'export dialog: Cancel',
    async open(page) {
      await open_results(page);
      await page.click('.results-export');
      await page.waitForSelector('.archive-dialog');
    },
    control: '.archive-dialog >> text="Cancel"',
    ended: no_dialog,
  },
  {
    name: 'export dialog: Done',
    async open(page) {
      await page.evaluate(() => (window.__answers.export_encrypted_run = '/home/user/run.tarn'));
      await open_results(page);
      await page.click('.results-export');
      await page.fill('.archive-dialog input >> nth=0', 'correct horse battery');
      await page.fill('.archive-dialog input >> nth=1', 'correct horse battery');
      await page.click('.archive-dialog button[type=submit]');
      await page.waitForSelector('.archive-dialog >> text="Done"');
    },
    control: '.archive-dialog >> text="Done"',
    ended: no_dialog,
  },
  ...dialog_rows('restore dialog', '.archive-dialog', [
    ['Cancel', no_dialog],
    ['Done', () => !document.querySelector('[aria-modal="true"]') && document.querySelector('.history-match-count')?.textContent === '3 of 3 runs'],
    ['View results', () => document.querySelector('#app > .results-screen .tile'), undefined, ['list_runs']],
  ], async (page, label) => {
    await page.evaluate((folder) => (window.__answers.import_encrypted_run = folder), run_entry(2).folder);
    await open_browser_screen(page);
    await page.click('.history-restore');
    await page.waitForSelector('.archive-dialog');
    if (label === 'Cancel') return;
    await page.fill('.archive-dialog input', 'correct horse battery');
    await page.click('.archive-dialog button[type=submit]');
    await page.waitForSelector('.archive-dialog >> text="Done"');
  }),
  {
    name: 'the enlarged chart: Close',
    async open(page) {
      await page.evaluate(() => {
        window.__answers.load_metrics = { ...window.__answers.load_metrics, curves: [{ ratio: 100, points: [[5, 90], [10, 95], [20, 140]] }] };
      });
      await open_results(page);
      await page.click('.results-screen .chart-enlarge');
      await page.waitForSelector('.overlay .sheet');
    },
    control: '.overlay .sheet >> text="Close"',
    ended: no_dialog,
  },
  {
    name: 'the right-click menu: Open folder',
    async open(page) {
      await open_browser_screen(page);
      // At the card's place, without scrolling its list: a scroll closes the menu.
      const { x, y } = await page.$eval('.run-card:nth-child(1) .run-when', (element) => {
        const box = element.getBoundingClientRect();
        return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      });
      await page.mouse.click(x, y, { button: 'right' });
      await page.waitForSelector('.context-menu');
    },
    control: '.context-menu >> text="Open folder"',
    ended: () => !document.querySelector('.context-menu') && window.__fake.invokes.some((i) => i.name === 'open_folder'),
  },
];

// What a click left: the screen, the dialogs, the commands sent since the
// mark and whether the trap was pressed.
const click_outcome = (page) =>
  page.evaluate(() => ({
    screen: document.querySelector('#app > *')?.className ?? null,
    dialogs: [...document.querySelectorAll('[aria-modal="true"] h2')].map((h) => h.textContent),
    commands: window.__fake.invokes.slice(window.__mark).map((i) => i.name),
    trap_pressed: window.__trap_pressed,
  }));

// Lays a button in the screen right under the control, and marks the
// commands sent so far.
const lay_trap = (page, control) =>
  page.locator(control).evaluate((element) => {
    const box = element.getBoundingClientRect();
    const trap = document.createElement('button');
    Object.assign(trap.style, {
      position: 'fixed',
      left: `${box.left}px`,
      top: `${box.top}px`,
      width: `${box.width}px`,
      height: `${box.height}px`,
      zIndex: '50',
    });
    window.__trap_pressed = false;
    trap.addEventListener('mousedown', () => (window.__trap_pressed = true));
    trap.addEventListener('click', () => (window.__trap_pressed = true));
    document.querySelector('#app > *').append(trap);
    window.__mark = window.__fake.invokes.length;
  });

test('a double click on what closes a dialog, the menu or the enlarged chart ends where one click ends', async (t) => {
  for (const { name, open, control, ended, ended_with, kept = [] } of closing_clicks) {
    await t.test(name, async () => {
      const outcomes = [];
      for (const count of [1, 2]) {
        const page = await app_page();
        await open(page);
        await lay_trap(page, control);
        await hold(page, ...kept);
        await page.locator(control).click({ clickCount: count });
        await let_go(page, ...kept);
        for (const command of kept) while (await release(page, command));
        await page.waitForFunction(ended, ended_with);
        await queue_empty(page);
        outcomes.push(await click_outcome(page));
        await page.close();
      }
      assert.equal(outcomes[0].trap_pressed, false, name);
      assert.deepEqual(outcomes[1], outcomes[0], name);
    });
  }
});

test('after keyboard use the focus the page moves shows its ring', async () => {
  const page = await app_page();
  await page.click('.mode-quick');
  await wait_invokes(page, 'start_run');
  await page.focus('.run-cancel');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.confirm-dialog');
  const ring = () =>
    page.evaluate(() => ({ text: document.activeElement.textContent, visible: document.activeElement.matches(':focus-visible') }));
  assert.deepEqual(await ring(), { text: 'Cancel and keep data', visible: true });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.confirm-dialog'));
  assert.deepEqual(await ring(), { text: 'Cancel', visible: true });
  // After a pointer press, focus moved by the page shows none.
  await page.click('.run-cancel');
  await page.waitForSelector('.confirm-dialog');
  assert.deepEqual(await ring(), { text: 'Cancel and keep data', visible: false });
  await page.close();
});

// What the browser shows of itself: the columns busy, "Load more" and
// "Delete shown" off, and for each card whether its actions are on or off.
const browser_state = (page) =>
  page.evaluate(() => ({
    busy: document.querySelector('.history-columns').getAttribute('aria-busy') === 'true',
    more_off: document.querySelector('.history-more').disabled,
    delete_shown_off: document.querySelector('.history-clear').disabled,
    cards: [...document.querySelectorAll('.run-card')].map((card) => {
      const off = [...card.querySelectorAll('.run-actions button')].map((button) => button.disabled);
      return off.every(Boolean) ? 'off' : off.some(Boolean) ? 'mixed' : 'on';
    }),
  }));

// The listing says there is more, so that "Load more" shows.
const runs_with_more = (page) =>
  page.evaluate(() => {
    window.__answers.list_runs = () => ({ runs: window.__runs, total: window.__runs.length + 1, nextOffset: window.__runs.length });
  });

const deletions = [
  { how: '"Delete shown"', ask: ask_delete_shown, cards: ['off', 'off', 'off'] },
  { how: "a card's Delete", ask: ask_card_delete, cards: ['off', 'on', 'on'] },
];

test('while runs are deleted the browser is busy and their cards offer no action', async (t) => {
  for (const { how, ask, cards } of deletions) {
    await t.test(how, async () => {
      const page = await app_page();
      await runs_with_more(page);
      await open_browser_screen(page);
      await page.waitForSelector('.history-more:not([hidden]):not([disabled])');
      await deletion_kept_back(page, ask);
      assert.deepEqual(await browser_state(page), { busy: true, more_off: true, delete_shown_off: true, cards });
      // The focus that stood on what is now off went to the screen's heading.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Previous results');
      await let_go(page, 'delete_run');
      await release(page, 'delete_run');
      await queue_empty(page);
      const left = cards.filter((card) => card === 'on').length;
      await page.waitForFunction((n) => document.querySelectorAll('.run-card').length === n, left);
      assert.deepEqual(await browser_state(page), {
        busy: false,
        more_off: false,
        delete_shown_off: left === 0,
        cards: cards.filter((card) => card === 'on'),
      });
      assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
      await page.close();
    });
  }
});

test('a later visit of the browser during a deletion shows it, and lists the runs again when it ends', async () => {
  const page = await app_page();
  await open_browser_screen(page);
  await deletion_kept_back(page, ask_delete_shown);
  await page.click('.history-screen >> text=Back');
  await page.waitForSelector('.screen-home');
  await page.click('.history-link');
  await page.waitForSelector('.history-screen');
  await mark_screen(page);
  // The first run goes; the list asked by this visit waits behind the rest
  // of the deletion, and the browser is busy meanwhile.
  await release(page, 'delete_run');
  await wait_kept(page, 'delete_run');
  assert.deepEqual(await browser_state(page), { busy: true, more_off: true, delete_shown_off: true, cards: [] });
  await let_go(page, 'delete_run');
  await release(page, 'delete_run');
  await queue_empty(page);
  await page.waitForFunction(() => document.querySelector('.history-match-count')?.textContent === '0 of 0 runs');
  const sent = await page.evaluate(() => window.__fake.invokes.map((i) => i.name).filter((n) => n === 'delete_run' || n === 'list_runs'));
  assert.deepEqual(sent.slice(0, 4), ['list_runs', 'delete_run', 'delete_run', 'delete_run']);
  assert.ok(sent.slice(4).every((name) => name === 'list_runs'), sent.join(', '));
  assert.deepEqual(await browser_state(page), { busy: false, more_off: false, delete_shown_off: true, cards: [] });
  assert.equal(await same_screen(page), true);
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  await page.close();
});

// Where the user is when a folder choice fails: the error always shows as a
// dialog in the page, taking the focus; the set-up choice replaces the screen
// only while the screen the choice began on is still shown.
const failed_choices = [
  { where: 'still on the home screen', async move() {}, screen: /setup-choice-screen/ },
  {
    where: 'on Previous results',
    async move(page) {
      await page.click('.history-link');
      await page.waitForSelector('.history-screen');
    },
    screen: /history-screen/,
  },
  {
    where: 'on a run started meanwhile',
    async move(page) {
      await page.click('.mode-quick');
      await page.waitForSelector('.running-screen');
    },
    screen: /running-screen/,
  },
];

test('a folder choice that fails shows its error over wherever the user is', async (t) => {
  for (const { where, move, screen } of failed_choices) {
    await t.test(where, async () => {
      const page = await app_page();
      await page.evaluate((root) => window.__tarn.status_bar_folder(root, window.__tarn.locate_from_status_bar), ROOT);
      await hold(page, 'locate_tarn');
      await page.click('#status-path .status-edit');
      await wait_kept(page, 'locate_tarn');
      await move(page);
      await let_go(page, 'locate_tarn');
      await release(page, 'locate_tarn', { error: 'The selected folder is not a Tarn checkout.' });
      await page.waitForSelector('.setup-error-dialog');
      assert.match(await shown(page), screen);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Try again');
      await page.close();
    });
  }
});

test('"Change folder" waits while any workspace command waits or runs', async () => {
  const page = await app_page();
  const folder_off = () => page.$eval('#status-path .status-edit', (button) => button.disabled);
  for (const name of ['delete_run', 'list_runs', 'load_metrics', 'saved_results', 'export_encrypted_run', 'import_encrypted_run']) {
    await hold(page, name);
    await page.evaluate((n) => {
      window.__tarn.invoke_command(n, {}).catch(() => {});
    }, name);
    await wait_kept(page, name);
    assert.equal(await folder_off(), true, name);
    await let_go(page, name);
    await release(page, name, { value: null });
    await queue_empty(page);
    assert.equal(await folder_off(), false, name);
  }
  await page.close();
});
