// The page's one way of announcing: each text a new element of a live
// region (the engine raises an event only for an added node), polite or
// assertive, inside the open dialog while one is open, and progress-like
// texts throttled to one a second.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, open_browser } from './support.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

test('every announcement is a new element; the same text twice is two; old ones are dropped', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    const { announce } = window.__tarn;
    window.__added = [];
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) if (node.classList?.contains('announcement')) window.__added.push(node.textContent);
    }).observe(document.body, { childList: true, subtree: true });
    announce('The passwords do not match.', { assertive: true });
    announce('The passwords do not match.', { assertive: true });
    for (const n of [1, 2, 3, 4]) announce(`${n} of 4 runs`);
    announce('   ');
  });
  await page.waitForFunction(() => window.__added.length >= 6);
  assert.deepEqual(await page.evaluate(() => window.__added), [
    'The passwords do not match.',
    'The passwords do not match.',
    '1 of 4 runs',
    '2 of 4 runs',
    '3 of 4 runs',
    '4 of 4 runs',
  ]);
  // Three kept in each region, each a block element; the regions are in the
  // accessibility tree but not seen.
  assert.deepEqual(await announcements(page), [
    { text: '2 of 4 runs', live: 'polite', in: 'page' },
    { text: '3 of 4 runs', live: 'polite', in: 'page' },
    { text: '4 of 4 runs', live: 'polite', in: 'page' },
    { text: 'The passwords do not match.', live: 'assertive', in: 'page' },
    { text: 'The passwords do not match.', live: 'assertive', in: 'page' },
  ]);
  const look = await page.evaluate(() => {
    const item = document.querySelector('.announcement');
    const holder = item.closest('.announcements');
    return {
      display: getComputedStyle(item).display,
      width: holder.getBoundingClientRect().width,
      hidden: item.closest('[aria-hidden="true"]') !== null,
      regions: document.querySelectorAll('.announcements').length,
    };
  });
  assert.deepEqual(look, { display: 'block', width: 1, hidden: false, regions: 1 });
  await page.close();
});

test('while a modal dialog is open, announcements go into the innermost one; then back to the page', async () => {
  const page = await session.open_page();
  const places = await page.evaluate(() => {
    const { announce, feedback_dialog } = window.__tarn;
    const place = () => {
      const item = [...document.querySelectorAll('.announcement')].pop();
      return item.closest('[aria-modal="true"]')?.querySelector('h2').textContent ?? 'page';
    };
    const found = [];
    const close_first = feedback_dialog('First', 'One.');
    announce('a');
    found.push(place());
    const close_second = feedback_dialog('Second', 'Two.');
    announce('b');
    found.push(place());
    close_second();
    announce('c');
    found.push(place());
    close_first();
    announce('d');
    found.push(place());
    return found;
  });
  assert.deepEqual(places, ['First', 'Second', 'First', 'page']);
  // A dialog holds its regions from the moment it opens, before it says anything.
  const ready = await page.evaluate(() => {
    const close = window.__tarn.feedback_dialog('Third', 'Three.');
    const dialog = document.querySelector('.feedback-dialog');
    const regions = [...dialog.querySelectorAll('[aria-live]')].map((r) => [r.getAttribute('aria-live'), r.childElementCount]);
    close();
    return regions;
  });
  assert.deepEqual(ready, [
    ['polite', 0],
    ['assertive', 0],
  ]);
  await page.close();
});

test('a throttled announcer says at most one text a second, the latest, and the last one once its second ends', async () => {
  const page = await session.open_page();
  const heard = await page.evaluate(async () => {
    const { throttled_announcer } = window.__tarn;
    const heard = [];
    const start = performance.now();
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes)
          if (node.classList?.contains('announcement')) heard.push([node.textContent, Math.round(performance.now() - start)]);
    }).observe(document.body, { childList: true, subtree: true });
    const spoken = throttled_announcer({ interval: 300 });
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    spoken.say('About 5m remaining');
    spoken.say('About 4m remaining'); // replaced before its turn
    spoken.say('About 3m remaining');
    await pause(100);
    spoken.say('About 2m remaining'); // the last of the interval: said when it ends
    await pause(400);
    spoken.say('About 2m remaining'); // the same text again: not said
    await pause(400);
    spoken.say('About 1m remaining'); // the interval is over: said at once
    spoken.say('Stopped');
    spoken.stop(); // what was held back is dropped
    await pause(400);
    return heard;
  });
  assert.deepEqual(heard.map(([text]) => text), ['About 5m remaining', 'About 2m remaining', 'About 1m remaining']);
  const [first, second, third] = heard.map(([, at]) => at);
  assert.ok(second - first >= 290 && second - first < 700, `held back ${second - first} ms`);
  assert.ok(third - second >= 300, `the third came ${third - second} ms after the second`);
  await page.close();
});

test('by default the throttle is one second', async () => {
  const page = await session.open_page();
  const gap = await page.evaluate(async () => {
    const { throttled_announcer } = window.__tarn;
    const times = [];
    new MutationObserver(() => times.push(performance.now())).observe(document.body, { childList: true, subtree: true });
    const spoken = throttled_announcer();
    spoken.say('Configuring');
    spoken.say('Building');
    await new Promise((resolve) => setTimeout(resolve, 1200));
    return times.length >= 2 ? times[times.length - 1] - times[0] : null;
  });
  assert.ok(gap !== null && gap >= 990 && gap < 1500, `${gap} ms`);
  await page.close();
});
