// Injected by tarn-gui-probe: the main page sends an invoke whose arguments
// hold 200,000 keys, then a probe message that the shell answers on its main
// thread, then an invoke larger than the shell reads. It reports the order in
// which the two first answers came and every answer.
(function () {
  'use strict';
  if (window.__TARN_PROBE_LABEL__ !== 'main') return;
  var handlers = window.webkit.messageHandlers;
  var order = [];
  var args = {};
  for (var i = 0; i < 200000; i++) args['key' + i] = i;
  var wide = handlers.tarn.postMessage(JSON.stringify({ name: 'no_such_command', args: args }))
    .then(function (text) { order.push('wide'); return JSON.parse(text); });
  var ping = handlers.tarnProbePing.postMessage('ping').then(function (text) { order.push('ping'); return text; });
  var huge = '{"name":"open_website","args":{"site":"' + 'x'.repeat(65 * 1024 * 1024) + '"}}';
  var large = handlers.tarn.postMessage(huge).then(function (text) { return JSON.parse(text); });
  Promise.all([wide, ping, large]).then(function (answers) {
    handlers.tarnProbe.postMessage(JSON.stringify({ order: order, wide: answers[0], ping: answers[1], large: answers[2] }));
  }, function (e) { handlers.tarnProbe.postMessage(JSON.stringify({ failed: String(e) })); });
})();
