// The page's one way of announcing: each text a new element of a live
// region (the engine raises an event only for an added node), polite or
// assertive, inside the open dialog while one is open; stages at once and
// progress lines at most once every 10 s, on a clock the test moves.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, open_browser, open_clocked_browser } from './support.mjs';

let session;
let clocked;
before(async () => {
  session = await open_browser();
  clocked = await open_clocked_browser();
});
after(async () => {
  await session?.close();
  await clocked?.close();
});

test('every announcement is a new element; the same text twice is two; old ones are dropped once they have stood 5 s', async () => {
  const page = await clocked.open_page();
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
  assert.equal(await page.evaluate(() => window.__tarn.STANDS_MS), 5000);
  const polite = async () => (await announcements(page)).filter((a) => a.live === 'polite').map((a) => a.text);
  // A burst stands whole until the accessibility layer has surely reported
  // it: a node removed before the engine's next rendering update is never
  // heard, and a busy machine can hold that update back.
  await page.clock.runFor(4999);
  assert.deepEqual(await polite(), ['1 of 4 runs', '2 of 4 runs', '3 of 4 runs', '4 of 4 runs']);
  await page.clock.runFor(1);
  // Then three are kept in each region, each a block element; the regions
  // are in the accessibility tree but not seen.
  assert.deepEqual(await announcements(page), [
    { text: '2 of 4 runs', live: 'polite', in: 'page' },
    { text: '3 of 4 runs', live: 'polite', in: 'page' },
    { text: '4 of 4 runs', live: 'polite', in: 'page' },
    { text: 'The passwords do not match.', live: 'assertive', in: 'page' },
    { text: 'The passwords do not match.', live: 'assertive', in: 'page' },
  ]);
  // An announcement made after the older ones have stood drops them at once.
  await page.evaluate(() => window.__tarn.announce('5 of 5 runs'));
  assert.deepEqual(await polite(), ['3 of 4 runs', '4 of 4 runs', '5 of 5 runs']);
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

// The pace, on a clock the test moves: each case is a list of steps, said as
// a progress line (say), a stage (stage), stop, or a wait of so many ms;
// heard is what is announced, with the time (ms from the first step).
const PACE_CASES = [
  {
    name: 'progress lines: the first at once, then at most one per 10 s, the latest winning',
    steps: [['say', 'About 5 min remaining'], ['say', 'About 4 min remaining'], ['say', 'About 3 min remaining'], 4000,
      ['say', 'About 2 min remaining'], 6000, 5000, ['say', 'About 1 min remaining'], 10000],
    heard: [['About 5 min remaining', 0], ['About 2 min remaining', 10000], ['About 1 min remaining', 20000]],
  },
  {
    name: 'a line equal to the last one said is not said again, held or not',
    steps: [['say', 'Compiling tarn (3/7)'], 3000, ['say', 'Compiling tarn (3/7)'], 12000, ['say', 'Compiling tarn (3/7)'], 12000],
    heard: [['Compiling tarn (3/7)', 0]],
  },
  {
    name: 'a stage is said at once and leaves the pace of the progress lines as it was',
    steps: [['say', 'About 5 min remaining'], 2000, ['say', 'About 4 min remaining'], 1000, ['stage', 'Measuring unloaded latency'],
      1000, ['say', 'About 3 min remaining'], 12000],
    heard: [['About 5 min remaining', 0], ['Measuring unloaded latency', 3000], ['About 3 min remaining', 10000]],
  },
  {
    name: 'stages follow one another at once, but the same stage twice is said once',
    steps: [['stage', 'Discovering peak bandwidth'], 100, ['stage', 'Measuring unloaded latency'], 100, ['stage', 'Measuring unloaded latency'], 100],
    heard: [['Discovering peak bandwidth', 0], ['Measuring unloaded latency', 100]],
  },
  {
    name: 'a line that opens a new stage is said at once, in place of the one held back, and the 10 s start again',
    steps: [['say', 'Receiving objects 10%'], 3000, ['say', 'Receiving objects 40%'], 1000, ['say_now', 'Resolving deltas 50%'],
      1000, ['say', 'Resolving deltas 70%'], 9000, ['say_now', 'Resolving deltas 70%'], 10000],
    heard: [['Receiving objects 10%', 0], ['Resolving deltas 50%', 4000], ['Resolving deltas 70%', 14000]],
  },
  {
    name: 'stop drops what is held back',
    steps: [['say', 'About 2 min remaining'], 1000, ['say', 'About 1 min remaining'], ['stop'], 20000],
    heard: [['About 2 min remaining', 0]],
  },
];

test('a paced announcer says stages at once and progress lines at most once every 10 s, never the same twice', async () => {
  const page = await clocked.open_page();
  for (const { name, steps, heard } of PACE_CASES) {
    await page.evaluate(() => {
      const start = performance.now();
      window.__heard = [];
      window.__spoken = window.__tarn.throttled_announcer();
      window.__observer?.disconnect();
      window.__observer = new MutationObserver((records) => {
        for (const record of records)
          for (const node of record.addedNodes)
            if (node.classList?.contains('announcement')) window.__heard.push([node.textContent, performance.now() - start]);
      });
      window.__observer.observe(document.body, { childList: true, subtree: true });
    });
    for (const step of steps) {
      if (typeof step === 'number') await page.clock.runFor(step);
      else await page.evaluate(([how, text]) => window.__spoken[how](text), step);
    }
    assert.deepEqual(await page.evaluate(() => window.__heard), heard, name);
  }
  await page.close();
});

test('by default a progress line waits 10 s after the last thing said', async () => {
  const page = await clocked.open_page();
  assert.equal(await page.evaluate(() => window.__tarn.PROGRESS_INTERVAL_MS), 10000);
  await page.evaluate(() => {
    window.__spoken = window.__tarn.throttled_announcer();
    window.__spoken.say('Configuring');
    window.__spoken.say('Building');
  });
  const said = async () => (await announcements(page)).map((a) => a.text);
  await page.clock.runFor(9999);
  assert.deepEqual(await said(), ['Configuring']);
  await page.clock.runFor(1);
  assert.deepEqual(await said(), ['Configuring', 'Building']);
  await page.close();
});
