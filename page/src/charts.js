// Bandwidth-latency pictures drawn as inline SVG, the one place the other
// page modules take them from. The work is split by job:
//   chart_scales.js      colours, ticks, scales, which points are drawn
//   chart_drawing.js     the curve chart, its legend and redrawing in a slot
//   chart_inspection.js  pointer and keyboard inspection and its read-out line
//   emblem.js            the decorative curve family of the waiting screens

export {
  BLUES,
  MARGIN,
  chart_scales,
  legend_gradient,
  marker_step,
  page_nice_ticks,
  page_ratio_colour,
  tick_label,
  valid_curves,
} from './chart_scales.js';
export { page_curve_chart, ratio_legend, redraw_chart, slot_chart_size } from './chart_drawing.js';
export {
  KEYBOARD_READOUT_START,
  chart_keyboard_readout,
  inspect_detail,
  mix_label,
  readout_offset,
  readout_value_text,
} from './chart_inspection.js';
export { EMBLEM_RATIOS, emblem_curves, waiting_emblem } from './emblem.js';
