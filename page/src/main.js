// Start of the page script: installs the page-wide handlers and, once the
// waiting screen stands, tells the backend that the page is ready.
import '../styles/main.css';
import * as foundation from './foundation.js';
import * as charts from './charts.js';
import * as history from './history.js';
import * as results_view from './results_view.js';
import * as results_actions from './results_actions.js';
import * as run_page from './run_page.js';
import { invoke_command, offer_test_hooks } from './bridge.js';

const READY_FALLBACK_MS = 400;

function mark_platform() {
  if (/mac/i.test(navigator.userAgent)) document.documentElement.classList.add('macos');
}

// Sends frontend_ready exactly once: after two animation frames, or after
// 400 ms when frames do not come (a hidden window may not paint).
function signal_ready() {
  let sent = false;
  const send = () => {
    if (sent) return;
    sent = true;
    invoke_command('frontend_ready').catch(() => {});
  };
  requestAnimationFrame(() => requestAnimationFrame(send));
  setTimeout(send, READY_FALLBACK_MS);
}

function start_page() {
  mark_platform();
  foundation.install_escape_key();
  foundation.install_context_menu();
  foundation.modal_focus_trap();
  foundation.wire_status_links();
  offer_test_hooks({ ...foundation, ...charts, ...history, ...results_view, ...results_actions, ...run_page });
  signal_ready();
}

start_page();
