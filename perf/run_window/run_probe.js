// Injected into the probe build's pages (with __TARN_RUN_PLAN__ = { mode:
// "full" or "quick", tier, live } set before it): once the main window's
// home screen stands, starts that run as a user would (the live curves box,
// the mode card, the tier card) and reports "running" when the run screen
// stands. From then on it watches nothing, so that it adds no work to the
// run it helps to measure.
(() => {
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  const plan = window.__TARN_RUN_PLAN__;
  const report = (what) => window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what, at: performance.now() }));
  let step = 'home';
  const check = () => {
    if (step === 'home' && document.querySelector('#app > .screen-home .system-card .system-fact')) {
      const box = document.getElementById('live-plot');
      if (box.checked !== Boolean(plan.live)) box.click();
      step = plan.mode === 'full' ? 'tier' : 'running';
      document.querySelector(`#app .mode-${plan.mode}`).click();
    } else if (step === 'tier' && document.querySelector(`#app .tier-${plan.tier}`)) {
      step = 'running';
      document.querySelector(`#app .tier-${plan.tier}`).click();
    } else if (step === 'running' && document.querySelector('#app > .running-screen')) {
      step = 'done';
      observer.disconnect();
      report('running');
    } else if (document.querySelector('#app > .run-error-screen, #app > .setup-choice-screen, #app > .inspect-screen')) {
      observer.disconnect();
      report('not-running');
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { childList: true, subtree: true });
  check();
})();
