// Injected by tarn-gui-probe: the main page starts a full run and reports
// its folder; nothing else.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  function post(text) { window.webkit.messageHandlers.tarnProbe.postMessage(text); }
  window.__TARN_BRIDGE__.invoke('start_run', { mode: 'full', tier: 'lite', livePlot: false })
    .then(function (folder) { post('started ' + folder); }, function (e) { post('start refused: ' + e); });
})();
