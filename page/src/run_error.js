// The screen the page ends up on when it cannot go on: the start could not
// reach the backend or finish the system check, or a run failed or was refused.

import { details_block } from './dialogs.js';
import { html_element } from './elements.js';
import { screens } from './navigator.js';
import { trim_error_text } from './report_text.js';
import { back_button, show_replacing } from './screens.js';

const KINDS = {
  unavailable: {
    eyebrow: 'Run unavailable',
    heading: 'A benchmark is already active',
    reason: 'Wait for the current benchmark to finish or cancel it before starting another evaluation.',
  },
  attention: {
    eyebrow: 'Tarn needs attention',
    heading: 'Tarn could not continue',
    reason: 'Check the details and try again.',
  },
};

export function run_error_screen(message, retry) {
  const text = trim_error_text(message) ?? 'Tarn did not provide any further details.';
  const unavailable = /benchmark is already running/i.test(text);
  const kind = KINDS[unavailable ? 'unavailable' : 'attention'];
  const try_again =
    !unavailable && typeof retry === 'function'
      ? html_element('div', { class: 'actions' }, [
          html_element('button', { type: 'button', class: 'btn btn-primary', onclick: () => retry() }, ['Try again']),
        ])
      : null;
  show_replacing(
    html_element('div', { class: 'screen run-error-screen' }, [
      html_element('div', { class: 'screen-head' }, [
        html_element('span', { class: 'screen-head-fill' }),
        back_button(() => screens.get('home').home_screen('back')),
      ]),
      html_element('section', { class: 'run-error-panel', role: 'alert' }, [
        html_element('p', { class: 'eyebrow' }, [kind.eyebrow]),
        html_element('h1', {}, [kind.heading]),
        html_element('p', { class: 'run-error-reason' }, [kind.reason]),
        details_block(text),
        try_again,
      ]),
    ]),
  );
}

screens.register('run_error', { run_error_screen });
