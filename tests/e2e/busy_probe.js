// Injected by tarn-gui-probe: the main page starts a full run; when the
// backend asks it to confirm a close, it reports that and confirms with
// close_application, as the page's close dialog does.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  function post(text) { window.webkit.messageHandlers.tarnProbe.postMessage(text); }
  var bridge = window.__TARN_BRIDGE__;
  bridge.listen('app:close-requested', function (payload) {
    post('close-requested ' + JSON.stringify(payload));
    bridge.invoke('close_application', {}).then(function () { post('closed'); },
                                                 function (e) { post('close refused: ' + e); });
  }).then(function () {
    return bridge.invoke('start_run', { mode: 'full', tier: 'lite', livePlot: false });
  }).then(function (folder) { post('started ' + folder); },
          function (e) { post('start refused: ' + e); });
})();
