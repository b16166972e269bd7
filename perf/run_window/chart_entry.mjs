// Loaded into the program's running page by chart_probe.js: times the chart
// draws of perf/page_chart/chart_draws.mjs with the page's chart code in the
// program's own web view and reports the printed figures.
import { redraw_chart } from '../../page/src/charts.js';
import { html_element, replace_content } from '../../page/src/elements.js';
import { draw_report, measure_draws } from '../page_chart/chart_draws.mjs';
import { detailed_curves } from '../page_chart/detailed_curves.mjs';

const report = (what, extra) =>
  window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what, at: performance.now(), ...extra }));

window.__tarn = { html_element, redraw_chart, replace_content };
const rounds = Number(window.__TARN_CHART_ROUNDS__ ?? 25);
measure_draws({ curves: detailed_curves(), rounds }).then(
  (result) => report('chart', { lines: draw_report(result, rounds, "the program's web view, WebKitGTK; its clock moves in whole ms", 0) }),
  (error) => report('error', { message: String(error?.stack ?? error) }),
);
