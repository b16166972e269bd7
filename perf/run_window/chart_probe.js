// Put before perf/home/home_probe.js in the probe build's pages (with
// __TARN_CHART_ROUNDS__ set before it): once the main window's home screen
// stands, loads the chart benchmark module served under /__probe__/ into the
// page.
window.__TARN_ON_HOME__ = () => {
  // The entrance has ended before the draws start.
  setTimeout(() => {
    const script = document.createElement('script');
    script.type = 'module';
    script.src = '/__probe__/chart_bench.js';
    script.onerror = () =>
      window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what: 'not-loaded' }));
    document.head.append(script);
  }, 1500);
};
