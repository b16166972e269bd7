// The page documents as files: what must hold before any script runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { EMBLEM_TRACE_STROKES, static_emblem_svg } from '../../../tools/static_emblem.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const index = readFileSync(join(root, 'page/index.html'), 'utf8');
const splash = readFileSync(join(root, 'page/splash.html'), 'utf8');
const identity = JSON.parse(readFileSync(join(root, 'shell/identity.json'), 'utf8'));

test('the documents carry no inline script', () => {
  for (const [name, html] of [['index.html', index], ['splash.html', splash]]) {
    for (const tag of html.match(/<script\b[^>]*>/g) ?? []) {
      assert.match(tag, /\bsrc="/, `${name}: ${tag}`);
    }
    assert.doesNotMatch(html, /\son[a-z]+="/, `${name} has an inline event handler`);
    assert.doesNotMatch(html, /javascript:/i, name);
  }
  assert.doesNotMatch(splash, /<script/);
});

test('the static emblem is the generated one', () => {
  assert.ok(index.includes(static_emblem_svg('          ')), 'regenerate with node tools/static_emblem.mjs');
});

test('the static emblem traces end where the design puts them', () => {
  const traces = [...index.matchAll(/<polyline class="emblem-trace"[^>]*style="--i:(\d)" stroke="([^"]+)" points="([^"]+)"/g)];
  assert.equal(traces.length, 6);
  const ends = [
    ['46.0,382.0', '962.0,84.6'],
    ['46.0,378.6', '889.5,71.7'],
    ['46.0,375.2', '817.1,58.7'],
    ['46.0,371.8', '744.6,45.8'],
    ['46.0,368.4', '672.1,32.9'],
    ['46.0,365.0', '599.6,20.0'],
  ];
  traces.forEach(([, i, stroke, points], k) => {
    const list = points.split(' ');
    assert.equal(Number(i), k);
    assert.equal(stroke, EMBLEM_TRACE_STROKES[k]);
    assert.equal(list.length, 45);
    assert.deepEqual([list[0], list[44]], ends[k]);
    assert.equal(list[43].split(',')[1], list[44].split(',')[1], 'the last two points share one height');
  });
});

test('the status bar links carry the configured web addresses', () => {
  const href = (id) => index.match(new RegExp(`id="${id}" href="([^"]+)"`))?.[1];
  assert.equal(href('status-tarn-website'), identity.websites.tarn);
  assert.equal(href('status-website'), identity.websites.memory);
  assert.equal(href('status-qvl-website'), identity.websites.qvlOstrel);
  for (const link of index.match(/<a [^>]*>/g)) {
    assert.match(link, /target="_blank"/);
    assert.match(link, /rel="noopener noreferrer"/);
  }
});

test('the splash admits its one inline style through the nonce placeholder', () => {
  const security = JSON.parse(readFileSync(join(root, 'shell/security.json'), 'utf8'));
  const styles = splash.match(/<style\b[^>]*>/g);
  assert.deepEqual(styles, [`<style nonce="${security.styleNoncePlaceholder}">`]);
  assert.match(splash, /<link rel="preload" href="\/tarn.svg" as="image" fetchpriority="high">/);
});

test('the main page names the script and the stylesheet that the build hashes', () => {
  assert.match(index, /<script type="module" crossorigin="anonymous" src="\/assets\/main.js"><\/script>/);
  assert.match(index, /<link rel="stylesheet" crossorigin="anonymous" href="\/assets\/main.css">/);
});
