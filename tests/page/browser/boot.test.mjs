// The start of the page and the set-up flows: which screen comes first, the
// ready signal, the locate, clone and build flows and the setup error dialog.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, keep_announcements, open_browser, open_clocked_browser, wait_announcement } from './support.mjs';
import { environment, installed, ready_report, started_compiled } from './fixtures.mjs';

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

const names = (page) => page.evaluate(() => window.__fake.invokes.map((i) => i.name));
const count = (page, name) => page.evaluate((n) => window.__fake.invokes.filter((i) => i.name === n).length, name);
const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__TARN_BRIDGE__.__dispatch(n, p), [name, payload]);
const settle = (page, name, outcome) =>
  page.waitForFunction(([n, o]) => window.__fake.settle(n, o), [name, outcome]);
const screen = (page, selector) => page.waitForSelector(`#app > ${selector}`);
const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

test('without a checkout the setup choice is the first screen and the ready signal goes out once', async () => {
  const page = await session.open_page({ answers: { install_tarn: 'hold' } });
  await settle(page, 'installation_check', { value: { ok: false, root: null, tarnCompiled: false } });
  await screen(page, '.setup-choice-screen');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'frontend_ready'));
  assert.equal(await text(page, '.setup-choice-screen h1'), 'Connect the app to Tarn');
  assert.deepEqual(await page.$$eval('.setup-choice h2', (list) => list.map((e) => e.textContent)), [
    'Use an existing checkout',
    'Install Tarn',
  ]);
  // Screens keep changing; the ready signal is not sent again.
  await page.click('text=Install Tarn >> nth=1');
  await screen(page, '.balanced-message-screen');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'install_tarn'));
  assert.deepEqual(await names(page), ['installation_check', 'frontend_ready', 'install_tarn']);
  await page.close();
});

test('a hidden page sends the ready signal as soon as its first screen stands, without waiting for frames', async () => {
  const page = await session.open_page({ hidden: true });
  await settle(page, 'installation_check', { value: { ok: false, root: null, tarnCompiled: false } });
  await screen(page, '.setup-choice-screen');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'frontend_ready'));
  assert.deepEqual(await names(page), ['installation_check', 'frontend_ready']);
  await page.close();
});

test('with a compiled checkout the loading screen comes first, then the home screen, and nothing animates there', async () => {
  const page = await session.open_page({ track_timers: true, answers: { ...started_compiled, system_report: 'hold' } });
  await screen(page, '.loading-screen');
  assert.equal(await text(page, '.loading-title'), 'Reading your memory system');
  assert.equal(await page.$$eval('.loading-screen .emblem-trace', (list) => list.length), 6);
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'frontend_ready'));
  assert.equal(await text(page, '#status-path .status-folder'), 'Tarn-2.0');
  await settle(page, 'system_report', { value: ready_report });
  await screen(page, '.screen-home');
  // The emblem's endless sweep is gone with the loading screen; the entrance
  // ends, and then no animation runs on the home screen.
  await page.waitForFunction(() => document.getAnimations().length === 0);
  assert.equal(await page.$('.emblem'), null);
  // Nor does any timer or frame request of the page.
  assert.deepEqual(
    await page.evaluate(() => [window.__timers.timeouts.size, window.__timers.intervals.size, window.__timers.frames.size]),
    [0, 0, 0],
  );
  assert.deepEqual(await names(page), ['installation_check', 'environment', 'system_report', 'frontend_ready']);
  await page.close();
});

test('a start whose checks fail shows the error screen, and Try again boots again', async () => {
  const page = await session.open_page({
    answers: {
      installation_check: { error: 'ignored' },
      environment: [{ error: 'Task failed.' }, { value: environment }],
      system_report: [{ error: 'Dry run crashed.' }, { value: ready_report }],
    },
  });
  await screen(page, '.run-error-screen');
  assert.equal(await text(page, '.run-error-panel h1'), 'Tarn could not continue');
  assert.equal(await text(page, '.feedback-details pre'), 'Could not reach the Tarn backend.\n\nTask failed.');
  // Back does nothing without a report.
  await page.click('text=Back');
  assert.ok(await page.$('#app > .run-error-screen'));
  await page.click('.run-error-panel .btn-primary');
  await page.waitForFunction(() => document.querySelector('.feedback-details pre')?.textContent.startsWith('The system check'));
  assert.equal(await text(page, '.feedback-details pre'), 'The system check could not finish.\n\nDry run crashed.');
  await page.click('.run-error-panel .btn-primary');
  await screen(page, '.screen-home');
  await page.close();
});

test('an uncompiled checkout goes to the build screen; progress replaces the detail; done boots on', async () => {
  const page = await clocked.open_page({
    answers: { ...started_compiled, installation_check: { value: { ...installed, tarnCompiled: false } }, build_tarn: { value: installed.root } },
  });
  await screen(page, '.loading-screen');
  assert.equal(await text(page, '.waiting-title'), 'Preparing Tarn');
  assert.equal(await text(page, '.waiting-detail'), 'Compiling the benchmark for this computer. This can take a few minutes.');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'build_tarn'));
  // Listening started before the command.
  const order = await page.evaluate(() => Object.keys(window.__fake.listeners));
  assert.ok(order.includes('setup:progress') && order.includes('setup:done') && order.includes('setup:failed'));
  assert.equal(await page.$eval('#status-path', (e) => e.childNodes.length), 0);
  await dispatch(page, 'setup:progress', { operation: 'build', text: 'Compiling tarn (3/7)', fraction: 0.4 });
  assert.equal(await text(page, '.waiting-detail'), 'Compiling tarn (3/7)');
  // A build line is a progress line: the first is said at once, the next at
  // most 10 s later, the latest of the lines that came meanwhile.
  assert.deepEqual(await wait_announcement(page, 'Compiling tarn (3/7)'), { text: 'Compiling tarn (3/7)', live: 'polite', in: 'page' });
  await page.clock.runFor(4000);
  await dispatch(page, 'setup:progress', { operation: 'build', text: 'Compiling tarn (4/7)', fraction: 0.5 });
  await dispatch(page, 'setup:progress', { operation: 'build', text: 'Compiling tarn (5/7)', fraction: 0.6 });
  assert.equal(await text(page, '.waiting-detail'), 'Compiling tarn (5/7)');
  const said = async () => (await announcements(page)).map((a) => a.text);
  await page.clock.runFor(5999);
  assert.deepEqual(await said(), ['Compiling tarn (3/7)']);
  await page.clock.runFor(1);
  assert.deepEqual(await said(), ['Compiling tarn (3/7)', 'Compiling tarn (5/7)']);
  await dispatch(page, 'setup:done', { operation: 'build', root: installed.root, tarnCompiled: true });
  await screen(page, '.screen-home');
  // The flow stopped listening: no setup listener is left.
  assert.deepEqual(
    await page.evaluate(() => ['setup:progress', 'setup:done', 'setup:failed'].map((n) => window.__fake.listeners[n].length)),
    [0, 0, 0],
  );
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), false);
  await page.close();
});

test('the clone flow shows its progress, builds a fresh clone and fails into the trimmed error dialog', async () => {
  const page = await session.open_page({
    answers: {
      installation_check: { value: { ok: false, root: null, tarnCompiled: false } },
      install_tarn: { value: '/home/user/Tarn-2.0' },
      build_tarn: { value: '/home/user/Tarn-2.0' },
    },
  });
  await screen(page, '.setup-choice-screen');
  await page.click('.setup-choice:nth-child(2) .btn');
  await screen(page, '.balanced-message-screen');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'install_tarn'));
  assert.equal(await text(page, '.clone-card h2'), 'Preparing the download');
  // The bar is a named progress bar whose value follows, its figure a block.
  const bar = () =>
    page.evaluate(() => {
      const element = document.querySelector('.clone-card .progress');
      return ['role', 'aria-label', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((name) => element.getAttribute(name))
        .concat(getComputedStyle(document.querySelector('.clone-card .percent')).display, document.querySelector('.clone-card .percent').tagName);
    });
  assert.deepEqual(await bar(), ['progressbar', 'Installation progress', '0', '100', '0', 'block', 'DIV']);
  await dispatch(page, 'setup:progress', { operation: 'clone', text: 'Receiving objects', fraction: 0.4567 });
  assert.equal((await bar())[4], '46');
  assert.deepEqual(await wait_announcement(page, 'Receiving objects 46%'), { text: 'Receiving objects 46%', live: 'polite', in: 'page' });
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelector('.clone-card h2').textContent,
      document.querySelector('.progress-fill').style.width,
      document.querySelector('.percent').textContent,
    ]),
    ['Receiving objects', '45.7%', '46%'],
  );
  await dispatch(page, 'setup:progress', { operation: 'clone', text: 'Too far', fraction: 3 });
  assert.equal(await text(page, '.percent'), '100%');
  await dispatch(page, 'setup:done', { operation: 'clone', root: '/home/user/Tarn-2.0', tarnCompiled: false });
  await page.waitForFunction(() => document.querySelector('.waiting-title')?.textContent === 'Preparing Tarn');
  const lines = Array.from({ length: 12 }, (_, i) => `error line ${i + 1}`).join('\n');
  await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'build_tarn').length === 1);
  await dispatch(page, 'setup:failed', lines);
  await page.waitForSelector('.setup-error-dialog');
  const dialog = await page.evaluate(() => ({
    title: document.getElementById('setup-error-title').textContent,
    reason: document.getElementById('setup-error-detail').textContent,
    behind: document.querySelector('#app > .setup-choice-screen') !== null,
    focused: document.activeElement.textContent,
    role: document.querySelector('.setup-error-dialog').getAttribute('role'),
  }));
  assert.deepEqual(dialog, {
    title: 'Tarn could not be prepared',
    reason: lines.split('\n').slice(0, 8).join('\n'),
    behind: true,
    focused: 'Try again',
    role: 'alertdialog',
  });
  // Try again builds the noted root again.
  await page.click('.setup-error-dialog .btn-primary');
  await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'build_tarn').length === 2);
  await dispatch(page, 'setup:failed', '');
  await page.waitForSelector('.setup-error-dialog');
  assert.equal(
    await text(page, '#setup-error-detail'),
    'Check access to the checkout and that the local build tools are available.',
  );
  // Escape dismisses it and leaves a usable setup choice.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.setup-error-dialog') === null);
  assert.equal(await page.$eval('.setup-choice .btn', (b) => b.closest('[inert]') === null), true);
  await page.close();
});

test('the install says a new stage at once with its percentage, and a new percentage at most once every 10 s', async () => {
  const page = await clocked.open_page({
    answers: { installation_check: { value: { ok: false, root: null, tarnCompiled: false } }, install_tarn: 'hold' },
  });
  await screen(page, '.setup-choice-screen');
  await page.click('.setup-choice:nth-child(2) .btn');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'install_tarn'));
  const said = await keep_announcements(page);
  const progress = (text, fraction) => dispatch(page, 'setup:progress', { operation: 'clone', text, fraction });
  await progress('Receiving objects', 0.1);
  assert.deepEqual(await said(), ['Receiving objects 10%']);
  for (const fraction of [0.2, 0.3, 0.4]) {
    await page.clock.runFor(1000);
    await progress('Receiving objects', fraction);
  }
  assert.equal(await text(page, '.clone-card .percent'), '40%', 'the figure follows every step');
  assert.equal(await page.$eval('.clone-card .progress', (bar) => bar.getAttribute('aria-valuenow')), '40');
  await page.clock.runFor(6999);
  assert.deepEqual(await said(), ['Receiving objects 10%']);
  await page.clock.runFor(1);
  assert.deepEqual(await said(), ['Receiving objects 10%', 'Receiving objects 40%']);
  await page.clock.runFor(2000);
  await progress('Receiving objects', 0.5);
  await progress('Resolving deltas', 0.6);
  assert.deepEqual(await said(), ['Receiving objects 10%', 'Receiving objects 40%', 'Resolving deltas 60%'], 'a new stage at once; the figure it replaced is dropped');
  await page.clock.runFor(20000);
  assert.equal((await said()).length, 3);
  await page.close();
});

test('a cancelled install destination returns to the setup choice', async () => {
  const page = await session.open_page({
    answers: { installation_check: { value: { ok: false, root: null, tarnCompiled: false } }, install_tarn: { value: null } },
  });
  await screen(page, '.setup-choice-screen');
  await page.click('.setup-choice:nth-child(2) .btn');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'install_tarn'));
  await screen(page, '.setup-choice-screen');
  assert.deepEqual(
    await page.evaluate(() => ['setup:progress', 'setup:done', 'setup:failed'].map((n) => window.__fake.listeners[n].length)),
    [0, 0, 0],
  );
  await page.close();
});

test('locating: a cancelled dialog changes nothing, a compiled checkout is checked anew, an uncompiled one is built', async () => {
  const page = await session.open_page({
    answers: {
      installation_check: [
        { value: { ok: false, root: null, tarnCompiled: false } },
        { value: installed },
        { value: { ...installed, tarnCompiled: false } },
      ],
      locate_tarn: [{ value: null }, { value: installed.root }, { error: 'Not a checkout.' }, { value: '/other/Tarn' }],
      environment: { value: environment },
      system_report: { value: ready_report },
      build_tarn: 'hold',
    },
  });
  await screen(page, '.setup-choice-screen');
  await page.click('text=Locate existing Tarn');
  await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'locate_tarn').length === 1);
  await page.click('text=Locate existing Tarn');
  await screen(page, '.screen-home');
  assert.deepEqual((await names(page)).slice(2), ['locate_tarn', 'locate_tarn', 'installation_check', 'environment', 'system_report']);
  // From the status bar: a refusal opens the error dialog; from there another folder.
  await page.click('#status-path .status-edit');
  await page.waitForSelector('.setup-error-dialog');
  assert.equal(await text(page, '#setup-error-detail'), 'Not a checkout.');
  await page.click('text=Choose another Tarn folder');
  await page.waitForFunction(() => document.querySelector('.waiting-title')?.textContent === 'Preparing Tarn');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'build_tarn'));
  assert.equal(await count(page, 'locate_tarn'), 4);
  await page.close();
});

test('closing during a setup asks in the forced form and names the stopping workers', async () => {
  const page = await session.open_page({
    answers: {
      installation_check: { value: { ok: false, root: null, tarnCompiled: false } },
      install_tarn: 'hold',
      close_application: [{ error: 'Workers are still stopping.' }, { error: 'Still stopping.' }, { value: null }],
    },
  });
  await screen(page, '.setup-choice-screen');
  await page.click('.setup-choice:nth-child(2) .btn');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'install_tarn'));
  // Escape on a set-up screen does not ask; the window's close request does.
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.close-app-dialog'), null);
  await dispatch(page, 'app:close-requested', null);
  await page.waitForSelector('.close-app-dialog');
  assert.equal(
    await text(page, '#close-app-detail'),
    'Tarn will stop the active workers and keep incomplete measurements before closing.',
  );
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Close Tarn');
  // A second request while the dialog is open is dropped.
  await dispatch(page, 'app:close-requested', null);
  assert.equal(await page.$$eval('.close-app-dialog', (list) => list.length), 1);
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => document.getElementById('close-app-detail').textContent === 'Tarn could not close. Try again.');
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => document.querySelector('.close-app-dialog .feedback-details pre')?.textContent === 'Still stopping.');
  assert.equal(await page.$$eval('.close-app-dialog .feedback-details', (list) => list.length), 1);
  await page.click('.close-app-dialog .btn-primary');
  await page.waitForFunction(() => window.__fake.invokes.filter((i) => i.name === 'close_application').length === 3);
  assert.equal(await text(page, '.close-app-dialog .btn-primary'), 'Closing...');
  await page.close();
});

test('a transition under reduced motion is a plain fade and flies no card shell', async () => {
  const page = await session.open_page({ reduced_motion: true, answers: started_compiled });
  await screen(page, '.screen-home');
  await page.click('.mode-full');
  await screen(page, '.tier-screen');
  assert.equal(await page.$('.card-transition-shell'), null);
  await page.keyboard.press('Escape');
  await screen(page, '.screen-home');
  await page.close();
});

test('"Change folder" is unavailable while the start-up check runs; a locate after it checks the new folder', async () => {
  const page = await session.open_page({
    answers: { ...started_compiled, system_report: 'hold', locate_tarn: { value: '/other/Tarn-2.0' } },
  });
  await screen(page, '.loading-screen');
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'system_report'));
  // The folder picker could only open once the check ends, over whatever
  // screen stands then: the button waits instead.
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), true);
  await page.click('#status-path .status-edit', { force: true });
  await settle(page, 'system_report', { error: 'Stale.' });
  await page.waitForFunction(() => !document.querySelector('#status-path .status-edit')?.disabled);
  assert.equal(await page.evaluate(() => window.__fake.invokes.filter((i) => i.name === 'locate_tarn').length), 0);
  await page.click('#status-path .status-edit');
  await page.waitForFunction(() => window.__fake.invokes.some((i) => i.name === 'locate_tarn'));
  await page.waitForFunction(() => window.__fake.held.filter((h) => h.name === 'system_report').length === 1);
  await settle(page, 'system_report', { value: ready_report });
  await screen(page, '.screen-home');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#app > div')].map((d) => d.className)), [
    'screen screen-home',
  ]);
  await page.close();
});

test('a card expands into the tier screen with a shell that leaves when it lands', async () => {
  const page = await session.open_page({ answers: started_compiled });
  await screen(page, '.screen-home');
  await page.waitForFunction(() => document.getAnimations().length === 0);
  const flying = await page.evaluate(() => {
    document.querySelector('.mode-full').click();
    const shell = document.querySelector('body > .card-transition-shell');
    const card = document.querySelector('#app > .tier-screen');
    return {
      shell: shell !== null,
      animated: shell?.getAnimations().length,
      entrance: card?.getAnimations().map((a) => a.effect.getTiming().duration),
    };
  });
  assert.deepEqual(flying, { shell: true, animated: 1, entrance: [200] });
  await page.waitForFunction(() => document.querySelector('.card-transition-shell') === null);
  await page.waitForFunction(() => document.getAnimations().length === 0);
  await page.close();
});

test('a run folder that could not be deleted is reported from the start on', async () => {
  const page = await session.open_page({ answers: started_compiled });
  await screen(page, '.screen-home');
  await dispatch(page, 'run:cleanup-failed', 'Could not delete /runs/2025-03-07T09-05-00: busy.');
  await page.waitForSelector('.feedback-dialog');
  assert.deepEqual(
    await page.evaluate(() => {
      const dialog = document.querySelector('.feedback-dialog');
      return [
        dialog.querySelector('h2').textContent,
        dialog.querySelector('p').textContent,
        dialog.querySelector('pre').textContent,
        [...dialog.querySelectorAll('.actions button')].map((b) => b.textContent),
      ];
    }),
    [
      'Incomplete run was kept',
      'Delete it from Previous results when the benchmark has stopped.',
      'Could not delete /runs/2025-03-07T09-05-00: busy.',
      ['Close', 'Previous results'],
    ],
  );
  await page.close();
});
