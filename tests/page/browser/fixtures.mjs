// Answers of the backend that the screen tests hand to the fake bridge.

export const environment = {
  projectRoot: '/home/user/bench/Tarn-2.0',
  tarnBinary: '/home/user/bench/Tarn-2.0/build/bin/tarn',
  tarnAvailable: true,
  tarnCompiled: true,
};

export const installed = { ok: true, root: '/home/user/bench/Tarn-2.0', tarnCompiled: true };

const groups = [
  {
    title: 'System',
    facts: [
      { label: 'Operating system', value: 'Linux 6.1' },
      { label: 'CPU', value: 'Example CPU 9000' },
      { label: 'Cores', value: '8' },
      { label: 'Threads', value: '16' },
    ],
  },
  {
    title: 'Memory',
    facts: [
      { label: 'Type', value: 'DDR5' },
      { label: 'Total size', value: '32 GB' },
      { label: 'Channels', value: '?' },
      { label: 'Huge pages', value: 'off' },
    ],
  },
  {
    title: 'Measurement',
    facts: [
      { label: 'Bandwidth backend', value: 'software' },
      { label: 'Read counter', value: 'none' },
      { label: 'Write counter', value: 'none' },
      { label: 'Counter access', value: 'blocked' },
    ],
  },
];

// A clean machine: one info issue.
export const ready_report = {
  ok: true,
  groups,
  issues: [{ severity: 'info', title: 'Turbo boost is enabled', detail: 'Frequencies may vary. Nothing to do.' }],
  raw: '',
  perfParanoid: { value: 1, blocking: false, target: 0, command: 'sudo sysctl -w kernel.perf_event_paranoid=0', persistPath: '/etc/sysctl.d/99-tarn.conf', canElevate: true },
  diagnosis: null,
};

// Counters blocked by the kernel setting, with a diagnosis and the grant.
export const blocked_report = {
  ok: true,
  groups,
  issues: [
    { severity: 'error', title: 'Hardware performance counters are not accessible', detail: 'perf_event_paranoid is 2.' },
    { severity: 'warning', title: 'No bandwidth counters were discovered', detail: 'None.' },
    { severity: 'warning', title: 'Memory channel count is unknown', detail: 'x' },
    { severity: 'warning', title: 'Huge pages are not enabled', detail: 'x' },
    { severity: 'warning', title: 'TLB latency could not be measured', detail: 'x' },
    { severity: 'info', title: 'Swap is active', detail: 'Swap may slow things. Fine.' },
  ],
  raw: 'dry run',
  perfParanoid: { value: 2, blocking: true, target: 0, command: 'sudo sysctl -w kernel.perf_event_paranoid=0', persistPath: '/etc/sysctl.d/99-tarn.conf', canElevate: true },
  diagnosis: {
    cause: 'linux-perf-paranoid',
    label: 'kernel setting blocks counters',
    detail: 'kernel.perf_event_paranoid is 2.',
    command: 'sudo sysctl -w kernel.perf_event_paranoid=0',
  },
};

export const failed_report = {
  ok: false,
  groups: [],
  issues: [{ severity: 'error', title: 'The tarn binary was not found', detail: 'Looked for /x/tarn. Build it.' }],
  raw: '',
  perfParanoid: null,
  diagnosis: null,
};

export const started_compiled = {
  installation_check: { value: installed },
  environment: { value: environment },
  system_report: { value: ready_report },
};

// A full run's metrics as load_metrics answers them: two mixes of 120 and
// 30 points.
function metrics_curve(ratio, count, peak) {
  const points = [];
  for (let i = 0; i < count; i++) points.push([(peak * (i + 1)) / count, 90 + i * 0.5]);
  return { ratio, points };
}

export const full_metrics = {
  directory: 'measuring_gui_full_2025-03-07T09-05-00/bw_lat',
  kernel: 'bw_lat',
  unloadedLatencyNs: 91.6,
  peakBandwidthGbs: 20,
  peakBandwidthRatio: 100,
  peakSustainedGbs: 17.25,
  ratioPeaks: [
    { ratio: 100, bandwidthGbs: 20, latencyNs: 140, fullLoadBandwidthGbs: 19.4 },
    { ratio: 50, bandwidthGbs: 17, latencyNs: 150, fullLoadBandwidthGbs: 16.9 },
  ],
  ratioCount: 2,
  theoreticalGbs: 40,
  tarnScore: 71.25,
  scoreUnavailableReason: null,
  curves: [metrics_curve(50, 120, 17), metrics_curve(100, 30, 20)],
  system: { 'Memory type': 'DDR5' },
};

// The catalogue entry of saved run i (list_runs): every third a quick
// evaluation.
export function saved_run(i, overrides = {}) {
  const mode = i % 3 === 0 ? 'quick' : 'full';
  const name = `measuring_gui_${mode}_2025-03-${String((i % 28) + 1).padStart(2, '0')}T09-05-${String(i % 60).padStart(2, '0')}`;
  return {
    folder: `/work/Tarn/${name}`,
    name,
    mode,
    tier: mode === 'full' ? 'standard' : null,
    localStamp: name.slice(-19),
    recordedAt: null,
    complete: true,
    hasData: true,
    status: 'completed',
    curveComplete: true,
    peakBandwidthGbs: 20 + i,
    unloadedLatencyNs: 90.4,
    tarnScore: mode === 'full' ? 70 : null,
    ratioCount: mode === 'full' ? 51 : 3,
    ...overrides,
  };
}
