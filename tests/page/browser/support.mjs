// Shared set-up of the page tests: the built page served from 127.0.0.1 with
// the configured content security policy, headless Chromium, and a fake
// shell bridge installed before the page script runs.
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch_chromium } from '../../../tools/chromium.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '../../..');

export function page_dist() {
  const dist = process.env.TARN_PAGE_DIST;
  if (!dist || !existsSync(join(dist, 'manifest.txt'))) {
    throw new Error('TARN_PAGE_DIST must name the built page (build the tarn_page_dist target first)');
  }
  return dist;
}

export function configured_policy() {
  const security = JSON.parse(readFileSync(join(root, 'shell/security.json'), 'utf8'));
  return security.contentSecurityPolicy.map((words) => words.join(' ')).join('; ');
}

const MIME = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.md': 'text/markdown',
};

export async function start_server(dist) {
  const policy = configured_policy();
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist + sep) || !existsSync(file) || file.endsWith('manifest.txt')) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': MIME[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store, no-cache, must-revalidate',
    });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Installed before the page script: records every invoke and answers it
// from `answers` (name -> { value } or { error }; "hold" keeps the promise
// pending until the test settles it with window.__fake.settle). Unlisted
// names answer null, except installation_check, which is held, so that the
// page stays on its waiting screen unless a test lets it start. Keeps
// listeners, hands the page's foundation and screens to the test as
// window.__tarn, and records policy violations and window.open calls.
// A test may also set window.__fake.respond(name, args): what it answers (a
// value or a promise) is the command's answer, unless it is undefined; and
// window.__fake.refuse_listen, event names whose listening fails.
function fake_bridge(config) {
  const fake = {
    invokes: [],
    opened: [],
    violations: [],
    listeners: {},
    reject: config.reject ?? [],
    answers: { installation_check: 'hold', ...(config.answers ?? {}) },
    held: [],
    refuse_listen: [],
  };
  const answer_for = (name) => {
    if (fake.reject.includes(name)) return Promise.reject(`Could not run ${name}.`);
    const answer = fake.answers[name];
    if (answer === 'hold') return new Promise((resolve, reject) => fake.held.push({ name, resolve, reject }));
    if (Array.isArray(answer)) {
      const next = answer.length > 1 ? answer.shift() : answer[0];
      return next.error !== undefined ? Promise.reject(next.error) : Promise.resolve(next.value);
    }
    if (answer && answer.error !== undefined) return Promise.reject(answer.error);
    return Promise.resolve(answer ? answer.value : null);
  };
  // Settles the oldest (or, with newest, the latest) held invoke of that
  // name: { value } or { error }.
  fake.settle = (name, outcome, newest = false) => {
    const index = newest ? fake.held.findLastIndex((h) => h.name === name) : fake.held.findIndex((h) => h.name === name);
    if (index < 0) return false;
    const [held] = fake.held.splice(index, 1);
    if (outcome.error !== undefined) held.reject(outcome.error);
    else held.resolve(outcome.value);
    return true;
  };
  window.__fake = fake;
  window.__TARN_BRIDGE__ = {
    invoke(name, args) {
      fake.invokes.push({ name, args });
      if (typeof fake.respond === 'function') {
        const answer = fake.respond(name, args);
        if (answer !== undefined) return Promise.resolve(answer);
      }
      return answer_for(name);
    },
    listen(name, handler) {
      if (fake.refuse_listen.includes(name)) return Promise.reject(`Could not listen to ${name}.`);
      (fake.listeners[name] ??= []).push(handler);
      return Promise.resolve(() => {
        fake.listeners[name] = fake.listeners[name].filter((h) => h !== handler);
      });
    },
    __dispatch(name, payload) {
      for (const handler of fake.listeners[name] ?? []) handler(payload);
    },
    __test_hooks(api) {
      window.__tarn = api;
    },
  };
  window.open = (...args) => {
    fake.opened.push(args);
    return null;
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

// Keeps window.__timers: the page's pending timeouts, running intervals and
// requested animation frames, so that a test can see that a screen the page
// rests on keeps nothing running.
function track_timers() {
  const timers = { timeouts: new Set(), intervals: new Set(), frames: new Set() };
  window.__timers = timers;
  const { setTimeout, clearTimeout, setInterval, clearInterval, requestAnimationFrame, cancelAnimationFrame } = window;
  window.setTimeout = (handler, delay, ...args) => {
    const id = setTimeout(() => {
      timers.timeouts.delete(id);
      if (typeof handler === 'function') handler(...args);
    }, delay);
    timers.timeouts.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    timers.timeouts.delete(id);
    clearTimeout(id);
  };
  window.setInterval = (...args) => {
    const id = setInterval(...args);
    timers.intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    timers.intervals.delete(id);
    clearInterval(id);
  };
  window.requestAnimationFrame = (callback) => {
    const id = requestAnimationFrame((time) => {
      timers.frames.delete(id);
      callback(time);
    });
    timers.frames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    timers.frames.delete(id);
    cancelAnimationFrame(id);
  };
}

// A document that reports itself hidden and is given no animation frame, as
// the main window's page is while its window is unmapped; timeouts of 400 ms
// and more are held as well, so that nothing can stand in for a frame.
function hidden_document() {
  Object.defineProperty(document, 'visibilityState', { get: () => 'hidden' });
  Object.defineProperty(document, 'hidden', { get: () => true });
  window.__frames_requested = 0;
  window.requestAnimationFrame = () => ++window.__frames_requested;
  const { setTimeout } = window;
  window.setTimeout = (handler, delay, ...args) => (delay >= 400 ? 0 : setTimeout(handler, delay, ...args));
}

// options: locale, the browser's locale (e.g. "de-DE").
export async function open_browser(options = {}) {
  const dist = page_dist();
  const server = await start_server(dist);
  const browser = await launch_chromium(options);
  return {
    server,
    browser,
    // A fresh page showing index.html with the fake bridge; options:
    // reject (command names that fail), answers (see fake_bridge), viewport,
    // track_timers (see track_timers), hidden (see hidden_document), reduced_motion,
    // block_script (the page as it stands before its script runs) and
    // document (another page than index.html).
    async open_page(options = {}) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(60000);
      if (options.viewport) await page.setViewportSize(options.viewport);
      if (options.reduced_motion) await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.addInitScript(fake_bridge, { reject: options.reject ?? [], answers: options.answers ?? {} });
      if (options.track_timers) await page.addInitScript(track_timers);
      if (options.hidden) await page.addInitScript(hidden_document);
      if (options.block_script) await page.route('**/assets/*.js', (route) => route.abort());
      await page.goto(`${server.origin}/${options.document ?? 'index.html'}?v=1.0.0-beta`);
      await page.bringToFront();
      if (!options.block_script && !options.document) await page.waitForFunction(() => window.__tarn !== undefined);
      return page;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// The time at which a clocked session's clock stands paused when it opens.
export const CLOCK_START = new Date('2026-01-05T10:00:00Z').getTime();

// A session whose pages run on Playwright's fake clock, installed on the
// browser context before the first page and paused: the pages' timers, Date
// and performance.now move only when the test moves them (page.clock.runFor),
// so that a throttle or a debounce is tested at its exact times on a machine
// of any speed or load. The clock is the context's: every page of the session
// shares it, and it holds their animation frames. Options as open_browser's.
export async function open_clocked_browser(options = {}) {
  const session = await open_browser(options);
  // The installed clock runs on with the wall clock until it is paused, and
  // it can only be paused ahead of where it stands: it starts an hour early,
  // more than any test may take, so that a slow machine between the two
  // calls still pauses it at CLOCK_START.
  await session.browser.context.clock.install({ time: CLOCK_START - 3_600_000 });
  await session.browser.context.clock.pauseAt(CLOCK_START);
  return session;
}

// What the page has announced, oldest first, as the live regions hold it:
// [{ text, live ("polite" or "assertive"), in ("page" or the dialog's class) }].
export function announcements(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('[aria-live] > .announcement')).map((item) => {
      const dialog = item.closest('[aria-modal="true"]');
      return {
        text: item.textContent,
        live: item.parentElement.getAttribute('aria-live'),
        in: dialog ? dialog.className : 'page',
      };
    }),
  );
}

// Starts keeping every announcement the page makes from now on (the live
// regions keep only the last few); answers a function that reads their
// texts, oldest first.
export async function keep_announcements(page) {
  await page.evaluate(() => {
    window.__said = [];
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes) if (node.classList?.contains('announcement')) window.__said.push(node.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.__said.slice());
}

// Waits until an announcement with that text (and, when given, politeness)
// stands, and answers it.
export async function wait_announcement(page, text, live) {
  await page.waitForFunction(
    ([wanted, politeness]) =>
      Array.from(document.querySelectorAll('[aria-live] > .announcement')).some(
        (item) => item.textContent === wanted && (!politeness || item.parentElement.getAttribute('aria-live') === politeness),
      ),
    [text, live],
  );
  return (await announcements(page)).find((item) => item.text === text && (!live || item.live === live));
}
