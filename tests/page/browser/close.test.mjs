// The close question in the built page with a fake backend: once a close is
// confirmed the page's queue sends nothing more, and the question says what
// closing does at the moment it is answered.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, open_browser } from './support.mjs';
import { started_compiled } from './fixtures.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const BUSY = 'Tarn will stop the active workers and keep incomplete measurements before closing.';
const IDLE = 'Your saved results will be available the next time you open Tarn.';
const text = (page, selector) => page.$eval(selector, (element) => element.textContent);
const sent = (page) => page.evaluate(() => window.__fake.invokes.map((i) => i.name));

async function home(answers = {}) {
  const page = await session.open_page({ answers: { ...started_compiled, ...answers } });
  await page.waitForSelector('#app > .screen-home');
  return page;
}

test('a confirmed close withdraws what waits in the queue and sends nothing more until Tarn is kept open', async () => {
  const page = await home({
    close_application: { error: 'The workers are still stopping. Keep Tarn open and try closing again.' },
  });
  await page.evaluate(() => {
    window.__fake.respond = (name) =>
      name === 'system_report' ? new Promise((resolve) => (window.__finish_check = resolve)) : undefined;
  });
  const before_close = (await sent(page)).length;
  // A system check in flight, a start and a listing waiting behind it.
  await page.evaluate(() => {
    window.__outcomes = [];
    const note = (name, request) =>
      request.answer.then(
        () => window.__outcomes.push(`${name} answered`),
        (error) => window.__outcomes.push(`${name}: ${error}`),
      );
    window.__tarn.invoke_command('system_report').catch(() => {});
    note('start_run', window.__tarn.request_command('start_run', { mode: 'quick', livePlot: false }));
    note('list_runs', window.__tarn.request_command('list_runs'));
  });
  await page.waitForFunction(() => typeof window.__finish_check === 'function');
  assert.deepEqual(await page.evaluate(() => window.__tarn.pending_workspace_commands()), ['system_report', 'start_run', 'list_runs']);

  await page.evaluate(() => window.__TARN_BRIDGE__.__dispatch('app:close-requested', null));
  await page.waitForSelector('.close-app-dialog');
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.');
  assert.deepEqual((await announcements(page)).pop(), {
    text: 'Tarn could not close. Try again.',
    live: 'assertive',
    in: 'confirm-dialog close-app-dialog',
  });
  // The waiting requests were withdrawn at the confirmation; the check
  // answers after the close failed, and still nothing follows it.
  assert.deepEqual(await page.evaluate(() => window.__outcomes), [
    'start_run: The request was withdrawn before it was sent.',
    'list_runs: The request was withdrawn before it was sent.',
  ]);
  await page.evaluate(() => window.__finish_check(null));
  await page.waitForFunction(() => window.__tarn.pending_workspace_commands().length === 0);
  // A request made while the question still stands is withdrawn at once.
  const refused = await page.evaluate(() => window.__tarn.request_command('list_runs').answer.then(() => 'sent', (error) => error));
  assert.equal(refused, 'The request was withdrawn before it was sent.');
  assert.deepEqual((await sent(page)).slice(before_close), ['system_report', 'close_application']);

  // Keeping Tarn open lets the page ask again.
  await page.click('.close-app-dialog .btn-ghost');
  await page.waitForFunction(() => document.querySelector('.close-app-dialog') === null);
  await page.evaluate(() => window.__tarn.invoke_command('list_runs'));
  assert.deepEqual((await sent(page)).slice(before_close), ['system_report', 'close_application', 'list_runs']);
  await page.close();
});

test('a close question opened as a start begins follows the run and its end', async () => {
  const page = await home({ close_application: 'hold', start_run: { value: '/work/Tarn/measuring_gui_quick_x' } });
  await page.evaluate(() => {
    window.__fake.respond = (name) =>
      name === 'installation_check' ? new Promise((resolve) => (window.__finish_check = resolve)) : undefined;
  });
  // Escape just after the mode card: the start still checks the installation.
  await page.click('.mode-quick');
  await page.waitForFunction(() => typeof window.__finish_check === 'function');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.close-app-dialog');
  assert.equal(await text(page, '#close-app-detail'), BUSY);

  // The run starts under the question, which still speaks of the workers.
  await page.evaluate(() => window.__finish_check({ ok: true, root: '/work/Tarn', tarnCompiled: true }));
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'start_run'));
  await page.waitForSelector('#app > .running-screen');
  assert.equal(await text(page, '#close-app-detail'), BUSY);

  // The run ends and its results show: closing now stops nothing.
  await page.evaluate(() =>
    window.__TARN_BRIDGE__.__dispatch('run:done', { folder: '/work/Tarn/measuring_gui_quick_x', mode: 'quick' }),
  );
  await page
    .waitForFunction((idle) => document.getElementById('close-app-detail').textContent === idle, IDLE, { timeout: 5000 })
    .catch(async (e) => {
      const seen = await page.evaluate(() => [
        document.querySelector('#app > div')?.className,
        window.__fake.invokes.map((i) => i.name),
        window.__tarn.pending_workspace_commands(),
      ]);
      throw new Error(`${JSON.stringify(seen)} ${e}`);
    });
  // What closing does now is said, in the question.
  assert.deepEqual(
    (await announcements(page)).filter((a) => a.in === 'confirm-dialog close-app-dialog').pop(),
    { text: IDLE, live: 'polite', in: 'confirm-dialog close-app-dialog' },
  );
  // Answered now, the question closes what it says.
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'close_application'));
  assert.equal(await text(page, '#close-app-detail'), IDLE);
  await page.close();
});

test('a start that a confirmed close withdrew lets go of its run screen', async () => {
  const page = await home({
    close_application: { error: 'The workers are still stopping. Keep Tarn open and try closing again.' },
  });
  await page.evaluate(() => {
    window.__fake.respond = (name) =>
      name === 'system_report' ? new Promise((resolve) => (window.__finish_check = resolve)) : undefined;
    window.__tarn.invoke_command('system_report').catch(() => {});
  });
  await page.waitForFunction(() => typeof window.__finish_check === 'function');
  // The start waits behind the check on its run screen.
  await page.click('.mode-quick');
  await page.waitForSelector('#app > .running-screen');
  await page.waitForFunction(() => window.__tarn.pending_workspace_commands().includes('start_run'));

  await page.evaluate(() => window.__TARN_BRIDGE__.__dispatch('app:close-requested', null));
  await page.waitForSelector('.close-app-dialog');
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.');
  await page.evaluate(() => window.__finish_check(null));
  await page.click('.close-app-dialog .btn-ghost');
  // No run began: the user is home, not on a run screen that never starts.
  await page.waitForSelector('#app > .screen-home');
  assert.ok(!(await sent(page)).includes('start_run'));
  await page.close();
});

test('once the close is confirmed the question offers nothing until the close answers', async () => {
  const page = await home({ close_application: 'hold' });
  await page.evaluate(() => window.__TARN_BRIDGE__.__dispatch('app:close-requested', null));
  await page.waitForSelector('.close-app-dialog');
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'close_application'));
  const buttons = () =>
    page.$$eval('.close-app-dialog button', (list) => list.map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`));
  assert.deepEqual(await buttons(), ['Closing... (off)', 'Keep Tarn open (off)']);
  // The focus stays in the question.
  assert.equal(await page.evaluate(() => document.activeElement.closest('.close-app-dialog') !== null), true);
  // Escape and a click on the backdrop are handled at once: the question
  // stays and the queue stays closed.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.$$eval('.close-app-dialog', (d) => d.length), 1);
  assert.equal(await page.evaluate(() => document.activeElement.closest('.close-app-dialog') !== null), true, 'the backdrop keeps the focus in the question');
  const asked = await page.evaluate(() => window.__tarn.request_command('list_runs').answer.then(() => 'sent', (error) => error));
  assert.equal(asked, 'The request was withdrawn before it was sent.');

  // The close fails: both buttons are back, and keeping Tarn open works.
  await page.evaluate(() => window.__fake.settle('close_application', { error: 'The workers are still stopping.' }));
  await page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.');
  assert.deepEqual(await buttons(), ['Close Tarn', 'Keep Tarn open']);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.close-app-dialog') === null);
  await page.evaluate(() => window.__tarn.invoke_command('list_runs'));
  await page.close();
});

// A start sent before the close was confirmed and refused by the backend:
// during a close (either of the backend's sentences) it counts as
// withdrawn, and the user is home once the close fails; without a close the
// same refusal is the run's error.
const refused_starts = [
  { refusal: 'Tarn is closing, so no new work can start.', close: true, lands: 'screen-home' },
  {
    refusal: 'Wait for the current benchmark or setup operation to finish before changing the workspace.',
    close: true,
    lands: 'screen-home',
  },
  {
    refusal: 'Wait for the current benchmark or setup operation to finish before changing the workspace.',
    close: false,
    lands: 'run-error-screen',
  },
];

test('a start refused because of a confirmed close is a withdrawn start', async (t) => {
  for (const { refusal, close, lands } of refused_starts) {
    await t.test(`${close ? 'during a close' : 'without a close'}: ${refusal}`, async () => {
      const page = await home({ start_run: 'hold', close_application: 'hold' });
      await page.click('.mode-quick');
      await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'start_run'));
      if (close) {
        await page.evaluate(() => window.__TARN_BRIDGE__.__dispatch('app:close-requested', null));
        await page.waitForSelector('.close-app-dialog');
        await page.click('.close-app-dialog .btn-primary');
        await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'close_application'));
      }
      await page.evaluate((error) => window.__fake.settle('start_run', { error }), refusal);
      if (close) {
        await page.evaluate(() => window.__fake.settle('close_application', { error: 'The workers are still stopping.' }));
        await page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.');
        await page.click('.close-app-dialog .btn-ghost');
      }
      await page.waitForSelector(`#app > .${lands}`);
      assert.equal(await page.evaluate(() => window.__tarn.run_view_is_current()), false);
      await page.close();
    });
  }
});
