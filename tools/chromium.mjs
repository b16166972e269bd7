// Starts Debian's Chromium headless for the page tests and the artwork
// renderer: no sandbox (tests run as root), no GPU, no background traffic of
// any kind, and a fresh profile folder that is removed again on close.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.TARN_CHROMIUM || '/usr/bin/chromium';

// options: locale, the browser's locale (e.g. "de-DE").
export async function launch_chromium(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tarn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1120, height: 760 },
    locale: options.locale ?? 'en-US',
    timeout: 120000,
  });
  return {
    context,
    async close() {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}
