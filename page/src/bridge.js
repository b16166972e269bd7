// The page's only way to the backend: the shell injects window.__TARN_BRIDGE__
// into the main window before any page script runs. Every other module goes
// through invoke_command and listen_event.
import { WORKSPACE_COMMANDS as WORKSPACE_COMMAND_NAMES } from 'tarn-generated/commands.js';

const MISSING_BRIDGE = 'The Tarn backend is not reachable from this page.';

function shell_bridge() {
  const bridge = globalThis.__TARN_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
    return null;
  }
  return bridge;
}

// The commands whose work holds the workspace guard, as the command table
// marks them (the build writes the list). The guard refuses a second such
// command while one runs, also when both come from this page (a listing asked
// for while the results view looks up its save state, the browser opened
// while the system check runs, "Delete shown" removing one run after another).
const WORKSPACE_COMMANDS = new Set(WORKSPACE_COMMAND_NAMES);

function send(bridge, name, args) {
  try {
    return Promise.resolve(bridge.invoke(name, args ?? {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

// This page's workspace commands go out one after another: each is sent once
// the one before it has been answered, so that the page never overlaps its own
// guarded calls. A refusal that still comes back (another program holds the
// workspace) is the caller's; nothing is sent again.
let workspace_queue = Promise.resolve();

function send_workspace_command(bridge, name, args) {
  const sent = workspace_queue.then(() => send(bridge, name, args));
  workspace_queue = sent.then(
    () => {},
    () => {},
  );
  return sent;
}

// Asks the shell to run a command; the promise settles with the command's
// JSON answer or is rejected with the backend's sentence.
export function invoke_command(name, args = {}) {
  const bridge = shell_bridge();
  if (!bridge) return Promise.reject(MISSING_BRIDGE);
  if (WORKSPACE_COMMANDS.has(name)) return send_workspace_command(bridge, name, args);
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
