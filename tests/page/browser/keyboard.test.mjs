// The keyboard on real screens: Escape closes the innermost thing first,
// and the focus never falls to the body: "Load more" hands it to what it
// loaded, "Change folder" gets it back when its folder picker closes, a
// control disabled while it works gets it back (or its stand-in on a rebuilt
// screen does), and every scroll box takes it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser } from './support.mjs';
import { blocked_report, full_metrics, ready_report, saved_run, started_compiled } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const FOLDER = '/work/Tarn/measuring_gui_full_2025-03-07T09-05-00';

async function home_page(answers = {}) {
  const page = await session.open_page({ answers: { ...started_compiled, ...answers } });
  await page.waitForSelector('#app > .screen-home .system-card .hint');
  return page;
}

// The results view of a saved run, filled; Back counts in window.__back.
async function results_page() {
  const page = await session.open_page();
  await page.evaluate(
    ([folder, metrics]) => {
      window.__back = 0;
      const view = window.__tarn.results_screen('full', folder, () => window.__back++, true, null);
      window.__tarn.replace_content(document.getElementById('app'), [view.element]);
      view.fill(metrics);
    },
    [FOLDER, full_metrics],
  );
  await page.waitForSelector('.results-screen .tile .hint');
  return page;
}

const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e === document.body ? 'body' : e.getAttribute('aria-label') || e.textContent.trim();
  });
const bubbles = (page) => page.$$eval('.hint-bubble', (list) => list.length);
const close_question = (page) => page.$$eval('.close-app-dialog', (list) => list.length);

// --- Escape with a help bubble open ------------------------------------------

const bubble_cases = [
  { screen: 'home', opened_by: 'focus', open: home_page, hint: '.system-card .hint' },
  { screen: 'home', opened_by: 'hover', open: home_page, hint: '.system-card .hint' },
  { screen: 'results', opened_by: 'focus', open: results_page, hint: '.tile .hint' },
  { screen: 'results', opened_by: 'hover', open: results_page, hint: '.tile .hint' },
];

for (const { screen, opened_by, open, hint } of bubble_cases) {
  test(`on ${screen}, Escape closes a bubble opened by ${opened_by} and nothing else`, async () => {
    const page = await open();
    const screen_class = () => page.$eval('#app > div', (d) => d.className);
    const before = await screen_class();
    if (opened_by === 'focus') await page.focus(hint);
    else await page.hover(hint);
    assert.equal(await bubbles(page), 1);
    await page.keyboard.press('Escape');
    assert.equal(await bubbles(page), 0, 'the bubble closed');
    assert.equal(await close_question(page), 0, 'no close question');
    assert.equal(await screen_class(), before, 'the screen stayed');
    assert.equal(await page.evaluate(() => window.__back ?? 0), 0, 'Back was not pressed');
    // The next Escape is the screen's.
    await page.keyboard.press('Escape');
    if (screen === 'home') await page.waitForSelector('.close-app-dialog');
    else assert.equal(await page.evaluate(() => window.__back), 1);
    await page.close();
  });
}

test('a bubble that Escape closed stays closed when the focus comes back to its button; a new visit opens it', async () => {
  const page = await home_page();
  await page.focus('.system-card .hint');
  const hint_label = await focused(page);
  await page.keyboard.press('Escape');
  assert.equal(await bubbles(page), 0);
  // The close question, and Escape there gives the focus back to the button.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.close-app-dialog');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.close-app-dialog') === null);
  await page.waitForFunction((label) => document.activeElement.getAttribute('aria-label') === label, hint_label);
  assert.equal(await bubbles(page), 0, 'the bubble did not open again');
  // The focus moved on and came back: the bubble opens.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), hint_label);
  assert.equal(await bubbles(page), 1);
  await page.close();
});

test('in the enlarged chart Escape closes its bubble, then the chart; the bubble opens again once the focus moved on inside', async () => {
  const page = await results_page();
  await page.click('.chart-enlarge');
  await page.waitForSelector('.overlay .sheet .chart');
  await page.focus('.sheet .hint');
  const hint_label = await focused(page);
  assert.equal(await bubbles(page), 1);
  await page.keyboard.press('Escape');
  assert.equal(await bubbles(page), 0);
  assert.equal(await page.$$eval('.overlay .sheet', (s) => s.length), 1, 'the chart stays open');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), hint_label);
  assert.equal(await bubbles(page), 1, 'the bubble opens again');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.overlay .sheet') === null);
  await page.close();
});

// --- "Load more" by keyboard --------------------------------------------------

// The second page of the list as list_runs answers it, and where the focus
// goes once it has come: [its label, the column and the first figure of
// the card it is in].
const NO_DATA = { complete: false, hasData: false, status: 'failed' };
const more_cases = [
  {
    name: 'the first new run (a quick one, in the second column) takes the focus',
    second: { value: { runs: [saved_run(24), saved_run(25)], total: 26, nextOffset: null } },
    focus: ['View results', 'quick', '44.0GB/s'],
  },
  {
    name: 'a first new run without data: its first control',
    second: { value: { runs: [saved_run(25, NO_DATA), saved_run(26)], total: 26, nextOffset: null } },
    focus: ['Open folder', 'full', null],
  },
  {
    name: 'nothing new and more to come: "Load more" keeps it',
    second: { value: { runs: [], total: 30, nextOffset: 30 } },
    focus: ['Load more', null, null],
  },
  {
    name: 'a failure: Try again takes it',
    second: { error: 'The workspace could not be read.' },
    focus: ['Try again', null, null],
  },
];

for (const { name, second, focus } of more_cases) {
  test(`"Load more" by keyboard: ${name}`, async () => {
    const first = Array.from({ length: 24 }, (_, i) => saved_run(i));
    const page = await session.open_page({
      answers: { list_runs: [{ value: { runs: first, total: 26, nextOffset: 24 } }, second] },
    });
    await page.evaluate((report) => window.__tarn.hold_system_report(report), ready_report);
    await page.evaluate(() => window.__tarn.history_screen('forward'));
    await page.focus('.history-more');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'list_runs').length === 2);
    await page.waitForFunction(() => document.querySelector('.history-columns').getAttribute('aria-busy') === null);
    const where = await page.evaluate(() => {
      const e = document.activeElement;
      const card = e.closest('.run-card');
      return [
        e === document.body ? 'body' : e.textContent.trim(),
        card ? card.closest('.history-column').dataset.mode : null,
        card?.querySelector('.run-figure-value')?.textContent ?? null,
      ];
    });
    assert.deepEqual(where, focus);
    await page.close();
  });
}

// --- The data table's scroll box ----------------------------------------------

test('the data table scrolls by keyboard: its box takes the focus and is named by the caption', async () => {
  const page = await results_page();
  await page.click('.curve-data summary');
  await page.waitForSelector('.curve-data table');
  const box = page.getByRole('region', { name: '100% reads / 0% writes' });
  assert.equal(await box.count(), 1, 'a region named by the caption');
  // Tab from the mix selector reaches the box.
  await page.focus('.curve-data select');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('table-scroll')), true);
  const scrolled = () => page.$eval('.table-scroll', (b) => [b.scrollTop, b.scrollHeight > b.clientHeight]);
  assert.deepEqual(await scrolled(), [0, true]);
  const page_scroll = await page.$eval('#app', (a) => a.scrollTop);
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.querySelector('.table-scroll').scrollTop > 0);
  assert.equal(await page.$eval('#app', (a) => a.scrollTop), page_scroll, 'the page itself did not scroll');
  // Another mix: the box keeps its name from the caption.
  await page.selectOption('.curve-data select', '1');
  assert.equal(await page.getByRole('region', { name: '50% reads / 50% writes' }).count(), 1);
  // Paging by keyboard: the focus stays on the page button while it can go
  // on, and passes to the rows when the button reaches the end.
  const paged = () =>
    page.evaluate(() => [document.querySelector('.table-status').textContent, document.activeElement.className || document.activeElement.textContent]);
  await page.focus('text=Next points');
  await page.keyboard.press('Enter');
  assert.deepEqual(await paged(), ['51\u2013100 of 120 points', 'btn btn-ghost']);
  await page.keyboard.press('Enter');
  assert.deepEqual(await paged(), ['101\u2013120 of 120 points', 'table-scroll']);
  await page.focus('text=Previous points');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  assert.deepEqual(await paged(), ['1\u201350 of 120 points', 'table-scroll']);
  await page.close();
});

// --- "Change folder" and its folder picker ----------------------------------

const folder_cases = [
  { name: 'the picker closed: "Change folder" gets the focus back', elsewhere: false },
  { name: 'the focus moved on meanwhile: it stays there', elsewhere: true },
];

for (const { name, elsewhere } of folder_cases) {
  test(`"Change folder" by keyboard: ${name}`, async () => {
    const page = await home_page({ locate_tarn: 'hold' });
    await page.focus('#status-path .status-edit');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'locate_tarn'));
    assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), true, 'unavailable while the picker is open');
    if (elsewhere) await page.focus('#live-plot');
    // Escape in the picker: no folder.
    await page.evaluate(() => window.__fake.settle('locate_tarn', { value: null }));
    await page.waitForFunction(() => !document.querySelector('#status-path .status-edit').disabled);
    const wanted = elsewhere ? 'live-plot' : 'Change Tarn folder';
    await page.waitForFunction(
      (w) => document.activeElement.id === w || document.activeElement.getAttribute('aria-label') === w,
      wanted,
      { timeout: 5000 },
    );
    await page.close();
  });
}

// --- Controls disabled while they work ------------------------------------------

// Each control pressed by keyboard on the home screen (first shown with
// `answers`). The command it sends, `command`, is held until the focus has
// left the control, as it does while the control is disabled (to the body,
// or to the dialog that holds it), and then
// answered with `outcome`; `done` waits for the end of the work
// (window.__pressed is the control pressed); `focus` is where the focus is
// then.
const BLOCKED = { value: blocked_report };
const working_cases = [
  {
    name: 'Grant access that fails gets the focus back',
    answers: { system_report: BLOCKED },
    command: 'grant_counter_access',
    outcome: { error: 'pkexec was dismissed.' },
    control: '.grant-access',
    done: (page) => page.waitForFunction(() => !document.querySelector('.counter-access-error').hidden),
    focus: 'Grant access',
  },
  {
    name: 'Grant access granted, the recheck still blocked: the rebuilt screen\'s Grant access takes it',
    answers: { system_report: BLOCKED },
    command: 'grant_counter_access',
    outcome: { value: {} },
    control: '.grant-access',
    done: (page) => page.waitForFunction(() => !window.__pressed.isConnected && document.querySelector('.grant-access')),
    focus: 'Grant access',
  },
  {
    name: 'Recheck that finds the machine still blocked: the rebuilt screen\'s Recheck takes it',
    answers: { system_report: BLOCKED },
    command: 'system_report',
    outcome: BLOCKED,
    control: '.recheck-system',
    done: (page) => page.waitForFunction(() => !window.__pressed.isConnected && document.querySelector('.recheck-system')),
    focus: 'Recheck system',
  },
  {
    name: 'Recheck that finds the machine ready: no Recheck any more, the heading takes it',
    answers: { system_report: BLOCKED },
    command: 'system_report',
    outcome: { value: ready_report },
    control: '.recheck-system',
    done: (page) => page.waitForFunction(() => !window.__pressed.isConnected),
    focus: 'Characterise your memory system',
  },
  {
    name: 'Recheck that fails gets it back when its dialog closes',
    answers: { system_report: BLOCKED },
    command: 'system_report',
    outcome: { error: 'Dry run hung.' },
    control: '.recheck-system',
    done: async (page) => {
      await page.waitForSelector('.feedback-dialog');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('.feedback-dialog'));
    },
    focus: 'Recheck system',
  },
  {
    name: 'Close Tarn that fails gets it back',
    answers: {},
    command: 'close_application',
    outcome: { error: 'The workers are still stopping.' },
    control: '.close-app-dialog .btn-primary',
    open: async (page) => {
      await page.keyboard.press('Escape');
      await page.waitForSelector('.close-app-dialog');
    },
    done: (page) => page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.'),
    focus: 'Close Tarn',
  },
];

for (const { name, answers, command, outcome, control, open, done, focus } of working_cases) {
  test(`by keyboard, ${name}`, { timeout: 20000 }, async () => {
    const page = await home_page(answers);
    if (open) await open(page);
    await page.evaluate(
      ([selector, held]) => {
        window.__pressed = document.querySelector(selector);
        window.__fake.respond = (asked) =>
          asked === held
            ? new Promise((resolve, reject) => {
                window.__release = (o) => (o.error !== undefined ? reject(o.error) : resolve(o.value));
              })
            : undefined;
      },
      [control, command],
    );
    await page.focus(control);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__release && document.activeElement !== window.__pressed);
    await page.evaluate((o) => window.__release(o), outcome);
    await done(page);
    assert.equal(await focused(page), focus);
    await page.close();
  });
}

// The delete questions answered "Keep": the focus is back on the button that
// asked.
const keep_cases = [
  { name: 'a card\'s Delete', control: '.run-card .run-link-danger', focus: 'Delete' },
  { name: '"Delete shown"', control: '.history-clear', focus: 'Delete shown' },
];

for (const { name, control, focus } of keep_cases) {
  test(`by keyboard, ${name} answered Keep gets the focus back`, async () => {
    const page = await session.open_page({
      answers: { list_runs: { value: { runs: [saved_run(1), saved_run(2)], total: 2, nextOffset: null } } },
    });
    await page.evaluate((report) => window.__tarn.hold_system_report(report), ready_report);
    await page.evaluate(() => window.__tarn.history_screen('forward'));
    await page.waitForSelector(`${control}:not([disabled])`);
    await page.focus(control);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.delete-run-dialog');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.delete-run-dialog'));
    assert.equal(await focused(page), focus);
    await page.close();
  });
}

// --- Scroll boxes -----------------------------------------------------------------

test('each previous-results column scrolls by keyboard: its list takes the focus and is named by the column', async () => {
  const runs = Array.from({ length: 24 }, (_, i) => saved_run(i));
  const page = await session.open_page({
    answers: { list_runs: { value: { runs, total: 24, nextOffset: null } } },
    viewport: { width: 1120, height: 760 },
  });
  await page.evaluate((report) => window.__tarn.hold_system_report(report), ready_report);
  await page.evaluate(() => window.__tarn.history_screen('forward'));
  await page.waitForSelector('.history-list .run-card');
  for (const [title, mode] of [
    ['Full runs', 'full'],
    ['Quick evaluations', 'quick'],
  ]) {
    const list = page.getByRole('region', { name: title });
    assert.equal(await list.count(), 1, `a region named ${title}`);
    const selector = `.history-column[data-mode="${mode}"] .history-list`;
    assert.deepEqual(await page.$eval(selector, (l) => [l.tabIndex, l.scrollTop, l.scrollHeight > l.clientHeight]), [0, 0, true]);
    await page.focus(selector);
    await page.keyboard.press('PageDown');
    await page.waitForFunction((s) => document.querySelector(s).scrollTop > 0, selector);
  }
  await page.close();
});
