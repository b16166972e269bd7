// The focus is never lost: one keeper hands it to the top dialog or the
// screen's heading when the focused element goes away, the context menu gives
// it back to the control it was opened from, Tab and Shift+Tab from a heading
// or a dialog itself stay in the page, a run that ends under its enlarged
// chart hands it to the results, a control at work leaves it on a title and
// says what it does, and a control that takes it by script is scrolled into
// view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser, wait_announcement } from './support.mjs';
import { blocked_report, ready_report, saved_run, started_compiled } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

// The name of the focused element as read ('body' when the focus fell): its
// label, or the element that labels it, or its text.
function focused_name() {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  const by = e.getAttribute('aria-labelledby');
  return e.getAttribute('aria-label') || (by ? document.getElementById(by).textContent : e.textContent.trim());
}
const focused = (page) => page.evaluate(focused_name);
// Waits (a while) for the focus to come to the element so named; the
// assertion that follows tells where it is otherwise.
const wait_focus = (page, name) =>
  page.waitForFunction(`(${focused_name})() === ${JSON.stringify(name)}`, null, { timeout: 5000 }).catch(() => {});

async function home_page(answers = {}) {
  const page = await session.open_page({ answers: { ...started_compiled, ...answers } });
  await page.waitForSelector('#app > .screen-home .system-card .hint');
  return page;
}

async function history_page(runs, viewport) {
  const page = await session.open_page({ answers: { list_runs: runs }, viewport });
  await page.evaluate((report) => window.__tarn.hold_system_report(report), ready_report);
  await page.evaluate(() => window.__tarn.history_screen('forward'));
  await page.waitForSelector('.history-list .run-card');
  return page;
}

// --- The keeper -------------------------------------------------------------------

// Each way the focused control goes away, by script as a flow would; where
// the focus is then.
const keeper_cases = [
  { name: 'removed', take: (e) => e.remove(), focus: 'Characterise your memory system' },
  { name: 'disabled', take: (e) => (e.disabled = true), focus: 'Characterise your memory system' },
  { name: 'hidden', take: (e) => (e.hidden = true), focus: 'Characterise your memory system' },
  { name: 'made inert', take: (e) => (e.closest('.system-card').inert = true), focus: 'Characterise your memory system' },
  {
    name: 'removed under a dialog: the dialog\'s first control',
    dialog: true,
    take: (e) => e.remove(),
    focus: 'Close Tarn',
  },
  {
    name: 'disabled, the dialog\'s other controls off too: the dialog itself',
    dialog: true,
    take: (e) => e.closest('[role="alertdialog"]').querySelectorAll('button').forEach((b) => (b.disabled = true)),
    focus: 'Close Tarn?',
  },
];

for (const { name, dialog, take, focus } of keeper_cases) {
  test(`the focused control ${name}: the focus goes to ${focus}, never to the body`, async () => {
    const page = await home_page();
    if (dialog) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('.close-app-dialog');
      await page.focus('.close-app-dialog .actions button:last-child');
    } else {
      await page.focus('.system-card .level-switch button');
    }
    await page.evaluate(take, await page.evaluateHandle(() => document.activeElement));
    await wait_focus(page, focus);
    assert.equal(await focused(page), focus);
    await page.close();
  });
}

test('the keeper is a floor: a control at work is given the focus back when done, over the heading the keeper chose', async () => {
  const page = await home_page();
  await page.focus('.system-card .level-switch button');
  await page.evaluate(() => {
    window.__control = document.activeElement;
    window.__tarn.set_working(window.__control, true);
  });
  await wait_focus(page, 'Characterise your memory system');
  assert.equal(await focused(page), 'Characterise your memory system');
  await page.evaluate(() => window.__tarn.set_working(window.__control, false));
  assert.equal(await page.evaluate(() => document.activeElement === window.__control), true);
  await page.close();
});

// --- The context menu, opened from the keyboard, closed by Escape ----------------

// The engine opens a menu from the keyboard (Shift+F10, the menu key) with the
// node under the focused control's top left corner as its target: for a
// rounded control, the element behind it. Escape gives the focus back to the
// control, for every control of each screen.
async function menu_escape_faults(page, scope) {
  return page.evaluate(async (scope_selector) => {
    const root = document.querySelector(scope_selector);
    const controls = window.__tarn.focusable_in(root);
    const faults = [];
    for (const control of controls) {
      control.focus();
      const box = control.getBoundingClientRect();
      const corner = document.elementFromPoint(box.left, box.top) ?? control;
      corner.dispatchEvent(
        new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left, clientY: box.top }),
      );
      if (!document.querySelector('.context-menu')) continue; // nothing to offer here
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (document.activeElement !== control) {
        const at = document.activeElement;
        faults.push(`${control.getAttribute('aria-label') || control.textContent.trim()} -> ${at === document.body ? 'body' : at.textContent.trim()}`);
      }
    }
    return { faults, count: controls.length };
  }, scope);
}

// Home with the close question open over it (Escape).
async function close_question_page() {
  const page = await home_page();
  await page.keyboard.press('Escape');
  await page.waitForSelector('.close-app-dialog');
  return page;
}

const menu_cases = [
  { screen: 'home', open: home_page, scope: '#app' },
  {
    screen: 'the tier screen',
    open: async () => {
      const page = await home_page();
      await page.click('.mode-full');
      await page.waitForSelector('#app > .tier-screen');
      return page;
    },
    scope: '#app',
  },
  {
    screen: 'the set-up choice',
    open: async () => {
      const page = await session.open_page({ answers: { installation_check: { value: { ok: false, root: null, tarnCompiled: false } } } });
      await page.waitForSelector('#app > .setup-choice-screen');
      return page;
    },
    scope: '#app',
  },
  {
    screen: 'the close question',
    open: close_question_page,
    scope: '.close-app-dialog',
  },
];

for (const { screen, open, scope } of menu_cases) {
  test(`on ${screen}, the menu opened from the keyboard and closed by Escape gives the focus back to its control`, async () => {
    const page = await open();
    const { faults, count } = await menu_escape_faults(page, scope);
    assert.ok(count > 0, 'controls to try');
    assert.deepEqual(faults, []);
    await page.close();
  });
}

// --- Tab and Shift+Tab from outside the focusable list ---------------------------

// [screen, how it opens, the element outside the list that has the focus,
// where Shift+Tab goes, where Tab goes].
// From a screen's heading: Shift+Tab goes to the page's last control, Tab to
// the first control after the heading.
const from_heading = {
  from: '#app h1',
  back: (page) => page.evaluateHandle(() => window.__tarn.focusable_in(document.body).at(-1)),
  forth: (page) =>
    page.evaluateHandle(() => {
      const h = document.querySelector('#app h1');
      return window.__tarn.focusable_in(document.body).find((e) => h.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
    }),
};
const outside_cases = [
  {
    name: 'home\'s heading',
    open: home_page,
    ...from_heading,
  },
  {
    name: 'the previous results\' heading',
    open: () => history_page({ value: { runs: [saved_run(1), saved_run(2)], total: 2, nextOffset: null } }),
    ...from_heading,
  },
  {
    name: 'a dialog that holds the focus itself',
    open: close_question_page,
    from: '.close-app-dialog',
    back: (page) => page.$('.close-app-dialog .actions button:last-child'),
    forth: (page) => page.$('.close-app-dialog .actions button:first-child'),
  },
];

for (const { name, open, from, back, forth } of outside_cases) {
  for (const [key, expected] of [
    ['Shift+Tab', back],
    ['Tab', forth],
  ]) {
    test(`${key} from ${name} stays in the page`, async () => {
      const page = await open();
      await page.evaluate((selector) => {
        const e = document.querySelector(selector);
        e.tabIndex = -1;
        e.focus();
      }, from);
      await page.keyboard.press(key);
      const wanted = await expected(page);
      assert.equal(await page.evaluate((e) => document.activeElement === e, wanted), true, `now on ${await focused(page)}`);
      await page.close();
    });
  }
}

// --- A run that ends while its live chart is enlarged ------------------------------

test('a run that ends with its enlarged live chart open: the results heading takes the focus, the page is not inert', async () => {
  const page = await session.open_page();
  await page.evaluate((report) => {
    window.__tarn.hold_system_report(report);
    window.__fake.respond = (name) =>
      ({
        installation_check: { ok: true, root: '/work/Tarn', tarnCompiled: true },
        environment: { projectRoot: '/work/Tarn', tarnBinary: '/work/Tarn/build/bin/tarn', tarnAvailable: true, tarnCompiled: true },
        start_run: '/work/Tarn/measuring_gui_x',
        load_metrics: new Promise(() => {}),
      })[name];
  }, ready_report);
  await page.evaluate(() => window.__tarn.run_screen('full', 'lite', true));
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'start_run'));
  await page.evaluate(() =>
    window.__TARN_BRIDGE__.__dispatch('run:curves', {
      curves: [
        { ratio: 0, points: [[3, 85], [6, 95]] },
        { ratio: 100, points: [[5, 80], [12.5, 90]] },
      ],
    }),
  );
  await page.focus('.live-chart-enlarge');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.sheet .chart');
  await page.evaluate(() =>
    window.__TARN_BRIDGE__.__dispatch('run:done', { folder: '/work/Tarn/measuring_gui_full_2025-03-07T09-05-00', mode: 'full' }),
  );
  await page.waitForSelector('#app > .results-screen');
  await page.waitForFunction(() => document.activeElement === document.querySelector('#app h1'), null, { timeout: 5000 }).catch(() => {});
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.sheet'), document.getElementById('app').inert]), [null, false]);
  assert.equal(await focused(page), await page.$eval('#app h1', (h) => h.textContent));
  await page.close();
});

// --- Controls at work: the focus on the card's title, the work said -----------------

const working_cases = [
  { control: '.grant-access', command: 'grant_counter_access', said: 'Asking\u2026' },
  { control: '.recheck-system', command: 'system_report', said: 'Checking\u2026' },
];

for (const { control, command, said } of working_cases) {
  test(`${control.slice(1)} pressed by keyboard: while it works the system check's title holds the focus and "${said}" is said`, async () => {
    const page = await home_page({ system_report: { value: blocked_report } });
    await page.evaluate((held) => {
      window.__fake.respond = (asked) => (asked === held ? new Promise(() => {}) : undefined);
    }, command);
    await page.focus(control);
    await page.keyboard.press('Enter');
    await wait_announcement(page, said, 'polite');
    await wait_focus(page, 'System check');
    assert.equal(await focused(page), 'System check');
    assert.equal(await page.$eval(control, (b) => [b.disabled, b.textContent].join(' ')), `true ${said}`);
    await page.close();
  });
}

// --- A control that takes the focus by script is scrolled into view ------------------

// Whether the focused element is shown within its scroll box and the window.
const focus_in_view = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const box = e.getBoundingClientRect();
    const list = e.closest('.history-list')?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
    // Within a pixel: the engine aligns to the box's rounded edge.
    const shown = box.height > 0 && box.top >= Math.max(0, list.top) - 1 && box.bottom <= Math.min(window.innerHeight, list.bottom) + 1;
    return shown || { box: [box.top, box.bottom], list: [list.top, list.bottom], window: window.innerHeight };
  });

test('"Load more" with 32 runs: the first new card\'s "View results" takes the focus and is scrolled into view in its column', async () => {
  const first = Array.from({ length: 24 }, (_, i) => saved_run(i));
  const rest = Array.from({ length: 8 }, (_, i) => saved_run(24 + i, { mode: 'full' }));
  const page = await history_page(
    [
      { value: { runs: first, total: 32, nextOffset: 24 } },
      { value: { runs: rest, total: 32, nextOffset: null } },
    ],
    { width: 1120, height: 760 },
  );
  await page.focus('.history-more');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'list_runs').length === 2);
  await page.waitForFunction(() => document.activeElement.closest('.run-card') !== null);
  assert.equal(await focused(page), 'View results');
  assert.equal(await focus_in_view(page), true);
  await page.close();
});
