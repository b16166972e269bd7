// The curves of a detailed run as the live chart gets them: 51 read/write
// mixes (0, 2, ... 100 % reads) of 600 points each, latency climbing steeply
// as each curve nears its reach. Shared by the chart benchmarks.
export function detailed_curves() {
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

// Median, 10th and 90th percentile, lowest and highest of a list of samples.
export function sample_stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
  return { median: at(0.5), p10: at(0.1), p90: at(0.9), min: sorted[0], max: sorted[sorted.length - 1] };
}

// `digits`: decimals worth printing for the clock that took the samples
// (WebKitGTK's performance.now() moves in whole milliseconds).
export const format_stats = (s, digits = 2) =>
  `median ${s.median.toFixed(digits)} ms, p10 ${s.p10.toFixed(digits)}, p90 ${s.p90.toFixed(digits)}, ` +
  `min ${s.min.toFixed(digits)}, max ${s.max.toFixed(digits)}`;
