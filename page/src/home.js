// The home screen (the two run modes, the level of detail of a full run, the
// "Live curves" switch and the system check card), the cannot-inspect screen
// and the system recheck.

import { announce } from './announce.js';
import { invoke_command } from './bridge.js';
import { feedback_dialog } from './dialogs.js';
import { html_element } from './elements.js';
import { info_hint } from './hints.js';
import { full_mode_icon, quick_mode_icon } from './mode_icons.js';
import { screens } from './navigator.js';
import {
  hold_system_report,
  live_curves_flag,
  page_environment,
  page_is_macos,
  page_system_report,
  set_live_curves_flag,
} from './page_state.js';
import { report_status } from './report_text.js';
import { back_button, current_screen, show_collapsing, show_expanding, show_replacing, show_with_transition } from './screens.js';
import { system_check_card } from './system_card.js';

const run_screen = (...args) => screens.get('run').run_screen(...args);

const RUN_MODES = [
  {
    mode: 'full',
    eyebrow: 'Complete benchmark',
    title: 'Full run',
    time: 'Hours',
    coverage: 'All read/write mixes, from idle to saturation.',
    measures: 'Complete curves and Tarn Score',
    action: 'Start full run',
    icon: full_mode_icon,
  },
  {
    mode: 'quick',
    eyebrow: 'Fast profile',
    title: 'Quick evaluation',
    time: 'Minutes',
    coverage: 'Peak bandwidth and latency from three mixes.',
    measures: '100%, 50% and 0% reads',
    action: 'Start quick evaluation',
    icon: quick_mode_icon,
  },
];

const TIERS = [
  { tier: 'lite', title: 'Lite', points: '15 points per ratio', text: 'Curve shape and saturation, with lighter sampling.', mac: 6, other: 1 },
  { tier: 'standard', title: 'Standard', points: '50 points per ratio', text: 'Balanced detail across the full load range.', mac: 48, other: 6, recommended: true },
  { tier: 'detailed', title: 'Detailed', points: '200 points per ratio', text: 'Dense sampling for detailed analysis and publication figures.', mac: 192, other: 24 },
];

function modes_disabled(report) {
  return page_environment()?.tarnAvailable === false || (report.issues ?? []).some((issue) => issue.severity === 'error');
}

// The card's spoken name is its texts one after another with a space
// between each (the card's own text runs the last value and the call to
// action together): eyebrow, title, coverage, each footer label with its
// value, the call to action.
function mode_card(run_mode, disabled) {
  const id = (part) => `mode-${run_mode.mode}-${part}`;
  const text = (part, class_name, content) => html_element('span', { class: class_name, id: id(part) }, content);
  const name_parts = ['eyebrow', 'title', 'coverage', 'time-label', 'time', 'measures-label', 'measures', 'action'];
  const card = html_element(
    'button',
    {
      type: 'button',
      class: `card mode mode-${run_mode.mode}`,
      'data-context-action': 'global',
      'data-context-label': run_mode.action,
      'aria-labelledby': name_parts.map(id).join(' '),
      disabled,
    },
    [
      html_element('span', { class: 'mode-top' }, [
        html_element('span', { class: 'mode-mark' }, [run_mode.icon()]),
        html_element('span', { class: 'mode-names' }, [
          text('eyebrow', 'eyebrow', [run_mode.eyebrow]),
          text('title', 'mode-title', [run_mode.title]),
        ]),
      ]),
      text('coverage', 'mode-coverage', [run_mode.coverage]),
      html_element('span', { class: 'mode-footer' }, [
        text('time-label', 'mode-label', ['Time']),
        text('measures-label', 'mode-label', ['Measures']),
        text('time', 'mode-value', [run_mode.time]),
        text('measures', 'mode-value', [run_mode.measures]),
      ]),
      html_element('span', { class: 'mode-cta' }, [
        text('action', undefined, [run_mode.action]),
        html_element('span', { class: 'arrow', 'aria-hidden': 'true' }, ['→']),
      ]),
    ],
  );
  card.addEventListener('click', () => {
    if (card.disabled) return;
    if (run_mode.mode === 'full') tier_screen(card);
    else run_screen('quick', null, live_curves_flag(), card);
  });
  return card;
}

function build_home(report) {
  const disabled = modes_disabled(report);
  const checkbox = html_element('input', {
    type: 'checkbox',
    id: 'live-plot',
    checked: live_curves_flag(),
    onchange: (event) => {
      set_live_curves_flag(event.target.checked);
    },
  });
  return html_element('div', { class: 'screen screen-home' }, [
    html_element('div', { class: 'home-head' }, [
      html_element('h1', {}, ['Characterise your memory system']),
      html_element(
        'button',
        {
          type: 'button',
          class: 'history-link',
          'data-context-action': 'global',
          'data-context-label': 'Previous results',
          onclick: () => screens.get('history').history_screen('back'),
        },
        ['Previous results ', html_element('span', { class: 'arrow', 'aria-hidden': 'true' }, ['→'])],
      ),
    ]),
    html_element('div', { class: 'mode-grid' }, RUN_MODES.map((run_mode) => mode_card(run_mode, disabled))),
    html_element('label', { class: 'live-plot-option' }, [
      checkbox,
      html_element('span', {}, ['Live curves']),
      html_element('span', { class: 'subtle' }, ['Adds measurement overhead']),
    ]),
    html_element('div', { class: 'stack' }, [system_check_card(report, recheck_system)]),
  ]);
}

function tier_card(level, macos) {
  const hours = macos ? level.mac : level.other;
  const label = `Start ${level.title.toLowerCase()} full run`;
  // Named from its parts: the engine would run the duration and its unit
  // together ("~1h").
  const name = `~${hours} h, ${level.title}, ${level.points}. ${level.text}${level.recommended ? ' Recommended' : ''}`;
  const card = html_element(
    'button',
    {
      type: 'button',
      class: `card tier tier-${level.tier}`,
      'aria-label': name,
      'data-context-action': 'global',
      'data-context-label': label,
    },
    [
      html_element('span', { class: 'tier-duration readout' }, [`~${hours}`, html_element('span', { class: 'unit' }, ['h'])]),
      html_element('span', { class: 'tier-title' }, [level.title]),
      html_element('span', { class: 'tier-points' }, [level.points]),
      html_element('span', { class: 'tier-text' }, [level.text]),
      level.recommended
        ? html_element('span', { class: 'badge' }, ['Recommended'])
        : html_element('span', { class: 'badge is-placeholder', 'aria-hidden': 'true' }, ['Recommended']),
    ],
  );
  card.addEventListener('click', () => run_screen('full', level.tier, live_curves_flag()));
  return card;
}

function tier_screen(source_card) {
  const macos = page_is_macos();
  const screen = html_element('div', { class: 'screen tier-screen' }, [
    html_element('div', { class: 'screen-head' }, [
      html_element('div', { class: 'card-head' }, [
        html_element('h1', {}, ['Choose run detail']),
        info_hint('More points produce smoother curves, but make the benchmark take longer.', 'Run detail'),
      ]),
      back_button(() => home_screen('back', 'full')),
    ]),
    html_element('p', { class: 'lede' }, ['Same read/write mixes. More points mean a longer run.']),
    html_element('div', { class: 'tier-grid' }, TIERS.map((level) => tier_card(level, macos))),
    macos ? html_element('p', { class: 'subtle tier-note' }, ['macOS uses longer measurements to reduce scheduler noise.']) : null,
  ]);
  show_expanding(source_card, '.tier-screen', screen);
}

// mode: the mode card to collapse into from the current screen.
export function home_screen(direction = 'back', mode = null) {
  const report = page_system_report();
  if (!report) return;
  const current = current_screen();
  const screen = build_home(report);
  if (mode && current) show_collapsing(current, `.mode-${mode}`, screen);
  else show_with_transition(direction, screen);
}

function inspect_screen(report) {
  return html_element('div', { class: 'screen inspect-screen' }, [
    html_element('h1', {}, ['Tarn cannot inspect this machine']),
    html_element('p', { class: 'lede' }, ['The benchmark has to detect the memory system before it can measure it.']),
    html_element('div', { class: 'stack' }, [system_check_card(report, recheck_system)]),
  ]);
}

export function show_home_or_inspect(direction = 'settle') {
  const report = page_system_report();
  if (!report) return;
  if (report.ok === true) {
    home_screen(direction);
  } else {
    show_replacing(inspect_screen(report));
  }
}

function report_screen_shown() {
  const screen = current_screen();
  return screen !== null && (screen.classList.contains('screen-home') || screen.classList.contains('inspect-screen'));
}

// Reads the system report again; answers whether it succeeded.
export async function recheck_system() {
  const flow = screens.begin_flow();
  let report;
  try {
    report = await invoke_command('system_report');
    if (!report || typeof report !== 'object') throw 'The backend answered without a report.';
  } catch (error) {
    flow.dialog(() =>
      feedback_dialog('System check failed', 'Try checking this machine again.', String(error), {
        label: 'Try again',
        run: () => recheck_system(),
      }),
    );
    return false;
  }
  hold_system_report(report);
  // Only a screen that shows the report takes it at once, and only the one
  // the check was asked on; a run started meanwhile, or any other screen the
  // user moved to, keeps its screen and the new report shows next time.
  // The check's outcome is said once, here, not by the rebuilt card.
  if (report_screen_shown()) {
    flow.show(() => {
      show_home_or_inspect('settle');
      announce(`System check: ${report_status(report)[1]}`);
    });
  }
  return true;
}

screens.register('home', { home_screen, show_home_or_inspect, recheck_system });
