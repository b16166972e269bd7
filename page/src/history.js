// The previous-results browser: the saved runs of the workspace, newest
// first, 24 at a time, in a column of full runs and one of quick evaluations
// (and one of older runs of unknown type), with a search box and two filters.
// A run opens in the results view, its folder in the file manager, and runs
// can be deleted one by one or all shown at once (one after another).
//
// Answers that arrive after the user has moved on change no screen: each
// flow holds the navigator's token of the screen it began on; a request
// counter per visit covers overlapping loads (the newest wins).
//
// While runs are being deleted, the browser shows it as it does while it
// loads (the columns busy, "Load more" and "Delete shown" disabled), and the
// cards of the runs under deletion offer no action, in whichever visit of the
// browser stands meanwhile.

import { announce } from './announce.js';
import { invoke_command } from './bridge.js';
import { choice_dialog } from './choice_dialog.js';
import { details_block, feedback_dialog, folder_open_failed } from './dialogs.js';
import { html_element, on_dispose, replace_content } from './elements.js';
import { focus_for_user, focus_heading, focus_is_lost } from './focus_ring.js';
import { focusable_in } from './focus_trap.js';
import { locale_number } from './format.js';
import { cached_metrics, forget_metrics, store_metrics } from './metrics_cache.js';
import { full_mode_icon, quick_mode_icon } from './mode_icons.js';
import { screens } from './navigator.js';
import { restore_button } from './results_actions.js';
import { results_screen } from './results_view.js';
import { show_with_transition } from './screens.js';

export { cached_metrics, page_metrics_cache, shared_metrics_load, store_metrics } from './metrics_cache.js';
export { page_environment, store_environment } from './page_state.js';
export { full_mode_icon, quick_mode_icon } from './mode_icons.js';

const SEARCH_DELAY_MS = 250;
// What a failed listing asks of the user, shown in its panel and said with it.
const FAILURE_HINT = 'Check the Tarn folder and try again.';

export const history_filter = { query: '', mode: 'all', status: 'all' };
// The last browser shown: { flow (its token), reload, follow_deletions }.
let shown_browser = null;
// The folders that deletions under way remove, each with the number of
// deletion flows that ask for it.
const under_deletion = new Map();
// The folder of each run card shown.
const card_folders = new WeakMap();

export const TIER_LABELS = { lite: 'Lite', standard: 'Standard', detailed: 'Detailed' };

export const history_columns = [
  { mode: 'full', title: 'Full runs', description: 'All read/write mixes', icon: full_mode_icon },
  { mode: 'quick', title: 'Quick evaluations', description: 'Three read/write mixes', icon: quick_mode_icon },
  { mode: null, title: 'Older results', description: 'Run type unknown', icon: full_mode_icon },
];

// --- Wording of a run card ---------------------------------------------------

const STAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})$/;
let date_format = null;

export function run_when(entry) {
  date_format ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  const stamp = typeof entry.localStamp === 'string' ? STAMP.exec(entry.localStamp) : null;
  if (stamp) {
    const [, y, mo, d, h, mi, s] = stamp.map(Number);
    return date_format.format(new Date(y, mo - 1, d, h, mi, s));
  }
  if (typeof entry.recordedAt === 'number' && Number.isFinite(entry.recordedAt)) {
    return date_format.format(new Date(entry.recordedAt * 1000));
  }
  return String(entry.name ?? '');
}

export function curve_note(entry) {
  if (entry.mode !== 'full' || entry.curveComplete !== false) return null;
  return entry.status && entry.status !== 'legacy' ? 'Incomplete curves' : 'Coverage unverified';
}

export function status_tag(entry) {
  if (!entry.status || entry.status === 'legacy') return { text: 'Legacy', class: 'run-status-legacy' };
  if (entry.complete) return { text: 'Complete', class: 'run-status-complete' };
  return { text: entry.status[0].toUpperCase() + entry.status.slice(1), class: 'run-status-partial' };
}

export const entry_has_data = (entry) => (entry.hasData ?? entry.complete) === true;

export function run_figures(entry) {
  const figures = [];
  const present = (value) => typeof value === 'number' && Number.isFinite(value);
  if (present(entry.peakBandwidthGbs)) figures.push([locale_number(entry.peakBandwidthGbs), 'GB/s', 'peak bandwidth']);
  if (present(entry.unloadedLatencyNs)) figures.push([entry.unloadedLatencyNs.toFixed(0), 'ns', 'unloaded latency']);
  if (present(entry.tarnScore)) figures.push([entry.tarnScore.toFixed(1), '', 'Tarn Score (0-100)']);
  else if (present(entry.ratioCount)) figures.push([String(entry.ratioCount), '', 'read/write mixes']);
  return figures;
}

export const runs_count_text = (loaded, total) => `${loaded} of ${total} ${total === 1 ? 'run' : 'runs'}`;

// The columns shown for the loaded entries under a type filter.
export function shown_columns(entries, mode_filter) {
  return history_columns.filter((column) => {
    if (!entries.some((entry) => (entry.mode ?? null) === column.mode)) return false;
    if (mode_filter === 'full' || mode_filter === 'quick') return column.mode === mode_filter;
    if (mode_filter === 'unknown') return column.mode === null;
    return true;
  });
}

// --- The view ----------------------------------------------------------------

function link_button(label, class_name, onclick) {
  return html_element('button', { type: 'button', class: class_name, 'data-context-action': 'local', onclick }, [label]);
}

// A run as its card's head reads: its date, its level of detail and its
// status. It names the card, so that its buttons are heard with their run,
// and describes a question about the run.
export function run_card_name(entry) {
  const tier = entry.tier ? (TIER_LABELS[entry.tier] ?? entry.tier) : null;
  return [run_when(entry), curve_note(entry), tier, status_tag(entry).text].filter(Boolean).join(', ');
}

function run_card(entry, callbacks) {
  const tag = status_tag(entry);
  const note = curve_note(entry);
  const name = run_card_name(entry);
  const has_data = entry_has_data(entry);
  const figures = run_figures(entry);
  const open_folder = () =>
    invoke_command('open_folder', { path: entry.folder }).catch((error) => folder_open_failed(error, open_folder));
  const ask_delete = async () => {
    const chosen = await choice_dialog({
      dialog_class: 'confirm-dialog delete-run-dialog',
      title: 'Delete this run?',
      text: 'This removes the raw measurements and processed results for this run. This cannot be undone.',
      subject: name,
      choices: [
        { label: 'Keep run', value: null, escape: true, focus: true },
        { label: 'Delete run', value: true, class: 'btn-danger' },
      ],
    });
    if (chosen) callbacks.onDelete(entry);
  };
  const card = html_element('article', { class: 'card run-card', role: 'group', 'aria-label': name, 'data-context-scope': 'true' }, [
    html_element('div', { class: 'run-head' }, [
      html_element('div', { class: 'run-identity' }, [
        html_element('div', { class: 'run-when' }, [run_when(entry)]),
        note ? html_element('div', { class: 'run-curve-status' }, [note]) : null,
      ]),
      html_element('div', { class: 'run-tags' }, [
        entry.tier ? html_element('div', { class: 'run-tag' }, [TIER_LABELS[entry.tier] ?? entry.tier]) : null,
        html_element('div', { class: `run-status ${tag.class}` }, [tag.text]),
      ]),
    ]),
    has_data
      ? html_element(
          'div',
          { class: 'run-figures' },
          figures.map(([value, unit, caption]) =>
            // Named as read aloud: the number and its unit apart.
            html_element('div', { class: 'run-figure', role: 'group', 'aria-label': `${caption}: ${unit ? `${value} ${unit}` : value}` }, [
              html_element('div', { class: 'run-figure-value readout' }, [value, unit ? html_element('span', { class: 'unit' }, [unit]) : null]),
              html_element('div', { class: 'run-figure-caption' }, [caption]),
            ]),
          ),
        )
      : html_element('p', { class: 'run-note' }, ['No measurements saved.']),
    html_element('div', { class: 'run-actions' }, [
      has_data
        ? html_element(
            'button',
            { type: 'button', class: 'btn btn-ghost run-open', 'data-context-action': 'local', onclick: () => callbacks.onOpen(entry) },
            ['View results'],
          )
        : null,
      link_button('Open folder', 'run-link', open_folder),
      link_button('Delete', 'run-link run-link-danger', ask_delete),
    ]),
  ]);
  card_folders.set(card, entry.folder);
  return card;
}

// A card whose run is being deleted offers no action. The focus that stood
// on one of its actions goes to the screen's heading rather than to nothing.
function follow_card_deletion(card) {
  const deleting = under_deletion.has(card_folders.get(card));
  mark_busy(card, deleting);
  for (const button of card.querySelectorAll('.run-actions button')) {
    if (deleting && button === document.activeElement) focus_browser_heading(card);
    button.disabled = deleting;
  }
}

function mark_busy(element, busy) {
  if (busy) element.setAttribute('aria-busy', 'true');
  else element.removeAttribute('aria-busy');
}

function focus_browser_heading(inside) {
  const heading = inside.closest('.history-screen')?.querySelector('h1');
  if (heading) focus_heading(heading);
}

function history_column(column, entries, callbacks) {
  const count = entries.length;
  return html_element('section', { class: 'history-column', 'data-mode': column.mode ?? 'unknown' }, [
    html_element('div', { class: 'history-column-head' }, [
      column.icon(),
      html_element('div', { class: 'history-column-title' }, [
        html_element('h2', {}, [column.title]),
        html_element('p', { class: 'history-column-description' }, [column.description]),
      ]),
      html_element('div', { class: 'history-count' }, [count === 1 ? '1 run' : `${count} runs`]),
    ]),
    // The cards scroll inside the column: the box takes the focus, so that the
    // arrow and page keys scroll it, and is named by the column's title.
    html_element(
      'div',
      { class: 'history-list', tabindex: '0', role: 'region', 'aria-label': column.title },
      entries.map((entry) => run_card(entry, callbacks)),
    ),
  ]);
}

function select_box(label, value, options, onchange) {
  const select = html_element(
    'select',
    { class: 'history-filter', 'aria-label': label, onchange },
    options.map(([word, text]) => html_element('option', { value: word }, [text])),
  );
  select.value = value;
  return select;
}

// The search field and the two filters; a change of the search waits for a
// pause in the typing. on_filter receives { query, mode, status }. Answers
// the form and the function that drops a waiting search.
function history_toolbar(filter, on_filter) {
  let timer = 0;
  const cancel_timer = () => {
    clearTimeout(timer);
    timer = 0;
  };
  const search = html_element('input', {
    type: 'search',
    class: 'history-search',
    placeholder: 'Name or date',
    'aria-label': 'Search saved runs',
  });
  search.value = filter.query;
  const apply = () => {
    cancel_timer();
    on_filter({ query: search.value, mode: mode_select.value, status: status_select.value });
  };
  search.addEventListener('input', () => {
    cancel_timer();
    timer = setTimeout(apply, SEARCH_DELAY_MS);
  });
  const mode_select = select_box(
    'Run type',
    filter.mode,
    [
      ['all', 'All runs'],
      ['full', 'Full'],
      ['quick', 'Quick'],
      ['unknown', 'Unknown type'],
    ],
    apply,
  );
  const status_select = select_box(
    'Run status',
    filter.status,
    [
      ['all', 'Any status'],
      ['complete', 'Complete'],
      ['partial', 'Partial'],
      ['legacy', 'Legacy'],
    ],
    apply,
  );
  const reset = html_element('button', { type: 'button', class: 'btn btn-ghost history-reset' }, ['Reset']);
  reset.addEventListener('click', () => {
    search.value = '';
    mode_select.value = 'all';
    status_select.value = 'all';
    apply();
    search.focus({ preventScroll: true });
  });
  const form = html_element('form', { class: 'history-toolbar', role: 'search' }, [search, mode_select, status_select, reset]);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    apply();
  });
  return { form, cancel_timer };
}

// "Delete shown": asks first, then hands the runs shown (shown_entries())
// to on_delete.
function delete_shown_button(shown_entries, on_delete) {
  const button = html_element('button', { type: 'button', class: 'btn btn-ghost history-clear', disabled: true }, ['Delete shown']);
  button.addEventListener('click', async () => {
    const shown = shown_entries().slice();
    if (shown.length === 0) return;
    const one = shown.length === 1;
    const chosen = await choice_dialog({
      dialog_class: 'confirm-dialog delete-run-dialog',
      title: one ? 'Delete this run?' : `Delete these ${shown.length} runs?`,
      text: 'Raw data and results will be removed permanently.',
      subject: one ? run_card_name(shown[0]) : null,
      choices: [
        { label: 'Keep runs', value: null, escape: true, focus: true },
        { label: one ? 'Delete run' : 'Delete runs', value: true, class: 'btn-danger' },
      ],
    });
    if (chosen) on_delete(shown);
  });
  return button;
}

// The loaded runs in one column per run type shown, or the empty note.
// Answers the card of each entry shown (entry -> card).
function fill_columns(columns, loaded, mode_filter, callbacks) {
  const cards = new Map();
  if (loaded.length === 0) {
    columns.classList.remove('is-single');
    replace_content(columns, [html_element('div', { class: 'history-empty history-no-matches' }, ['No matching runs.'])]);
    return cards;
  }
  const shown = shown_columns(loaded, mode_filter);
  columns.classList.toggle('is-single', shown.length === 1);
  const sections = shown.map((column) => {
    const listed = loaded.filter((entry) => (entry.mode ?? null) === column.mode);
    const section = history_column(column, listed, callbacks);
    const list = section.querySelector('.history-list').children;
    listed.forEach((entry, index) => cards.set(entry, list[index]));
    return section;
  });
  replace_content(columns, sections);
  return cards;
}

// Where the focus goes once "Load more" has loaded (it was disabled while
// it worked, which dropped the focus): to the first newly loaded card shown,
// else back to "Load more" while it is shown, else to the last card.
function focus_after_more(cards, added, more) {
  if (!focus_is_lost(more)) return;
  const first_new = added.map((entry) => cards.get(entry)).find(Boolean);
  const last_card = Array.from(cards.values()).pop();
  const target = first_new ? focusable_in(first_new)[0] : !more.hidden ? more : last_card && focusable_in(last_card)[0];
  if (target) focus_for_user(target);
}

// The browser's view; callbacks: onOpen, onDelete, onDeleteAll, onHome,
// onMore, onFilter.
function history_view(filter, callbacks) {
  let entries = [];
  let loading = false;
  const toolbar = history_toolbar(filter, (chosen) => callbacks.onFilter(chosen));
  const delete_shown = delete_shown_button(() => entries, (shown) => callbacks.onDeleteAll(shown));
  const back = html_element(
    'button',
    { type: 'button', class: 'btn btn-ghost', 'data-context-action': 'global', 'data-escape-action': 'true', onclick: () => callbacks.onHome() },
    ['Back'],
  );
  const count = html_element('p', { class: 'subtle history-match-count' });
  const columns = html_element('div', { class: 'history-columns' });
  const more = html_element('button', { type: 'button', class: 'btn btn-ghost history-more', hidden: true, onclick: () => callbacks.onMore() }, [
    'Load more',
  ]);
  const element = html_element('div', { class: 'screen history-screen' }, [
    html_element('div', { class: 'history-head' }, [
      html_element('div', {}, [
        html_element('h1', {}, ['Previous results']),
        html_element('p', { class: 'lede' }, ['Measurements saved on this computer.']),
      ]),
      html_element('div', { class: 'actions history-actions' }, [
        // Restoring an archive: the restored run opens, or the list is shown again.
        restore_button({ open_entry: (entry) => open_saved_run(entry), show_list: () => history_screen('settle') }),
        delete_shown,
        back,
      ]),
    ]),
    toolbar.form,
    count,
    columns,
    more,
  ]);
  on_dispose(element, toolbar.cancel_timer);
  // "Load more" had the focus when the load began: what the load brings
  // takes it (see focus_after_more).
  let more_had_focus = false;

  // Busy while a page loads or runs are being deleted.
  const follow_busy = () => {
    const busy = loading || under_deletion.size > 0;
    mark_busy(columns, busy);
    if (busy && delete_shown === document.activeElement) focus_browser_heading(delete_shown);
    more.disabled = busy;
    delete_shown.disabled = busy || entries.length === 0;
    for (const card of columns.querySelectorAll('.run-card')) follow_card_deletion(card);
  };

  return {
    element,
    loading() {
      loading = true;
      count.textContent = 'Loading\u2026';
      more_had_focus = document.activeElement === more;
      follow_busy();
    },
    update(loaded, total, has_more) {
      const added = loaded.filter((entry) => !entries.includes(entry));
      entries = loaded;
      loading = false;
      count.textContent = runs_count_text(loaded.length, total);
      announce(count.textContent);
      more.hidden = !has_more;
      const cards = fill_columns(columns, loaded, filter.mode, callbacks);
      follow_busy();
      if (more_had_focus) focus_after_more(cards, added, more);
      more_had_focus = false;
    },
    follow_deletions: follow_busy,
    fail(error, retry) {
      entries = [];
      loading = false;
      follow_busy();
      columns.classList.remove('is-single');
      count.textContent = 'Could not load results.';
      // Said once, here: the panel below is no alert that would say it again.
      announce(`${count.textContent} ${FAILURE_HINT}`, { assertive: true });
      more.hidden = true;
      const try_again = html_element('button', { type: 'button', class: 'btn btn-primary', onclick: () => retry() }, ['Try again']);
      replace_content(columns, [
        html_element('div', { class: 'history-empty history-failure' }, [
          html_element('p', {}, [FAILURE_HINT]),
          details_block(String(error)),
          try_again,
        ]),
      ]);
      // A failed "Load more" hands the focus to the way to try again.
      if (more_had_focus && focus_is_lost(more)) focus_for_user(try_again);
      more_had_focus = false;
    },
  };
}

// Opens the browser with the given transition; the promise settles when its
// first page has been shown (or has failed, or was dropped).
export function history_screen(transition = 'forward') {
  let loaded = [];
  let next_offset = null;
  let request = 0;
  const view = history_view(history_filter, {
    onOpen: (entry) => open_saved_run(entry),
    onDelete: (entry) => delete_runs_flow([entry]),
    onDeleteAll: (entries) => delete_runs_flow(entries),
    onHome: () => screens.get('home').home_screen('forward'),
    onMore: () => {
      if (next_offset !== null) load(next_offset);
    },
    onFilter: (filter) => {
      Object.assign(history_filter, filter);
      load(0);
    },
  });
  let flow = null;
  const dropped = (mine) => !flow.current() || mine !== request;
  const load = async (offset) => {
    request += 1;
    const mine = request;
    view.loading();
    try {
      const page = await invoke_command('list_runs', {
        offset,
        query: history_filter.query,
        mode: history_filter.mode,
        status: history_filter.status,
      });
      if (dropped(mine)) return;
      const runs = Array.isArray(page?.runs) ? page.runs : [];
      loaded = offset === 0 ? runs : loaded.concat(runs);
      next_offset = typeof page?.nextOffset === 'number' ? page.nextOffset : null;
      view.update(loaded, Number(page?.total ?? loaded.length), next_offset !== null);
    } catch (error) {
      if (dropped(mine)) return;
      view.fail(error, () => load(offset));
    }
  };
  if (!show_with_transition(transition, [view.element])) return Promise.resolve();
  flow = screens.begin_flow();
  shown_browser = { flow, reload: () => load(0), follow_deletions: view.follow_deletions };
  return load(0);
}

// Lists the runs again in the browser when one is shown (not a screen change:
// the browser stays, with the catalogue as it now is).
function reload_shown_browser() {
  if (shown_browser?.flow.current()) shown_browser.reload();
}

// Notes the folders of a deletion flow as under deletion (true) or no longer
// (false). The browser that stands shows a deletion as it begins; its end
// shows with the list asked for afterwards, so that the cards of deleted runs
// never offer an action again.
function note_deletion(entries, deleting) {
  for (const { folder } of entries) {
    const flows = (under_deletion.get(folder) ?? 0) + (deleting ? 1 : -1);
    if (flows > 0) under_deletion.set(folder, flows);
    else under_deletion.delete(folder);
  }
  if (deleting && shown_browser?.flow.current()) shown_browser.follow_deletions();
}

export function open_saved_run(entry) {
  const folder = entry.folder;
  const view = results_screen(entry.mode ?? 'full', folder, () => history_screen('back'), entry.curveComplete, entry);
  const hit = cached_metrics(folder);
  if (hit !== undefined) view.fill(hit);
  if (!show_with_transition('forward', [view.element])) return Promise.resolve();
  if (hit !== undefined) return Promise.resolve();
  const flow = screens.begin_flow();
  return invoke_command('load_metrics', { folder }).then(
    (metrics) => {
      store_metrics(folder, metrics);
      if (flow.current()) view.fill(metrics);
    },
    (error) => {
      if (flow.current()) view.fail(error, () => open_saved_run(entry));
    },
  );
}

// Deletes the runs the user confirmed: every delete_run joins the page's queue
// at once, in the user's order, so that the queue sends them one after another
// (each takes the workspace guard) and nothing asked later gets in between. A
// run started meanwhile waits behind the whole deletion, its screen showing it
// as starting. The user may go elsewhere meanwhile: only while the browser the
// deletion began on is still shown does its end show the browser again.
// Otherwise a browser shown since lists the runs again, and what could not be
// deleted is told in a dialog over whatever stands, the run screen included.
export async function delete_runs_flow(entries) {
  const flow = screens.begin_flow();
  note_deletion(entries, true);
  const outcomes = await Promise.all(
    entries.map((entry) =>
      invoke_command('delete_run', { folder: entry.folder }).then(
        () => {
          forget_metrics(entry.folder);
          return null;
        },
        (error) => ({ entry, error }),
      ),
    ),
  );
  const failed = outcomes.filter((outcome) => outcome !== null);
  let reopened = null;
  if (!flow.show(() => (reopened = history_screen('settle')))) reload_shown_browser();
  note_deletion(entries, false);
  await reopened;
  if (failed.length === 0) return;
  flow.dialog(() =>
    feedback_dialog(
      failed.length === 1 ? 'Run could not be deleted' : `${failed.length} runs could not be deleted`,
      'These runs are still saved. Check folder permissions and try again.',
      String(failed[0].error),
      { label: 'Retry deletion', run: () => delete_runs_flow(failed.map((failure) => failure.entry)) },
    ),
  );
}

screens.register('history', { history_screen });
