// Pure rules of the run screen, the results view and the previous-results
// browser. Run with LC_ALL=en_US.UTF-8 (set by the test registration).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { elapsed_text, local_run_stamp, measured_point_count, shuffled_order, trivia_texts } from '../../../page/src/run_page.js';
import {
  backpressure_warning,
  meter_reading,
  missing_score_reason,
  quick_tiles,
  status_chip,
  table_status,
} from '../../../page/src/results_view.js';
import {
  curve_note,
  entry_has_data,
  run_figures,
  run_when,
  runs_count_text,
  shown_columns,
  status_tag,
} from '../../../page/src/history.js';

test('elapsed time', () => {
  const cases = [
    [0, '0s'],
    [10, '10s'],
    [59.4, '59s'],
    [60, '1m 0s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [7325, '2h 2m'],
    [-3, '0s'],
  ];
  for (const [seconds, text] of cases) assert.equal(elapsed_text(seconds), text, String(seconds));
});

test('the run stamp is local time with two-digit fields', () => {
  assert.equal(local_run_stamp(new Date(2025, 2, 7, 9, 5, 0)), '2025-03-07T09-05-00');
  assert.equal(local_run_stamp(new Date(2026, 11, 31, 23, 59, 58)), '2026-12-31T23-59-58');
});

test('the texts are shuffled once into a permutation', () => {
  const order = shuffled_order(trivia_texts.length);
  assert.deepEqual([...order].sort((a, b) => a - b), trivia_texts.map((_, i) => i));
  // A random source that always answers 0 swaps each index with the first.
  assert.deepEqual(shuffled_order(4, () => 0), [1, 2, 3, 0]);
  assert.equal(new Set(trivia_texts).size, trivia_texts.length);
});

test('measured points are those with a bandwidth above 0', () => {
  assert.equal(measured_point_count([{ ratio: 100, points: [[0, 80], [1.5, 90], [null, 3]] }, { ratio: 0, points: [[2, 95]] }]), 2);
  assert.equal(measured_point_count(undefined), 0);
});

test('backpressure: a loss above 2.5 % of the peak', () => {
  assert.equal(backpressure_warning(20, 19.6), null);
  assert.equal(backpressure_warning(20, 19.5), null);
  assert.equal(backpressure_warning(0, -3), null);
  assert.equal(backpressure_warning(20, null), null);
  assert.deepEqual(backpressure_warning(20, 19.4), {
    text: '0.6 GB/s under load',
    detail:
      'Backpressure detected in the measurements. Under full load, the system achieved 19.4 GB/s (0.6 GB/s less than its peak bandwidth).',
  });
});

test('meters against the theoretical peak', () => {
  assert.deepEqual(meter_reading(12, 0), { width: null, caption: 'Theoretical peak unavailable' });
  assert.deepEqual(meter_reading(12, null), { width: null, caption: 'Theoretical peak unavailable' });
  assert.deepEqual(meter_reading(12, 48), { width: '25.0%', caption: '25% of 48.0 GB/s theoretical' });
  assert.deepEqual(meter_reading(60, 48), { width: '100.0%', caption: '100% of 48.0 GB/s theoretical' });
  assert.deepEqual(meter_reading(1234.5, 2000), { width: '61.7%', caption: '62% of 2,000.0 GB/s theoretical' });
});

test('the reason for a missing score', () => {
  const metrics = (theoreticalGbs, points) => ({ theoreticalGbs, curves: [{ ratio: 100, points }] });
  const two = [[1, 80], [2, 90]];
  const cases = [
    [metrics(40, two), false, { status: 'cancelled', complete: false }, 'No score for a partial full run.'],
    [metrics(0, two), false, { status: 'legacy' }, 'The hardware\u2019s theoretical peak is unknown.'],
    [metrics(0, two), true, null, 'The hardware\u2019s theoretical peak is unknown.'],
    [metrics(40, two), true, { complete: true }, 'No score was saved with this older run.'],
    [metrics(40, two), true, null, 'No score was saved with this run.'],
    [metrics(40, [[1, 80]]), true, null, 'At least two valid points per mix are needed.'],
  ];
  for (const [m, complete, entry, reason] of cases) assert.equal(missing_score_reason(m, complete, entry), reason);
});

test('status chip and its description', () => {
  const cases = [
    ['full', null, 'Complete', 'Full run'],
    ['quick', null, 'Complete', 'Quick evaluation'],
    ['full', { status: 'completed', complete: true, tier: 'lite' }, 'Complete', 'Lite full run'],
    ['full', { status: 'running', complete: false }, 'Partial', 'Interrupted \u00b7 saved measurements only'],
    ['full', { status: 'cancelled', complete: false }, 'Partial', 'Cancelled \u00b7 saved measurements only'],
    ['full', { status: 'legacy', complete: true }, 'Legacy', 'Completion was not recorded.'],
    ['quick', { complete: true }, 'Legacy', 'Completion was not recorded.'],
  ];
  for (const [mode, entry, word, detail] of cases) assert.deepEqual(status_chip(mode, entry), { word, detail });
});

test('quick tiles follow ratioPeaks', () => {
  const tiles = quick_tiles({
    unloadedLatencyNs: 92.4,
    theoreticalGbs: 0,
    ratioPeaks: [
      { ratio: 100, bandwidthGbs: 20, latencyNs: 140.2, fullLoadBandwidthGbs: 19.4 },
      { ratio: 50, bandwidthGbs: 18.25, latencyNs: 150, fullLoadBandwidthGbs: 18.2 },
      { ratio: 0, bandwidthGbs: null, latencyNs: null, fullLoadBandwidthGbs: null },
    ],
  });
  assert.deepEqual(
    tiles.map((tile) => [tile.label, tile.value, tile.caption, tile.warning?.text ?? null]),
    [
      ['Unloaded latency', '92', 'on an idle memory system', null],
      ['All reads', '20.0', '140 ns at this load', '0.6 GB/s under load'],
      ['50% reads', '18.3', '150 ns at this load', null],
      ['All writes', 'n/a', 'n/a ns at this load', null],
    ],
  );
});

test('data table status', () => {
  assert.equal(table_status(1, 50, 120), '1\u201350 of 120 points');
});

test('run cards: when, curve note, status, figures', () => {
  const stamp = run_when({ localStamp: '2025-03-07T09-05-00', recordedAt: 0, name: 'x' });
  assert.equal(stamp, new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(2025, 2, 7, 9, 5)));
  assert.equal(run_when({ localStamp: 'yesterday', recordedAt: null, name: 'measuring_gui_misc' }), 'measuring_gui_misc');
  assert.equal(run_when({ localStamp: null, recordedAt: null, name: 'measuring_gui_x' }), 'measuring_gui_x');
  assert.notEqual(run_when({ localStamp: null, recordedAt: 1741338300, name: 'n' }), 'n');

  assert.equal(curve_note({ mode: 'full', curveComplete: false, status: 'failed' }), 'Incomplete curves');
  assert.equal(curve_note({ mode: 'full', curveComplete: false, status: 'legacy' }), 'Coverage unverified');
  assert.equal(curve_note({ mode: 'quick', curveComplete: false, status: 'failed' }), null);
  assert.equal(curve_note({ mode: 'full', curveComplete: true, status: 'completed' }), null);

  assert.deepEqual(status_tag({ status: 'completed', complete: true }), { text: 'Complete', class: 'run-status-complete' });
  assert.deepEqual(status_tag({ status: 'failed', complete: false }), { text: 'Failed', class: 'run-status-partial' });
  assert.deepEqual(status_tag({ complete: true }), { text: 'Legacy', class: 'run-status-legacy' });

  assert.equal(entry_has_data({ complete: true }), true);
  assert.equal(entry_has_data({ complete: true, hasData: false }), false);
  assert.deepEqual(run_figures({ peakBandwidthGbs: 1234.56, unloadedLatencyNs: 91.6, tarnScore: null, ratioCount: 51 }), [
    ['1,234.6', 'GB/s', 'peak bandwidth'],
    ['92', 'ns', 'unloaded latency'],
    ['51', '', 'read/write mixes'],
  ]);
  assert.deepEqual(run_figures({ peakBandwidthGbs: null, unloadedLatencyNs: null, tarnScore: 71.25, ratioCount: 51 }), [
    ['71.3', '', 'Tarn Score (0-100)'],
  ]);
  assert.equal(runs_count_text(0, 0), '0 of 0 runs');
  assert.equal(runs_count_text(1, 1), '1 of 1 run');
  assert.equal(runs_count_text(24, 30), '24 of 30 runs');
});

test('columns shown per type filter', () => {
  const entries = [{ mode: 'full' }, { mode: 'quick' }, { mode: null }];
  const titles = (filter, list = entries) => shown_columns(list, filter).map((column) => column.title);
  assert.deepEqual(titles('all'), ['Full runs', 'Quick evaluations', 'Older results']);
  assert.deepEqual(titles('all', [{ mode: 'quick' }]), ['Quick evaluations']);
  assert.deepEqual(titles('full'), ['Full runs']);
  assert.deepEqual(titles('quick'), ['Quick evaluations']);
  assert.deepEqual(titles('unknown'), ['Older results']);
});
