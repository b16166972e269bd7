// The run screen: it checks that the checkout is compiled, shows the screen,
// listens to the run events, starts the run and follows it to its end with
// the stage, progress, time left, elapsed time, short texts and, on request,
// live curves; it cancels with or without the incomplete data, opens the
// results view when the run is done and routes failures.
//
// The program watches a memory benchmark, so this screen stays quiet while a
// run measures: the only timers are the elapsed time (every 10 s) and the
// text rotation (every 15 s), and the live chart is drawn only when new
// curves arrive or its area changes size.
//
// Late events, answers and timers of a run are made harmless by a run
// generation: every handler first checks that its run is still the current
// one (same generation, same view, not cancelling).

import { announce, throttled_announcer } from './announce.js';
import { COMMAND_WITHDRAWN, close_confirmed_since, close_mark, invoke_command, listen_event, request_command } from './bridge.js';
import { chart_sheet } from './chart_sheet.js';
import { chart_keyboard_readout, ratio_legend, redraw_chart, slot_chart_size, waiting_emblem } from './charts.js';
import { choice_dialog } from './choice_dialog.js';
import { feedback_dialog } from './dialogs.js';
import { html_element, on_dispose, svg_element, unique_id } from './elements.js';
import { focus_for_user, set_working } from './focus_ring.js';
import { info_hint } from './hints.js';
import { shared_metrics_load, store_metrics } from './metrics_cache.js';
import { screens } from './navigator.js';
import { current_run_view, run_starting, set_current_run_view, set_run_starting, store_environment } from './page_state.js';
import { results_screen } from './results_view.js';
import { show_expanding, show_with_transition } from './screens.js';
import { set_folder_button_enabled, status_bar_folder } from './status_bar.js';

const RUN_EVENTS = ['run:plan', 'run:stage', 'run:progress', 'run:curves', 'run:done', 'run:failed', 'run:stale'];
const ELAPSED_MS = 10_000;
const TRIVIA_MS = 15_000;
const TRIVIA_FADE_MS = 220;
const LIVE_DOMAIN = [0, 100];
const CHART_HELP = 'Each curve shows how latency changes as bandwidth rises for one read/write mix.';
const MISSING_PROGRAM_WARNING =
  'The Tarn binary was not found, so the benchmark could not continue. It will start again from the beginning once Tarn is compiled.';

export const trivia_texts = [
  'Tarn describes a memory system with a family of bandwidth-latency curves, one per read/write ratio, instead of the single peak-bandwidth number most benchmarks report.',
  'Each curve comes from hundreds of measurements. Tarn walks the load axis by changing the pause between memory requests, from almost idle to full saturation.',
  'Memory latency is 85-130 ns on an idle system, but can climb past 600 ns once the memory subsystem saturates. A peak-bandwidth number never shows that.',
  'Writes are expensive: the same traffic intensity reaches noticeably lower bandwidth and higher load-to-use latency when part of it is writes rather than reads.',
  'Tarn measures load-to-use latency. This reflects the latency of a single read access to main memory.',
  'The knee of a bandwidth-latency curve is where the memory system runs out of headroom and queueing delays starts to dominate the access time.',
  'Tarn measures latency with pointer chasing: a dependent chain of random loads the CPU cannot overlap or prefetch, so every access pays the full round trip to memory.',
  "Bandwidth is read from the memory controller's own counters, not estimated with execution time. This provides a more accurate view of what is actually happening in the memory subsystem.",
  'A write miss usually reads the cache line first, so write-heavy ratios move more data across the bus than the application actually requested. This mechanism is called write-allocate.',
  'While a traffic generator loads every other core, a single core keeps measuring latency of its own accesses via pointer chasing. The combination of both produces one point of a curve.',
  'The Tarn benchmark was used to characterise Intel, AMD, IBM, Fujitsu, Amazon and NVIDIA servers, covering DDR4, DDR5, HBM2, HBM2E, CXL expanders and Intel Optane memory technologies.',
  'Without huge pages, page-walk time leaks into the latency measurement. Tarn measures the TLB hit latency up front and compensates for it.',
  'Load ratio is the percentage of reads in the generated traffic: 100% is read-only, 50% is a balanced read/write mix and 0% corresponds to write-only traffic.',
  'Peak bandwidth almost always shows up in read-only traffic. Adding writes lowers bandwidth and raises load-to-use latency at the same time.',
  "The Tarn benchmark covers x86, ARM, Power and RISC-V CPUs, plus NVIDIA's PTX for GPUs.",
  'Because every system is measured the same way, curves from different machines are directly comparable and can be used as a memory performance comparison.',
  'The Tarn Score (0-100) condenses a whole family of curves into one number: how much of the theoretical bandwidth the system reaches, and how flat it keeps latency getting there.',
  'Tarn benchmark runs on Linux, macOS and Windows (Alpha).',
  'Memory channels are a key component of your system. The more channels you have, the more data you can transfer in parallel. This translates into higher bandwidth and lower latency.',
  'Tarn default measurer is linux perf for Linux, and IOReport for MacOS. Other tools such as likwid, vtune or Intel PCM can also be used to measure bandwidth-latency curves.',
  'The size of the array being traversed by the traffic generators must be at least four times bigger than the size of the last level cache. This ensures accesses are targeting main memory.',
  'The --dry-run flag checks what Tarn detected about your system without actually stressing memory.',
  'Using real measured curves instead of a memory simulator got within 1.3-3% of real hardware in tests with ZSim and gem5.',
  "Tarn can even simulate hardware you don't own yet, as long as someone, like a manufacturer, supplies its measured curve. This enables the prediction of the performance improvament an aplication will get by improving memory system.",
  'The reason why the curve bends the way it does, like a sea wave, it is an open question. Multiple queuing effects can contribute to it.',
  'Tarn knows when a measurement has settled down and moves on, instead of always waiting a fixed amount of time.',
  'Real memory saturates well below its theoretical peak bandwidth: refresh cycles, bank conflicts, read/write turnarounds on the bus and queueing in the memory controller each take their share.',
];

// The run's own state; the view on screen and the starting flag are page
// state, since other screens read them.
let run_generation = 0;
let run_unlisten = null;

export const run_view_is_current = () => current_run_view() !== null;

const home_screen = (...args) => screens.get('home').home_screen(...args);
const run_error_screen = (...args) => screens.get('run_error').run_error_screen(...args);
const setup = () => screens.get('setup');

// --- Pure helpers ------------------------------------------------------------

const two = (value) => String(value).padStart(2, '0');

export function local_run_stamp(date = new Date()) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}T${two(date.getHours())}-${two(date.getMinutes())}-${two(date.getSeconds())}`;
}

export function elapsed_text(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${s}s`;
}

// Indices 0..n-1 in a uniformly random order (Fisher-Yates).
export function shuffled_order(count, random = Math.random) {
  const order = Array.from({ length: count }, (_, i) => i);
  for (let i = count - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

// Points with a bandwidth above 0, over all curves.
export function measured_point_count(curves) {
  let count = 0;
  for (const curve of Array.isArray(curves) ? curves : []) {
    for (const point of Array.isArray(curve?.points) ? curve.points : []) {
      if (Array.isArray(point) && point[0] > 0) count += 1;
    }
  }
  return count;
}

const capitalised = (word) => (word ? word[0].toUpperCase() + word.slice(1) : '');
const reduced_motion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// Writes a text only when it changes: an equal text still costs a layout
// and a paint.
function set_text(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function two_frames() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

// --- The run view ------------------------------------------------------------

// A screen reader reads the label and the value together, as the group's
// name taken from both ("Elapsed 2m 5s"), also after the value changes.

function run_fact(label, value) {
  const id = unique_id('run-fact');
  const value_element = html_element('div', { class: 'run-fact-value readout', id: `${id}-value` }, [value]);
  const label_element = html_element('div', { class: 'eyebrow run-fact-label', id: `${id}-label` }, [label]);
  return {
    element: html_element('div', { class: 'run-fact', role: 'group', 'aria-labelledby': `${id}-label ${id}-value` }, [
      label_element,
      value_element,
    ]),
    value: value_element,
  };
}

// The short texts under the progress, one every 15 s in a random order,
// fading over unless the user asks for reduced motion.
function trivia_rotation() {
  const order = shuffled_order(trivia_texts.length);
  let index = 0;
  const element = html_element('p', { class: 'trivia-text' }, [trivia_texts[order[0]]]);
  let fades = [];
  const next_text = () => {
    index = (index + 1) % order.length;
    return trivia_texts[order[index]];
  };
  const rotate = () => {
    if (reduced_motion()) {
      element.textContent = next_text();
      return;
    }
    element.classList.add('trivia-fading', 'trivia-hidden');
    fades.push(
      setTimeout(() => {
        element.textContent = next_text();
        element.classList.remove('trivia-hidden');
        fades.push(setTimeout(() => element.classList.remove('trivia-fading'), TRIVIA_FADE_MS));
      }, TRIVIA_FADE_MS),
    );
    if (fades.length > 8) fades.splice(0, fades.length - 2);
  };
  const interval = setInterval(rotate, TRIVIA_MS);
  return {
    element,
    stop() {
      clearInterval(interval);
      for (const timer of fades) clearTimeout(timer);
      fades = [];
    },
  };
}

// The live chart keeps its name (what it shows and how its keys inspect it);
// the count of measured points is its description, the chart's own <desc>,
// which goes with the chart into a new drawing.
function describe_live_chart(chart, text) {
  let desc = chart.querySelector(':scope > desc');
  if (!desc) {
    desc = svg_element('desc');
    chart.prepend(desc);
  }
  if (desc.textContent !== text) desc.textContent = text;
  return chart;
}

// The chart card of the run screen: the waiting emblem alone, or, with live
// curves, the live chart drawn over the kept curves at least 420 x 200, its
// legend, its keyboard readout and the "Enlarge" sheet, which has its own.
function live_chart_card(live_curves) {
  const area = html_element('div', { class: 'live-chart chart-slot' }, [waiting_emblem(false)]);
  if (!live_curves) {
    return { element: html_element('div', { class: 'card chart-card running-plot is-emblem' }, [area]), show() {}, dispose() {} };
  }
  let curves = null;
  let chart_description = '';
  let sheet = null;
  const enlarge = html_element('button', { type: 'button', class: 'btn btn-ghost live-chart-enlarge', disabled: true }, ['Enlarge']);
  const element = html_element('div', { class: 'card chart-card running-plot' }, [
    html_element('div', { class: 'chart-head live-chart-head' }, [
      html_element('h2', {}, ['Bandwidth-latency curves']),
      info_hint(CHART_HELP, 'Bandwidth-latency curves'),
      enlarge,
    ]),
    html_element('div', { class: 'chart-row live-chart-row' }, [
      area,
      html_element('div', { class: 'chart-legend-column live-chart-legend' }, [ratio_legend(LIVE_DOMAIN, '0:100', '100:0')]),
    ]),
    chart_keyboard_readout(area),
  ]);
  const draw = (slot, size, force) =>
    describe_live_chart(redraw_chart(slot, curves ?? [], 0, size, { domain: LIVE_DOMAIN, force }), chart_description);
  const draw_live = (force) => {
    if (!curves) return;
    const size = slot_chart_size(area, 420, 200);
    if (!size) return;
    draw(area, size, force);
  };
  const observer = new ResizeObserver(() => draw_live(false));
  observer.observe(area);
  enlarge.addEventListener('click', () => {
    sheet = chart_sheet({
      title: 'Live bandwidth-latency curves',
      hint: CHART_HELP,
      legend: ratio_legend(LIVE_DOMAIN, '0:100', '100:0'),
      keyboard_readout: true,
      chart: draw,
      on_close: () => {
        sheet = null;
        if (enlarge.isConnected) enlarge.focus({ preventScroll: true });
      },
    });
  });
  return {
    element,
    // New curves with `count` measured points.
    show(list, count) {
      curves = list;
      chart_description = `${count} measured points shown`;
      draw_live(true);
      enlarge.disabled = false;
      sheet?.draw();
    },
    dispose() {
      observer.disconnect();
      sheet?.close();
    },
  };
}

// The progress bar with its percentage and time left. Progress arrives with
// every measured point, and every new width starts the fill's width
// transition: animation frames for 0.35 s. A step the bar cannot show (under
// one pixel of its track, as in long sweeps) is kept until the steps add up
// to a pixel, so that the screen stays still between visible moves. A bar
// that is not laid out takes every step. The time left is a progress line of
// the run's announcer (spoken); the end of the measurements is a stage.
function progress_meter(spoken) {
  let shown = 0;
  let drawn = 0;
  let estimate_shown = false;
  const percent = html_element('div', { class: 'percent run-percent' }, ['0%']);
  const eta = html_element('div', { class: 'eta' }, ['Waiting for the first data point']);
  const fill = html_element('div', { class: 'progress-fill' });
  fill.style.width = '0%';
  const bar = html_element(
    'div',
    { class: 'progress', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0, 'aria-label': 'Benchmark progress' },
    [fill],
  );
  const fill_moves = (next) => {
    const track = bar.clientWidth;
    return next >= 1 || next === 0 || !(track > 0) || (next - drawn) * track >= 1;
  };
  return {
    status: html_element('div', { class: 'progress-status' }, [percent, eta]),
    bar,
    eta,
    // The measurements are done and the results are being finalised.
    measured() {
      percent.textContent = `${Math.min(100, Math.round(shown * 100))}%`;
      eta.textContent = 'Measurements complete \u00b7 Finalising results';
      spoken.stage(eta.textContent);
    },
    progress(payload) {
      const fraction = Number(payload?.fraction);
      const next = Number.isFinite(fraction) && payload?.fraction !== null ? Math.max(shown, Math.min(1, fraction)) : shown;
      if (next <= shown && shown > 0) return;
      shown = next;
      if (fill_moves(shown)) {
        drawn = shown;
        fill.style.width = `${(shown * 100).toFixed(2)}%`;
      }
      const whole = Math.min(100, Math.round(shown * 100));
      if (bar.getAttribute('aria-valuenow') !== String(whole)) bar.setAttribute('aria-valuenow', String(whole));
      set_text(percent, `${whole}%`);
      const estimate = typeof payload?.eta === 'string' ? payload.eta : '';
      if (estimate !== '') {
        set_text(eta, `About ${estimate} remaining`);
        spoken.say(eta.textContent);
        estimate_shown = true;
      } else if (!estimate_shown) {
        set_text(eta, 'Waiting for the first data point');
      }
    },
  };
}

export function run_progress_view(mode, tier, live_curves, on_cancel) {
  const quick = mode === 'quick';
  const start = Date.now();

  // While the run stops, the focus Cancel had waits on the title.
  const title = html_element('h1', { class: 'screen-heading', tabindex: '-1' }, ['Benchmark in progress']);
  const stage_line = html_element('p', { class: 'waiting-detail running-stage' }, ['Starting the benchmark']);
  const cancel = html_element(
    'button',
    {
      type: 'button',
      class: 'btn btn-ghost run-cancel',
      'data-context-action': 'global',
      'data-escape-action': 'true',
      onclick: () => on_cancel(),
    },
    ['Cancel'],
  );
  // The run's stages are said at once, its time left at the progress pace.
  const spoken = throttled_announcer();
  const meter = progress_meter(spoken);
  const points = quick ? null : run_fact('Points', '0');
  const started = run_fact('Started', new Date(start).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
  const elapsed = run_fact('Elapsed', '0m 0s');
  const trivia = trivia_rotation();
  const chart = live_chart_card(live_curves);

  const element = html_element('div', { class: 'screen running-screen' }, [
    html_element('div', { class: 'results-head running-head' }, [
      html_element('div', { class: 'running-title' }, [
        html_element('p', { class: 'eyebrow running-kicker' }, [quick ? 'Quick evaluation' : tier ? `Full run \u00b7 ${capitalised(tier)}` : 'Full run']),
        title,
        stage_line,
      ]),
      cancel,
    ]),
    html_element('div', { class: 'card run-progress' }, [
      meter.status,
      meter.bar,
      html_element(
        'div',
        { class: quick ? 'run-facts run-facts-pair' : 'run-facts' },
        [points?.element, started.element, elapsed.element],
      ),
      html_element('div', { class: 'trivia' }, [html_element('div', { class: 'eyebrow trivia-label' }, ['While you wait']), trivia.element]),
    ]),
    chart.element,
  ]);

  const set_finalising = (on) => {
    element.classList.toggle('is-finalising', on);
    if (on) meter.bar.setAttribute('aria-busy', 'true');
    else meter.bar.removeAttribute('aria-busy');
  };

  const elapsed_timer = setInterval(() => {
    elapsed.value.textContent = elapsed_text((Date.now() - start) / 1000);
  }, ELAPSED_MS);

  // Aborted when the view goes: what stands over it for this run (the cancel
  // question) closes with it.
  const leaving = new AbortController();
  let disposed = false;
  const dispose = () => {
    if (disposed) return;
    disposed = true;
    leaving.abort();
    clearInterval(elapsed_timer);
    spoken.stop();
    trivia.stop();
    chart.dispose();
  };
  on_dispose(element, dispose);

  return {
    element,
    cancel_button: cancel,
    left: leaving.signal,
    plan(payload) {
      const total = Number(payload?.totalPoints);
      if (points && Number.isFinite(total) && total > 0) points.value.textContent = total.toLocaleString();
    },
    stage(payload) {
      stage_line.textContent = String(payload?.text ?? '');
      spoken.stage(stage_line.textContent);
      if (payload?.determinate === false) {
        meter.measured();
        set_finalising(true);
      } else {
        set_finalising(false);
      }
    },
    progress: meter.progress,
    curves(payload) {
      if (!live_curves) return;
      const list = Array.isArray(payload?.curves) ? payload.curves : [];
      const count = measured_point_count(list);
      if (count < (quick ? 1 : 2)) return;
      chart.show(list, count);
    },
    stopping(discard) {
      title.textContent = 'Cancelling benchmark';
      stage_line.textContent = discard
        ? 'Stopping workers and removing incomplete data'
        : 'Stopping workers and preserving incomplete data';
      meter.eta.textContent = 'Please wait';
      cancel.textContent = 'Cancelling\u2026';
      set_working(cancel, true, title);
      set_finalising(true);
      spoken.stop();
      announce(`${title.textContent}. ${stage_line.textContent}`);
    },
    cancelFailed() {
      title.textContent = 'Cancellation needs attention';
      stage_line.textContent = 'Retry to confirm all workers have stopped.';
      meter.eta.textContent = '';
      cancel.textContent = 'Retry cancel';
      set_working(cancel, false);
      set_finalising(false);
      announce(`${title.textContent}. ${stage_line.textContent}`, { assertive: true });
    },
    dispose,
  };
}

// --- Leaving, failing, rebuilding -------------------------------------------

export function leave_run_screen() {
  run_generation += 1;
  screens.hold_for_run(false);
  current_run_view()?.dispose();
  set_current_run_view(null);
  set_folder_button_enabled(true);
  if (run_unlisten) run_unlisten();
  run_unlisten = null;
}

function rebuild_or_reconnect(answer, on_ready, warning) {
  if (answer?.ok) setup().build_flow(answer.root, { onReady: on_ready, warning });
  else setup().show_setup_choice();
}

async function installation_answer() {
  try {
    return (await invoke_command('installation_check')) ?? null;
  } catch {
    return null;
  }
}

export async function route_run_failure(message, is_current, retry, stale = false) {
  const answer = await installation_answer();
  if (!is_current()) return;
  leave_run_screen();
  if (!answer || (!stale && answer.tarnCompiled)) run_error_screen(message, retry);
  else rebuild_or_reconnect(answer, retry, MISSING_PROGRAM_WARNING);
}

// --- Starting a run ----------------------------------------------------------

function retry_action(mode, tier, live_curves) {
  return async () => {
    const flow = screens.begin_flow();
    try {
      const environment = await invoke_command('environment');
      store_environment(environment);
      status_bar_folder(environment.projectRoot, setup().locate_from_status_bar);
    } catch {
      // The run's own start reports what is wrong.
    }
    return run_screen(mode, tier, live_curves, null, flow);
  };
}

function show_results_after_run(payload, is_current) {
  const mode = payload?.mode === 'quick' ? 'quick' : 'full';
  const folder = String(payload?.folder ?? '');
  const view = results_screen(mode, folder, () => home_screen('back', mode));
  const fail = (error) => view.fail(String(error), retry);
  const retry = () =>
    invoke_command('load_metrics', { folder }).then(
      (metrics) => {
        if (!view.element.isConnected) return;
        store_metrics(folder, metrics);
        view.fill(metrics);
      },
      (error) => {
        if (view.element.isConnected) fail(error);
      },
    );
  shared_metrics_load(folder).then(view.fill, fail);
  if (!is_current()) return;
  leave_run_screen();
  show_with_transition('settle', [view.element]);
}

async function confirm_cancel(run) {
  const { view } = run;
  // Cancel is disabled while the question is open and while the run stops;
  // the focus comes back to it when the user goes on with the run (or a
  // failed stop offers it again).
  set_working(view.cancel_button, true);
  if (run.choice === null) {
    const choice = await choice_dialog({
      title: 'Cancel benchmark?',
      text: 'Choose whether to keep the incomplete measurements for inspection.',
      choices: [
        { label: 'Cancel and keep data', value: 'keep', class: 'btn-primary', focus: true },
        { label: 'Cancel and delete data', value: 'delete', class: 'btn-danger' },
        { label: 'Continue benchmark', value: null, escape: true },
      ],
      // The question ends with its run: once the run has ended (its results
      // show, or its failure) there is nothing left to cancel.
      signal: view.left,
    });
    if (choice === null || view.left.aborted) {
      set_working(view.cancel_button, false);
      // The question is Cancel's however it was asked (Escape asks it from
      // anywhere on the screen): declined, it leaves the focus on Cancel.
      if (current_run_view() === view) focus_for_user(view.cancel_button);
      return;
    }
    run.choice = choice;
  }
  // From here on the run is no longer current: its events are ignored, and a
  // start that has not left the page's queue is not sent.
  run.cancelling = true;
  const discard = run.choice === 'delete';
  view.stopping(discard);
  await two_frames();
  // A start not sent yet is withdrawn: no run began, so nothing is left to
  // cancel. One already sent is answered first, so that the cancel reaches
  // the run it starts.
  if (!run.start || run.start.withdraw()) {
    if (current_run_view() === view) leave_for_home(run.mode);
    return;
  }
  await run.start.answer.catch(() => {});
  try {
    await invoke_command('cancel_run', { discardOutput: discard });
  } catch (error) {
    if (current_run_view() !== view) return;
    view.cancelFailed();
    feedback_dialog('Cancellation could not be confirmed', 'Retry to confirm all workers have stopped.', String(error), {
      label: 'Retry cancellation',
      run: () => view.cancel_button.click(),
    });
    return;
  }
  if (current_run_view() === view) leave_for_home(run.mode);
}

// A confirmed cancel: the run lets go of the page's screen for the home screen.
function leave_for_home(mode) {
  leave_run_screen();
  home_screen('back', mode);
}

async function listen_to_run(handlers) {
  const results = await Promise.allSettled(RUN_EVENTS.map((name) => listen_event(name, handlers[name])));
  const stops = results.filter((result) => result.status === 'fulfilled').map((result) => result.value);
  const stop_all = () => {
    for (const stop of stops) stop();
  };
  const failure = results.find((result) => result.status === 'rejected');
  if (failure) {
    stop_all();
    throw failure.reason;
  }
  return stop_all;
}

// mode "quick" or "full"; tier for a full run; live_curves; the clicked mode
// card for the expanding transition; the token of the flow that asked for the
// start (the start shows its screen only while that flow's screen is shown).
export async function run_screen(mode, tier, live_curves = false, card = null, flow = screens.begin_flow()) {
  if (run_starting() || current_run_view()) return;
  set_run_starting(true);
  set_folder_button_enabled(false);
  const retry = retry_action(mode, tier, live_curves);
  const answer = await installation_answer();
  set_run_starting(false);
  if (!flow.current()) {
    set_folder_button_enabled(true);
    return;
  }
  if (answer && answer.tarnCompiled === false) {
    set_folder_button_enabled(true);
    flow.show(() => rebuild_or_reconnect(answer, retry));
    return;
  }

  run_generation += 1;
  const run = { generation: run_generation, mode, cancelling: false, choice: null, view: null, start: null };
  const view = run_progress_view(mode, tier, live_curves, () => confirm_cancel(run));
  run.view = view;
  set_current_run_view(view);
  set_folder_button_enabled(false);
  flow.show(() => {
    if (card && card.isConnected) show_expanding(card, '.running-screen', [view.element]);
    else show_with_transition('forward', [view.element]);
  });
  // From here on the run's screen is the page's screen until the run lets go.
  screens.hold_for_run(true);

  const is_current = () => !run.cancelling && run.generation === run_generation && current_run_view() === view;
  const when_current = (action) => ({ payload }) => {
    if (is_current()) action(payload);
  };
  let stop;
  try {
    stop = await listen_to_run({
      'run:plan': when_current((payload) => view.plan(payload)),
      'run:stage': when_current((payload) => view.stage(payload)),
      'run:progress': when_current((payload) => view.progress(payload)),
      'run:curves': when_current((payload) => view.curves(payload)),
      'run:done': when_current((payload) => show_results_after_run(payload, is_current)),
      'run:failed': when_current((payload) => route_run_failure(String(payload), is_current, retry)),
      'run:stale': when_current((payload) => route_run_failure(String(payload), is_current, retry, true)),
    });
  } catch (error) {
    if (!is_current()) return;
    leave_run_screen();
    run_error_screen(`Could not monitor the benchmark.\n\n${String(error)}`, retry);
    return;
  }
  if (!is_current()) {
    stop();
    return;
  }
  run_unlisten = stop;
  const args = { mode };
  if (mode !== 'quick' && tier) args.tier = tier;
  args.livePlot = Boolean(live_curves);
  args.stamp = local_run_stamp();
  // The start waits in the page's queue behind any workspace command before
  // it; it is sent only while this run is still current.
  const close_before = close_mark();
  run.start = request_command('start_run', args, is_current);
  try {
    await run.start.answer;
  } catch (error) {
    if (!is_current()) return;
    // Withdrawn while still current: a confirmed close took it out of the
    // queue, or the backend refused it because a close was confirmed while
    // it was on its way (whatever the refusal says). No run began and there
    // is nothing to show; should the close not go through, the user is home
    // again.
    if (error === COMMAND_WITHDRAWN || close_confirmed_since(close_before)) leave_for_home(mode);
    else route_run_failure(String(error), is_current, retry);
  }
}

screens.register('run', { run_screen, leave_run_screen });
