// Injected into the probe build's pages: reports once, from the main window,
// when the waiting screen of the system check ("Reading your memory system")
// stands, and once more if the page leaves it.
(() => {
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  const report = (what) => window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ what, at: performance.now() }));
  let shown = false;
  // With __TARN_WAIT_UNPACED__ set before this script: once the page has
  // taken the emblem's sweeps in hand (paused), they are let run again at the
  // engine's own frame rate, as the stylesheet alone would run them, and the
  // page's pacing no longer moves them.
  const unpace = (screen) => {
    const timer = setInterval(() => {
      const sweeps = [...screen.querySelectorAll('.emblem-trace')].flatMap((trace) =>
        trace.getAnimations().filter((a) => a.animationName === 'emblem-sweep'),
      );
      if (sweeps.length && sweeps.every((a) => a.playState === 'paused')) {
        clearInterval(timer);
        for (const sweep of sweeps) {
          sweep.play();
          // The page's later settings of the time change nothing now.
          const time = Object.getOwnPropertyDescriptor(Animation.prototype, 'currentTime');
          Object.defineProperty(sweep, 'currentTime', { get: () => time.get.call(sweep), set: () => {} });
        }
      }
    }, 50);
  };
  const check = () => {
    const screen = document.querySelector('#app > .loading-screen');
    if (!shown && screen?.querySelector('.emblem-trace')) {
      shown = true;
      if (window.__TARN_WAIT_UNPACED__) unpace(screen);
      report('waiting');
    } else if (shown && !screen) {
      observer.disconnect();
      report('left');
    } else if (!shown && document.querySelector('#app > .screen-home, #app > .run-error-screen, #app > .setup-choice-screen')) {
      observer.disconnect();
      report('not-waiting');
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { childList: true, subtree: true });
  check();
})();
