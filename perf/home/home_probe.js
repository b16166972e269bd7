// Injected into the probe build's pages: reports once, from the main window,
// when the home screen stands with its system check card filled and has been
// drawn (two animation frames later); then calls window.__TARN_ON_HOME__ when
// a script before this one has set it.
(() => {
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  const report = (what) => window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what, at: performance.now() }));
  const check = () => {
    if (document.querySelector('#app > .screen-home .system-card .system-fact')) {
      observer.disconnect();
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          report('home');
          window.__TARN_ON_HOME__?.();
        }),
      );
    } else if (document.querySelector('#app > .run-error-screen, #app > .setup-choice-screen, #app > .inspect-screen')) {
      observer.disconnect();
      report('not-home');
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { childList: true, subtree: true });
  check();
})();
