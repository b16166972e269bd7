// The screen the page ends up on when it cannot go on: the start could not
// reach the backend or finish the system check, or a run failed or was refused.

import { details_block } from './dialogs.js';
import { html_element, unique_id } from './elements.js';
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
  // The screen's heading takes the focus and is read with the reason, its
  // description; the panel is no alert, which would read it all again.
  const reason_id = unique_id('run-error-reason');
  show_replacing(
    html_element('div', { class: 'screen run-error-screen' }, [
      html_element('div', { class: 'screen-head' }, [
        html_element('span', { class: 'screen-head-fill' }),
        back_button(() => screens.get('home').home_screen('back')),
      ]),
      html_element('section', { class: 'run-error-panel' }, [
        html_element('p', { class: 'eyebrow' }, [kind.eyebrow]),
        html_element('h1', { 'aria-describedby': reason_id }, [kind.heading]),
        html_element('p', { class: 'run-error-reason', id: reason_id }, [kind.reason]),
        details_block(text),
        try_again,
      ]),
    ]),
  );
}

screens.register('run_error', { run_error_screen });
