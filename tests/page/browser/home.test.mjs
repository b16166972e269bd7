// The home screen, the tier screen, the system check card, the close
// confirmation from the home screen and the run error screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser } from './support.mjs';
import { blocked_report, environment, failed_report, ready_report, started_compiled } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const screen = (page, selector) => page.waitForSelector(`#app > ${selector}`);
const text = (page, selector) => page.$eval(selector, (element) => element.textContent);
const rows = (page) =>
  page.$$eval('.system-group', (groups) =>
    groups.map((g) => [g.querySelector('h3').textContent, ...[...g.querySelectorAll('.system-fact')].map((r) => `${r.querySelector('.k').textContent}=${r.querySelector('.v').textContent}`)]),
  );

async function home(answers = {}, options = {}) {
  const page = await session.open_page({ ...options, answers: { ...started_compiled, ...answers } });
  await screen(page, '.screen-home');
  return page;
}

test('the home screen shows the two modes, the live curves switch and a ready card', async () => {
  const page = await home();
  const state = await page.evaluate(() => ({
    heading: document.querySelector('.home-head h1').textContent,
    modes: [...document.querySelectorAll('.mode')].map((m) => [m.className, m.querySelector('.mode-title').textContent, m.disabled]),
    live: document.getElementById('live-plot').checked,
    status: document.querySelector('.system-status').textContent,
    recheck: document.querySelector('.recheck-system') !== null,
  }));
  assert.deepEqual(state, {
    heading: 'Characterise your memory system',
    modes: [
      ['card mode mode-full', 'Full run', false],
      ['card mode mode-quick', 'Quick evaluation', false],
    ],
    live: false,
    status: 'Ready',
    recheck: false,
  });
  // Brief hides the info issue and the facts outside the brief set.
  assert.deepEqual(await rows(page), [
    ['System', 'Operating system=Linux 6.1', 'CPU=Example CPU 9000', 'Cores=8'],
    ['Memory', 'Type=DDR5', 'Total size=32 GB', 'Channels=?'],
    ['Measurement', 'Bandwidth backend=software'],
  ]);
  await page.click('text=Advanced');
  const advanced = await rows(page);
  assert.equal(advanced.length, 4);
  assert.deepEqual(advanced[3], ['Checks', 'Turbo boost=Unknown']);
  // The level survives a rebuild of the screen.
  await page.click('#live-plot');
  await page.click('.mode-full');
  await screen(page, '.tier-screen');
  assert.deepEqual(await page.$$eval('.tier-duration', (list) => list.map((e) => e.textContent)), ['~1h', '~6h', '~24h']);
  // Each card is named from its parts, the duration's number and unit apart.
  assert.deepEqual(await page.$$eval('.tier', (list) => list.map((e) => e.getAttribute('aria-label'))), [
    '~1 h, Lite, 15 points per ratio. Curve shape and saturation, with lighter sampling.',
    '~6 h, Standard, 50 points per ratio. Balanced detail across the full load range. Recommended',
    '~24 h, Detailed, 200 points per ratio. Dense sampling for detailed analysis and publication figures.',
  ]);
  assert.deepEqual(await page.$$eval('.badge', (list) => list.map((e) => [e.className, e.getAttribute('aria-hidden')])), [
    ['badge is-placeholder', 'true'],
    ['badge', null],
    ['badge is-placeholder', 'true'],
  ]);
  await page.keyboard.press('Escape');
  await screen(page, '.screen-home');
  assert.equal(await page.$eval('#live-plot', (c) => c.checked), true);
  assert.equal(await page.$eval('.level-option[aria-pressed="true"]', (b) => b.textContent), 'Advanced');
  await page.close();
});

test('a blocked machine: diagnosis in place of the counters, the grant and the recheck', async () => {
  const page = await home({
    system_report: [{ value: blocked_report }, { value: ready_report }],
    grant_counter_access: [{ error: 'pkexec was dismissed.' }, { value: {} }],
  });
  const state = await page.evaluate(() => ({
    status: document.querySelector('.system-status').className,
    modes: [...document.querySelectorAll('.mode')].map((m) => m.disabled),
    grant: document.querySelector('.grant-access').textContent,
    recheck: document.querySelector('.recheck-system').className,
    copy: document.querySelector('.copy-hint')?.getAttribute('aria-label'),
  }));
  assert.deepEqual(state, {
    status: 'system-status is-blocked',
    modes: [true, true],
    grant: 'Grant access',
    recheck: 'btn btn-ghost recheck-system',
    copy: 'Copy the command that grants counter access',
  });
  assert.deepEqual(await rows(page), [
    ['System', 'Operating system=Linux 6.1', 'CPU=Example CPU 9000', 'Cores=8'],
    ['Memory', 'Type=DDR5', 'Total size=32 GB', 'Channels=Unknown', 'Huge pages=off'],
    ['Measurement', 'Bandwidth backend=software', 'Counter access=kernel setting blocks counters', 'TLB correction=Unknown'],
  ]);
  // Clicking a disabled mode card does nothing.
  await page.click('.mode-quick', { force: true });
  assert.ok(await page.$('#app > .screen-home'));
  // A failed grant restores the button and shows the sentence.
  await page.click('.grant-access');
  await page.waitForFunction(() => !document.querySelector('.counter-access-error').hidden);
  assert.equal(await text(page, '.counter-access-error'), 'pkexec was dismissed.');
  assert.equal(await text(page, '.grant-access'), 'Grant access');
  // A granted access rechecks; the new report rebuilds the screen.
  await page.click('.grant-access');
  await page.waitForFunction(() => document.querySelector('.system-status')?.textContent === 'Ready');
  assert.equal(await page.$('.grant-access'), null);
  await page.close();
});

// The card's status is said once, when a recheck brings it; going home again
// says nothing of it (a status role read it anew with every new card).
test('the system status is said after a recheck, once, and not on every return home', async () => {
  const page = await home({ system_report: [{ value: ready_report }, { value: blocked_report }] });
  assert.deepEqual(
    await page.$eval('.system-status', (status) => [status.getAttribute('role'), status.closest('[aria-live], [role="status"], [role="alert"]')]),
    [null, null],
  );
  const said = await keep_announcements(page);
  for (let round = 0; round < 2; round++) {
    await page.click('.mode-full');
    await screen(page, '.tier-screen');
    await page.keyboard.press('Escape');
    await screen(page, '.screen-home');
  }
  await page.evaluate(() => window.__tarn.recheck_system());
  await page.waitForFunction(() => document.querySelector('.system-status')?.textContent === 'Action required');
  assert.deepEqual(await said(), ['System check: Action required']);
  await page.close();
});

// The copy hint's bubble changes its text without an event of its own: what
// it says is announced.
test('the copy hint says what it did: Copied, or the command when it could not copy', async () => {
  const cases = [
    { copies: true, heard: { text: 'Copied', live: 'polite', in: 'page' } },
    { copies: false, heard: { text: 'Could not copy. The command is: sudo sysctl -w kernel.perf_event_paranoid=0', live: 'assertive', in: 'page' } },
  ];
  for (const { copies, heard } of cases) {
    const page = await home({ system_report: { value: blocked_report } });
    await page.evaluate((works) => {
      Object.defineProperty(navigator, 'clipboard', {
        value: { writeText: () => (works ? Promise.resolve() : Promise.reject(new Error('denied'))) },
      });
      document.execCommand = () => false;
    }, copies);
    await page.focus('.copy-hint');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.announcement'));
    assert.deepEqual(await announcements(page), [heard]);
    await page.close();
  }
});

test('a failed recheck shows the dialog and returns the card to idle; the cannot-inspect screen', async () => {
  const page = await session.open_page({
    answers: { ...started_compiled, system_report: [{ value: failed_report }, { error: 'Dry run hung.' }, { value: ready_report }] },
  });
  await screen(page, '.inspect-screen');
  assert.equal(await text(page, '.inspect-screen h1'), 'Tarn cannot inspect this machine');
  assert.deepEqual(await rows(page), [['Checks', 'The tarn binary=Unknown']]);
  await page.click('.recheck-system');
  await page.waitForSelector('.feedback-dialog');
  assert.equal(await text(page, '.feedback-dialog h2'), 'System check failed');
  assert.equal(await page.$eval('.system-card', (c) => c.classList.contains('is-checking')), false);
  await page.click('.feedback-dialog .btn-primary');
  await screen(page, '.screen-home');
  await page.close();
});

test('the context menu of the home screen offers every screen action once and Recheck system', async () => {
  const page = await home();
  await page.click('.home-head h1', { button: 'right' });
  const entries = await page.$$eval('.context-menu-item', (list) => list.map((e) => e.textContent));
  assert.deepEqual(entries, [
    'Previous results',
    'Start full run',
    'Start quick evaluation',
    'Open Tarn website',
    'Change Tarn folder',
    'Open Ostrel website',
    'Open QVL Ostrel page',
    'Recheck system',
  ]);
  await page.keyboard.press('Escape');
  await page.close();
});

test('without the benchmark program both modes are disabled and the card stays usable', async () => {
  const page = await home({ environment: { value: { ...environment, tarnAvailable: false } } });
  assert.deepEqual(await page.$$eval('.mode', (list) => list.map((m) => m.disabled)), [true, true]);
  await page.click('text=Advanced');
  assert.equal(await page.$eval('.level-option[aria-pressed="true"]', (b) => b.textContent), 'Advanced');
  await page.close();
});

test('Escape on the home screen asks to close; Escape again keeps it open and returns the focus', async () => {
  const page = await home({ close_application: 'hold' });
  await page.focus('#live-plot');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.close-app-dialog');
  assert.equal(await text(page, '#close-app-detail'), 'Your saved results will be available the next time you open Tarn.');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.close-app-dialog') === null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'live-plot');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.close-app-dialog');
  await page.click('.confirm-overlay', { position: { x: 5, y: 5 } });
  await page.waitForFunction(() => document.querySelector('.close-app-dialog') === null);
  await page.close();
});

test('the run error screen: already running, empty messages, Back to home', async () => {
  const page = await home();
  await page.evaluate(() => window.__tarn.run_error_screen('Error: A benchmark is already running.', () => {}));
  await screen(page, '.run-error-screen');
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelector('.run-error-panel .eyebrow').textContent,
      document.querySelector('.run-error-panel h1').textContent,
      document.querySelector('.run-error-panel .btn-primary'),
    ]),
    ['Run unavailable', 'A benchmark is already active', null],
  );
  // The heading takes the focus and is read once, with the reason as its
  // description; the panel is no alert that would read it all again.
  assert.deepEqual(
    await page.evaluate(() => {
      const heading = document.querySelector('.run-error-panel h1');
      return [
        document.activeElement === heading,
        document.getElementById(heading.getAttribute('aria-describedby'))?.textContent,
        heading.closest('[role="alert"], [aria-live]'),
      ];
    }),
    [true, 'Wait for the current benchmark to finish or cancel it before starting another evaluation.', null],
  );
  await page.evaluate(() => window.__tarn.run_error_screen('   ', () => {}));
  await page.waitForFunction(() => document.querySelector('.feedback-details pre')?.textContent === 'Tarn did not provide any further details.');
  assert.equal(await text(page, '.run-error-panel .eyebrow'), 'Tarn needs attention');
  await page.keyboard.press('Escape');
  await screen(page, '.screen-home');
  await page.close();
});

// Where the focus stands after each Tab from the start of the document, with
// the ring it shows, until it comes round again.
async function tab_round(page) {
  const seen = [];
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const here = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const style = getComputedStyle(e);
      return {
        key: e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 40),
        ring: [style.outlineStyle, style.outlineWidth, style.outlineColor].join(' '),
      };
    });
    if (here === null) continue;
    if (seen.length > 0 && here.key === seen[0].key) break;
    seen.push(here);
  }
  return seen;
}

test("every element the keyboard reaches on the home screen shows the page's 2 px ring", async () => {
  const page = await home();
  const trace = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.color = 'var(--trace)';
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });
  const visited = await tab_round(page);
  const keys = visited.map((v) => v.key);
  for (const key of ['Previous results', 'live-plot', 'Brief', 'Advanced', 'status-website']) {
    assert.ok(keys.some((k) => k.startsWith(key)), `${key} among ${keys.join(', ')}`);
  }
  for (const { key, ring } of visited) assert.equal(ring, `solid 2px ${trace}`, key);
  await page.close();
});

test('after a screen change by keyboard the focus stands on the new screen, not on the body', async () => {
  const page = await home({}, { reduced_motion: true });
  const focused = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      return { tag: e.tagName, text: e.textContent.trim(), ring: getComputedStyle(e).outlineStyle, in_screen: e.closest('#app > div')?.className ?? null };
    });
  // A mode card chosen with Enter: the tier screen's heading, without a ring.
  await page.focus('.mode-full');
  await page.keyboard.press('Enter');
  await screen(page, '.tier-screen');
  assert.deepEqual(await focused(), { tag: 'H1', text: 'Choose run detail', ring: 'none', in_screen: (await page.$eval('#app > div', (d) => d.className)) });
  // Tab goes on from there to the screen's first control.
  await page.keyboard.press('Tab');
  assert.notEqual((await focused()).tag, 'BODY');
  assert.equal((await focused()).in_screen !== null, true);
  // The first control is the help button, its bubble open: the first
  // Escape closes the bubble, the second goes back to the home screen's
  // heading.
  assert.equal(await page.$$eval('.hint-bubble', (b) => b.length), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('.hint-bubble', (b) => b.length), 0);
  assert.equal(await page.$$eval('#app > .tier-screen', (s) => s.length), 1);
  await page.keyboard.press('Escape');
  await screen(page, '.screen-home');
  assert.deepEqual(await focused(), { tag: 'H1', text: 'Characterise your memory system', ring: 'none', in_screen: 'screen screen-home' });
  // Focus that stands outside the screen area stays where it is.
  await page.focus('#status-website');
  await page.evaluate(() => window.__tarn.show_replacing(document.getElementById('app').firstElementChild));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'status-website');
  await page.close();
});

test('a recheck that answers after the user moved on keeps the report and leaves the screen alone', async () => {
  const page = await home();
  await page.evaluate(() => {
    window.__fake.respond = (name) =>
      name === 'system_report' ? new Promise((resolve) => (window.__finish_check = resolve)) : undefined;
    window.__rechecked = window.__tarn.recheck_system();
  });
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'system_report'));
  // The check holds the folder choice back: the picker could only open
  // once it ends, over whatever is shown then.
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), true);
  await page.click('.history-link');
  await screen(page, '.history-screen');
  await page.evaluate((report) => window.__finish_check({ ...report, fresh: true }), ready_report);
  assert.equal(await page.evaluate(() => window.__rechecked), true);
  assert.equal(await page.evaluate(() => window.__tarn.page_system_report().fresh), true);
  assert.equal(await page.$eval('#app > div', (d) => d.classList.contains('history-screen')), true);
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), false);
  // On home the same answer settles the screen with the new report.
  await page.evaluate(() => {
    window.__rechecked = window.__tarn.recheck_system();
  });
  await page.evaluate(() => window.__tarn.home_screen('back'));
  await page.evaluate((report) => window.__finish_check({ ...report, issues: [] }), ready_report);
  await page.waitForFunction(() => window.__rechecked);
  assert.equal(await page.$eval('#app > div', (d) => d.classList.contains('screen-home')), true);
  await page.close();
});

test("the mode cards' spoken names keep their texts apart", async () => {
  const page = await home();
  for (const name of [
    'Complete benchmark Full run All read/write mixes, from idle to saturation. Time Hours Measures Complete curves and Tarn Score Start full run',
    'Fast profile Quick evaluation Peak bandwidth and latency from three mixes. Time Minutes Measures 100%, 50% and 0% reads Start quick evaluation',
  ]) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  }
  await page.close();
});

test('the second click of a double click does not act on the screen it opened', async () => {
  const page = await home({ list_runs: { value: { runs: [], total: 0, offset: 0, hasMore: false } } });
  await page.dblclick('.history-link');
  await screen(page, '.history-screen');
  // The browser's Back under the pointer did not take the second click.
  assert.equal(await page.$eval('#app > div', (d) => d.classList.contains('history-screen')), true);
  // A click that begins on the new screen acts as always.
  await page.click('.history-screen .btn-ghost >> text=Back');
  await screen(page, '.screen-home');
  await page.close();
});
