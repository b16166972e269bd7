// The page's start and its way through set-up: whether the user must first
// connect a checkout, build it, or can go straight to the home screen; the
// three set-up flows (locate, install by cloning, build) with their progress
// screens and their error dialog.

import { throttled_announcer } from './announce.js';
import { invoke_command, listen_event } from './bridge.js';
import { feedback_dialog } from './dialogs.js';
import { html_element } from './elements.js';
import { note_uncovered } from './fresh_clicks.js';
import { modal_dialog } from './modal.js';
import { set_folder_button_enabled, status_bar_folder, wire_status_links } from './status_bar.js';
import { screens } from './navigator.js';
import {
  current_run_view,
  forget_system_report,
  hold_system_report,
  page_environment,
  page_system_report,
  run_starting,
  store_environment,
} from './page_state.js';
import { trim_error_text } from './report_text.js';
import { show_replacing, waiting_screen } from './screens.js';

const SOME_CHECKOUT = 'the selected Tarn checkout';

const run_error_screen = (...args) => screens.get('run_error').run_error_screen(...args);

// The running setup flow: { unlisten } once its three listeners stand.
let setup_unlisten = null;
let active_flow = null;

export function setup_flow_listening() {
  return setup_unlisten !== null;
}

// ---- Start ----------------------------------------------------------------

export async function page_boot() {
  wire_status_links();
  listen_event('app:close-requested', () => screens.get('close').close_confirmation(true)).catch(() => {});
  listen_event('run:cleanup-failed', ({ payload }) => {
    const action = current_run_view()
      ? undefined
      : { label: 'Previous results', run: () => screens.get('history').history_screen('forward') };
    feedback_dialog(
      'Incomplete run was kept',
      'Delete it from Previous results when the benchmark has stopped.',
      String(payload ?? ''),
      action,
    );
  }).catch(() => {});

  // The start's screens follow only while the user has not moved on (a kept
  // run's dialog leads to Previous results before the check answers).
  const flow = screens.begin_flow();
  let status = null;
  try {
    status = await invoke_command('installation_check');
  } catch {
    status = null;
  }
  if (status && typeof status === 'object') {
    if (status.ok === false) {
      flow.show(show_setup_choice);
      return;
    }
    if (status.tarnCompiled === false) {
      flow.show(() => build_flow(status.root ?? SOME_CHECKOUT));
      return;
    }
  }
  await continue_boot(flow);
}

function environment_answer(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.projectRoot !== 'string') {
    throw 'The backend answered without a workspace.';
  }
  return answer;
}

// Each boot step counts; an answer that arrives after a later step began
// (a locate meanwhile, say) is dropped. Within a step, the answers update
// what the page holds, and change the screen only while the flow's token (of
// the flow that asked for the step) is current.
let boot_generation = 0;

export async function continue_boot(flow = screens.begin_flow()) {
  const generation = ++boot_generation;
  const superseded = () => generation !== boot_generation;
  const retry = () => continue_boot();
  let environment;
  try {
    environment = environment_answer(await invoke_command('environment'));
  } catch (error) {
    if (!superseded()) flow.show(() => run_error_screen(`Could not reach the Tarn backend.\n\n${String(error)}`, retry));
    return;
  }
  if (superseded()) return;
  store_environment(environment);
  status_bar_folder(environment.projectRoot, locate_from_status_bar);
  if (!environment.tarnCompiled) {
    flow.show(() => build_flow(environment.projectRoot));
    return;
  }
  if (!page_system_report()) {
    const waiting = waiting_screen(
      'Reading your memory system',
      'Tarn is detecting the memory topology and discovering which hardware counters it can read.',
    );
    if (flow.show(() => show_replacing(waiting))) flow = screens.begin_flow();
    let report;
    try {
      report = await invoke_command('system_report');
      if (!report || typeof report !== 'object') throw 'The backend answered without a report.';
    } catch (error) {
      if (!superseded()) flow.show(() => run_error_screen(`The system check could not finish.\n\n${String(error)}`, retry));
      return;
    }
    if (superseded()) return;
    hold_system_report(report);
  }
  flow.show(() => screens.get('home').show_home_or_inspect('settle'));
}

// ---- Setup choice -----------------------------------------------------------

function choice_card(title, text, button_label, run) {
  return html_element('section', { class: 'card setup-choice' }, [
    html_element('h2', {}, [title]),
    html_element('p', { class: 'setup-choice-text' }, [text]),
    html_element('div', { class: 'actions' }, [
      html_element(
        'button',
        { type: 'button', class: 'btn btn-primary', 'data-context-action': 'global', onclick: run },
        [button_label],
      ),
    ]),
  ]);
}

function setup_choice_screen() {
  return html_element('div', { class: 'balanced-screen setup-choice-screen' }, [
    html_element('div', { class: 'balanced-body' }, [
      html_element('h1', {}, ['Connect the app to Tarn']),
      html_element('p', { class: 'lede' }, ['Choose an existing Tarn folder or download the official benchmark.']),
      html_element('div', { class: 'setup-choices' }, [
        choice_card(
          'Use an existing checkout',
          'Select the checkout or a folder inside it. Tarn remembers your choice.',
          'Locate existing Tarn',
          () => locate_from_setup_choice(),
        ),
        choice_card('Install Tarn', 'Download and configure the official repository.', 'Install Tarn', () =>
          setup_flow('clone', 'install_tarn'),
        ),
      ]),
    ]),
  ]);
}

export function show_setup_choice() {
  end_setup_listening();
  show_replacing(setup_choice_screen());
}

// ---- Locate -----------------------------------------------------------------

async function locate_flow(retry) {
  if (current_run_view() || run_starting() || setup_unlisten) return;
  const flow = screens.begin_flow();
  let root;
  let status;
  try {
    root = await invoke_command('locate_tarn');
    if (root === null || root === undefined) return;
    boot_generation += 1;
    forget_system_report();
    status = await invoke_command('installation_check');
  } catch (error) {
    setup_error_dialog(flow, String(error), retry);
    return;
  }
  // The page's state follows the new checkout wherever the user is; its
  // screens follow only while the screen the locate began on is shown.
  if (status?.tarnCompiled !== true && flow.show(() => build_flow(String(root)))) return;
  await continue_boot(flow);
}

export function locate_from_setup_choice() {
  return locate_flow(show_setup_choice);
}

export function locate_from_status_bar() {
  return locate_flow(locate_from_status_bar);
}

export function locate_from_error_dialog() {
  return locate_flow(locate_from_error_dialog);
}

// ---- Setup flows ------------------------------------------------------------

export function end_setup_listening() {
  set_folder_button_enabled(true);
  const unlisten = setup_unlisten;
  setup_unlisten = null;
  active_flow = null;
  unlisten?.();
}

function build_view(warning) {
  const element = waiting_screen(
    'Preparing Tarn',
    'Compiling the benchmark for this computer. This can take a few minutes.',
    warning,
  );
  const detail = element.querySelector('.waiting-detail');
  const spoken = throttled_announcer({ owner: element });
  return {
    element,
    progress(payload) {
      detail.textContent = String(payload?.text ?? '');
      spoken.say(detail.textContent);
    },
  };
}

function clone_view() {
  const heading = html_element('h2', { class: 'clone-step' }, ['Preparing the download']);
  const fill = html_element('div', { class: 'progress-fill' });
  const bar = html_element(
    'div',
    { class: 'progress', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0, 'aria-label': 'Installation progress' },
    [fill],
  );
  const percent = html_element('div', { class: 'percent' }, ['0%']);
  const element = html_element('div', { class: 'balanced-screen balanced-message-screen' }, [
    html_element('div', { class: 'balanced-body' }, [
      html_element('h1', {}, ['Installing Tarn']),
      html_element('p', { class: 'lede' }, ['The app is downloading and configuring the Tarn checkout.']),
      html_element('section', { class: 'card clone-card' }, [
        heading,
        bar,
        html_element('div', { class: 'progress-status' }, [percent]),
      ]),
    ]),
  ]);
  fill.style.width = '0%';
  const spoken = throttled_announcer({ owner: element });
  return {
    element,
    progress(payload) {
      const raw = Number(payload?.fraction);
      const fraction = Number.isFinite(raw) ? Math.min(Math.max(raw, 0), 1) : 0;
      const whole = String(Math.round(100 * fraction));
      const stage = String(payload?.text ?? '');
      const new_stage = stage !== heading.textContent;
      heading.textContent = stage;
      fill.style.width = `${(100 * fraction).toFixed(1)}%`;
      percent.textContent = `${whole}%`;
      if (bar.getAttribute('aria-valuenow') !== whole) bar.setAttribute('aria-valuenow', whole);
      // A new stage is said at once with its percentage; the percentage
      // alone is a progress line.
      const line = stage ? `${stage} ${percent.textContent}` : percent.textContent;
      if (new_stage) spoken.say_now(line);
      else spoken.say(line);
    },
  };
}

// kind "clone" or "build"; options: { onReady, warning }.
export async function setup_flow(kind, command, root, options = {}) {
  end_setup_listening();
  let noted_root = root ?? null;
  const retry =
    kind === 'clone'
      ? show_setup_choice
      : () => build_flow(noted_root ?? page_environment()?.projectRoot ?? SOME_CHECKOUT, options);

  const view = kind === 'build' ? build_view(options.warning) : clone_view();
  show_replacing(view.element);
  // The set-up's answers change the screen only while its own is shown.
  const screen_flow = screens.begin_flow();
  set_folder_button_enabled(false);

  const flow = {};
  active_flow = flow;
  const current = () => active_flow === flow;
  const fail = (error) => {
    end_setup_listening();
    setup_error_dialog(screen_flow, String(error), retry);
  };

  const listeners = await Promise.allSettled([
    listen_event('setup:progress', ({ payload }) => {
      if (current()) view.progress(payload);
    }),
    listen_event('setup:done', ({ payload }) => {
      if (!current()) return;
      end_setup_listening();
      if (payload?.tarnCompiled === true) {
        if (!options.onReady) continue_boot(screen_flow);
        else screen_flow.show(options.onReady);
      } else {
        screen_flow.show(() => build_flow(payload?.root ?? noted_root ?? SOME_CHECKOUT, options));
      }
    }),
    listen_event('setup:failed', ({ payload }) => {
      if (current()) fail(payload);
    }),
  ]);
  const stops = listeners.filter((result) => result.status === 'fulfilled').map((result) => result.value);
  const stop_all = () => stops.forEach((stop) => stop());
  const refused = listeners.find((result) => result.status === 'rejected');
  if (!current()) {
    stop_all();
    return;
  }
  if (refused) {
    stop_all();
    fail(refused.reason);
    return;
  }
  setup_unlisten = stop_all;

  try {
    const answer = await invoke_command(command);
    if (!current()) return;
    if (answer === null || answer === undefined) {
      if (!screen_flow.show(show_setup_choice)) end_setup_listening();
      return;
    }
    noted_root = String(answer);
  } catch (error) {
    if (current()) fail(error);
  }
}

export function build_flow(root, options = {}) {
  return setup_flow('build', 'build_tarn', root, options);
}

// ---- Error dialog -----------------------------------------------------------

// The dialog of a set-up flow (its navigator token: flow) that failed. It
// stands over the set-up choice while the flow's screen is still shown, else
// over whatever the user moved on to.
export function setup_error_dialog(flow, error, retry) {
  const reason = trim_error_text(error);
  const try_again = html_element(
    'button',
    {
      type: 'button',
      class: 'btn btn-primary',
      'data-context-action': 'local',
      onclick: () => {
        modal.overlay.remove();
        note_uncovered();
        retry();
      },
    },
    ['Try again'],
  );
  const other = html_element(
    'button',
    { type: 'button', class: 'btn btn-ghost', 'data-context-action': 'local', onclick: () => locate_from_error_dialog() },
    ['Choose another Tarn folder'],
  );
  const modal = modal_dialog({
    dialog_class: 'confirm-dialog setup-error-dialog',
    attributes: {
      'aria-labelledby': 'setup-error-title',
      'aria-describedby': 'setup-error-detail',
      'data-escape-dismiss': 'true',
    },
    content: [
      html_element('h2', { id: 'setup-error-title' }, ['Tarn could not be prepared']),
      html_element('p', { id: 'setup-error-detail', class: reason ? 'setup-error-reason' : '' }, [
        reason ?? 'Check access to the checkout and that the local build tools are available.',
      ]),
      html_element('p', {}, [
        'If the problem is the checkout itself, an older version of Tarn, say, another one can be used instead.',
      ]),
      html_element('div', { class: 'actions' }, [try_again, other]),
    ],
  });
  // Over the set-up choice it stands in the screen area: the next screen
  // replaces both.
  flow.dialog(
    () => modal.show(try_again),
    () => modal.show(try_again, (overlay) => show_replacing([setup_choice_screen(), overlay])),
  );
}

screens.register('setup', {
  build_flow,
  locate_from_status_bar,
  setup_flow_listening,
  show_setup_choice,
});
