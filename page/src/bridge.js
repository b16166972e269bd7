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

// The commands whose work holds the workspace guard. The guard refuses a
// second such command while one runs, also when both come from this page (a
// listing asked for while the results view looks up its save state, the
// browser opened while the system check runs).
const WORKSPACE_COMMANDS = new Set([
  'system_report',
  'list_runs',
  'load_metrics',
  'delete_run',
  'saved_results',
  'save_results',
  'export_encrypted_run',
  'import_encrypted_run',
  'start_run',
  'grant_counter_access',
  'locate_tarn',
]);
const WORKSPACE_BUSY = 'Another workspace operation is still in progress. Try again when it finishes.';
const WORKSPACE_RETRIES = 3;
// This page's workspace commands under way: { overlapped, sent }, where
// overlapped holds every other one that was under way at the same time.
const under_way = new Set();

function send(bridge, name, args) {
  try {
    return Promise.resolve(bridge.invoke(name, args ?? {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A workspace command that the guard refused while another workspace command
// of this page was under way is sent again once those have been answered
// (a few times at most); any other refusal is the caller's.
function send_workspace_command(bridge, name, args, retries) {
  const call = { overlapped: new Set(under_way), sent: null };
  for (const other of under_way) other.overlapped.add(call);
  under_way.add(call);
  call.sent = send(bridge, name, args).finally(() => under_way.delete(call));
  return call.sent.catch((error) => {
    if (error !== WORKSPACE_BUSY || call.overlapped.size === 0 || retries === 0) throw error;
    return Promise.allSettled([...call.overlapped].map((other) => other.sent)).then(() =>
      send_workspace_command(bridge, name, args, retries - 1),
    );
  });
}

// Asks the shell to run a command; the promise settles with the command's
// JSON answer or is rejected with the backend's sentence.
export function invoke_command(name, args = {}) {
  const bridge = shell_bridge();
  if (!bridge) return Promise.reject(MISSING_BRIDGE);
  if (WORKSPACE_COMMANDS.has(name)) return send_workspace_command(bridge, name, args, WORKSPACE_RETRIES);
  return send(bridge, name, args);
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
