// Saving and exporting from the results view, and restoring an archive.
//
// "Save PNG + PDF" renders the results screen into a PNG (the screen is
// copied into an SVG foreign object with the page's style rules, drawn on a
// 2D canvas and encoded) and has the backend store it with a one-page PDF.
// "Export encrypted" asks for a password twice and has the backend write the
// run as an encrypted archive; the same dialog, with one password field,
// restores an archive as a new run.
//
// Passwords live only in the dialog's fields and in the one invoke that
// carries them: the fields are emptied as soon as the command is invoked and
// whenever the dialog closes, the fields have no name (no form submission can
// carry them) and nothing here writes them anywhere else.

import { announce } from './announce.js';
import { invoke_command } from './bridge.js';
import { details_block, feedback_dialog } from './dialogs.js';
import { html_element, replace_content, svg_element, unique_id } from './elements.js';
import { modal_dialog } from './modal.js';
import { screens } from './navigator.js';

// Parts of the results screen that stay out of the picture: the actions,
// hints, the hover note, the chart's buttons, the keyboard readout and the
// data table.
export const CAPTURE_OMIT =
  '.results-actions, .hint, .chart-hover-hint, .chart-head .btn, .chart-keyboard-readout, .curve-data';
const CAPTURE_PADDING = 24;
const CAPTURE_SCALE = 2;

// The screen element's own layout and type, written onto the copy so that it
// looks the same outside the page.
const COPIED_STYLES = [
  'display',
  'flex-direction',
  'align-items',
  'justify-content',
  'gap',
  'box-sizing',
  'color',
  'font-family',
  'font-size',
  'font-weight',
  'line-height',
];
const STILL_RULE = '*, *::before, *::after { animation: none !important; transition: none !important; }';
const XHTML_NS = 'http://www.w3.org/1999/xhtml';

export const RENDER_FAILED = 'The results screen could not be rendered.';
export const NO_DRAWING = 'This machine cannot draw the results into an image.';
export const NOT_ENCODED = 'The results image could not be encoded as a PNG.';

export const PASSWORD_MIN_CHARACTERS = 12;
const PASSWORD_MAX_UNITS = 1024;
export const PASSWORDS_DIFFER = 'The passwords do not match.';
export const PASSWORD_TOO_SHORT = 'Use a password of at least 12 characters.';

// --- Capture -----------------------------------------------------------------

function body_background() {
  const colour = document.body ? getComputedStyle(document.body).backgroundColor : '';
  if (!colour || colour === 'transparent' || colour === 'rgba(0, 0, 0, 0)') return '#fff';
  return colour;
}

// The rules' texts in order. A media rule is settled against this window: the
// picture is an image whose own viewport is the picture's size, where the
// window's breakpoints (its width and height) would otherwise be asked again
// and could lay the copy out unlike the screen and unlike its measured height.
function push_rule_texts(rules, texts) {
  for (const rule of Array.from(rules)) {
    if (rule instanceof CSSMediaRule) {
      if (window.matchMedia(rule.media.mediaText).matches) push_rule_texts(rule.cssRules, texts);
    } else {
      texts.push(rule.cssText);
    }
  }
}

// Every rule of every style sheet the page can read, then one that stills
// all animations and transitions.
function style_text() {
  const rules = [];
  for (const sheet of Array.from(document.styleSheets)) {
    try {
      push_rule_texts(sheet.cssRules, rules);
    } catch {
      // A sheet that cannot be read contributes nothing.
    }
  }
  rules.push(STILL_RULE);
  return rules.join('\n');
}

function load_image(address) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(RENDER_FAILED);
    image.src = address;
  }).then(async (image) => {
    try {
      await image.decode();
    } catch {
      // Loaded but not decoded ahead of drawing: drawing decodes it.
    }
    return image;
  });
}

// The height of the prepared copy as the picture lays it out: the copy is set
// down off screen, unseen, at its own width, measured and taken out again. Its
// omitted parts are gone by then, so an open data table (left out of the
// picture) adds no blank band below the content. Null when the copy has no
// layout here.
function copy_height(copy) {
  const holder = document.createElement('div');
  holder.setAttribute('aria-hidden', 'true');
  Object.assign(holder.style, {
    position: 'fixed',
    left: '0',
    top: '0',
    visibility: 'hidden',
    pointerEvents: 'none',
    contain: 'layout paint',
  });
  holder.append(copy);
  document.body.append(holder);
  try {
    // The layout's height, which the entrance animations' transforms leave alone.
    const height = Math.ceil(Number.parseFloat(getComputedStyle(copy).height));
    return height >= 1 ? height : null;
  } finally {
    holder.remove();
    copy.remove();
  }
}

// Parts of the screen whose height comes from the window: a chart row takes
// the height the screen leaves it, and its chart is drawn for that box. The
// copy is laid out without the window, where such a row would fall back to
// its least height and the chart, kept at its proportions, would shrink into
// it; the copy's rows keep their heights on screen instead.
const WINDOW_SIZED = '.chart-row';

function keep_window_sized_heights(element, copy) {
  const shown = element.querySelectorAll(WINDOW_SIZED);
  const copied = copy.querySelectorAll(WINDOW_SIZED);
  shown.forEach((part, index) => {
    // The layout's height, which the entrance animations' transforms leave alone.
    const height = Number.parseFloat(getComputedStyle(part).height);
    if (!copied[index] || !(height > 0)) return;
    copied[index].style.flexBasis = `${height}px`;
    copied[index].style.minHeight = `${height}px`;
  });
}

// The element as a PNG: answers { png (base64 text without the "data:"
// prefix), scale }, or rejects with the user's sentence. An element that is
// not on the page has no layout to draw (it would come out at no width) and
// is not captured.
export async function capture_results_png(element, { padding = 0, scale = CAPTURE_SCALE, omit = '' } = {}) {
  if (!element.isConnected) throw RENDER_FAILED;
  const box = element.getBoundingClientRect();
  const width = Math.ceil(box.width);

  const copy = element.cloneNode(true);
  keep_window_sized_heights(element, copy);
  if (omit) for (const part of Array.from(copy.querySelectorAll(omit))) part.remove();
  const computed = getComputedStyle(element);
  for (const name of COPIED_STYLES) copy.style.setProperty(name, computed.getPropertyValue(name));
  copy.style.width = `${width}px`;
  copy.style.margin = '0';
  copy.style.overflow = 'visible';

  // The picture ends where its content ends; the element's own box is the
  // fallback for a copy that cannot be laid out here.
  const height = copy_height(copy) ?? Math.ceil(Math.max(box.height, element.scrollHeight));
  const picture_width = width + 2 * padding;
  const picture_height = height + 2 * padding;

  const background = body_background();
  const style = document.createElementNS(XHTML_NS, 'style');
  style.textContent = style_text();
  const frame = document.createElementNS(XHTML_NS, 'div');
  frame.style.boxSizing = 'border-box';
  frame.style.width = `${picture_width}px`;
  frame.style.minHeight = `${picture_height}px`;
  frame.style.padding = `${padding}px`;
  frame.style.background = background;
  frame.append(style, copy);
  const svg = svg_element(
    'svg',
    { width: picture_width, height: picture_height, viewBox: `0 0 ${picture_width} ${picture_height}` },
    [svg_element('foreignObject', { x: 0, y: 0, width: picture_width, height: picture_height }, [frame])],
  );
  svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');

  const text = new XMLSerializer().serializeToString(svg);
  const image = await load_image(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}`);

  const canvas = document.createElement('canvas');
  canvas.width = Math.round(picture_width * scale);
  canvas.height = Math.round(picture_height * scale);
  const context = canvas.getContext('2d');
  if (!context) throw NO_DRAWING;
  context.fillStyle = background;
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  let address = '';
  try {
    address = canvas.toDataURL('image/png');
  } catch {
    // A canvas the engine will not read back (a tainted one) cannot be encoded.
  }
  if (!address.startsWith('data:image/png')) throw NOT_ENCODED;
  return { png: address.slice(address.indexOf(',') + 1), scale };
}

// --- Saving --------------------------------------------------------------------

const is_saved_results = (answer) => answer !== null && typeof answer === 'object' && typeof answer.directory === 'string';

// The two actions of the results view, "Export encrypted" and "Save PNG +
// PDF", for the run folder; `screen` answers the element to capture. The save
// state is looked up at once.
// options.after: a promise that settles when the view's own load has ended.
// The save state is looked up only then: both commands take the workspace
// guard, and the second of two calls made at once would be refused.
export function results_actions(folder, screen, options = {}) {
  let saved = null;
  let saving = false;

  const save_button = html_element(
    'button',
    {
      type: 'button',
      class: 'btn btn-ghost results-save',
      'data-context-action': 'global',
      'data-context-label': 'Save PNG + PDF',
      onclick: () => save(),
    },
    ['Save PNG + PDF'],
  );
  const export_button = html_element(
    'button',
    { type: 'button', class: 'btn btn-ghost results-export', onclick: () => archive_dialog(folder) },
    ['Export encrypted'],
  );

  // While saving, the button refuses clicks but stays focusable
  // (aria-disabled, not disabled): a keyboard user's focus stays on it.
  const show_state = () => {
    if (saving) save_button.setAttribute('aria-disabled', 'true');
    else save_button.removeAttribute('aria-disabled');
    if (saving) {
      save_button.textContent = 'Saving\u2026';
    } else if (saved) {
      save_button.textContent = 'Saved';
      save_button.title = `Saved in ${saved.directory}`;
      return;
    } else {
      save_button.textContent = 'Save PNG + PDF';
    }
    save_button.removeAttribute('title');
  };

  // Saves the picture: a fresh capture of the view, or, for a retry, the
  // picture the failed attempt captured. A retry does not capture again: the
  // view may have left the page meanwhile (the failure is told over whatever
  // stands), and one that is not shown cannot be captured.
  const save = async (captured = null) => {
    if (saving) return;
    const flow = screens.begin_flow();
    saving = true;
    show_state();
    announce(save_button.textContent);
    let picture = captured;
    try {
      picture ??= await capture_results_png(screen(), {
        padding: CAPTURE_PADDING,
        scale: CAPTURE_SCALE,
        omit: CAPTURE_OMIT,
      });
      const answer = await invoke_command('save_results', { folder, png: picture.png, scale: picture.scale });
      if (is_saved_results(answer)) saved = answer;
      announce(saved ? `Saved in ${saved.directory}` : 'Saved');
    } catch (error) {
      // The dialog takes the focus and is read as it opens; closing it gives
      // the focus back to the button. Its retry sends the same picture again,
      // or, when the capture itself failed, captures anew; once the view has
      // left the page there is nothing to capture and no retry is offered.
      const retry = picture || screen().isConnected ? { label: 'Try again', run: () => save(picture) } : undefined;
      flow.dialog(() =>
        feedback_dialog('Export could not be saved', 'Check folder permissions and try again.', String(error), retry),
      );
    } finally {
      saving = false;
      show_state();
    }
  };

  const look_up_saved = () =>
    invoke_command('saved_results', { folder }).then(
      (answer) => {
        if (is_saved_results(answer) && !saved && !saving) {
          saved = answer;
          show_state();
        }
      },
      () => {},
    );
  if (options.after) options.after.then(look_up_saved, look_up_saved);
  else look_up_saved();

  return { buttons: [export_button, save_button], save };
}

// --- The archive dialog ----------------------------------------------------------

// What the page checks before the backend applies its own rule: the same
// password twice (when confirmed) and at least 12 characters, counted as
// Unicode code points. Answers the sentence, or null when it passes.
export function password_problem(password, confirmation) {
  if (confirmation !== undefined && password !== confirmation) return PASSWORDS_DIFFER;
  if ([...password].length < PASSWORD_MIN_CHARACTERS) return PASSWORD_TOO_SHORT;
  return null;
}

function password_field(label, attributes) {
  const input = html_element('input', {
    type: 'password',
    class: 'password-input',
    maxlength: PASSWORD_MAX_UNITS,
    spellcheck: 'false',
    ...attributes,
  });
  return { input, label: html_element('label', { class: 'archive-field' }, [html_element('span', {}, [label]), input]) };
}

const button = (label, class_name, attributes = {}) =>
  html_element('button', { type: 'button', class: `btn ${class_name}`, ...attributes }, [label]);

// The password dialog of both directions. config: title, text, confirm (a
// second field), submit label, busy status, invoke(password) -> promise of a
// path or null, done status, failure sentence, and done_actions(path, close)
// -> the buttons of the finished dialog, the first of which takes the focus.

function password_dialog(config) {
  let busy = false;
  const status_id = unique_id('archive-status');
  const first = password_field('Password', {
    autocomplete: config.confirm ? 'new-password' : 'current-password',
    minlength: PASSWORD_MIN_CHARACTERS,
    'aria-describedby': status_id,
  });
  const second = config.confirm
    ? password_field('Confirm password', { autocomplete: 'new-password', 'aria-describedby': status_id })
    : null;
  const fields = [first.input, second?.input].filter(Boolean);
  const empty_fields = () => {
    for (const field of fields) field.value = '';
  };
  const close = () => {
    if (!modal.is_open()) return;
    empty_fields();
    modal.close();
  };

  // The status line describes the fields; what it says is announced.
  const status = html_element('p', { class: 'archive-status', id: status_id });
  const set_status = (text, { assertive = false, mismatch = false } = {}) => {
    status.textContent = text;
    for (const field of fields) {
      if (mismatch) field.setAttribute('aria-invalid', 'true');
      else field.removeAttribute('aria-invalid');
    }
    if (text) announce(text, { assertive });
  };
  const failure = html_element('div', { class: 'archive-failure' });
  const cancel = button('Cancel', 'btn-ghost', { 'data-escape-action': 'true', 'data-context-action': 'local', onclick: close });
  const submit = html_element('button', { type: 'submit', class: 'btn btn-primary', 'data-context-action': 'local' }, [
    config.submit,
  ]);
  // While busy every control is off: the dialog itself holds the focus, and
  // the outcome gives it to a control.
  const set_busy = (flag) => {
    busy = flag;
    const had_focus = modal.dialog.contains(document.activeElement);
    for (const control of [cancel, submit, ...fields]) control.disabled = flag;
    if (flag && had_focus) modal.hold_focus();
  };
  const form = html_element('form', { class: 'archive-form' }, [
    first.label,
    second?.label,
    status,
    failure,
    html_element('div', { class: 'actions' }, [cancel, submit]),
  ]);
  const body = html_element('div', { class: 'archive-body' }, [form]);
  // The status line speaks of the latest attempt only: once a field changes,
  // what it said (and the failure's details) no longer applies. The webview's
  // own check of the field limits may stop the next attempt before the page
  // sees it, and must not stand beside an older sentence.
  const forget_attempt = () => {
    if (busy) return;
    set_status('');
    replace_content(failure, []);
  };
  for (const field of fields) field.addEventListener('input', forget_attempt);

  const finished = (path) => {
    const actions = config.done_actions(String(path), close);
    replace_content(body, [
      html_element('p', { class: 'archive-status' }, [config.done]),
      html_element('p', { class: 'archive-path' }, [String(path)]),
      html_element('div', { class: 'actions' }, actions),
    ]);
    actions[0].focus({ preventScroll: true });
    announce(config.done);
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy) return;
    replace_content(failure, []);
    const problem = password_problem(first.input.value, second?.input.value);
    if (problem) {
      set_status(problem, { assertive: true, mismatch: problem === PASSWORDS_DIFFER });
      first.input.focus({ preventScroll: true });
      return;
    }
    set_busy(true);
    set_status(config.busy);
    const answer = config.invoke(first.input.value);
    empty_fields();
    try {
      const path = await answer;
      if (!modal.is_open()) return;
      if (typeof path === 'string') finished(path);
      else close();
    } catch (error) {
      if (!modal.is_open()) return;
      set_busy(false);
      set_status(config.failure, { assertive: true });
      replace_content(failure, [details_block(String(error))]);
      submit.textContent = 'Try again';
      first.input.focus({ preventScroll: true });
    }
  });

  const modal = modal_dialog({
    dialog_class: 'confirm-dialog archive-dialog',
    role: 'dialog',
    content: [html_element('h2', {}, [config.title]), html_element('p', { class: 'archive-text' }, [config.text]), body],
    on_backdrop: () => {
      if (!busy) close();
    },
  });
  modal.show(first.input);
  return close;
}

// "Export encrypted": the password twice, then export_encrypted_run for the
// run folder. Answers a function that closes the dialog.
export function archive_dialog(folder) {
  return password_dialog({
    title: 'Export encrypted results',
    text: '12+ characters. Keep the password to restore the archive. Original files remain unencrypted on this computer.',
    confirm: true,
    submit: 'Export',
    busy: 'Choose where to save the archive\u2026',
    invoke: (password) => invoke_command('export_encrypted_run', { folder, password }),
    done: 'Encrypted archive saved.',
    failure: 'Export failed. Check the destination and try again.',
    done_actions: (_path, close) => [button('Done', 'btn-primary', { 'data-escape-action': 'true', onclick: close })],
  });
}

const last_component = (path) => {
  const parts = String(path).split(/[\\/]/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
};

// The catalogue entry of a run folder, looked up by its name; null when the
// catalogue does not list it.
async function catalogue_entry(folder) {
  const name = last_component(folder);
  const page = await invoke_command('list_runs', { offset: 0, query: name, mode: 'all', status: 'all' });
  const runs = Array.isArray(page?.runs) ? page.runs : [];
  return runs.find((entry) => last_component(entry.folder) === name) ?? null;
}

// The restore form: one password, then import_encrypted_run. When it is
// done, "View results" opens the restored run through `open_entry` (its
// catalogue entry), or shows the list through `show_list` when the catalogue
// cannot say what the run is, both only while the screen it was asked on is
// still shown; "Done" shows the list. Answers a function that closes the
// dialog.
export function restore_dialog({ open_entry, show_list }) {
  return password_dialog({
    title: 'Restore encrypted results',
    text: 'Enter the password and choose an archive. It restores as a separate run.',
    confirm: false,
    submit: 'Restore',
    busy: 'Choose the encrypted archive\u2026',
    invoke: (password) => invoke_command('import_encrypted_run', { password }),
    done: 'Results restored.',
    failure: 'Restore failed. Check the password and archive, then try again.',
    done_actions: (path, close) => [
      button('View results', 'btn-primary', {
        onclick: async () => {
          close();
          const flow = screens.begin_flow();
          const entry = await catalogue_entry(path).catch(() => null);
          flow.show(() => (entry ? open_entry(entry) : show_list()));
        },
      }),
      button('Done', 'btn-ghost', {
        'data-escape-action': 'true',
        onclick: () => {
          close();
          show_list();
        },
      }),
    ],
  });
}

// The browser's "Restore encrypted" button, which opens the restore form.
export function restore_button(callbacks) {
  return button('Restore encrypted', 'btn-ghost history-restore', { onclick: () => restore_dialog(callbacks) });
}
