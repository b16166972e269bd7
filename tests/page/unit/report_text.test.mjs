import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  first_sentence,
  issue_label,
  issue_to_fact,
  report_needs_action,
  report_status,
  trim_error_text,
} from '../../../page/src/report_text.js';

test('error texts keep their first 8 lines and 500 code units', () => {
  const lines = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`);
  const cases = [
    ['', null],
    ['   \n\t ', null],
    [undefined, null],
    ['  one line  ', 'one line'],
    [lines.join('\n'), lines.slice(0, 8).join('\n')],
    [lines.join('\r\n'), lines.slice(0, 8).join('\n')],
    ['x'.repeat(600), `${'x'.repeat(500)}…`],
    [`${'y'.repeat(497)}   zzz`, `${'y'.repeat(497)}…`],
    ['z'.repeat(500), 'z'.repeat(500)],
  ];
  for (const [input, expected] of cases) assert.equal(trim_error_text(input), expected, JSON.stringify(input));
});

test('issues of their own take a label cut before the verb and the first sentence', () => {
  const labels = [
    ['The tarn binary was not found', 'The tarn binary'],
    ['Turbo boost is enabled', 'Turbo boost'],
    ['Prefetchers ARE active', 'Prefetchers'],
    ['Frequency scaling could not be read', 'Frequency scaling'],
    ['Memory island detected', 'Memory'],
    ['Swap space', 'Swap space'],
  ];
  for (const [title, label] of labels) assert.equal(issue_label(title), label);
  const sentences = [
    ['First part. Second part.', 'First part.'],
    ['Really?\nNext', 'Really?'],
    ['No stop here\nsecond line', 'No stop here'],
    ['Version 2.0 is old! Update.', 'Version 2.0 is old!'],
    ['   ', 'Title'],
    ['', 'Title'],
  ];
  for (const [detail, sentence] of sentences) assert.equal(first_sentence(detail, 'Title'), sentence);
});

test('known issues attach to their facts', () => {
  assert.deepEqual(issue_to_fact({ title: 'Memory channel count is unknown', detail: 'x' }), {
    group: 'Memory',
    label: 'Channels',
    reason: 'The channel count was not detected, so theoretical peak comparisons are unavailable.',
    keeps: false,
  });
  const counters = issue_to_fact({ title: 'Hardware performance counters are not accessible', detail: 'Own detail.' });
  assert.deepEqual([counters.group, counters.label, counters.reason, counters.keeps], [
    'Measurement',
    'Counter access',
    'Own detail.',
    false,
  ]);
  const huge = issue_to_fact({ title: 'Huge pages are not enabled', detail: '' });
  assert.equal(huge.keeps, true);
  assert.match(huge.reason, /vm\.nr_hugepages/);
  assert.doesNotMatch(huge.reason, /secpol|Win\+R/);
  assert.deepEqual(issue_to_fact({ title: 'Turbo boost is enabled', detail: 'Disable it. Really.' }), {
    group: 'Checks',
    label: 'Turbo boost',
    reason: 'Disable it.',
    keeps: false,
  });
});

test('the card status follows the worst issue', () => {
  const cases = [
    [{ ok: false, issues: [] }, true, 'is-blocked'],
    [{ ok: true, issues: [{ severity: 'error' }] }, true, 'is-blocked'],
    [{ ok: true, issues: [{ severity: 'warning' }, { severity: 'info' }] }, false, 'has-warnings'],
    [{ ok: true, issues: [{ severity: 'info' }] }, false, 'is-ready'],
    [{ ok: true }, false, 'is-ready'],
  ];
  for (const [report, needs, status] of cases) {
    assert.equal(report_needs_action(report), needs);
    assert.equal(report_status(report)[0], status);
  }
});
