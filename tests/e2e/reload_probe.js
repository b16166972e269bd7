// Injected by tarn-gui-probe: the main page reports "booted <time origin>"
// once its boot has put a screen into #app. Each load of the page is a new
// document with a time origin of its own.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  function booted() {
    var app = document.getElementById('app');
    if (app && app.children.length > 0) {
      window.webkit.messageHandlers.tarnProbe.postMessage('booted ' + performance.timeOrigin);
      return;
    }
    setTimeout(booted, 50);
  }
  booted();
})();
