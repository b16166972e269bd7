// The element kit with its disposal registry, feedback dialogs, the Escape
// key and the focus handling of dialogs, in the built page.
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

test('replacing a screen runs its clean-up actions, descendants first, once', async () => {
  const page = await session.open_page({ track_timers: true });
  await page.evaluate(() => {
    const { html_element, svg_element, on_dispose, replace_content } = window.__tarn;
    window.__log = [];
    window.__ticks = 0;
    const leaf = svg_element('path', { d: 'M0 0' });
    const chart = svg_element('svg', {}, [leaf]);
    const outer = html_element('div', { class: 'screen' }, [chart, 'text']);
    on_dispose(leaf, () => window.__log.push('leaf'));
    on_dispose(chart, () => {
      throw new Error('a failing clean-up');
    });
    on_dispose(chart, () => window.__log.push('chart'));
    const timer = setInterval(() => window.__ticks++, 5);
    on_dispose(outer, () => window.__log.push('outer-1'));
    on_dispose(outer, () => {
      clearInterval(timer);
      window.__log.push('outer-2');
    });
    replace_content(document.getElementById('app'), [outer]);
  });
  await page.waitForFunction(() => window.__ticks >= 3);
  await page.evaluate(() => window.__tarn.replace_content(document.getElementById('app'), ['next screen']));
  assert.equal(await page.evaluate(() => window.__timers.intervals.size), 0, 'the timer stopped with its screen');
  await page.evaluate(() => window.__tarn.replace_content(document.getElementById('app'), ['third screen']));
  assert.deepEqual(await page.evaluate(() => window.__log), ['leaf', 'chart', 'outer-1', 'outer-2']);
  assert.equal(await page.$eval('#app', (app) => app.textContent), 'third screen');
  await page.close();
});

test('the element kit leaves false attributes out and wires handlers', async () => {
  const page = await session.open_page();
  const result = await page.evaluate(() => {
    const { html_element, svg_element } = window.__tarn;
    let clicks = 0;
    const off = html_element('input', { type: 'checkbox', checked: false, disabled: undefined });
    const on = html_element('input', { type: 'checkbox', checked: true });
    const button = html_element('button', { class: 'btn btn-primary', onClick: () => clicks++, 'aria-busy': true }, [
      'Go',
      null,
      false,
      undefined,
      0,
    ]);
    document.body.append(off, on, button);
    button.click();
    const svg = svg_element('svg', { class: 'emblem', viewBox: '0 0 10 10' }, [svg_element('path', { d: 'M0 0' })]);
    return {
      off: [off.checked, off.hasAttribute('checked'), off.hasAttribute('disabled')],
      on: [on.checked, on.getAttribute('checked')],
      button: [button.className, button.textContent, button.getAttribute('aria-busy'), clicks],
      svg: [svg.namespaceURI, svg.getAttribute('class'), svg.firstChild.namespaceURI],
    };
  });
  assert.deepEqual(result, {
    off: [false, false, false],
    on: [true, 'true'],
    button: ['btn btn-primary', 'Go0', 'true', 1],
    svg: ['http://www.w3.org/2000/svg', 'emblem', 'http://www.w3.org/2000/svg'],
  });
  await page.close();
});

test('a feedback dialog shows its parts, focuses Close and closes three ways', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    window.__retries = 0;
    window.__tarn.folder_open_failed('Permission denied (os error 13)', () => window.__retries++);
  });
  const parts = await page.evaluate(() => {
    const dialog = document.querySelector('.confirm-overlay > .confirm-dialog.feedback-dialog');
    return {
      role: dialog.getAttribute('role'),
      modal: dialog.getAttribute('aria-modal'),
      title: dialog.querySelector('h2').textContent,
      message: dialog.querySelector('p').textContent,
      summary: dialog.querySelector('details.feedback-details > summary').textContent,
      details: dialog.querySelector('details.feedback-details > pre').textContent,
      buttons: [...dialog.querySelectorAll('.actions button')].map((b) => [b.textContent, b.className]),
      focused: document.activeElement.textContent,
    };
  });
  assert.deepEqual(parts, {
    role: 'alertdialog',
    modal: 'true',
    title: 'Folder could not be opened',
    message: 'Check that the folder is still available.',
    summary: 'Details',
    details: 'Permission denied (os error 13)',
    buttons: [['Close', 'btn btn-ghost'], ['Try again', 'btn btn-primary']],
    focused: 'Close',
  });
  await page.click('.feedback-dialog button.btn-primary');
  assert.deepEqual(await page.evaluate(() => [window.__retries, document.querySelectorAll('.confirm-overlay').length]), [1, 0]);

  // A click inside the dialog keeps it; one on the overlay outside closes it.
  await page.evaluate(() => window.__tarn.feedback_dialog('Saved', 'The results were saved.'));
  assert.equal(await page.$$eval('.feedback-details', (d) => d.length), 0, 'no details block without details');
  await page.click('.feedback-dialog h2');
  assert.equal(await page.$$eval('.confirm-overlay', (o) => o.length), 1);
  await page.mouse.click(5, 5);
  assert.equal(await page.$$eval('.confirm-overlay', (o) => o.length), 0);

  // Empty details still show the block.
  await page.evaluate(() => window.__tarn.feedback_dialog('Saved', 'Done.', ''));
  assert.equal(await page.$$eval('.feedback-details', (d) => d.length), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('.confirm-overlay', (o) => o.length), 0);
  await page.close();
});

test('the modal builder: backdrop clicks, first focus, one close and the focus given back', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    const { html_element, modal_dialog, replace_content } = window.__tarn;
    window.__log = [];
    const opener = html_element('button', { id: 'opener', type: 'button' }, ['Open']);
    replace_content(document.getElementById('app'), [opener]);
    opener.focus();
    const second = html_element('button', { id: 'second', type: 'button' }, ['Second']);
    window.__modal = modal_dialog({
      dialog_class: 'confirm-dialog probe-dialog',
      role: 'dialog',
      attributes: { 'aria-labelledby': 'probe-title' },
      content: [
        html_element('h2', { id: 'probe-title' }, ['Probe']),
        html_element('button', { type: 'button' }, ['First']),
        second,
      ],
      on_backdrop: () => window.__log.push('backdrop'),
      return_focus: true,
    });
    window.__modal.show(second);
  });
  const shown = await page.evaluate(() => {
    const dialog = document.querySelector('body > .confirm-overlay > .probe-dialog');
    return [dialog.getAttribute('role'), dialog.getAttribute('aria-modal'), dialog.getAttribute('aria-labelledby'), document.activeElement.id];
  });
  assert.deepEqual(shown, ['dialog', 'true', 'probe-title', 'second']);
  await page.click('.probe-dialog h2');
  await page.mouse.click(5, 5);
  assert.deepEqual(await page.evaluate(() => window.__log), ['backdrop'], 'only a click on the overlay itself counts');
  const closes = await page.evaluate(() => [window.__modal.close(), window.__modal.is_open(), window.__modal.close()]);
  assert.deepEqual(closes, [true, false, false]);
  await page.waitForFunction(() => document.activeElement?.id === 'opener');
  assert.equal(await page.$$eval('.confirm-overlay', (o) => o.length), 0);

  // Placed elsewhere, without a backdrop action: a click on the overlay does nothing.
  await page.evaluate(() => {
    const { html_element, modal_dialog } = window.__tarn;
    window.__modal = modal_dialog({ dialog_class: 'confirm-dialog placed-dialog', content: [html_element('h2', {}, ['Placed'])] });
    window.__modal.show(null, (overlay) => document.getElementById('app').append(overlay));
  });
  await page.mouse.click(5, 5);
  assert.equal(await page.$$eval('#app > .confirm-overlay > .placed-dialog[role="alertdialog"]', (d) => d.length), 1);
  await page.close();
});

// A screen with an Escape action, and hooks that count what Escape asks for.
async function escape_screen(page) {
  await page.evaluate(() => {
    const { html_element, replace_content, screen_actions } = window.__tarn;
    window.__counts = { back: 0, close: 0 };
    screen_actions.canRequestClose = () => true;
    screen_actions.requestClose = () => window.__counts.close++;
    replace_content(document.getElementById('app'), [
      html_element('div', {}, [
        html_element('button', { id: 'focus-me', type: 'button', 'data-context-action': 'global' }, ['Run again']),
        html_element('button', {
          id: 'back',
          type: 'button',
          'data-escape-action': 'true',
          onclick: () => window.__counts.back++,
        }, ['Back']),
      ]),
    ]);
  });
}
const counts = (page) => page.evaluate(() => ({ ...window.__counts }));

test('Escape closes the menu first, then presses the screen action, then asks to close', async () => {
  const page = await session.open_page();
  await escape_screen(page);
  await page.focus('#focus-me');
  await page.click('#focus-me', { button: 'right' });
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('.context-menu', (m) => m.length), 0);
  assert.deepEqual(await counts(page), { back: 0, close: 0 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'focus-me');

  await page.keyboard.press('Escape');
  assert.deepEqual(await counts(page), { back: 1, close: 0 });

  // A disabled Escape action is not pressed; without a dialog, Escape then
  // asks to close while the screen allows it.
  await page.$eval('#back', (b) => {
    b.disabled = true;
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(await counts(page), { back: 1, close: 1 });
  await page.evaluate(() => {
    window.__tarn.screen_actions.canRequestClose = () => false;
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(await counts(page), { back: 1, close: 1 });
  await page.close();
});

test('Escape acts on the top dialog: its action, or dismissal, never the screen', async () => {
  const page = await session.open_page();
  await escape_screen(page);
  // A dismissible dialog without an Escape action goes away as a whole.
  await page.evaluate(() => {
    const { html_element } = window.__tarn;
    document.getElementById('app').firstChild.append(
      html_element('div', { class: 'confirm-overlay', id: 'setup-overlay' }, [
        html_element('div', { class: 'confirm-dialog', 'aria-modal': 'true', role: 'alertdialog', 'data-escape-dismiss': 'true' }, [
          html_element('h2', {}, ['Tarn could not be prepared']),
          html_element('button', { type: 'button', class: 'btn btn-primary' }, ['Try again']),
        ]),
      ]),
    );
  });
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('#setup-overlay', (o) => o.length), 0);
  assert.deepEqual(await counts(page), { back: 0, close: 0 });

  // A dialog that is not dismissible and has no Escape action: nothing happens.
  await page.evaluate(() => {
    const { html_element } = window.__tarn;
    document.body.append(
      html_element('div', { class: 'confirm-overlay', id: 'plain' }, [
        html_element('div', { class: 'confirm-dialog', 'aria-modal': 'true' }, [html_element('h2', {}, ['Busy'])]),
      ]),
    );
  });
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('#plain', (o) => o.length), 1);
  assert.deepEqual(await counts(page), { back: 0, close: 0 });
  await page.$eval('#plain', (o) => o.remove());

  // Stacked feedback dialogs: Escape closes the one on top.
  await page.evaluate(() => {
    window.__tarn.feedback_dialog('First', 'Below.');
    window.__tarn.feedback_dialog('Second', 'Above.');
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.$$eval('.feedback-dialog h2', (h) => h.map((e) => e.textContent)), ['First']);
  await page.keyboard.press('Escape');
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  assert.deepEqual(await counts(page), { back: 0, close: 0 });
  await page.close();
});

test('a dialog traps the focus, makes the page inert and gives the focus back', async () => {
  const page = await session.open_page();
  await escape_screen(page);
  await page.evaluate(() => {
    const extra = document.createElement('div');
    extra.id = 'already-inert';
    extra.inert = true;
    document.body.append(extra);
  });
  await page.focus('#focus-me');
  await page.evaluate(() => window.__tarn.feedback_dialog('Export failed', 'The archive could not be written.', 'disk full', {
    label: 'Try again',
    run: () => {},
  }));
  await page.waitForFunction(() => document.getElementById('app').inert === true);
  const opened = await page.evaluate(() => {
    const dialog = document.querySelector('.feedback-dialog');
    const title = dialog.getAttribute('aria-labelledby');
    return {
      focused: document.activeElement.textContent,
      labelled: /^dialog-title-\d+$/.test(title) && document.getElementById(title).textContent,
      inert: ['app', 'already-inert'].map((id) => document.getElementById(id).inert)
        .concat(document.querySelector('.statusbar').inert, dialog.closest('.confirm-overlay').inert),
    };
  });
  assert.deepEqual(opened, { focused: 'Close', labelled: 'Export failed', inert: [true, true, true, false] });

  const active = () => page.evaluate(() => document.activeElement.textContent);
  const presses = async (key, count) => {
    const seen = [];
    for (let i = 0; i < count; i++) {
      await page.keyboard.press(key);
      seen.push(await active());
    }
    return seen;
  };
  // The trap cycles over buttons, links, form fields, disclosures and tab
  // index 0, in document order: here Details, Close and Try again, and the
  // details' own text box once they are open.
  assert.deepEqual(await presses('Tab', 3), ['Try again', 'Details', 'Close'], 'Tab from the last element wraps to the first');
  assert.deepEqual(await presses('Shift+Tab', 3), ['Details', 'Try again', 'Close'], 'Shift+Tab from the first wraps to the last');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.feedback-details').open);
  assert.deepEqual(await presses('Tab', 4), ['disk full', 'Close', 'Try again', 'Details']);
  assert.deepEqual(await presses('Shift+Tab', 2), ['Try again', 'Close']);
  // With the focus dropped out of the dialog, the focus keeper brings it
  // back to the first.
  await page.evaluate(() => document.activeElement.blur());
  await page.waitForFunction(() => document.activeElement.textContent === 'Details');
  for (let i = 0; i < 7; i++) await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.querySelector('.feedback-dialog').contains(document.activeElement)));

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('app').inert === false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'focus-me');
  assert.equal(await page.evaluate(() => document.getElementById('already-inert').inert), true, 'earlier inert state kept');
  assert.equal(await page.evaluate(() => document.querySelector('.statusbar').inert), false);
  await page.close();
});

test('without a dialog Tab goes round the page: no key press lands on nothing', async () => {
  const page = await session.open_page();
  await escape_screen(page);
  const active = () => page.evaluate(() => document.activeElement.id);
  const last = await page.evaluate(() => [...document.querySelectorAll('a[href], button')].filter((e) => e.getClientRects().length > 0).at(-1).id);
  await page.focus(`#${last}`);
  await page.keyboard.press('Tab');
  assert.equal(await active(), 'focus-me', 'Tab from the last control wraps to the first');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await active(), last, 'Shift+Tab from the first wraps to the last');
  // The web view's engine names Shift+Tab's key "Unidentified" (its code is Tab).
  await page.focus('#focus-me');
  const taken = await page.evaluate(() => {
    const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.deepEqual([taken, await active()], [true, last]);
  // Elsewhere Tab keeps its own way.
  await page.focus('#focus-me');
  await page.keyboard.press('Tab');
  assert.equal(await active(), 'back');
  // A disclosure's summary is a stop of the round too: first on the page,
  // Shift+Tab from it wraps to the last control.
  await page.evaluate(() => {
    const block = window.__tarn.details_block('exit code 3');
    block.querySelector('summary').id = 'details';
    document.getElementById('app').prepend(block);
  });
  await page.focus('#details');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await active(), last);
  await page.keyboard.press('Tab');
  assert.equal(await active(), 'details');
  await page.close();
});

test('a dialog without focusable elements takes the focus itself', async () => {
  const page = await session.open_page();
  await page.evaluate(() => {
    const { html_element } = window.__tarn;
    document.body.append(
      html_element('div', { class: 'confirm-overlay' }, [
        html_element('div', { class: 'confirm-dialog', id: 'quiet', 'aria-modal': 'true', 'aria-labelledby': 'own' }, [
          html_element('h2', { id: 'own' }, ['Working']),
        ]),
      ]),
    );
  });
  await page.waitForFunction(() => document.activeElement.id === 'quiet');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'quiet');
  assert.equal(await page.$eval('#quiet', (d) => d.getAttribute('aria-labelledby')), 'own');
  await page.close();
});
