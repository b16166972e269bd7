// Injected by tarn-gui-probe into both windows: reports every time the
// window's page becomes visible, so a test can tell that the splash was shown
// even when the hand-over closes it again within a fraction of a second.
(function () {
  'use strict';
  var reported = false;
  function report() {
    if (document.visibilityState !== 'visible' || reported) return;
    reported = true;
    window.webkit.messageHandlers.tarnProbe.postMessage('visible');
  }
  document.addEventListener('visibilitychange', report);
  report();
})();
