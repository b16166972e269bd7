// The close confirmation: asked by the backend ("app:close-requested") while
// work is under way, or by Escape on the home screen.

import {
  close_workspace_queue,
  invoke_command,
  open_workspace_queue,
  pending_workspace_commands,
  watch_workspace_queue,
} from './bridge.js';
import { announce } from './announce.js';
import { details_block } from './dialogs.js';
import { html_element } from './elements.js';
import { modal_dialog } from './modal.js';
import { screens } from './navigator.js';
import { current_run_view, run_starting } from './page_state.js';
import { current_screen } from './screens.js';

export function home_is_shown() {
  return current_screen()?.classList.contains('screen-home') === true;
}

// What closing does now. A start still checking, waiting in the queue or on
// its way counts as a run.
function close_situation() {
  const busy =
    current_run_view() ||
    run_starting() ||
    pending_workspace_commands().includes('start_run') ||
    screens.get('setup').setup_flow_listening();
  return busy
    ? 'Tarn will stop the active workers and keep incomplete measurements before closing.'
    : 'Your saved results will be available the next time you open Tarn.';
}

// Keeps the question's paragraph on what closing does while it waits for its
// answer: a run may start or end under it. Whatever changes that shows on
// the screen area or in the page's queue; a change is announced. Answers the
// function that stops it.
function follow_situation(detail) {
  const update = () => {
    const now = close_situation();
    if (detail.textContent === now) return;
    detail.textContent = now;
    announce(now);
  };
  const stop_queue = watch_workspace_queue(update);
  const screen_area = new MutationObserver(update);
  const app = document.getElementById('app');
  if (app) screen_area.observe(app, { childList: true, subtree: true });
  return () => {
    stop_queue();
    screen_area.disconnect();
  };
}

export function close_confirmation(forced = false) {
  if (document.querySelector('[aria-modal="true"]')) return;
  if (!forced && (current_run_view() || !home_is_shown())) return;
  let answered = false;
  // From the confirmation until the close answers the question offers
  // nothing: keeping Tarn open then would let the page ask for work while
  // the close still goes through.
  let closing = false;
  const dismiss = () => {
    if (closing) return;
    stop_following();
    modal.close();
    // Tarn stays open: what the page asks for goes out again.
    if (answered) open_workspace_queue();
  };
  const detail = html_element('p', { id: 'close-app-detail' }, [close_situation()]);
  const stop_following = follow_situation(detail);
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
  // The focus stays in the dialog while its buttons are off, and goes back
  // to "Close Tarn" when they come back.
  const set_closing = (now) => {
    closing = now;
    close_button.disabled = now;
    keep_button.disabled = now;
    close_button.textContent = now ? 'Closing...' : 'Close Tarn';
    if (now) {
      modal.hold_focus();
    } else if (document.activeElement === dialog || document.activeElement === document.body) {
      close_button.focus({ preventScroll: true });
    }
  };
  close_button.addEventListener('click', async () => {
    // The answer is given to what the question says now; from here on
    // nothing new begins, and the paragraph tells the close's outcome.
    answered = true;
    stop_following();
    close_workspace_queue();
    set_closing(true);
    try {
      await invoke_command('close_application');
    } catch (error) {
      set_closing(false);
      detail.textContent = 'Tarn could not close. Try again.';
      announce(detail.textContent, { assertive: true });
      dialog.querySelector('.feedback-details')?.remove();
      actions.before(details_block(String(error)));
    }
  });
  modal.show(close_button);
}

screens.register('close', { close_confirmation });
