// Feedback dialogs: a title, a message, optional details and an optional
// action, over the dialog overlay. They stack; none replaces another. Closing
// one gives the focus back to where it was when it opened.

import { disclosure, html_element } from './elements.js';
import { modal_dialog } from './modal.js';

// The details scroll inside their box, which takes the focus so that the
// arrow and page keys scroll it.
export function details_block(details) {
  return disclosure({ class: 'feedback-details' }, 'Details', [html_element('pre', { tabindex: '0' }, [String(details)])]);
}

// Opens the dialog and answers a function that closes it.
export function feedback_dialog(title, message, details, action) {
  const close = () => {
    modal.close();
  };
  const close_button = html_element(
    'button',
    {
      type: 'button',
      class: 'btn btn-ghost',
      'data-escape-action': 'true',
      'data-context-action': 'local',
      onclick: close,
    },
    ['Close'],
  );
  const action_button = action
    ? html_element(
        'button',
        {
          type: 'button',
          class: 'btn btn-primary',
          'data-context-action': 'local',
          onclick: () => {
            close();
            action.run();
          },
        },
        [action.label],
      )
    : null;
  const modal = modal_dialog({
    dialog_class: 'confirm-dialog feedback-dialog',
    content: [
      html_element('h2', {}, [title]),
      html_element('p', {}, [message]),
      details !== undefined && details !== null ? details_block(details) : null,
      html_element('div', { class: 'actions' }, [close_button, action_button]),
    ],
    on_backdrop: close,
    return_focus: true,
  });
  modal.show(close_button);
  return close;
}

export function folder_open_failed(error, retry) {
  return feedback_dialog('Folder could not be opened', 'Check that the folder is still available.', String(error), {
    label: 'Try again',
    run: retry,
  });
}
