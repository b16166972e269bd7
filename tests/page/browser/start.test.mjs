// The main page as it starts: the waiting screen, the ready signal, the
// status bar, the bridge and the policy.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { open_browser } from './support.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const invokes = (page, name) => page.evaluate((n) => window.__fake.invokes.filter((i) => i.name === n), name);

test('the waiting screen and the status bar stand until the first command answers', async () => {
  const page = await session.open_page();
  await page.waitForFunction(() => window.__fake.held.some((h) => h.name === 'installation_check'));
  const state = await page.evaluate(() => ({
    title: document.title,
    heading: document.querySelector('#app .waiting .waiting-title')?.textContent,
    detail: document.querySelector('#app .waiting-detail')?.textContent,
    traces: document.querySelectorAll('.waiting-emblem svg.emblem .emblem-trace').length,
    version: document.querySelector('.status-version')?.textContent,
    path: document.getElementById('status-path').textContent,
    divider: getComputedStyle(document.querySelector('.status-divider')).display,
    mark: document.querySelector('.status-tarn').naturalWidth > 0,
    logo: document.querySelector('.status-qvl').naturalWidth > 0,
    violations: window.__fake.violations,
    invoked: window.__fake.invokes.map((i) => i.name),
  }));
  assert.deepEqual(state, {
    title: 'Tarn Benchmark',
    heading: 'Starting Tarn',
    detail: 'Connecting to the benchmark and reading this machine.',
    traces: 6,
    version: 'v1.0.0-beta',
    path: '',
    divider: 'none',
    mark: true,
    logo: true,
    violations: [],
    invoked: ['installation_check'],
  });
  await page.close();
});

test('before its script runs the page already shows the waiting screen and a complete status bar', async () => {
  const page = await session.open_page({ block_script: true });
  await page.waitForLoadState('load');
  const state = await page.evaluate(() => ({
    script: window.__tarn === undefined,
    heading: document.querySelector('.waiting-title')?.textContent,
    detail: document.querySelector('.waiting-detail')?.textContent,
    emblem: document.querySelector('.waiting-emblem svg.emblem')?.getBoundingClientRect().height > 100,
    status: [...document.querySelectorAll('.statusbar a')].map((a) => a.id),
    path: document.getElementById('status-path').childNodes.length,
    divider: getComputedStyle(document.querySelector('.status-divider')).display,
    styled: getComputedStyle(document.querySelector('.statusbar')).height,
  }));
  assert.deepEqual(state, {
    script: true,
    heading: 'Starting Tarn',
    detail: 'Connecting to the benchmark and reading this machine.',
    emblem: true,
    status: ['status-tarn-website', 'status-website', 'status-qvl-website'],
    path: 0,
    divider: 'none',
    styled: '44px',
  });
  await page.close();
});

test('with reduced motion the emblem stands fully drawn and the splash sliver stands still', async () => {
  const page = await session.open_page({ reduced_motion: true });
  const traces = await page.$$eval('.emblem-trace', (list) =>
    list.map((t) => [getComputedStyle(t).animationName, getComputedStyle(t).strokeDashoffset, getComputedStyle(t).opacity]),
  );
  assert.deepEqual(traces, Array(6).fill(['none', '0px', '1']));
  await page.close();

  const splash = await session.open_page({ reduced_motion: true, document: 'splash.html' });
  const sliver = await splash.evaluate(() => {
    const fill = document.querySelector('.sliver-fill');
    return {
      animation: getComputedStyle(fill).animationName,
      opacity: getComputedStyle(fill).opacity,
      fills: fill.getBoundingClientRect().width === document.querySelector('.sliver').getBoundingClientRect().width,
      scripts: document.scripts.length,
      violations: window.__fake.violations,
    };
  });
  assert.deepEqual(sliver, { animation: 'none', opacity: '0.7', fills: true, scripts: 0, violations: [] });
  await splash.close();
});

test('the stylesheet carries the design tokens exactly', async () => {
  const tokens = {
    '--trace': '#124f98',
    '--trace-deep': 'color-mix(in oklab, var(--trace) 78%, #000)',
    '--trace-mid': 'color-mix(in oklab, var(--trace) 72%, #fff)',
    '--trace-wash': 'color-mix(in oklab, var(--trace) 9%, #fff)',
    '--trace-track': 'color-mix(in oklab, var(--trace) 16%, #fff)',
    '--bg': 'color-mix(in oklab, var(--trace) 5%, #fff)',
    '--surface': '#fff',
    '--sunken': 'color-mix(in oklab, var(--trace) 3%, #fff)',
    '--hover': 'color-mix(in oklab, var(--trace) 7%, #fff)',
    '--ink': 'color-mix(in oklab, var(--trace) 12%, #0b0f14)',
    '--ink-soft': 'color-mix(in oklab, var(--trace) 16%, #333d49)',
    '--muted': '#536378',
    '--faint': '#5f6f85',
    '--line': 'rgb(11 15 20 / 9%)',
    '--line-soft': 'rgb(11 15 20 / 6%)',
    '--line-strong': 'rgb(11 15 20 / 15%)',
    '--focus': 'var(--trace)',
    '--amber': '#a16207',
    '--amber-ink': '#92400e',
    '--amber-wash': '#fff4ce',
    '--danger': '#b42318',
    '--radius': '12px',
    '--radius-sm': '8px',
    '--radius-xs': '5px',
    '--shadow-float': '0 0 0 1px rgb(11 15 20 / 5%), 0 8px 16px -8px rgb(11 15 20 / 12%), 0 24px 56px -12px rgb(11 15 20 / 18%)',
    '--font': 'Roboto, Arial, sans-serif',
    '--mono': '"Cascadia Mono", monospace',
    '--ease': 'cubic-bezier(.23, 1, .32, 1)',
    '--trivia-fade': '.22s',
    '--statusbar-h': '44px',
    '--scrollbar-w': '9px',
    '--main-pad-b': '18px',
  };
  const page = await session.open_page();
  // As declared on the root element (computed values would resolve var()).
  const seen = await page.evaluate((names) => {
    const roots = [...document.styleSheets]
      .flatMap((sheet) => [...sheet.cssRules])
      .filter((rule) => rule.selectorText === ':root');
    const declared = (name) => roots.map((rule) => rule.style.getPropertyValue(name).trim()).filter(Boolean);
    return Object.fromEntries(names.map((name) => [name, declared(name).join(' | ')]));
  }, Object.keys(tokens));
  assert.deepEqual(seen, tokens);
  await page.close();
});

test('waiting titles, the loading screen\'s too, shrink at the width breakpoints', async () => {
  const page = await session.open_page({ viewport: { width: 1120, height: 760 } });
  await page.evaluate(() => {
    const { html_element } = window.__tarn;
    document.body.append(
      html_element('div', { class: 'waiting loading-screen', id: 'loading' }, [
        html_element('div', { class: 'waiting-copy' }, [
          html_element('h1', { class: 'waiting-title loading-title' }, ['Reading your memory system']),
        ]),
      ]),
    );
  });
  const sizes = () =>
    page.evaluate(() => ['#app .waiting-title', '#loading .waiting-title'].map((s) => getComputedStyle(document.querySelector(s)).fontSize));
  const cases = [
    [1120, ['30px', '26px']],
    [800, ['24px', '24px']],
    [560, ['21px', '21px']],
  ];
  for (const [width, expected] of cases) {
    await page.setViewportSize({ width, height: 760 });
    assert.deepEqual(await sizes(), expected, `${width} px wide`);
  }
  await page.close();
});

test('a disabled ghost button keeps its border on hover; an enabled one changes', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    const { html_element, replace_content } = window.__tarn;
    replace_content(document.getElementById('app'), [
      html_element('div', { class: 'actions' }, [
        html_element('button', { type: 'button', class: 'btn btn-ghost', id: 'off', disabled: true }, ['Export']),
        html_element('button', { type: 'button', class: 'btn btn-ghost', id: 'on' }, ['Export']),
      ]),
    ]);
  });
  const border = (id) => page.$eval(`#${id}`, (b) => getComputedStyle(b).borderTopColor);
  const before = [await border('off'), await border('on')];
  // Each hover's colour transition, if any, runs to its end.
  const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState === 'finished'));
  await page.hover('#off', { force: true });
  await settled();
  assert.equal(await border('off'), before[0]);
  await page.hover('#on');
  await page.waitForFunction((colour) => getComputedStyle(document.getElementById('on')).borderTopColor !== colour, before[1]);
  await settled();
  assert.notEqual(await border('on'), before[1]);
  assert.equal(before[0], 'rgba(11, 15, 20, 0.09)', 'a disabled button wears the line colour');
  await page.close();
});

test('the policy blocks an inline script', async () => {
  const page = await session.open_page();
  const ran = await page.evaluate(async () => {
    window.__inline_ran = false;
    const script = document.createElement('script');
    script.textContent = 'window.__inline_ran = true;';
    // The refusal is reported with an event: by then the script would have run.
    const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation', resolve, { once: true }));
    document.body.append(script);
    await refused;
    return window.__inline_ran;
  });
  assert.equal(ran, false);
  assert.ok((await page.evaluate(() => window.__fake.violations)).some((v) => v.startsWith('script-src')));
  await page.close();
});

test('status links open their site through the backend and fall back to the browser', async () => {
  const links = [
    ['#status-tarn-website', 'tarn', 'Open Tarn website'],
    ['#status-website', 'memory', 'Open Ostrel website'],
    ['#status-qvl-website', 'qvlOstrel', 'Open QVL Ostrel page'],
  ];
  const page = await session.open_page();
  for (const [selector, site, label] of links) {
    await page.click(selector);
    const attrs = await page.$eval(selector, (a) => [a.dataset.contextAction, a.dataset.contextLabel]);
    assert.deepEqual(attrs, ['global', label]);
  }
  assert.deepEqual(
    (await invokes(page, 'open_website')).map((i) => i.args),
    links.map(([, site]) => ({ site })),
  );
  assert.equal(page.url().includes('/index.html'), true, 'the link itself was not followed');
  assert.deepEqual(await page.evaluate(() => window.__fake.opened), []);
  const glyph = await page.$eval('#status-website svg.external-glyph', (svg) => ({
    size: [svg.getAttribute('width'), svg.getAttribute('height')],
    strokes: svg.querySelectorAll('path').length,
    width: svg.getAttribute('stroke-width'),
  }));
  assert.deepEqual(glyph, { size: ['12', '12'], strokes: 2, width: '1.4' });
  await page.close();

  const failing = await session.open_page({ reject: ['open_website'] });
  await failing.click('#status-website');
  await failing.waitForFunction(() => window.__fake.opened.length === 1);
  const opened = await failing.evaluate(() => window.__fake.opened[0]);
  assert.deepEqual(opened, [await failing.$eval('#status-website', (a) => a.href), '_blank', 'noopener,noreferrer']);
  await failing.close();
});

test('the status bar shows the checkout folder with its change button', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    window.__changes = 0;
    window.__tarn.status_bar_folder('/home/ana/work/tarn-checkout', () => window.__changes++);
  });
  const shown = await page.evaluate(() => {
    const path = document.getElementById('status-path');
    const name = path.querySelector('.status-folder');
    const button = path.querySelector('button.status-edit');
    return {
      name: name.textContent,
      tooltip: name.title,
      mono: getComputedStyle(name).fontFamily.includes('monospace'),
      button: [button.textContent, button.getAttribute('aria-label'), button.dataset.contextAction, button.dataset.contextLabel],
      divider: getComputedStyle(document.querySelector('.status-divider')).display,
    };
  });
  assert.deepEqual(shown, {
    name: 'tarn-checkout',
    tooltip: 'Tarn folder: /home/ana/work/tarn-checkout',
    mono: true,
    button: ['Change folder', 'Change Tarn folder', 'global', 'Change Tarn folder'],
    divider: 'block',
  });
  await page.click('#status-path .status-edit');
  assert.equal(await page.evaluate(() => window.__changes), 1);
  await page.evaluate(() => window.__tarn.set_folder_button_enabled(false));
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), true);
  await page.evaluate(() => window.__tarn.set_folder_button_enabled(true));
  assert.equal(await page.$eval('#status-path .status-edit', (b) => b.disabled), false);

  // 760 px wide still shows the folder; a narrower view hides it and the divider.
  await page.setViewportSize({ width: 760, height: 540 });
  assert.equal(await page.$eval('#status-path', (e) => getComputedStyle(e).display), 'flex');
  await page.setViewportSize({ width: 540, height: 540 });
  assert.deepEqual(
    await page.evaluate(() => ['#status-path', '.status-divider'].map((s) => getComputedStyle(document.querySelector(s)).display)),
    ['none', 'none'],
  );
  await page.close();
});

test('the bridge passes answers, sentences and events, and stops delivery', async () => {
  const page = await session.open_page({ reject: ['delete_run'] });
  const result = await page.evaluate(async () => {
    const { invoke_command, listen_event } = window.__tarn;
    const answer = await invoke_command('list_runs', { offset: 0 });
    const refusal = await invoke_command('delete_run', { folder: 'x' }).catch((e) => String(e));
    const seen = [];
    const stop = await listen_event('run:done', (event) => seen.push(event));
    window.__TARN_BRIDGE__.__dispatch('run:done', { folder: '/runs/a' });
    stop();
    window.__TARN_BRIDGE__.__dispatch('run:done', { folder: '/runs/b' });
    return { answer, refusal, seen, left: (window.__fake.listeners['run:done'] ?? []).length };
  });
  assert.deepEqual(result, {
    answer: null,
    refusal: 'Could not run delete_run.',
    seen: [{ event: 'run:done', payload: { folder: '/runs/a' } }],
    left: 0,
  });
  assert.deepEqual((await invokes(page, 'list_runs'))[0].args, { offset: 0 });
  await page.close();
});

test("the page's workspace commands go out one after another, and a refusal is never sent again", async () => {
  const page = await session.open_page();
  const result = await page.evaluate(async () => {
    const { invoke_command } = window.__tarn;
    // Each answer waits for the test; the workspace is refused to every
    // command while another program holds it (window.__others_busy).
    const held = [];
    window.__fake.respond = (name, args) => {
      if (name === 'open_folder') return Promise.resolve('inline');
      if (window.__others_busy) return Promise.reject('Another workspace operation is still in progress. Try again when it finishes.');
      return new Promise((resolve, reject) => held.push({ name, args, resolve, reject }));
    };
    const sent = () => window.__fake.invokes.map((i) => i.name);
    // Waits for what the predicate looks for; fails after 20 s rather than
    // leave the test hanging.
    const until = (predicate) =>
      new Promise((resolve, reject) => {
        const give_up = Date.now() + 20000;
        const look = () => {
          if (predicate()) resolve();
          else if (Date.now() > give_up) reject(new Error(`still waiting; sent: ${sent().join(', ')}`));
          else setTimeout(look, 5);
        };
        look();
      });
    window.__fake.invokes.length = 0;
    const listing = invoke_command('list_runs', { offset: 0 });
    const lookup = invoke_command('saved_results', { folder: '/runs/a' });
    const deletion = invoke_command('delete_run', { folder: '/runs/a' });
    // A command outside the guard does not wait for them.
    const opened = await invoke_command('open_folder', { path: '/runs' });
    await until(() => held.length === 1);
    const first = sent();
    held.shift().resolve({ runs: [] });
    await until(() => held.length === 1 && held[0].name === 'saved_results');
    const second = sent();
    // A failed command still lets the next one go.
    held.shift().reject('The folder is gone.');
    const lookup_error = await lookup.catch((error) => String(error));
    await until(() => held.length === 1 && held[0].name === 'delete_run');
    held.shift().resolve(null);
    await Promise.all([listing, deletion]);

    // Another program holds the workspace: the refusal reaches the caller
    // and the command is sent once.
    window.__others_busy = true;
    window.__fake.invokes.length = 0;
    const refusal = await invoke_command('list_runs', { offset: 0 }).catch((error) => String(error));
    return { opened, first, second, lookup_error, refusal, refused_sent: sent() };
  });
  assert.deepEqual(result, {
    opened: 'inline',
    first: ['open_folder', 'list_runs'],
    second: ['open_folder', 'list_runs', 'saved_results'],
    lookup_error: 'The folder is gone.',
    refusal: 'Another workspace operation is still in progress. Try again when it finishes.',
    refused_sent: ['list_runs'],
  });
  await page.close();
});

test('a waiting workspace command can be withdrawn, and one no longer wanted at its turn is not sent', async () => {
  const page = await session.open_page();
  const result = await page.evaluate(async () => {
    const { request_command, pending_workspace_commands, COMMAND_WITHDRAWN } = window.__tarn;
    const held = [];
    window.__fake.respond = (name) => new Promise((resolve) => held.push({ name, resolve }));
    window.__fake.invokes.length = 0;
    const sent = () => window.__fake.invokes.map((i) => i.name);
    const settle = (promise) => promise.then((value) => ['answer', value], (error) => ['refused', error]);
    const first = request_command('system_report');
    let wanted = true;
    const start = request_command('start_run', { mode: 'quick' }, () => wanted);
    const listing = request_command('list_runs', { offset: 0 }, () => wanted);
    const after = request_command('load_metrics', { folder: '/runs/a' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const waiting = pending_workspace_commands();
    // Withdrawn while it waits: its answer says so at once, and it is never sent.
    const withdrawn = start.withdraw();
    const start_outcome = await settle(start.answer);
    const again = start.withdraw();
    // No longer wanted when its turn comes: not sent either.
    wanted = false;
    held.shift().resolve('report');
    const listing_outcome = await settle(listing.answer);
    while (held.length === 0) await new Promise((resolve) => setTimeout(resolve, 5));
    const sent_now = sent();
    // A command already sent cannot be withdrawn.
    const late = after.withdraw();
    held.shift().resolve('metrics');
    return {
      waiting,
      withdrawn,
      again,
      start_outcome,
      listing_outcome,
      sent_now,
      late,
      first: await first.answer,
      after: await after.answer,
      left: pending_workspace_commands(),
      is_withdrawal: start_outcome[1] === COMMAND_WITHDRAWN,
    };
  });
  assert.deepEqual(result, {
    waiting: ['system_report', 'start_run', 'list_runs', 'load_metrics'],
    withdrawn: true,
    again: false,
    start_outcome: ['refused', 'The request was withdrawn before it was sent.'],
    listing_outcome: ['refused', 'The request was withdrawn before it was sent.'],
    sent_now: ['system_report', 'load_metrics'],
    late: false,
    first: 'report',
    after: 'metrics',
    left: [],
    is_withdrawal: true,
  });
  await page.close();
});

test('locale_number follows the browser locale', async () => {
  const german = await open_browser({ locale: 'de-DE' });
  try {
    const page = await german.open_page();
    const texts = await page.evaluate(() => {
      const { locale_number } = window.__tarn;
      return [locale_number(1234.5, 2), locale_number(0.25), locale_number(1234567.891, 0)];
    });
    assert.deepEqual(texts, ['1.234,50', '0,3', '1.234.568']);
  } finally {
    await german.close();
  }
});
