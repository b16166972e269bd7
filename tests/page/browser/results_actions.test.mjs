// Saving and exporting from the results view, and restoring from the
// previous-results browser, in the built page with a fake backend: the
// capture as a PNG, the save state and its button, the archive dialog's
// checks, states and answers, the restore form, and where passwords go.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { announcements, open_browser, wait_announcement } from './support.mjs';

let session;
before(async () => {
  session = await open_browser();
});
after(async () => {
  await session?.close();
});

const FOLDER = '/work/Tarn/measuring_gui_full_2025-03-07T09-05-00';
const SAVED = {
  directory: `${FOLDER}/results`,
  png: `${FOLDER}/results/measuring_gui_full_2025-03-07T09-05-00.png`,
  pdf: `${FOLDER}/results/measuring_gui_full_2025-03-07T09-05-00.pdf`,
};
const GOOD_PASSWORD = 'correct horse battery';
const METRICS = {
  directory: FOLDER,
  unloadedLatencyNs: 91.6,
  peakBandwidthGbs: 20,
  peakBandwidthRatio: 100,
  peakSustainedGbs: 17.25,
  ratioPeaks: [{ ratio: 100, bandwidthGbs: 20, latencyNs: 140, fullLoadBandwidthGbs: 19.9 }],
  ratioCount: 1,
  theoreticalGbs: 40,
  tarnScore: 71.25,
  curves: [{ ratio: 100, points: [[5, 90], [10, 95], [20, 140]] }],
};

// A page whose fake backend answers through window.__answers: a function of
// the arguments, or "hold" to keep the answer back until the test settles it
// through window.__settle(name, value, rejected).
async function fake_page(answers = {}, options = {}) {
  const page = await session.open_page(options);
  page.__console = [];
  page.on('console', (message) => page.__console.push(message.text()));
  await page.evaluate((table) => {
    window.__answers = table;
    window.__pending = {};
    window.__settle = (name, value, rejected = false) => {
      const { resolve, reject } = window.__pending[name].shift();
      if (rejected) reject(value);
      else resolve(value);
    };
    window.__fake.respond = (name, args) => {
      const answer = window.__answers[name];
      if (answer === 'hold') {
        return new Promise((resolve, reject) => (window.__pending[name] ??= []).push({ resolve, reject }));
      }
      if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject(answer.reject);
      if (answer !== undefined) return answer;
      return undefined;
    };
  }, answers);
  return page;
}

async function results_page(answers = {}, options = {}) {
  const page = await fake_page(answers, options);
  await page.evaluate(
    ([folder, metrics]) => {
      const view = window.__tarn.results_screen('full', folder, () => {}, true, { status: 'completed', complete: true });
      window.__tarn.replace_content(document.getElementById('app'), [view.element]);
      view.fill(metrics);
    },
    [FOLDER, METRICS],
  );
  return page;
}

const invokes = (page, name) =>
  page.evaluate((n) => window.__fake.invokes.filter((i) => i.name === n).map((i) => i.args), name);
const wait_invokes = (page, name, count = 1) =>
  page.waitForFunction(([n, c]) => window.__fake.invokes.filter((i) => i.name === n).length >= c, [name, count]);
// disabled: the button refuses clicks (it stays focusable while it does).
const save_button = (page) =>
  page.$eval('.results-save', (b) => ({
    text: b.textContent,
    disabled: b.disabled || b.getAttribute('aria-disabled') === 'true',
    title: b.getAttribute('title'),
  }));

// Width and height from a PNG's header.
function png_size(base64) {
  const bytes = Buffer.from(base64, 'base64');
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// --- Saving ----------------------------------------------------------------------

test('Save PNG + PDF captures the screen at scale 2 with 24 px padding and shows where it was saved', async () => {
  // Without the arrival animation, whose transforms change the measured box.
  const page = await results_page({ saved_results: null, save_results: 'hold' }, { reduced_motion: true });
  await wait_invokes(page, 'saved_results');
  assert.deepEqual(await invokes(page, 'saved_results'), [{ folder: FOLDER }]);
  assert.deepEqual(await save_button(page), { text: 'Save PNG + PDF', disabled: false, title: null });
  await page.click('.results-save');
  assert.deepEqual(await save_button(page), { text: 'Saving\u2026', disabled: true, title: null });
  await wait_invokes(page, 'save_results');
  // The screen as it stood when it was captured (the button reads "Saving…").
  const box = await page.$eval('.results-screen', (s) => ({
    width: Math.ceil(s.getBoundingClientRect().width),
    height: Math.ceil(Math.max(s.getBoundingClientRect().height, s.scrollHeight)),
  }));
  await page.$eval('.results-save', (b) => b.click()); // ignored while a save runs
  const [args] = await invokes(page, 'save_results');
  assert.equal(args.folder, FOLDER);
  assert.equal(args.scale, 2);
  assert.doesNotMatch(args.png, /^data:/);
  // As wide as the screen; as high as its content, which the screen's box
  // (stretched to the window) holds.
  const [png_width, png_height] = png_size(args.png);
  assert.equal(png_width, (box.width + 48) * 2);
  assert.ok(png_height > 48 * 2 && png_height <= (box.height + 48) * 2, `${png_height} for a screen ${box.height} px high`);

  await page.evaluate((saved) => window.__settle('save_results', saved), SAVED);
  await page.waitForFunction(() => document.querySelector('.results-save').textContent === 'Saved');
  assert.deepEqual(await save_button(page), { text: 'Saved', disabled: false, title: `Saved in ${SAVED.directory}` });
  assert.equal((await invokes(page, 'save_results')).length, 1);
  await page.close();
});

test('Save PNG + PDF by keyboard keeps the focus on the button and announces "Saving…" and the outcome', async () => {
  const page = await results_page({ saved_results: null, save_results: 'hold' });
  await wait_invokes(page, 'saved_results');
  await page.focus('.results-save');
  await page.keyboard.press('Enter');
  await wait_invokes(page, 'save_results');
  const focused = () => page.evaluate(() => document.activeElement?.className ?? null);
  assert.equal(await focused(), 'btn btn-ghost results-save');
  assert.deepEqual(await wait_announcement(page, 'Saving\u2026'), { text: 'Saving\u2026', live: 'polite', in: 'page' });
  await page.keyboard.press('Enter'); // ignored while a save runs
  await page.evaluate((saved) => window.__settle('save_results', saved), SAVED);
  await wait_announcement(page, `Saved in ${SAVED.directory}`, 'polite');
  assert.equal(await focused(), 'btn btn-ghost results-save');
  assert.equal((await invokes(page, 'save_results')).length, 1);

  // A failure: its dialog takes the focus and gives it back when it closes.
  await page.keyboard.press('Enter');
  await wait_invokes(page, 'save_results', 2);
  await page.evaluate(() => window.__settle('save_results', 'disk full', true));
  await page.waitForSelector('.feedback-dialog');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.feedback-dialog'));
  assert.equal(await focused(), 'btn btn-ghost results-save');
  await page.close();
});

// Gives the page window.__draw_png(base64 PNG): answers { image, context },
// the picture drawn back into a canvas of its size.
const install_png_reader = (page) =>
  page.evaluate(() => {
    window.__draw_png = async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return { image, context };
    };
  });

test('the picture shows the screen on the body colour and leaves the actions, hints and table out', async () => {
  const page = await fake_page();
  await install_png_reader(page);
  // The PNG drawn back into a canvas: the colours of a few spots.
  const spots = await page.evaluate(async () => {
    const { html_element, replace_content, capture_results_png, CAPTURE_OMIT } = window.__tarn;
    const block = (cls, colour) => {
      const el = html_element('div', { class: cls });
      el.style.cssText = `height: 50px; background: ${colour}`;
      return el;
    };
    const screen = html_element('div', { class: 'capture-probe' }, [
      block('kept', 'rgb(0, 0, 255)'),
      block('results-actions', 'rgb(255, 0, 0)'),
      block('curve-data', 'rgb(255, 0, 0)'),
      block('kept-too', 'rgb(0, 128, 0)'),
    ]);
    screen.style.cssText = 'width: 200px; display: block';
    replace_content(document.getElementById('app'), [screen]);
    const { png, scale } = await capture_results_png(screen, { padding: 24, scale: 2, omit: CAPTURE_OMIT });
    const { image, context } = await window.__draw_png(png);
    const at = (x, y) => Array.from(context.getImageData(x * scale, y * scale, 1, 1).data.slice(0, 3));
    return {
      size: [image.width, image.height],
      corner: at(5, 5),
      // The body colour as the canvas paints it.
      body: (() => {
        const probe = document.createElement('canvas').getContext('2d');
        probe.fillStyle = getComputedStyle(document.body).backgroundColor;
        probe.fillRect(0, 0, 1, 1);
        return Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3));
      })(),
      first: at(100, 24 + 25),
      second: at(100, 24 + 75),
      height: screen.getBoundingClientRect().height,
    };
  });
  assert.deepEqual(spots.first, [0, 0, 255]);
  assert.deepEqual(spots.second, [0, 128, 0], 'the omitted blocks leave no gap in red');
  assert.deepEqual(spots.corner, spots.body, 'the padding shows the body colour');
  // The two kept blocks, 50 px each: the picture ends where they end, not
  // where the screen with its omitted blocks (200 px) ends.
  assert.ok(spots.height >= 200);
  assert.deepEqual(spots.size, [(200 + 48) * 2, (100 + 48) * 2]);
  await page.close();
});

// The PNG drawn back into a canvas: its size and the last row (in CSS pixels
// of the picture) that holds anything but the body colour.
const picture_extent = (page, png) =>
  page.evaluate(async (data) => {
    const { image, context } = await window.__draw_png(data);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const [r, g, b] = Array.from(pixels.slice(0, 3));
    let last = -1;
    for (let y = image.height - 1; y >= 0 && last < 0; y--) {
      for (let x = 0; x < image.width; x++) {
        const i = (y * image.width + x) * 4;
        if (Math.abs(pixels[i] - r) + Math.abs(pixels[i + 1] - g) + Math.abs(pixels[i + 2] - b) > 6) {
          last = y;
          break;
        }
      }
    }
    return { height: image.height / 2, last_content: Math.floor(last / 2) };
  }, png);

test('with the data table open the picture still ends where its content ends', async () => {
  const page = await fake_page(
    { saved_results: null, save_results: { directory: SAVED.directory } },
    { viewport: { width: 1120, height: 700 }, reduced_motion: true },
  );
  const long_curve = Array.from({ length: 120 }, (_, i) => [i / 4, 90 + i]);
  await page.evaluate(
    ([folder, metrics]) => {
      const view = window.__tarn.results_screen('full', folder, () => {}, true, { status: 'completed', complete: true });
      window.__tarn.replace_content(document.getElementById('app'), [view.element]);
      view.fill(metrics);
    },
    [FOLDER, { ...METRICS, curves: [{ ratio: 100, points: long_curve }] }],
  );
  await page.waitForSelector('.results-screen .chart-slot .chart');
  await install_png_reader(page);
  const pictures = [];
  for (const table_open of [false, true]) {
    if (table_open) {
      await page.click('.curve-data summary');
      await page.waitForSelector('.curve-data tbody tr');
      // The open table makes the screen far longer than the window.
      assert.ok(await page.$eval('.results-screen', (s) => s.scrollHeight > 1000));
    }
    await page.click('.results-save');
    await wait_invokes(page, 'save_results', pictures.length + 1);
    await page.waitForFunction(() => !document.querySelector('.results-save').disabled);
    const { png } = (await invokes(page, 'save_results'))[pictures.length];
    pictures.push(await picture_extent(page, png));
  }
  for (const picture of pictures) {
    // Below the last row of content lies only the bottom padding (24 px).
    assert.ok(picture.height - 1 - picture.last_content <= 24 + 1, `content ends at ${picture.last_content} of ${picture.height}`);
  }
  assert.equal(pictures[1].height, pictures[0].height, 'the table left out adds no height');
  await page.close();
});

// The picture shows the chart as big as on screen, where the chart takes the
// height the window leaves it: its axes, drawn in a colour of their own here,
// span as much in the picture as on screen, from the same left edge, at both
// device pixel ratios.
test('the saved picture draws the chart at its size on screen', async () => {
  for (const ratio of [1, 2]) {
    const page = await fake_page({ saved_results: null, save_results: { directory: SAVED.directory } }, { viewport: { width: 1120, height: 900 }, reduced_motion: true });
    const client = await page.context().newCDPSession(page);
    await client.send('Emulation.setDeviceMetricsOverride', { width: 1120, height: 900, deviceScaleFactor: ratio, mobile: false });
    await page.evaluate(
      ([folder, metrics]) => {
        const marker = document.createElement('style');
        marker.textContent = '.chart .axis { stroke: rgb(255, 0, 0) !important; stroke-width: 2px !important; }';
        document.head.append(marker);
        const view = window.__tarn.results_screen('full', folder, () => {}, true, { status: 'completed', complete: true });
        window.__tarn.replace_content(document.getElementById('app'), [view.element]);
        view.fill(metrics);
      },
      [FOLDER, METRICS],
    );
    await page.waitForSelector('.results-screen .chart-slot .chart .axis', { state: 'attached' });
    await install_png_reader(page);
    // The axes' box on screen, from the screen's corner.
    const on_screen = await page.evaluate(() => {
      const screen = document.querySelector('.results-screen').getBoundingClientRect();
      const boxes = Array.from(document.querySelectorAll('.chart .axis'), (axis) => axis.getBoundingClientRect());
      return {
        left: Math.min(...boxes.map((b) => b.left)) - screen.left,
        right: Math.max(...boxes.map((b) => b.right)) - screen.left,
        top: Math.min(...boxes.map((b) => b.top)) - screen.top,
        bottom: Math.max(...boxes.map((b) => b.bottom)) - screen.top,
      };
    });
    await page.click('.results-save');
    await wait_invokes(page, 'save_results');
    const { png, scale } = (await invokes(page, 'save_results'))[0];
    // The red pixels' box in the picture, in its CSS pixels.
    const in_picture = await page.evaluate(
      async ([data, factor]) => {
        const { image, context } = await window.__draw_png(data);
        const pixels = context.getImageData(0, 0, image.width, image.height).data;
        let left = Infinity;
        let right = -Infinity;
        let top = Infinity;
        let bottom = -Infinity;
        for (let y = 0; y < image.height; y++) {
          for (let x = 0; x < image.width; x++) {
            const i = (y * image.width + x) * 4;
            if (pixels[i] > 200 && pixels[i + 1] < 60 && pixels[i + 2] < 60) {
              left = Math.min(left, x);
              right = Math.max(right, x + 1);
              top = Math.min(top, y);
              bottom = Math.max(bottom, y + 1);
            }
          }
        }
        return { left: left / factor, right: right / factor, top: top / factor, bottom: bottom / factor };
      },
      [png, scale],
    );
    // Across, the picture is the screen plus the padding; down, the parts
    // left out above the chart may move it, but its height stays.
    const found = {
      left: in_picture.left - 24,
      right: in_picture.right - 24,
      height: in_picture.bottom - in_picture.top,
    };
    const wanted = { left: on_screen.left, right: on_screen.right, height: on_screen.bottom - on_screen.top };
    for (const measure of Object.keys(wanted)) {
      assert.ok(
        Math.abs(found[measure] - wanted[measure]) <= 2,
        `ratio ${ratio}, ${measure}: ${JSON.stringify(found)} in the picture against ${JSON.stringify(wanted)} on screen`,
      );
    }
    await page.close();
  }
});

test('a failed save says so, keeps the earlier save state and tries again on request', async () => {
  const page = await results_page({ saved_results: SAVED, save_results: 'hold' });
  await page.waitForFunction(() => document.querySelector('.results-save').textContent === 'Saved');
  assert.equal(await page.$eval('.results-save', (b) => b.title), `Saved in ${SAVED.directory}`);

  await page.click('.results-save');
  await wait_invokes(page, 'save_results');
  await page.evaluate(() => window.__settle('save_results', 'Could not create /x/results: Permission denied', true));
  await page.waitForSelector('.feedback-dialog');
  const dialog = await page.$eval('.feedback-dialog', (d) => ({
    title: d.querySelector('h2').textContent,
    message: d.querySelector('p').textContent,
    details: d.querySelector('.feedback-details pre').textContent,
    buttons: Array.from(d.querySelectorAll('button')).map((b) => b.textContent),
  }));
  assert.deepEqual(dialog, {
    title: 'Export could not be saved',
    message: 'Check folder permissions and try again.',
    details: 'Could not create /x/results: Permission denied',
    buttons: ['Close', 'Try again'],
  });
  assert.deepEqual(await save_button(page), { text: 'Saved', disabled: false, title: `Saved in ${SAVED.directory}` });

  await page.click('.feedback-dialog >> text="Try again"');
  await wait_invokes(page, 'save_results', 2);
  assert.equal((await save_button(page)).text, 'Saving\u2026');
  await page.evaluate(() => window.__settle('save_results', 'disk full', true));
  await page.waitForSelector('.feedback-dialog');
  await page.click('.feedback-dialog >> text="Close"');
  assert.equal(await page.$$eval('.feedback-dialog', (d) => d.length), 0);
  await page.close();
});

test('the save state lookup: a saved run reads "Saved" at once; null, a failure or a late answer change nothing', async () => {
  const cases = [
    { answer: null, text: 'Save PNG + PDF' },
    { answer: { reject: 'Only runs inside the selected Tarn workspace can be saved.' }, text: 'Save PNG + PDF' },
  ];
  for (const { answer, text } of cases) {
    const page = await results_page({ saved_results: answer });
    await wait_invokes(page, 'saved_results');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal((await save_button(page)).text, text);
    await page.close();
  }
  // An answer that arrives while a save runs does not replace it. (The save
  // goes to the backend once the lookup has been answered: the page sends
  // its workspace commands one after another.)
  const page = await results_page({ saved_results: 'hold', save_results: 'hold' });
  await wait_invokes(page, 'saved_results');
  await page.click('.results-save');
  assert.equal((await save_button(page)).text, 'Saving\u2026');
  await page.evaluate((saved) => window.__settle('saved_results', { ...saved, directory: '/elsewhere' }), SAVED);
  await wait_invokes(page, 'save_results');
  assert.equal((await save_button(page)).text, 'Saving\u2026');
  await page.evaluate((saved) => window.__settle('save_results', saved), SAVED);
  await page.waitForFunction(() => document.querySelector('.results-save').textContent === 'Saved');
  assert.equal((await save_button(page)).title, `Saved in ${SAVED.directory}`);
  await page.close();
});

test('a capture that cannot be rendered, or of a screen off the page, fails with its sentence', async () => {
  const page = await fake_page();
  const failure = await page.evaluate(async () => {
    const { html_element, capture_results_png } = window.__tarn;
    const screen = html_element('div', {}, ['x']);
    document.body.append(screen);
    // An image that never loads.
    const real = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      configurable: true,
      set(value) {
        real.set.call(this, 'data:image/svg+xml,not-an-image');
      },
    });
    try {
      await capture_results_png(screen);
      return 'no failure';
    } catch (error) {
      return String(error);
    } finally {
      Object.defineProperty(HTMLImageElement.prototype, 'src', real);
    }
  });
  assert.equal(failure, 'The results screen could not be rendered.');
  // A screen no longer on the page has no layout: it is not captured.
  const gone = await page.evaluate(async () => {
    const { html_element, capture_results_png } = window.__tarn;
    try {
      await capture_results_png(html_element('div', {}, ['x']));
      return 'captured';
    } catch (error) {
      return String(error);
    }
  });
  assert.equal(gone, 'The results screen could not be rendered.');
  await page.close();
});

// --- The archive dialog -----------------------------------------------------------

async function open_export(answers) {
  const page = await results_page({ saved_results: null, ...answers });
  await page.click('.results-export');
  await page.waitForSelector('.archive-dialog');
  return page;
}

const dialog_state = (page) =>
  page.evaluate(() => {
    const dialog = document.querySelector('.archive-dialog');
    if (!dialog) return null;
    return {
      status: dialog.querySelector('.archive-status')?.textContent ?? null,
      details: dialog.querySelector('.feedback-details pre')?.textContent ?? null,
      buttons: Array.from(dialog.querySelectorAll('button')).map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}`),
      fields: Array.from(dialog.querySelectorAll('input')).map((i) => ({ value: i.value, disabled: i.disabled })),
      focused: document.activeElement === dialog.querySelector('input') ? 'first field' : document.activeElement?.textContent,
    };
  });

async function type_passwords(page, first, second) {
  const fields = await page.$$('.archive-dialog input');
  await fields[0].fill(first);
  if (second !== undefined) await fields[1].fill(second);
}

test('the export dialog: its fields, the focus, and the page checks before anything is invoked', async () => {
  const page = await open_export({});
  const layout = await page.$eval('.archive-dialog', (d) => ({
    role: d.getAttribute('role'),
    modal: d.getAttribute('aria-modal'),
    title: d.querySelector('h2').textContent,
    text: d.querySelector('.archive-text').textContent,
    labels: Array.from(d.querySelectorAll('label')).map((l) => l.textContent),
    fields: Array.from(d.querySelectorAll('input')).map((i) => [
      i.type,
      i.className,
      i.autocomplete,
      i.getAttribute('minlength'),
      i.getAttribute('maxlength'),
      i.hasAttribute('name'),
    ]),
  }));
  assert.deepEqual(layout, {
    role: 'dialog',
    modal: 'true',
    title: 'Export encrypted results',
    text: '12+ characters. Keep the password to restore the archive. Original files remain unencrypted on this computer.',
    labels: ['Password', 'Confirm password'],
    fields: [
      ['password', 'password-input', 'new-password', '12', '1024', false],
      ['password', 'password-input', 'new-password', null, '1024', false],
    ],
  });
  assert.equal((await dialog_state(page)).focused, 'first field');
  assert.deepEqual((await dialog_state(page)).buttons, ['Cancel', 'Export']);

  const checks = [
    // Both long enough, different.
    { first: 'correct horse battery', second: 'correct horse batterx', status: 'The passwords do not match.' },
    // Different and short: the field's own limit (12 UTF-16 units) stops
    // the attempt before the page's check, which says nothing then.
    { first: 'short', second: 'shorter', status: '' },
    // Six characters outside the basic multilingual plane: twelve UTF-16
    // units pass the field limit, six characters do not pass the page's.
    { first: '\u{1F512}'.repeat(6), second: '\u{1F512}'.repeat(6), status: 'Use a password of at least 12 characters.' },
  ];
  // The fields are described by the status line.
  const ties = await page.$$eval('.archive-dialog input', (fields) =>
    fields.map((field) => document.getElementById(field.getAttribute('aria-describedby'))?.className ?? null),
  );
  assert.deepEqual(ties, ['archive-status', 'archive-status']);
  const invalid = () => page.$$eval('.archive-dialog input', (fields) => fields.map((f) => f.getAttribute('aria-invalid')));
  for (const { first, second, status } of checks) {
    await type_passwords(page, first, second);
    await page.click('.archive-dialog button[type=submit]');
    const state = await dialog_state(page);
    assert.equal(state.status, status, first);
    assert.equal(state.focused, 'first field');
    if (status === 'The passwords do not match.') assert.deepEqual(await invalid(), ['true', 'true']);
    else assert.deepEqual(await invalid(), [null, null]);
    // Said at once, in the dialog (the engine leaves what is outside a modal
    // dialog out of the accessibility tree), and urgently.
    if (status) assert.deepEqual((await announcements(page)).pop(), { text: status, live: 'assertive', in: 'confirm-dialog archive-dialog' });
  }
  // Eleven plain characters: the field's own limit stops the submission,
  // and the sentence of the attempt before went when the fields changed.
  await type_passwords(page, 'elevenchars', 'elevenchars');
  await page.click('.archive-dialog button[type=submit]');
  assert.equal(await page.$eval('.archive-dialog input', (i) => i.validity.tooShort), true);
  assert.equal((await dialog_state(page)).status, '');
  assert.deepEqual(await invokes(page, 'export_encrypted_run'), []);
  await page.close();
});

test('the status line speaks of the latest attempt: a change of either field clears it and the details', async () => {
  const page = await open_export({ export_encrypted_run: { reject: 'The disk is full.' } });
  // Two different passwords, then two equal ones of 8 characters, typed as a
  // user types them: the webview's own limit stops that attempt, and the
  // status line no longer says that the passwords differ.
  await type_passwords(page, GOOD_PASSWORD, 'correct horse batterx');
  await page.keyboard.press('Enter');
  assert.equal((await dialog_state(page)).status, 'The passwords do not match.');
  await page.fill('.archive-dialog .archive-field:nth-of-type(1) input', '');
  await page.type('.archive-dialog .archive-field:nth-of-type(1) input', 'eightchr');
  assert.equal((await dialog_state(page)).status, '', 'the first field changed');
  await page.fill('.archive-dialog .archive-field:nth-of-type(2) input', '');
  await page.type('.archive-dialog .archive-field:nth-of-type(2) input', 'eightchr');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('.archive-dialog input', (i) => i.validity.tooShort), true);
  assert.equal((await dialog_state(page)).status, '');

  // A failure's sentence and details go as well once the user types again.
  await type_passwords(page, GOOD_PASSWORD, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.archive-dialog .feedback-details'));
  assert.equal((await dialog_state(page)).status, 'Export failed. Check the destination and try again.');
  await page.type('.archive-dialog .archive-field:nth-of-type(2) input', 'x');
  assert.deepEqual([(await dialog_state(page)).status, (await dialog_state(page)).details], ['', null]);
  assert.equal((await invokes(page, 'export_encrypted_run')).length, 1);
  await page.close();
});

test('exporting: busy while the backend works, fields emptied at once, then the saved path and Done', async () => {
  const page = await open_export({ export_encrypted_run: 'hold' });
  await type_passwords(page, GOOD_PASSWORD, GOOD_PASSWORD);
  await page.keyboard.press('Enter');
  await wait_invokes(page, 'export_encrypted_run');
  assert.deepEqual(await invokes(page, 'export_encrypted_run'), [{ folder: FOLDER, password: GOOD_PASSWORD }]);
  // Every control is off while it works: the dialog itself holds the focus.
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('archive-dialog')), true);
  assert.deepEqual(await dialog_state(page), {
    status: 'Choose where to save the archive\u2026',
    details: null,
    buttons: ['Cancel (disabled)', 'Export (disabled)'],
    fields: [
      { value: '', disabled: true },
      { value: '', disabled: true },
    ],
    focused: await page.evaluate(() => document.activeElement.textContent),
  });
  // Neither Escape nor the backdrop closes a busy dialog.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.notEqual(await dialog_state(page), null);

  await page.evaluate(() => window.__settle('export_encrypted_run', '/home/user/measuring_gui_full.tarnenc'));
  await page.waitForFunction(() => document.querySelector('.archive-status')?.textContent === 'Encrypted archive saved.');
  assert.deepEqual(
    (await announcements(page)).map(({ text, in: where }) => [text, where]),
    [
      ['Choose where to save the archive\u2026', 'confirm-dialog archive-dialog'],
      ['Encrypted archive saved.', 'confirm-dialog archive-dialog'],
    ],
  );
  const done = await dialog_state(page);
  assert.deepEqual([done.buttons, done.fields, done.focused], [['Done'], [], 'Done']);
  assert.equal(await page.$eval('.archive-path', (p) => p.textContent), '/home/user/measuring_gui_full.tarnenc');
  await page.keyboard.press('Escape');
  assert.equal(await dialog_state(page), null);
  await page.close();
});

test('a closed save dialog (null) closes the archive dialog; Cancel and the backdrop close it too', async () => {
  const page = await open_export({ export_encrypted_run: null });
  await type_passwords(page, GOOD_PASSWORD, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('.archive-dialog'));
  assert.equal((await invokes(page, 'export_encrypted_run')).length, 1);

  for (const close of [(p) => p.click('.archive-dialog >> text="Cancel"'), (p) => p.mouse.click(5, 5), (p) => p.keyboard.press('Escape')]) {
    await page.click('.results-export');
    await page.waitForSelector('.archive-dialog');
    await type_passwords(page, 'half typed secret', 'half typed');
    const fields = await page.$$('.archive-dialog input');
    await close(page);
    assert.equal(await dialog_state(page), null);
    // The fields were emptied before they left the page.
    assert.deepEqual(await Promise.all(fields.map((f) => f.evaluate((i) => [i.value, i.isConnected]))), [
      ['', false],
      ['', false],
    ]);
  }
  assert.equal((await invokes(page, 'export_encrypted_run')).length, 1);
  await page.close();
});

test('a failed export shows the sentence with the details, offers Try again and succeeds on the second try', async () => {
  const page = await open_export({ export_encrypted_run: 'hold' });
  await type_passwords(page, GOOD_PASSWORD, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await wait_invokes(page, 'export_encrypted_run');
  await page.evaluate(() =>
    window.__settle('export_encrypted_run', 'Save the encrypted archive outside the run\u2019s data folder.', true),
  );
  await page.waitForFunction(() => document.querySelector('.archive-dialog .feedback-details'));
  assert.deepEqual(await dialog_state(page), {
    status: 'Export failed. Check the destination and try again.',
    details: 'Save the encrypted archive outside the run\u2019s data folder.',
    buttons: ['Cancel', 'Try again'],
    fields: [
      { value: '', disabled: false },
      { value: '', disabled: false },
    ],
    focused: 'first field',
  });
  // A failed check after a failure drops the old details.
  await type_passwords(page, GOOD_PASSWORD, 'something else entirely');
  await page.click('.archive-dialog button[type=submit]');
  assert.deepEqual([(await dialog_state(page)).status, (await dialog_state(page)).details], ['The passwords do not match.', null]);

  await type_passwords(page, GOOD_PASSWORD, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await wait_invokes(page, 'export_encrypted_run', 2);
  await page.evaluate(() => window.__settle('export_encrypted_run', '/tmp/run.tarnenc'));
  await page.waitForSelector('.archive-path');
  await page.close();
});

test('a password reaches only the export command: never the page, the log or the save state', async () => {
  const secret = 'my very secret passphrase';
  const page = await open_export({ export_encrypted_run: { reject: 'Could not derive the encryption key.' } });
  await type_passwords(page, secret, secret);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForSelector('.archive-dialog .feedback-details');
  await page.click('.archive-dialog >> text="Cancel"');
  const everything = await page.evaluate(() => {
    const values = Array.from(document.querySelectorAll('input')).map((i) => i.value);
    return [document.documentElement.outerHTML, ...values].join('\n');
  });
  assert.equal(everything.includes(secret), false);
  assert.equal(page.__console.some((line) => line.includes(secret)), false);
  const others = await page.evaluate(() => window.__fake.invokes.filter((i) => i.name !== 'export_encrypted_run'));
  assert.equal(JSON.stringify(others).includes(secret), false);
  await page.close();
});

// --- Restoring from the previous-results browser ------------------------------------

const RESTORED = '/work/Tarn/measuring_gui_quick_2025-03-07T09-05-00_0123456789abcdef01234567';
const RESTORED_ENTRY = {
  folder: RESTORED,
  name: 'measuring_gui_quick_2025-03-07T09-05-00_0123456789abcdef01234567',
  mode: 'quick',
  tier: null,
  localStamp: '2025-03-07T09-05-00',
  recordedAt: null,
  complete: true,
  hasData: true,
  status: 'completed',
  curveComplete: true,
  peakBandwidthGbs: 20,
  unloadedLatencyNs: 90,
  tarnScore: null,
  ratioCount: 3,
};

async function open_restore(answers) {
  const page = await fake_page({ list_runs: { runs: [], total: 0, nextOffset: null }, ...answers });
  await page.evaluate(() => window.__tarn.history_screen('forward'));
  await page.waitForFunction(() => document.querySelector('.history-match-count')?.textContent === '0 of 0 runs');
  assert.deepEqual(await page.$$eval('.history-actions .btn', (l) => l.map((b) => b.textContent)), [
    'Restore encrypted',
    'Delete shown',
    'Back',
  ]);
  await page.click('.history-restore');
  await page.waitForSelector('.archive-dialog');
  return page;
}

test('restoring from the browser: one password, the restored run opens in the results view', async () => {
  const page = await open_restore({ import_encrypted_run: 'hold', load_metrics: METRICS });
  const layout = await page.$eval('.archive-dialog', (d) => ({
    title: d.querySelector('h2').textContent,
    text: d.querySelector('.archive-text').textContent,
    labels: Array.from(d.querySelectorAll('label')).map((l) => l.textContent),
  }));
  assert.deepEqual(layout, {
    title: 'Restore encrypted results',
    text: 'Enter the password and choose an archive. It restores as a separate run.',
    labels: ['Password'],
  });
  assert.deepEqual((await dialog_state(page)).buttons, ['Cancel', 'Restore']);
  await type_passwords(page, '\u{1F512}'.repeat(6));
  await page.click('.archive-dialog button[type=submit]');
  assert.equal((await dialog_state(page)).status, 'Use a password of at least 12 characters.');

  await type_passwords(page, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await wait_invokes(page, 'import_encrypted_run');
  assert.deepEqual(await invokes(page, 'import_encrypted_run'), [{ password: GOOD_PASSWORD }]);
  const busy = await dialog_state(page);
  assert.deepEqual([busy.status, busy.buttons, busy.fields], [
    'Choose the encrypted archive\u2026',
    ['Cancel (disabled)', 'Restore (disabled)'],
    [{ value: '', disabled: true }],
  ]);

  await page.evaluate(
    (entry) => {
      window.__answers.list_runs = { runs: [entry], total: 1, nextOffset: null };
      window.__settle('import_encrypted_run', entry.folder);
    },
    RESTORED_ENTRY,
  );
  await page.waitForFunction(() => document.querySelector('.archive-status')?.textContent === 'Results restored.');
  const done = await dialog_state(page);
  assert.deepEqual([done.buttons, done.focused], [['View results', 'Done'], 'View results']);
  assert.equal(await page.$eval('.archive-path', (p) => p.textContent), RESTORED);

  await page.keyboard.press('Enter');
  await page.waitForSelector('.results-screen.quick-results');
  assert.equal(await dialog_state(page), null);
  const lookups = await invokes(page, 'list_runs');
  assert.deepEqual(lookups.at(-1), { offset: 0, query: RESTORED_ENTRY.name, mode: 'all', status: 'all' });
  assert.deepEqual(await invokes(page, 'load_metrics'), [{ folder: RESTORED }]);
  assert.equal(await page.$eval('h1', (h) => h.textContent), 'Your system profile');
  await page.close();
});

test('a failed restore shows its sentence; a cancelled archive dialog closes the form; Done shows the list again', async () => {
  const page = await open_restore({ import_encrypted_run: { reject: 'The password is incorrect or the archive has been damaged.' } });
  await type_passwords(page, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForSelector('.archive-dialog .feedback-details');
  assert.deepEqual(await dialog_state(page), {
    status: 'Restore failed. Check the password and archive, then try again.',
    details: 'The password is incorrect or the archive has been damaged.',
    buttons: ['Cancel', 'Try again'],
    fields: [{ value: '', disabled: false }],
    focused: 'first field',
  });
  assert.deepEqual((await announcements(page)).pop(), {
    text: 'Restore failed. Check the password and archive, then try again.',
    live: 'assertive',
    in: 'confirm-dialog archive-dialog',
  });

  await page.evaluate(() => (window.__answers.import_encrypted_run = null));
  await type_passwords(page, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('.archive-dialog'));

  await page.evaluate((path) => (window.__answers.import_encrypted_run = path), RESTORED);
  const before = (await invokes(page, 'list_runs')).length;
  await page.click('.history-restore');
  await type_passwords(page, GOOD_PASSWORD);
  await page.click('.archive-dialog button[type=submit]');
  await page.waitForSelector('.archive-path');
  await page.click('.archive-dialog >> text="Done"');
  await wait_invokes(page, 'list_runs', before + 1);
  assert.equal(await dialog_state(page), null);
  await page.waitForSelector('.history-screen');
  await page.close();
});

// load_metrics and saved_results both take the workspace guard: made at once,
// the second is refused and the view would show "Results could not be read".
test('the save state is looked up only after the metrics have loaded or failed', async () => {
  for (const outcome of ['fill', 'fail']) {
    const page = await fake_page({ saved_results: null });
    await page.evaluate((folder) => {
      const view = window.__tarn.results_screen('full', folder, () => {}, true, { status: 'completed', complete: true });
      window.__view = view;
      window.__tarn.replace_content(document.getElementById('app'), [view.element]);
    }, FOLDER);
    // A turn of the event loop for a lookup that would have gone out at once.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.deepEqual(await invokes(page, 'saved_results'), [], outcome);
    await page.evaluate(
      ([how, metrics]) => (how === 'fill' ? window.__view.fill(metrics) : window.__view.fail('gone', null)),
      [outcome, METRICS],
    );
    await wait_invokes(page, 'saved_results');
    assert.deepEqual(await invokes(page, 'saved_results'), [{ folder: FOLDER }], outcome);
    await page.close();
  }
});
