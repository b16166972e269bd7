// Injected into the probe build's pages (with __TARN_CHART_ROUNDS__ set
// before it): once the main window's home screen stands, loads the chart
// benchmark module served under /__probe__/ into the page.
(() => {
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  const report = (what) => window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what }));
  const start = () => {
    const script = document.createElement('script');
    script.type = 'module';
    script.src = '/__probe__/chart_bench.js';
    script.onerror = () => report('not-loaded');
    document.head.append(script);
  };
  const check = () => {
    if (document.querySelector('#app > .screen-home .system-card .system-fact')) {
      observer.disconnect();
      // The entrance has ended before the draws start.
      setTimeout(start, 1500);
    } else if (document.querySelector('#app > .run-error-screen, #app > .setup-choice-screen, #app > .inspect-screen')) {
      observer.disconnect();
      report('not-home');
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { childList: true, subtree: true });
  check();
})();
