// A question on the dialog overlay with a few answers: the run screen's cancel
// question and the previous-results browser's delete questions. The promise
// settles with the chosen answer's value, or null when the user backs out
// (the Escape answer, Escape itself or a click on the backdrop).

import { html_element, remove_element } from './elements.js';

// choices: [{ label, value, class, focus, escape }]; the escape choice should
// answer null.
export function choice_dialog({ dialog_class = 'confirm-dialog', title, text, choices }) {
  return new Promise((resolve) => {
    let overlay = null;
    const answer = (value) => {
      if (!overlay) return;
      remove_element(overlay);
      overlay = null;
      resolve(value);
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
    const dialog = html_element('div', { class: dialog_class, role: 'alertdialog', 'aria-modal': 'true' }, [
      html_element('h2', {}, [title]),
      html_element('p', {}, [text]),
      html_element('div', { class: 'actions' }, buttons),
    ]);
    overlay = html_element(
      'div',
      {
        class: 'confirm-overlay',
        onclick: (event) => {
          if (event.target === overlay) answer(null);
        },
      },
      [dialog],
    );
    document.body.append(overlay);
    const focused = choices.findIndex((choice) => choice.focus);
    buttons[focused >= 0 ? focused : 0].focus({ preventScroll: true });
  });
}
