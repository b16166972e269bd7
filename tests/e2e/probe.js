// Injected by tarn-gui-probe into every page. Reports what a page of each
// window can and cannot do as JSON messages to the "tarnProbe" handler.
(function () {
  'use strict';
  var label = window.__TARN_PROBE_LABEL__;
  function report(kind, data) {
    window.webkit.messageHandlers.tarnProbe.postMessage(JSON.stringify({ kind: kind, page: location.href, data: data }));
  }
  function outcome(promise) {
    return promise.then(function (v) { return { ok: v === undefined ? null : v }; },
                        function (e) { return { error: typeof e === 'string' ? e : String(e && e.message || e) }; });
  }
  function rawInvoke(name, args) {
    // Straight to the handler, as a page without the bridge module would.
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn;
    if (!h) return Promise.resolve({ unreachable: true });
    return h.postMessage(JSON.stringify({ name: name, args: args })).then(function (t) { return JSON.parse(t); },
      function (e) { return { thrown: String(e && e.message || e) }; });
  }

  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });

  async function run() {
    // A page's own inline <script> would have run before this document-end script.
    var result = { label: label, literalInlineRan: window.__inlineRan === true };
    result.hasHandler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn);
    result.hasBridge = typeof window.__TARN_BRIDGE__ === 'object' && window.__TARN_BRIDGE__ !== null;
    result.invokes = {};
    var calls = [
      ['frontend_ready_raw', 'frontend_ready', {}],
      ['unknown', 'no_such_command', {}],
      ['cased', 'Frontend_ready', {}],
      ['upper', 'FRONTEND_READY', {}],
      ['argument', 'open_folder', {}],
    ];
    if (label !== 'main') {
      for (var i = 0; i < calls.length; i++) result.invokes[calls[i][0]] = await rawInvoke(calls[i][1], calls[i][2]);
      if (result.hasBridge) result.invokes.bridge = await outcome(window.__TARN_BRIDGE__.invoke('frontend_ready', {}));
    } else {
      for (var j = 1; j < calls.length; j++)
        result.invokes[calls[j][0]] = await outcome(window.__TARN_BRIDGE__.invoke(calls[j][1], calls[j][2]));
    }
    report('invokes', result);

    // Every embedded asset: status and the caching and policy headers.
    result.assets = {};
    var paths = window.__TARN_ASSET_PATHS__ || [];
    for (var k = 0; k < paths.length; k++) {
      try {
        var response = await fetch('/' + paths[k] + '?probe=' + Date.now(), { cache: 'no-store' });
        result.assets[paths[k]] = {
          status: response.status,
          cacheControl: response.headers.get('Cache-Control'),
          pragma: response.headers.get('Pragma'),
          expires: response.headers.get('Expires'),
          policy: response.headers.get('Content-Security-Policy'),
        };
      } catch (e) {
        result.assets[paths[k]] = { fetchError: String(e) };
      }
    }

    // An inline script added to the page must not run.
    window.__inlineRan = false;
    var script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    await new Promise(function (r) { setTimeout(r, 200); });
    result.inlineRan = window.__inlineRan;
    result.violations = violations;
    report('result', result);
  }
  run().catch(function (e) { report('crash', String(e && e.stack || e)); });
})();
