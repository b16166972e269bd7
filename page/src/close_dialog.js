// The close confirmation: asked by the backend ("app:close-requested") while
// work is under way, or by Escape on the home screen.

import { invoke_command, pending_workspace_commands } from './bridge.js';
import { details_block } from './dialogs.js';
import { html_element } from './elements.js';
import { modal_dialog } from './modal.js';
import { screens } from './navigator.js';
import { current_run_view, run_starting } from './page_state.js';
import { current_screen } from './screens.js';

export function home_is_shown() {
  return current_screen()?.classList.contains('screen-home') === true;
}

export function close_confirmation(forced = false) {
  if (document.querySelector('[aria-modal="true"]')) return;
  if (!forced && (current_run_view() || !home_is_shown())) return;
  const dismiss = () => {
    modal.close();
  };
  // A start still checking, waiting in the queue or on its way counts as a
  // run.
  const busy =
    current_run_view() ||
    run_starting() ||
    pending_workspace_commands().includes('start_run') ||
    screens.get('setup').setup_flow_listening();
  const detail = html_element('p', { id: 'close-app-detail' }, [
    busy
      ? 'Tarn will stop the active workers and keep incomplete measurements before closing.'
      : 'Your saved results will be available the next time you open Tarn.',
  ]);
  const close_button = html_element(
    'button',
    { type: 'button', class: 'btn btn-primary', 'data-context-action': 'local' },
    ['Close Tarn'],
  );
  const keep_button = html_element(
    'button',
    {
      type: 'button',
      class: 'btn btn-ghost',
      'data-context-action': 'local',
      'data-escape-action': 'true',
      onclick: dismiss,
    },
    ['Keep Tarn open'],
  );
  const actions = html_element('div', { class: 'actions' }, [close_button, keep_button]);
  const modal = modal_dialog({
    dialog_class: 'confirm-dialog close-app-dialog',
    attributes: { 'aria-labelledby': 'close-app-title', 'aria-describedby': 'close-app-detail' },
    content: [html_element('h2', { id: 'close-app-title' }, ['Close Tarn?']), detail, actions],
    on_backdrop: dismiss,
    return_focus: true,
  });
  const { dialog } = modal;
  close_button.addEventListener('click', async () => {
    close_button.disabled = true;
    close_button.textContent = 'Closing...';
    try {
      await invoke_command('close_application');
    } catch (error) {
      close_button.disabled = false;
      close_button.textContent = 'Close Tarn';
      detail.textContent = 'Tarn could not close. Try again.';
      dialog.querySelector('.feedback-details')?.remove();
      actions.before(details_block(String(error)));
    }
  });
  modal.show(close_button);
}

screens.register('close', { close_confirmation });
