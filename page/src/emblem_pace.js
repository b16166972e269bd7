// The pace of the emblem's sweep. The stylesheet animates the traces
// ("emblem-sweep": keyframes, easing, duration, each trace's delay); left to
// itself the engine renders that animation at the display's full frame rate,
// and each frame repaints the whole emblem in software: about a quarter of a
// core on a screen that is shown during every build and every system check,
// beside the compiler and the machine being checked. Most of those frames
// change nothing a user can see: the traces hold, fully drawn, for half of
// each cycle, and the end of each draw and of each fade moves by less than a
// pixel a frame.
//
// So the page moves the animations on itself: it pauses them and sets their
// time, at most EMBLEM_FRAMES_PER_SECOND times a second and only when a trace
// has grown by a pixel or changed its opacity visibly since the frame shown;
// while every trace holds it sleeps until the next one moves. Each frame
// shown is the stylesheet's own for that moment: the keyframes, easing,
// duration and delays are the animation's, read from it.

export const EMBLEM_FRAMES_PER_SECOND = 30;
const LENGTH_STEP_PX = 1;
const OPACITY_STEP = 1 / 128;

// cubic-bezier(x1, y1, x2, y2) as a function of the input progress; other
// easings count as linear (they only decide when a frame is shown, never
// what it shows).
export function easing_function(text) {
  const found = /cubic-bezier\(\s*([-\d.e]+)\s*,\s*([-\d.e]+)\s*,\s*([-\d.e]+)\s*,\s*([-\d.e]+)\s*\)/.exec(String(text));
  if (!found) return (x) => x;
  const [x1, y1, x2, y2] = found.slice(1).map(Number);
  const curve = (t, a, b) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  return (x) => {
    if (x <= 0 || x >= 1) return x <= 0 ? 0 : 1;
    let low = 0;
    let high = 1;
    for (let i = 0; i < 30; i++) {
      const middle = (low + high) / 2;
      if (curve(middle, x1, x2) < x) low = middle;
      else high = middle;
    }
    return curve((low + high) / 2, y1, y2);
  };
}

// The sweep of one trace as numbers: its keyframes (offset, easing, dash
// offset, opacity), duration and delay in ms.
export function sweep_model(keyframes, timing) {
  const frames = keyframes.map((frame) => ({
    offset: Number(frame.offset),
    ease: easing_function(frame.easing),
    dash: Number.parseFloat(frame.strokeDashoffset ?? frame['stroke-dashoffset'] ?? '0') || 0,
    opacity: Number.parseFloat(frame.opacity ?? '1'),
  }));
  return { frames, duration: Number(timing.duration), delay: Number(timing.delay) || 0 };
}

// The trace's state at `time` ms of its animation: the dash offset, the
// opacity, and the ms from `time` to the end of a stretch in which neither
// changes (0 while it changes). Before its delay a trace shows its own
// style, which is the first keyframe's.
export function sweep_state(model, time) {
  const { frames, duration, delay } = model;
  const first = frames[0];
  if (time < delay) return { dash: first.dash, opacity: first.opacity, still_for: delay - time };
  const within = (time - delay) % duration;
  const progress = within / duration;
  for (let i = 0; i + 1 < frames.length; i++) {
    const from = frames[i];
    const to = frames[i + 1];
    if (progress < from.offset || progress >= to.offset) continue;
    const span = to.offset - from.offset;
    const eased = from.ease(span > 0 ? (progress - from.offset) / span : 1);
    const still = from.dash === to.dash && from.opacity === to.opacity;
    return {
      dash: from.dash + (to.dash - from.dash) * eased,
      opacity: from.opacity + (to.opacity - from.opacity) * eased,
      still_for: still ? to.offset * duration - within : 0,
    };
  }
  const last = frames[frames.length - 1];
  return { dash: last.dash, opacity: last.opacity, still_for: duration - within };
}

// Whether the traces' states differ visibly; `lengths` are the traces'
// lengths on screen in px.
export function visibly_changed(before, after, lengths) {
  return after.some(
    (state, i) =>
      Math.abs(state.dash - before[i].dash) * lengths[i] >= LENGTH_STEP_PX ||
      Math.abs(state.opacity - before[i].opacity) >= OPACITY_STEP,
  );
}

// Frames to wait for a new emblem to enter the page before giving up on it
// (an emblem that never does keeps no loop alive).
const FRAMES_TO_ENTER = 60;

// Paces the sweep of the traces of `emblem` once it is in the page; stops
// when `stop` is called or the emblem has left the page. Under reduced
// motion the stylesheet runs no sweep and there is nothing to pace.
export function pace_emblem(emblem) {
  let timer = 0;
  let frame = 0;
  let waited = 0;
  let stopped = false;
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
    cancelAnimationFrame(frame);
  };
  const start = () => {
    frame = 0;
    if (stopped) return;
    if (!emblem.isConnected) {
      if (++waited < FRAMES_TO_ENTER) frame = requestAnimationFrame(start);
      return;
    }
    const traces = [...emblem.querySelectorAll('.emblem-trace')];
    const animations = traces.map((trace) =>
      trace.getAnimations().find((animation) => animation.animationName === 'emblem-sweep'),
    );
    if (!animations.length || animations.some((animation) => !animation?.effect)) return;
    const models = animations.map((animation) =>
      sweep_model(animation.effect.getKeyframes(), animation.effect.getTiming()),
    );
    const begun = animations.map((animation) => Number(animation.currentTime) || 0);
    for (const animation of animations) animation.pause();
    const origin = performance.now();
    const lengths = () => {
      const scale = emblem.getScreenCTM()?.a ?? 1;
      return traces.map((trace) => trace.getTotalLength() * scale);
    };
    const states = (elapsed) => models.map((model, i) => sweep_state(model, begun[i] + elapsed));
    let shown = states(0);
    const interval = 1000 / EMBLEM_FRAMES_PER_SECOND;
    const tick = () => {
      if (stopped) return;
      // Gone from the page, or the stylesheet dropped the sweep (reduced
      // motion turned on): setting the time would bring it back.
      if (!emblem.isConnected || animations.some((animation) => animation.playState === 'idle')) {
        stop();
        return;
      }
      const elapsed = performance.now() - origin;
      const now = states(elapsed);
      if (visibly_changed(shown, now, lengths())) {
        animations.forEach((animation, i) => {
          animation.currentTime = begun[i] + elapsed;
        });
        shown = now;
      }
      const still_for = Math.min(...now.map((state) => state.still_for));
      timer = setTimeout(tick, Math.max(interval, still_for));
    };
    tick();
  };
  frame = requestAnimationFrame(start);
  return stop;
}
