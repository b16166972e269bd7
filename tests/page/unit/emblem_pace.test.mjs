// The numbers behind the pace of the emblem's sweep: the easing, the state
// of a trace at a moment of its animation, and what counts as a visible
// change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { easing_function, sweep_model, sweep_state, visibly_changed } from '../../../page/src/emblem_pace.js';

// The keyframes and timing of "emblem-sweep" as the engine reports them for
// the trace with "--i" 2 (0.15 s x 2 late).
const EASE = 'cubic-bezier(0.23, 1, 0.32, 1)';
const sweep = sweep_model(
  [
    { offset: 0, easing: EASE, strokeDashoffset: '1', opacity: '1' },
    { offset: 0.34, easing: EASE, strokeDashoffset: '0', opacity: '1' },
    { offset: 0.86, easing: EASE, strokeDashoffset: '0', opacity: '1' },
    { offset: 0.99, easing: EASE, strokeDashoffset: '0', opacity: '0' },
    { offset: 1, easing: EASE, strokeDashoffset: '0', opacity: '0' },
  ],
  { duration: 7200, delay: 300 },
);

test('easings: the cubic Bézier curve of the stylesheet, anything else linear', () => {
  const ease = easing_function(EASE);
  assert.equal(ease(0), 0);
  assert.equal(ease(1), 1);
  // Fast at first, slow at the end: half the time has drawn most of it.
  assert.ok(ease(0.1) > 0.3 && ease(0.5) > 0.9 && ease(0.5) < 1);
  const linear = easing_function('linear');
  assert.equal(linear(0.25), 0.25);
  assert.equal(easing_function('steps(4)')(0.6), 0.6);
});

test('the state of a trace along its cycle, and how long it stays as it is', () => {
  const cases = [
    // ms of its animation, dash offset, opacity, still for ms (0: changing)
    [0, 1, 1, 300], // before its delay it shows its own style: hidden
    [299, 1, 1, 1],
    [300, 1, 1, 0], // the draw begins
    [300 + 0.34 * 7200, 0, 1, 0.52 * 7200], // drawn, held to 86 %
    [300 + 0.5 * 7200, 0, 1, 0.36 * 7200],
    [300 + 0.995 * 7200, 0, 0, 0.005 * 7200], // faded, until the cycle ends
    [300 + 7200 + 0.5 * 7200, 0, 1, 0.36 * 7200], // the next cycle, held
  ];
  for (const [time, dash, opacity, still_for] of cases) {
    const state = sweep_state(sweep, time);
    assert.ok(Math.abs(state.dash - dash) < 1e-6, `dash at ${time}: ${state.dash}`);
    assert.ok(Math.abs(state.opacity - opacity) < 1e-6, `opacity at ${time}: ${state.opacity}`);
    assert.ok(Math.abs(state.still_for - still_for) < 1e-6, `still for at ${time}: ${state.still_for}`);
  }
  // Within the draw and the fade it moves, as the easing says.
  const early = sweep_state(sweep, 300 + 0.034 * 7200);
  assert.ok(Math.abs(early.dash - (1 - easing_function(EASE)(0.1))) < 1e-9);
  const fading = sweep_state(sweep, 300 + 0.925 * 7200);
  assert.ok(fading.opacity > 0 && fading.opacity < 1 && fading.still_for === 0);
});

test('a change is visible from a pixel of a trace or a step of opacity', () => {
  const still = [{ dash: 0.5, opacity: 1 }, { dash: 1, opacity: 1 }];
  const lengths = [1000, 1000];
  const cases = [
    // the second state, visible
    [[{ dash: 0.5, opacity: 1 }, { dash: 1, opacity: 1 }], false],
    [[{ dash: 0.5005, opacity: 1 }, { dash: 1, opacity: 1 }], false], // half a pixel
    [[{ dash: 0.501, opacity: 1 }, { dash: 1, opacity: 1 }], true], // a pixel
    [[{ dash: 0.5, opacity: 1 }, { dash: 1, opacity: 0.995 }], false],
    [[{ dash: 0.5, opacity: 1 }, { dash: 1, opacity: 0.99 }], true],
  ];
  for (const [after, visible] of cases) assert.equal(visibly_changed(still, after, lengths), visible, JSON.stringify(after));
});
