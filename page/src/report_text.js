// Pure text rules of the set-up and system check screens (no DOM access), so
// that they can be checked outside the browser.

const ERROR_LINES = 8;
const ERROR_CHARS = 500;

// An error text as the page shows it: trimmed, its first 8 lines, and at most
// 500 UTF-16 code units followed by "…". Null when nothing is left.
export function trim_error_text(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  let result = trimmed.split(/\r?\n/).slice(0, ERROR_LINES).join('\n');
  if (result.length > ERROR_CHARS) result = `${result.slice(0, ERROR_CHARS).trimEnd()}…`;
  return result;
}

// The facts the brief level shows, by group title.
export const brief_facts = {
  System: ['Operating system', 'CPU', 'Cores'],
  Memory: ['Type', 'Total size', 'Channels'],
  Measurement: ['Bandwidth backend'],
};

export function is_brief_fact(group, label) {
  return (brief_facts[group] ?? []).includes(label);
}

// Known issues: the fact each one stands in for, the reason shown beside it
// and whether the fact keeps its value. A null reason means the issue's own
// detail.
const KNOWN_ISSUES = {
  'Memory channel count is unknown': {
    group: 'Memory',
    label: 'Channels',
    reason: 'The channel count was not detected, so theoretical peak comparisons are unavailable.',
    keeps: false,
  },
  'TLB latency could not be measured': {
    group: 'Measurement',
    label: 'TLB correction',
    reason: 'Tarn will apply a default correction. Reported latency may differ by about 1 ns.',
    keeps: false,
  },
  'Hardware performance counters are not accessible': {
    group: 'Measurement',
    label: 'Counter access',
    reason: null,
    keeps: false,
  },
  'Huge pages are not enabled': {
    group: 'Memory',
    label: 'Huge pages',
    reason:
      'The pointer chase falls back to 4 KB pages, so page walks add a latency penalty and measured latency lands above the truth. ' +
      "To enable them: run 'sudo sysctl -w vm.nr_hugepages=1024' in a terminal, and add 'vm.nr_hugepages = 1024' to a file in /etc/sysctl.d to keep it after a reboot. " +
      'Containers and some virtual machines cannot reserve huge pages.',
    keeps: true,
  },
  'No bandwidth counters were discovered': {
    group: 'Measurement',
    label: 'Bandwidth counters',
    reason: 'No compatible read/write counters were found for this system.',
    keeps: false,
  },
};

// The label of an issue of its own: the title cut before its first run of
// white space followed by "is", "are", "was", "were" or "could not".
export function issue_label(title) {
  const text = String(title);
  const match = /\s+(?:is|are|was|were|could not)/i.exec(text);
  return match ? text.slice(0, match.index) : text;
}

// The first sentence of a detail: cut at the first white space after ".",
// "!" or "?", or at the first line feed, then trimmed; the title when empty.
export function first_sentence(detail, title) {
  const text = String(detail ?? '');
  const match = /[.!?]\s|\n/.exec(text);
  const cut = match ? text.slice(0, match[0] === '\n' ? match.index : match.index + 1) : text;
  const sentence = cut.trim();
  return sentence === '' ? String(title) : sentence;
}

// Where an issue shows on the system check card: { group, label, reason, keeps }.
export function issue_to_fact(issue) {
  const known = KNOWN_ISSUES[issue.title];
  if (known) return { ...known, reason: known.reason ?? String(issue.detail ?? '') };
  return {
    group: 'Checks',
    label: issue_label(issue.title),
    reason: first_sentence(issue.detail, issue.title),
    keeps: false,
  };
}

export function report_needs_action(report) {
  return report.ok === false || (report.issues ?? []).some((issue) => issue.severity === 'error');
}

// The status line of the card: [class, text].
export function report_status(report) {
  if (report_needs_action(report)) return ['is-blocked', 'Action required'];
  if ((report.issues ?? []).some((issue) => issue.severity === 'warning')) return ['has-warnings', 'Ready with warnings'];
  return ['is-ready', 'Ready'];
}
