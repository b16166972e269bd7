// A question on the dialog overlay with a few answers: the run screen's cancel
// question and the previous-results browser's delete questions. The promise
// settles with the chosen answer's value, or null when the user backs out
// (the Escape answer, Escape itself or a click on the backdrop).

import { html_element, unique_id } from './elements.js';
import { modal_dialog } from './modal.js';

// The question's title names the dialog and its text describes it; a
// question about one thing (a run) is described by subject, the words that
// name it where it is shown, ahead of the text, which is all that is seen.
// choices: [{ label, value, class, focus, escape }]; the escape choice should
// answer null. signal: an AbortSignal whose abort closes the question as if
// the user backed out.
export function choice_dialog({ dialog_class = 'confirm-dialog', title, text, subject = null, choices, signal = null }) {
  return new Promise((resolve) => {
    if (signal?.aborted) {
      resolve(null);
      return;
    }
    const answer = (value) => {
      if (modal.close()) resolve(value);
    };
    const buttons = choices.map((choice) =>
      html_element(
        'button',
        {
          type: 'button',
          class: `btn ${choice.class ?? 'btn-ghost'}`,
          'data-context-action': 'local',
          'data-escape-action': choice.escape ? 'true' : false,
          onclick: () => answer(choice.value),
        },
        [choice.label],
      ),
    );
    const id = unique_id('choice-dialog');
    const modal = modal_dialog({
      dialog_class,
      attributes: { 'aria-labelledby': `${id}-title`, 'aria-describedby': subject ? `${id}-subject ${id}-text` : `${id}-text` },
      content: [
        html_element('h2', { id: `${id}-title` }, [title]),
        html_element('p', { id: `${id}-text` }, [text]),
        html_element('div', { class: 'actions' }, buttons),
        subject ? html_element('p', { id: `${id}-subject`, class: 'visually-hidden' }, [`${subject}.`]) : null,
      ],
      on_backdrop: () => answer(null),
    });
    const focused = choices.findIndex((choice) => choice.focus);
    modal.show(buttons[focused >= 0 ? focused : 0]);
    signal?.addEventListener('abort', () => answer(null), { once: true });
  });
}
