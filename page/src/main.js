// Start of the page script: installs the page-wide handlers and starts the
// page; its first screen change tells the backend that the page is ready.
import '../styles/main.css';
import * as foundation from './foundation.js';
import * as screens from './screens_api.js';
import * as charts from './charts.js';
import * as history from './history.js';
import * as results_view from './results_view.js';
import * as results_actions from './results_actions.js';
import * as run_page from './run_page.js';
import { offer_test_hooks } from './bridge.js';
import { page_boot } from './boot.js';
import { install_screen_hooks } from './screen_hooks.js';

function mark_platform() {
  if (/mac/i.test(navigator.userAgent)) document.documentElement.classList.add('macos');
}

function start_page() {
  if (!document.getElementById('app')) throw new Error('missing #app mount point');
  mark_platform();
  foundation.prepare_announcements(document.body);
  foundation.install_escape_key();
  foundation.install_context_menu();
  foundation.modal_focus_trap();
  foundation.install_focus_keeper();
  install_screen_hooks();
  offer_test_hooks({ ...foundation, ...screens, ...charts, ...history, ...results_view, ...results_actions, ...run_page });
  page_boot();
}

start_page();
