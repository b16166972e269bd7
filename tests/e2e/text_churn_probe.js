// Injected by tarn-gui-probe: on the main page, text in the page's own
// screen styles (a waiting screen's title and detail, a setup error's reason)
// is replaced many times in quick succession, as
// the build's progress lines and its error do. Reports "churn started" when
// it begins and "churned <count>" when every change has been laid out.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  function post(text) { window.webkit.messageHandlers.tarnProbe.postMessage(text); }
  var words = ['Tarn.cpp:12:5:', 'error:', '\u2018journey_broken_build\u2019', 'was', 'not', 'declared', 'in',
               'this', 'scope;', 'did', 'you', 'mean', '\u2018journey_build\u2019?', '|', '^~~~~~~~~~~~~~~~',
               'make[2]:', '***', '[CMakeFiles/Tarn.dir/build.make:76:', 'Error', '1', '\t', 'x', '\u00e9',
               '\u2014', '-', 'averyveryverylongwordwithoutanybreakopportunityinsideit_______________',
               '/usr/include/c++/12/bits/unique_ptr.h'];
  // A fixed sequence, so that every run lays out the same texts.
  var seed = 12345;
  function next(n) { seed = (seed * 16807) % 2147483647; return seed % n; }
  function text(count) {
    var parts = [];
    for (var i = 0; i < count; i++) {
      parts.push(words[next(words.length)]);
      if (next(8) === 0) parts.push('\n');
    }
    return parts.join(next(3) ? ' ' : '');
  }
  function element(tag, className, parent) {
    var e = document.createElement(tag);
    e.className = className;
    parent.appendChild(e);
    return e;
  }
  // Each change is its own task, so that the page is laid out and painted
  // between changes as it is while the build runs.
  var rounds = 1500;
  function churn() {
    var layer = element('div', '', document.body);
    layer.style.cssText = 'position: fixed; inset: 0; z-index: 1000; background: #fff; font-family: sans-serif;';
    var copy = element('div', 'waiting-copy', layer);
    var title = element('h1', 'waiting-title', copy);
    var detail = element('p', 'waiting-detail', copy);
    var dialog = element('div', 'confirm-dialog', layer);
    var reason = element('p', 'setup-error-reason', dialog);
    post('churn started');
    var round = 0;
    function step() {
      title.textContent = next(2) ? 'Compiling Tarn' : 'Tarn could not be prepared ' + text(next(6));
      detail.textContent = text(next(60));
      reason.textContent = text(next(120));
      copy.style.maxWidth = dialog.style.maxWidth = (20 + next(80)) + 'ch';
      void document.body.offsetHeight;  // lay it out now
      if (++round < rounds) setTimeout(step, next(6));
      else post('churned ' + rounds);
    }
    step();
  }
  if (document.readyState === 'complete') churn();
  else window.addEventListener('load', churn);
})();
