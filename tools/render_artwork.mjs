// Renders the raster artwork from the SVG drawings in tools/artwork with
// headless Chromium: the brand images under page/brand and the program icon
// under shell/icons. The PNG files are kept in the repository;
// run this after changing a drawing: node tools/render_artwork.mjs
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch_chromium } from './chromium.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const art = (name) => readFileSync(join(root, 'tools/artwork', name), 'utf8');

const jobs = [
  { svg: 'qvl-logo-white.svg', out: 'page/brand/qvl-logo-white.png', width: 224, height: 56 },
  { svg: 'tarn-logo-color.svg', out: 'page/brand/tarn-logo-color.png', width: 480, height: 128 },
  { svg: 'tarn-logo-white.svg', out: 'page/brand/tarn-logo-white.png', width: 480, height: 128 },
  ...[16, 24, 32, 48, 64, 256].map((size) => ({
    svg: 'program-icon.svg',
    out: `shell/icons/program-icon-${size}.png`,
    width: size,
    height: size,
  })),
];

const sized = (svg, width, height) =>
  svg.replace(/<svg([^>]*?) width="[^"]*" height="[^"]*"/, `<svg$1 width="${width}" height="${height}"`);

const browser = await launch_chromium();
try {
  const page = await browser.context.newPage();
  for (const job of jobs) {
    await page.setViewportSize({ width: job.width, height: job.height });
    await page.setContent(
      `<!doctype html><html><body style="margin:0;background:transparent">${sized(art(job.svg), job.width, job.height)}</body></html>`,
    );
    const png = await page.screenshot({
      omitBackground: true,
      clip: { x: 0, y: 0, width: job.width, height: job.height },
    });
    mkdirSync(dirname(join(root, job.out)), { recursive: true });
    writeFileSync(join(root, job.out), png);
    console.log(`${job.out} ${job.width}x${job.height}`);
  }
} finally {
  await browser.close();
}
