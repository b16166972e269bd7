// The system check card: what the benchmark's dry run found on this machine,
// grouped as the report groups it, with the issues that stand in the way of a
// good measurement shown beside the facts they concern; the counter-access
// diagnosis with a copyable command, the grant action and the recheck.

import { announce } from './announce.js';
import { invoke_command } from './bridge.js';
import { html_element, on_dispose, replace_content, svg_element } from './elements.js';
import { set_working } from './focus_ring.js';
import { info_hint, make_hint, warning_hint } from './hints.js';
import { is_brief_fact, issue_to_fact, report_needs_action, report_status } from './report_text.js';
import { set_system_detail_level, system_detail_level } from './page_state.js';
import { reduced_motion } from './screens.js';

const RECHECK_HINT =
  'Runs the detection again. Fix what the warnings above describe, in a terminal, in the firmware, wherever it belongs, ' +
  'then check again here; the app does not have to be closed and reopened for it to notice unless you need to re-run it in administrator mode.';
const GRANT_HINT =
  'Asks for administrator approval to set kernel.perf_event_paranoid to 0. This enables system-wide counter access for all local users until reboot or another setting change.';
const COPY_LABEL = 'Copy the command that grants counter access';
const COPY_RESET_MS = 2400;

function is_macos_report(report) {
  const system = (report.groups ?? []).find((group) => group.title === 'System');
  const os = system?.facts?.find((fact) => fact.label === 'Operating system');
  return os ? /macos|darwin/i.test(String(os.value)) : false;
}

// The diagnosis, whether the counter setting counts, and every issue mapped
// to the fact it concerns.
export function prepare_issues(report) {
  const diagnosis = report.diagnosis ?? null;
  const paranoid = report.perfParanoid ?? null;
  const setting_counts =
    paranoid !== null && paranoid.blocking === true && paranoid.value !== null && paranoid.value !== undefined;
  const macos = is_macos_report(report);
  const issues = (report.issues ?? [])
    .filter((issue) => !(diagnosis && issue.title === 'No bandwidth counters were discovered'))
    .filter((issue) => !(macos && issue.title === 'TLB latency could not be measured'))
    .map((issue) => ({ issue, ...issue_to_fact(issue) }));
  return { diagnosis, paranoid, setting_counts, issues };
}

function copy_icon() {
  return svg_element(
    'svg',
    { viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.5', 'aria-hidden': 'true', focusable: 'false' },
    [
      svg_element('rect', { x: '5.5', y: '5.5', width: '9', height: '9', rx: '2' }),
      svg_element('path', { d: 'M3.5 10.5h-1a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1h7a1 1 0 0 1 1 1v1' }),
    ],
  );
}

async function copy_text(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const field = html_element('textarea', { class: 'copy-field', readonly: 'true', 'aria-hidden': 'true' });
    field.value = text;
    document.body.append(field);
    field.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch {
      copied = false;
    }
    field.remove();
    return copied;
  }
}

export function copy_command_hint(command) {
  let text = COPY_LABEL;
  let timer = 0;
  let hint = null;
  hint = make_hint(() => text, copy_icon(), 'hint copy-hint', COPY_LABEL, async () => {
    const copied = await copy_text(command);
    text = copied ? 'Copied' : `Could not copy. The command is: ${command}`;
    hint.refresh();
    // The bubble's new text raises no event of its own.
    announce(text, { assertive: !copied });
    clearTimeout(timer);
    timer = setTimeout(() => {
      text = COPY_LABEL;
      hint.refresh();
    }, COPY_RESET_MS);
  });
  on_dispose(hint.button, () => clearTimeout(timer));
  return hint.button;
}

function value_element(value, extra_class) {
  const text = String(value ?? '');
  return html_element('span', { class: extra_class ? `v ${extra_class}` : 'v', title: text }, [text]);
}

function replaced_value(mapped, prepared) {
  if (mapped.label === 'Counter access' && prepared.diagnosis) {
    const { diagnosis } = prepared;
    return [
      value_element(diagnosis.label, 'blocked'),
      warning_hint(String(diagnosis.detail ?? '')),
      diagnosis.command ? copy_command_hint(String(diagnosis.command)) : null,
    ];
  }
  return [value_element('Unknown', 'unknown'), warning_hint(mapped.reason)];
}

function fact_row(label, value_parts) {
  // The label and value are flex items, whose text the engine leaves out of
  // the accessibility tree: the row carries both as its name ("CPU: AMD EPYC").
  const value_text = value_parts.filter((part) => part?.classList?.contains('v')).map((part) => part.textContent).join(' ');
  return html_element('div', { class: 'system-fact', role: 'group', 'aria-label': `${label}: ${value_text}` }, [
    html_element('span', { class: 'k' }, [label]),
    html_element('span', { class: 'fact-value' }, value_parts),
  ]);
}

function group_block(title, rows) {
  return html_element('div', { class: 'system-group' }, [html_element('h3', {}, [title]), ...rows]);
}

export function fact_grid_blocks(report, prepared, level) {
  const shown = new Set();
  const counts = (mapped) => !(level === 'brief' && mapped.issue.severity === 'info');
  const blocks = [];
  for (const group of report.groups ?? []) {
    const rows = [];
    for (const fact of group.facts ?? []) {
      if (prepared.diagnosis && (fact.label === 'Read counter' || fact.label === 'Write counter')) continue;
      const mapped = prepared.issues.find((m) => m.group === group.title && m.label === fact.label);
      const visible =
        level === 'advanced' || is_brief_fact(group.title, fact.label) || (mapped && mapped.issue.severity !== 'info');
      if (!visible) continue;
      if (!mapped) {
        rows.push(fact_row(fact.label, [value_element(fact.value)]));
        continue;
      }
      shown.add(mapped);
      rows.push(
        fact_row(
          fact.label,
          mapped.keeps ? [value_element(fact.value), warning_hint(mapped.reason)] : replaced_value(mapped, prepared),
        ),
      );
    }
    for (const mapped of prepared.issues) {
      if (mapped.group !== group.title || shown.has(mapped) || !counts(mapped)) continue;
      shown.add(mapped);
      rows.push(fact_row(mapped.label, replaced_value(mapped, prepared)));
    }
    if (rows.length > 0) blocks.push(group_block(group.title, rows));
  }
  const rest = prepared.issues.filter((mapped) => !shown.has(mapped) && counts(mapped));
  if (rest.length > 0) {
    blocks.push(group_block('Checks', rest.map((mapped) => fact_row(mapped.label, replaced_value(mapped, prepared)))));
  }
  return blocks;
}

// The "Brief" / "Advanced" switch; a change refills the grid, with a short
// settle unless the user asks for reduced motion.
function detail_level_switch(grid, fill_grid) {
  const level_buttons = [];
  const level_button = (level, label, context) => {
    const button = html_element(
      'button',
      {
        type: 'button',
        class: 'level-option',
        'aria-pressed': String(system_detail_level() === level),
        'data-context-action': 'local',
        'data-context-label': context,
        onclick: () => {
          if (system_detail_level() === level) return;
          set_system_detail_level(level);
          for (const [other, other_level] of level_buttons) other.setAttribute('aria-pressed', String(other_level === level));
          fill_grid();
          if (!reduced_motion()) {
            grid.animate(
              [
                { opacity: 0.35, transform: 'translateY(3px)' },
                { opacity: 1, transform: 'none' },
              ],
              { duration: 180, easing: 'cubic-bezier(0.23, 1, 0.32, 1)' },
            );
          }
        },
      },
      [label],
    );
    level_buttons.push([button, level]);
    return button;
  };
  return html_element('div', { class: 'level-switch', role: 'group', 'aria-label': 'System detail level' }, [
    level_button('brief', 'Brief', 'Show brief system details'),
    level_button('advanced', 'Advanced', 'Show advanced system details'),
  ]);
}

// The grant and recheck buttons the report calls for (none, one or both),
// each with its hint; a grant that fails says why in `failure`. Both are
// disabled while they work and keep the user's place (set_working): the
// card's title (`title`, focusable by script) holds the focus meanwhile, and
// what they are doing ("Asking…", "Checking…") is said; a successful recheck
// rebuilds the screen, where the same button, when the new report still
// calls for it, takes the focus back.
function recheck_controls(card, title, failure, report, prepared, recheck) {
  const can_grant = prepared.setting_counts && prepared.paranoid.canElevate === true;
  const can_recheck = typeof recheck === 'function' && report_needs_action(report);
  let grant_button = null;
  let recheck_button = null;

  const set_checking = (checking) => {
    card.classList.toggle('is-checking', checking);
    if (checking) card.setAttribute('aria-busy', 'true');
    else card.removeAttribute('aria-busy');
    if (grant_button) set_working(grant_button, checking, title);
    if (recheck_button) {
      set_working(recheck_button, checking, title);
      recheck_button.textContent = checking ? 'Checking…' : 'Recheck system';
      if (checking) announce(recheck_button.textContent);
    }
  };
  const start_recheck = async () => {
    set_checking(true);
    const ok = await recheck();
    // A failed recheck leaves this card standing: back to idle, so that
    // nothing keeps animating and the user can check again.
    if (!ok && card.isConnected) set_checking(false);
  };

  const controls = [];
  if (can_grant) {
    grant_button = html_element(
      'button',
      {
        type: 'button',
        class: 'btn btn-primary grant-access',
        'data-context-action': 'local',
        'data-focus-key': 'grant-access',
        onclick: async () => {
          failure.hidden = true;
          set_working(grant_button, true, title);
          grant_button.textContent = 'Asking…';
          announce(grant_button.textContent);
          try {
            await invoke_command('grant_counter_access');
          } catch (error) {
            failure.textContent = String(error);
            failure.hidden = false;
            announce(failure.textContent, { assertive: true });
            set_working(grant_button, false);
            grant_button.textContent = 'Grant access';
            return;
          }
          grant_button.textContent = 'Granted';
          if (typeof recheck === 'function') start_recheck();
        },
      },
      ['Grant access'],
    );
    controls.push(html_element('span', { class: 'recheck-item' }, [grant_button, info_hint(GRANT_HINT, 'Grant access')]));
  }
  if (can_recheck) {
    recheck_button = html_element(
      'button',
      {
        type: 'button',
        class: can_grant ? 'btn btn-ghost recheck-system' : 'btn btn-primary recheck-system',
        'data-context-action': 'local',
        'data-focus-key': 'recheck-system',
        onclick: () => start_recheck(),
      },
      ['Recheck system'],
    );
    controls.push(html_element('span', { class: 'recheck-item' }, [recheck_button, info_hint(RECHECK_HINT, 'Recheck system')]));
  }
  return controls;
}

// The card; recheck: an action answering a promise of whether the recheck
// succeeded (a successful one rebuilds the screen).
export function system_check_card(report, recheck) {
  const prepared = prepare_issues(report);
  const [status_class, status_text] = report_status(report);
  const grid = html_element('div', { class: 'system-facts' });
  const failure = html_element('p', { class: 'counter-access-error', hidden: true });
  const card = html_element('section', { class: 'card system-card', 'data-context-scope': 'true' });

  const fill_grid = () => replace_content(grid, fact_grid_blocks(report, prepared, system_detail_level()));
  fill_grid();
  const level_switch = detail_level_switch(grid, fill_grid);
  const title = html_element('h2', { class: 'screen-heading', tabindex: '-1' }, ['System check']);
  const controls = recheck_controls(card, title, failure, report, prepared, recheck);

  card.append(
    html_element('div', { class: 'system-head' }, [
      html_element('div', { class: 'system-title' }, [
        title,
        info_hint('Hardware and measurement support detected before the run.', 'System check'),
        // A plain line: a status role would say it again each time the card
        // is built, as on every return home; a recheck announces its outcome.
        html_element('span', { class: `system-status ${status_class}` }, [
          html_element('span', { class: 'status-dot', 'aria-hidden': 'true' }),
          status_text,
        ]),
      ]),
      html_element('div', { class: 'system-controls' }, [
        level_switch,
        controls.length > 0 ? html_element('div', { class: 'recheck-controls' }, controls) : null,
      ]),
    ]),
    grid,
    failure,
  );
  if (typeof recheck === 'function') card.append(html_element('div', { class: 'system-scan', 'aria-hidden': 'true' }));
  return card;
}
