// Injected by tarn-gui-probe: once the main page stands, it asks the backend
// to close the application, as the page's close dialog does.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  setTimeout(function () {
    window.__TARN_BRIDGE__.invoke('close_application', {}).then(function () {
      window.webkit.messageHandlers.tarnProbe.postMessage('answered');
    }, function (e) {
      window.webkit.messageHandlers.tarnProbe.postMessage('refused: ' + e);
    });
  }, 1500);
})();
