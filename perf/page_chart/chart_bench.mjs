// Drawing the live chart of a detailed run once in headless Chromium: the
// draws of chart_draws.mjs, 51 read/write mixes of 600 points each, against
// an empty chart. perf/run_window times the same draws in the program's own
// web view.
//   TARN_PAGE_DIST=<build>/tools/page_dist node perf/page_chart/chart_bench.mjs [ROUNDS]
// or: cmake --build <dir> --target run_chart_bench
import { open_browser } from '../../tests/page/browser/support.mjs';
import { draw_report, measure_draws } from './chart_draws.mjs';
import { detailed_curves } from './detailed_curves.mjs';

const rounds = Number(process.argv[2] ?? 25);

const session = await open_browser();
try {
  const page = await session.open_page();
  const result = await page.evaluate(measure_draws, { curves: detailed_curves(), rounds });
  for (const line of draw_report(result, rounds, 'headless Chromium')) console.log(line);
} finally {
  await session.close();
}
