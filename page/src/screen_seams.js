// STAND-INS, to be replaced by re-exports when the screen-switching, home,
// set-up and error-screen modules land:
//   show_screen, show_with_transition, show_expanding, build_flow,
//   show_setup_choice, locate_from_status_bar  (screen switching and set-up)
//   home_screen                                  (home screen)
//   run_error_screen                             (error screens)
// The run screen, the results view and the previous-results browser reach
// those screens only through this file. Each stand-in keeps the name, the
// arguments and the visible outcome its screen has, without the animations.

import { invoke_command, listen_event } from './bridge.js';
import { html_element, replace_content } from './elements.js';
import { details_block } from './dialogs.js';
import { set_folder_button_enabled } from './status_bar.js';
import { leave_run_screen } from './run_page.js';

function app() {
  return document.getElementById('app');
}

export function show_screen(render) {
  render();
}

export function show_with_transition(direction, elements) {
  show_screen(() => replace_content(app(), elements), direction);
}

export function show_expanding(source, target_selector, elements) {
  show_screen(() => replace_content(app(), elements), 'expand');
}

export function home_screen(direction = 'back', mode) {
  leave_run_screen();
  show_with_transition(direction, [
    html_element('div', { class: 'screen screen-home', 'data-collapse-mode': mode ?? false }, [
      html_element('h1', {}, ['Characterise your memory system']),
    ]),
  ]);
}

export function show_setup_choice() {
  show_with_transition('replace', [
    html_element('div', { class: 'balanced-screen setup-choice-screen' }, [html_element('h1', {}, ['Connect the app to Tarn'])]),
  ]);
}

export function locate_from_status_bar() {}

// The build flow: a waiting screen with the warning, listening to the set-up
// events before it invokes build_tarn; a compiled result runs onReady.
export async function build_flow(root, options = {}) {
  show_with_transition('replace', [
    html_element('div', { class: 'waiting loading-screen', role: 'status', 'aria-live': 'polite' }, [
      html_element('div', { class: 'waiting-copy' }, [
        html_element('h1', { class: 'waiting-title loading-title' }, ['Preparing Tarn']),
        html_element('p', { class: 'waiting-detail' }, ['Compiling the benchmark for this computer. This can take a few minutes.']),
        options.warning ? html_element('p', { class: 'waiting-warning' }, [options.warning]) : null,
      ]),
    ]),
  ]);
  set_folder_button_enabled(false);
  let stop = null;
  try {
    stop = await listen_event('setup:done', ({ payload }) => {
      stop?.();
      set_folder_button_enabled(true);
      if (payload?.tarnCompiled && options.onReady) options.onReady();
    });
    await invoke_command('build_tarn');
  } catch (error) {
    stop?.();
    set_folder_button_enabled(true);
  }
}

const ALREADY_RUNNING = /benchmark is already running/i;

export function run_error_screen(message, retry) {
  leave_run_screen();
  const text = String(message ?? '').trim() || 'Tarn did not provide any further details.';
  const unavailable = ALREADY_RUNNING.test(text);
  show_with_transition('replace', [
    html_element('div', { class: 'screen run-error-screen' }, [
      html_element('div', { class: 'run-error-panel', role: 'alert' }, [
        html_element('p', { class: 'eyebrow' }, [unavailable ? 'Run unavailable' : 'Tarn needs attention']),
        html_element('h1', {}, [unavailable ? 'A benchmark is already active' : 'Tarn could not continue']),
        details_block(text),
        !unavailable && retry
          ? html_element('button', { type: 'button', class: 'btn btn-primary', onclick: () => retry() }, ['Try again'])
          : null,
      ]),
    ]),
  ]);
}
