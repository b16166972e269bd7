// The page's only way to the backend: the shell injects window.__TARN_BRIDGE__
// into the main window before any page script runs. Every other module goes
// through invoke_command and listen_event.

const MISSING_BRIDGE = 'The Tarn backend is not reachable from this page.';

function shell_bridge() {
  const bridge = globalThis.__TARN_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
    return null;
  }
  return bridge;
}

// Asks the shell to run a command; the promise settles with the command's
// JSON answer or is rejected with the backend's sentence.
export function invoke_command(name, args = {}) {
  const bridge = shell_bridge();
  if (!bridge) return Promise.reject(MISSING_BRIDGE);
  try {
    return Promise.resolve(bridge.invoke(name, args ?? {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Delivers every event of that name, from any source, to the handler as
// { event, payload }. Answers a promise of a stop function: it detaches the
// handler here first, so nothing arrives after it returns, and then asks the
// shell to end the delivery.
export async function listen_event(name, handler) {
  const bridge = shell_bridge();
  if (!bridge) throw MISSING_BRIDGE;
  let active = true;
  const unlisten = await bridge.listen(name, (payload) => {
    if (active) handler({ event: name, payload });
  });
  return () => {
    if (!active) return;
    active = false;
    if (typeof unlisten === 'function') unlisten();
  };
}

// Test seam: a test bridge may offer __test_hooks to receive the page's
// foundation; the shell's bridge has none, so nothing is exposed there.
export function offer_test_hooks(api) {
  const bridge = shell_bridge();
  if (bridge && typeof bridge.__test_hooks === 'function') bridge.__test_hooks(api);
}
