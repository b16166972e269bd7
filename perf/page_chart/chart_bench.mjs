// Drawing the live chart of a detailed run once: 51 read/write mixes of 600
// points each, drawn into the run screen's chart area by the page's own code
// in headless Chromium, against drawing an empty chart into the same area.
// A draw is the chart built, put in place and laid out (script, style and
// layout, read back synchronously); "to frame" also waits for the next
// animation frame after it, which takes in the wait for the display.
//   TARN_PAGE_DIST=<build>/tools/page_dist node perf/page_chart/chart_bench.mjs [ROUNDS]
// or: cmake --build <dir> --target run_chart_bench
import { open_browser } from '../../tests/page/browser/support.mjs';

const rounds = Number(process.argv[2] ?? 25);

function detailed_curves() {
  const curves = [];
  for (let ratio = 0; ratio <= 100; ratio += 2) {
    const reach = 40 + ratio * 0.4;
    const points = [];
    for (let i = 0; i < 600; i++) {
      const s = (i + 1) / 600;
      const q = Math.max(1 - s ** 2.7, 0.08);
      points.push([reach * s, 85 + (100 - ratio) * 0.2 + 40 * (1 / q ** 0.6 - 1)]);
    }
    curves.push({ ratio, points });
  }
  return curves;
}

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
  return { median: at(0.5), p10: at(0.1), p90: at(0.9), min: sorted[0], max: sorted[sorted.length - 1] };
}

const session = await open_browser();
try {
  const page = await session.open_page();
  const result = await page.evaluate(
    async ({ curves, rounds }) => {
      const { html_element, redraw_chart, replace_content } = window.__tarn;
      const slot = html_element('div', { class: 'live-chart chart-slot', style: 'width: 960px; height: 420px' });
      replace_content(document.getElementById('app'), [slot]);
      const size = { width: 960, height: 420 };
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const draw = (data) => {
        const start = performance.now();
        const chart = redraw_chart(slot, data, 0, size, { domain: [0, 100], force: true });
        chart.getBoundingClientRect();
        chart.querySelector('polyline, line')?.getBBox();
        return performance.now() - start;
      };
      const to_frame = async (data) => {
        const start = performance.now();
        draw(data);
        await frame();
        return performance.now() - start;
      };
      const samples = { full: [], empty: [], full_frame: [], empty_frame: [] };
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
      const chart = slot.querySelector('.chart');
      return {
        samples,
        elements: chart.querySelectorAll('*').length,
        markers: chart.querySelectorAll('.curve-point').length,
        curves: chart.querySelectorAll('.curve').length,
      };
    },
    { curves: detailed_curves(), rounds },
  );
  const fmt = (s) =>
    `median ${s.median.toFixed(2)} ms, p10 ${s.p10.toFixed(2)}, p90 ${s.p90.toFixed(2)}, min ${s.min.toFixed(2)}, max ${s.max.toFixed(2)}`;
  const full = stats(result.samples.full);
  const empty = stats(result.samples.empty);
  const full_frame = stats(result.samples.full_frame);
  const empty_frame = stats(result.samples.empty_frame);
  console.log(`live chart, 51 curves x 600 points, 960 x 420 px, ${rounds} draws each (headless Chromium)`);
  console.log(`  chart: ${result.curves} curves, ${result.markers} point markers, ${result.elements} SVG elements`);
  console.log(`  draw, detailed run: ${fmt(full)}`);
  console.log(`  draw, empty chart:  ${fmt(empty)}`);
  console.log(`  difference of medians: ${(full.median - empty.median).toFixed(2)} ms; goal: at most 16 ms for the detailed run`);
  console.log(`  to frame, detailed: ${fmt(full_frame)}`);
  console.log(`  to frame, empty:    ${fmt(empty_frame)}`);
} finally {
  await session.close();
}
