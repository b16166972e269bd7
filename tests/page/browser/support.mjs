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

// Installed before the page script: records every invoke, answers null (or
// rejects the names listed in `reject`), keeps listeners, hands the page's
// foundation to the test as window.__tarn, and records policy violations and
// window.open calls. A test may set window.__fake.respond(name, args): what
// it answers (a value or a promise) is the command's answer, unless it is
// undefined; and window.__fake.refuse_listen, event names whose listening fails.
function fake_bridge(config) {
  const fake = { invokes: [], opened: [], violations: [], listeners: {}, reject: config.reject ?? [], refuse_listen: [] };
  window.__fake = fake;
  window.__TARN_BRIDGE__ = {
    invoke(name, args) {
      fake.invokes.push({ name, args });
      if (typeof fake.respond === 'function') {
        const answer = fake.respond(name, args);
        if (answer !== undefined) return Promise.resolve(answer);
      }
      if (fake.reject.includes(name)) return Promise.reject(`Could not run ${name}.`);
      return Promise.resolve(null);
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

// options: locale, the browser's locale (e.g. "de-DE").
export async function open_browser(options = {}) {
  const dist = page_dist();
  const server = await start_server(dist);
  const browser = await launch_chromium(options);
  return {
    server,
    browser,
    // A fresh page showing index.html with the fake bridge; options:
    // reject (command names that fail), viewport, reduced_motion,
    // block_script (the page as it stands before its script runs) and
    // document (another page than index.html).
    async open_page(options = {}) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(60000);
      if (options.viewport) await page.setViewportSize(options.viewport);
      if (options.reduced_motion) await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.addInitScript(fake_bridge, { reject: options.reject ?? [] });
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
