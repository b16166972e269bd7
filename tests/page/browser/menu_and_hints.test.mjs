// The right-click menu and the hint bubbles in the built page.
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

const STATUS_ENTRIES = ['Open Tarn website', 'Open Ostrel website', 'Open QVL Ostrel page'];

async function menu_screen(page) {
  await page.evaluate(() => {
    const { html_element: h, replace_content, screen_actions } = window.__tarn;
    window.__clicked = [];
    window.__rechecks = 0;
    const note = (id) => () => window.__clicked.push(id);
    screen_actions.canRecheckSystem = () => true;
    screen_actions.recheckSystem = () => window.__rechecks++;
    replace_content(document.getElementById('app'), [
      h('div', {}, [
        h('div', { class: 'card', 'data-context-scope': 'true', id: 'card' }, [
          h('button', { type: 'button', 'data-context-action': 'local', onclick: note('quick') }, ['  Start quick run ']),
          h('button', { type: 'button', 'data-context-action': 'local', 'data-context-label': 'Show details', onclick: note('details') }, ['More']),
          h('button', { type: 'button', 'data-context-action': 'local', hidden: true }, ['Hidden']),
          h('button', { type: 'button', 'data-context-action': 'local', disabled: true }, ['Disabled']),
          h('button', { type: 'button', 'data-context-action': 'local', 'aria-disabled': 'true' }, ['Working']),
          h('button', { type: 'button', 'data-context-action': 'local', 'aria-hidden': 'true' }, ['Aria hidden']),
          h('p', { id: 'in-card' }, ['A card with local actions.']),
        ]),
        h('div', { class: 'card', 'data-context-scope': 'true' }, [
          h('button', { type: 'button', 'data-context-action': 'local' }, ['Other card']),
        ]),
        h('p', { id: 'outside' }, ['Outside every card.']),
        h('button', { type: 'button', id: 'g1', 'data-context-action': 'global', onclick: note('g1') }, ['Previous results']),
        h('button', { type: 'button', id: 'g2', 'data-context-action': 'global', onclick: note('g2') }, ['Previous results']),
        h('button', { type: 'button', class: 'btn btn-danger', 'data-context-action': 'global', onclick: note('delete') }, ['Delete run']),
        h('button', { type: 'button', 'data-context-action': 'global', 'data-context-label': '' }, ['Unlabelled']),
        h('button', { type: 'button', 'data-context-action': 'global', style: 'visibility:hidden' }, ['Invisible']),
        h('button', { type: 'button', 'data-context-action': 'global', 'data-escape-action': 'true', onclick: note('back') }, ['Back']),
      ]),
    ]);
  });
}

const menu_entries = (page) =>
  page.$$eval('.context-menu > *', (items) =>
    items.map((item) =>
      item.classList.contains('context-menu-separator')
        ? '---'
        : [item.querySelector('.context-menu-label').textContent, item.querySelector('.context-menu-key')?.textContent]
            .filter(Boolean)
            .join(' ') + (item.classList.contains('is-danger') ? ' (danger)' : ''),
    ),
  );

test('the menu lists local actions of the scope, then global ones, each label once', async () => {
  const page = await session.open_page();
  await menu_screen(page);
  await page.evaluate(() => {
    window.__prevented = null;
    window.addEventListener('contextmenu', (event) => {
      window.__prevented = event.defaultPrevented;
    });
  });
  await page.click('#in-card', { button: 'right' });
  assert.equal(await page.evaluate(() => window.__prevented), true, "the browser's own menu never shows");
  assert.deepEqual(await menu_entries(page), [
    'Start quick run',
    'Show details',
    'Previous results',
    'Delete run (danger)',
    'Back Esc',
    ...STATUS_ENTRIES,
    '---',
    'Recheck system',
  ]);
  const menu = await page.$eval('.context-menu', (m) => [m.getAttribute('role'), m.getAttribute('aria-label'), document.activeElement.textContent]);
  assert.deepEqual(menu, ['menu', 'Screen actions', 'Start quick run']);

  // Choosing the repeated label presses the first of the two buttons.
  await page.click('.context-menu-item:nth-child(3)');
  assert.deepEqual(await page.evaluate(() => window.__clicked), ['g1']);
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 0);

  // Outside any scope only the global actions are offered.
  await page.click('#outside', { button: 'right' });
  assert.deepEqual((await menu_entries(page)).slice(0, 3), ['Previous results', 'Delete run (danger)', 'Back Esc']);
  await page.click('.context-menu-item:last-child');
  assert.equal(await page.evaluate(() => window.__rechecks), 1);
  await page.close();
});

test('the menu moves its focus with the arrow keys and closes on outside presses', async () => {
  const page = await session.open_page();
  await menu_screen(page);
  await page.click('#outside', { button: 'right' });
  const focused = () => page.evaluate(() => document.activeElement.querySelector('.context-menu-label')?.textContent);
  assert.equal(await focused(), 'Previous results');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Recheck system', 'ArrowUp from the first wraps to the last');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Previous results');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Delete run');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__clicked), ['delete']);

  await page.click('#outside', { button: 'right' });
  await page.mouse.click(600, 20);
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 0);
  await page.click('#outside', { button: 'right' });
  await page.$eval('#app', (app) => app.dispatchEvent(new Event('scroll')));
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 0, 'a scroll closes the menu');
  await page.close();
});

test('with a dialog open the menu lists only its actions', async () => {
  const page = await session.open_page();
  await menu_screen(page);
  await page.evaluate(() => window.__tarn.feedback_dialog('Run failed', 'The benchmark stopped.', 'exit code 3', {
    label: 'Previous results',
    run: () => {},
  }));
  await page.click('.feedback-dialog p', { button: 'right' });
  assert.deepEqual(await menu_entries(page), ['Close Esc', 'Previous results']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 0);
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 1, 'the first Escape only closed the menu');
  await page.close();
});

test('Recheck system is not offered twice, nor when the screen cannot recheck', async () => {
  const page = await session.open_page();
  await menu_screen(page);
  await page.evaluate(() => {
    const { html_element } = window.__tarn;
    document.getElementById('outside').append(
      html_element('button', { type: 'button', 'data-context-action': 'global' }, ['Recheck system']),
    );
  });
  await page.click('#outside', { button: 'right' });
  let entries = await menu_entries(page);
  assert.equal(entries.filter((e) => e === 'Recheck system').length, 1);
  assert.ok(!entries.includes('---'));
  await page.keyboard.press('Escape');

  await page.evaluate(() => {
    window.__tarn.screen_actions.canRecheckSystem = () => false;
    document.querySelector('#outside button').remove();
  });
  await page.click('#outside', { button: 'right' });
  entries = await menu_entries(page);
  assert.ok(!entries.includes('Recheck system') && !entries.includes('---'));
  await page.close();
});

test('the menu opens at the pointer and stays inside the window', async () => {
  const page = await session.open_page();
  await menu_screen(page);
  await page.mouse.click(200, 300, { button: 'right' });
  let box = await page.$eval('.context-menu', (m) => (m.getAnimations().forEach((a) => a.finish()), m.getBoundingClientRect().toJSON()));
  assert.deepEqual([box.left, box.top], [200, 300]);
  await page.keyboard.press('Escape');
  await page.mouse.click(1115, 755, { button: 'right' });
  box = await page.$eval('.context-menu', (m) => (m.getAnimations().forEach((a) => a.finish()), m.getBoundingClientRect().toJSON()));
  assert.ok(Math.abs(box.right - (1120 - 8)) < 1, `right edge ${box.right}`);
  assert.ok(Math.abs(box.bottom - (760 - 8)) < 1, `bottom edge ${box.bottom}`);
  await page.close();
});

// A hint button fixed at a given place in the window.
async function hint_at(page, id, top, left, text = 'Hint text for this figure.') {
  await page.evaluate(
    ({ id, top, left, text }) => {
      const { make_hint } = window.__tarn;
      window.__hint_clicks ??= 0;
      const hint = make_hint(() => window.__hint_texts?.[id] ?? text, '?', 'hint', 'What is this?', () => window.__hint_clicks++);
      hint.button.id = id;
      hint.button.style.cssText = `position:fixed;top:${top}px;left:${left}px`;
      (window.__refresh ??= {})[id] = hint.refresh;
      document.getElementById('app').append(hint.button);
    },
    { id, top, left, text },
  );
}

// Entrance animations move and scale the bubble and the menu; measure them
// where they come to rest.
const bubble = (page) =>
  page.evaluate(() => {
    for (const b of document.querySelectorAll(".hint-bubble")) b.getAnimations().forEach((a) => a.finish());
    const list = document.querySelectorAll('.hint-bubble');
    if (list.length !== 1) return { count: list.length };
    const b = list[0].getBoundingClientRect();
    return { count: 1, role: list[0].getAttribute('role'), text: list[0].textContent, left: b.left, top: b.top, width: b.width, height: b.height };
  });
const button_box = (page, id) => page.$eval(`#${id}`, (b) => b.getBoundingClientRect().toJSON());

test('a bubble opens below its button, or above it near the bottom edge', async () => {
  const page = await session.open_page();
  await hint_at(page, 'high', 100, 400);
  await hint_at(page, 'low', 698, 400);
  await hint_at(page, 'edge', 100, 2);

  await page.hover('#high');
  let shown = await bubble(page);
  let box = await button_box(page, 'high');
  assert.equal(shown.role, 'tooltip');
  assert.equal(shown.top, box.bottom + 8);
  assert.ok(Math.abs(shown.left + shown.width / 2 - (box.left + box.width / 2)) < 1, 'centred on the button');
  assert.equal(await page.$eval('#high', (b) => b.getAttribute('aria-expanded')), 'true');

  await page.hover('#low');
  shown = await bubble(page);
  box = await button_box(page, 'low');
  assert.equal(shown.count, 1, 'one bubble at a time');
  assert.ok(Math.abs(shown.top + shown.height - (box.top - 8)) < 1, 'opens above near the bottom edge');
  assert.equal(await page.$eval('#high', (b) => b.getAttribute('aria-expanded')), 'false');

  await page.hover('#edge');
  shown = await bubble(page);
  assert.equal(shown.left, 8, 'kept 8 px from the left edge');

  await page.mouse.move(700, 400);
  assert.equal((await bubble(page)).count, 0, 'leaving the button closes the bubble');
  await page.close();
});

test('a hint click opens the bubble without passing the click on; refresh, scroll and disposal', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    window.__outer_clicks = 0;
    document.getElementById('app').addEventListener('click', () => window.__outer_clicks++);
  });
  await hint_at(page, 'h', 200, 300);
  await page.focus('#h');
  assert.equal((await bubble(page)).count, 1, 'focus opens the bubble');
  await page.evaluate(() => document.activeElement.blur());
  assert.equal((await bubble(page)).count, 0, 'blur closes it');

  await page.click('#h');
  assert.deepEqual(await page.evaluate(() => [window.__hint_clicks, window.__outer_clicks]), [1, 0]);
  await page.evaluate(() => {
    window.__hint_texts = { h: 'A much longer text that the bubble now shows after a refresh of the hint.' };
    window.__refresh.h();
  });
  assert.equal((await bubble(page)).text, 'A much longer text that the bubble now shows after a refresh of the hint.');

  await page.$eval('#app', (app) => app.dispatchEvent(new Event('scroll')));
  assert.equal((await bubble(page)).count, 0, 'a scroll closes the bubble');

  await page.mouse.move(700, 400);
  await page.hover('#h');
  assert.equal((await bubble(page)).count, 1);
  await page.evaluate(() => window.__tarn.replace_content(document.getElementById('app'), ['next']));
  assert.equal((await bubble(page)).count, 0, 'replacing the screen closes its bubble');
  await page.close();
});

test('an open bubble describes its button; the tie goes with the bubble', async () => {
  const page = await session.open_page();
  await hint_at(page, 'h', 200, 300);
  const tie = () =>
    page.evaluate(() => {
      const described = document.getElementById('h').getAttribute('aria-describedby');
      return [described, described && document.getElementById(described)?.textContent];
    });
  assert.deepEqual(await tie(), [null, null]);
  await page.focus('#h');
  const [id, text] = await tie();
  assert.equal(text, (await bubble(page)).text);
  assert.equal(await page.$eval('[role="tooltip"]', (b) => b.id), id);
  await page.evaluate(() => document.activeElement.blur());
  assert.deepEqual(await tie(), [null, null]);
  await page.close();
});

test('info and warning hints carry their glyph and label', async () => {
  const page = await session.open_page();
  const hints = await page.evaluate(() => {
    const { info_hint, warning_hint } = window.__tarn;
    return [info_hint('What the score means.', 'Tarn Score'), warning_hint('Counters are not readable.')].map((b) => ({
      class: b.className,
      label: b.getAttribute('aria-label'),
      expanded: b.getAttribute('aria-expanded'),
      glyph: b.querySelector('[aria-hidden="true"]').textContent,
    }));
  });
  assert.deepEqual(hints, [
    { class: 'hint', label: 'What is this? Tarn Score', expanded: 'false', glyph: '?' },
    { class: 'hint warning-hint', label: 'Warning: Counters are not readable.', expanded: 'false', glyph: '\u26a0' },
  ]);
  await page.close();
});
