// The chart draws both chart benchmarks time, in the page: the live chart of
// a detailed run and an empty chart, drawn alternately into a 960 x 420 chart
// area by the page's own code (window.__tarn: redraw_chart, html_element,
// replace_content). A draw is the chart built, put in place and laid out
// (script, style and layout, read back synchronously); "to frame" also waits
// for the next animation frame after it, which takes in the wait for the
// display. measure_draws uses nothing but its argument and the page's
// globals, so that a browser driver can send its source into a page.
import { format_stats, sample_stats } from './detailed_curves.mjs';

export async function measure_draws({ curves, rounds }) {
  const { html_element, redraw_chart, replace_content } = window.__tarn;
  const slot = html_element('div', { class: 'live-chart chart-slot' });
  // Through the style object: a page's policy may refuse style attributes.
  slot.style.width = '960px';
  slot.style.height = '420px';
  replace_content(document.getElementById('app'), [slot]);
  const size = { width: 960, height: 420 };
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const draw = (data) => {
    const start = performance.now();
    const chart = redraw_chart(slot, data, 0, size, { domain: [0, 100], force: true });
    chart.getBoundingClientRect();
    chart.querySelector('polyline, path, line')?.getBBox();
    return performance.now() - start;
  };
  const to_frame = async (data) => {
    const start = performance.now();
    draw(data);
    await frame();
    return performance.now() - start;
  };
  // The live chart as a run grows it: the same curves with one point more
  // or less on the write-only curve (at its low-bandwidth end, which moves no
  // scale), drawn over the chart of the curves before.
  const growing = (i) => [{ ratio: curves[0].ratio, points: curves[0].points.slice(i % 2) }, ...curves.slice(1)];
  const samples = { full: [], empty: [], full_frame: [], empty_frame: [], live: [] };
  for (let i = 0; i < 3; i++) {
    draw(curves);
    draw([]);
    await frame();
  }
  // Interleaved, so that both see the same machine.
  for (let i = 0; i < rounds; i++) {
    samples.empty.push(draw([]));
    await frame();
    samples.full.push(draw(curves));
    await frame();
    samples.empty_frame.push(await to_frame([]));
    samples.full_frame.push(await to_frame(curves));
  }
  draw(growing(1));
  await frame();
  for (let i = 0; i < rounds; i++) {
    samples.live.push(draw(growing(i)));
    await frame();
  }
  draw(curves);
  const chart = slot.querySelector('.chart');
  return {
    samples,
    elements: chart.querySelectorAll('*').length,
    markers: chart.querySelectorAll('.curve-point').length,
    curves: chart.querySelectorAll('.curve').length,
  };
}

// The printed figures of a measure_draws result; `digits` as format_stats.
export function draw_report(result, rounds, where, digits = 2) {
  const stats = (samples) => format_stats(sample_stats(samples), digits);
  const full = sample_stats(result.samples.full);
  const empty = sample_stats(result.samples.empty);
  const difference = full.median - empty.median;
  return [
    `live chart, 51 curves x 600 points, 960 x 420 px, ${rounds} draws each (${where})`,
    `  chart: ${result.curves} curves, ${result.markers} point markers, ${result.elements} SVG elements`,
    `  draw, detailed run: ${stats(result.samples.full)}`,
    `  draw, empty chart:  ${stats(result.samples.empty)}`,
    `  difference of medians: ${difference.toFixed(digits)} ms ` +
      `(goal: at most 16 ms for the detailed run: ${difference <= 16 ? 'met' : 'missed'})`,
    `  live redraw, one point more or less on one curve: ${stats(result.samples.live)}`,
    `  to frame, detailed: ${stats(result.samples.full_frame)}`,
    `  to frame, empty:    ${stats(result.samples.empty_frame)}`,
  ];
}
