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
//
// The queue keeps the user's order too: a request can be withdrawn while it
// waits (a cancel withdraws the start it cancels, a confirmed close every
// request), and one whose `wanted` check no longer holds when its turn comes
// (the user has left the screen that asked) is not sent. Either way its
// answer rejects with COMMAND_WITHDRAWN.
export const COMMAND_WITHDRAWN = 'The request was withdrawn before it was sent.';

let workspace_queue = Promise.resolve();
// The workspace commands waiting or in flight, oldest first, and who wants
// to know when that changes.
const pending_commands = [];
const queue_watchers = new Set();
// Once a close is confirmed nothing more goes out of the queue: the requests
// still waiting are withdrawn, and so is every request made until the queue
// opens again (the user keeps Tarn open after a close that failed).
let queue_closed = false;
const waiting_withdrawals = new Set();
// How many closes the user has confirmed so far.
let closes_confirmed = 0;

function note_pending(entry, add) {
  if (add) {
    pending_commands.push(entry);
  } else {
    const at = pending_commands.indexOf(entry);
    if (at < 0) return;
    pending_commands.splice(at, 1);
  }
  for (const watcher of queue_watchers) watcher();
}

// The names of this page's workspace commands that wait or are in flight.
export function pending_workspace_commands() {
  return pending_commands.map((entry) => entry.name);
}

// Calls `watcher` whenever a workspace command joins or leaves the queue;
// answers the function that stops it.
export function watch_workspace_queue(watcher) {
  queue_watchers.add(watcher);
  return () => queue_watchers.delete(watcher);
}

// Withdraws every request still waiting and sends nothing more until
// open_workspace_queue: said when the user confirms a close.
export function close_workspace_queue() {
  queue_closed = true;
  closes_confirmed += 1;
  for (const withdraw of [...waiting_withdrawals]) withdraw();
}

// The queue sends again (a close that did not go through was given up).
export function open_workspace_queue() {
  queue_closed = false;
}

// A mark of the page's close state now; close_confirmed_since(mark) says
// whether the user has confirmed a close after it was taken. A command sent
// before that refused because of the close, whatever the backend's sentence.
export function close_mark() {
  return closes_confirmed;
}

export function close_confirmed_since(mark) {
  return closes_confirmed !== mark;
}

function queue_workspace_command(bridge, name, args, wanted) {
  if (queue_closed) return { answer: Promise.reject(COMMAND_WITHDRAWN), withdraw: () => false };
  const entry = { name };
  let stage = 'waiting'; // then 'sent' or 'withdrawn'
  let withdraw_now = () => {};
  const answer = new Promise((resolve, reject) => {
    withdraw_now = () => {
      stage = 'withdrawn';
      waiting_withdrawals.delete(withdraw_now);
      note_pending(entry, false);
      reject(COMMAND_WITHDRAWN);
    };
    waiting_withdrawals.add(withdraw_now);
    workspace_queue.then(() => {
      if (stage !== 'waiting') return;
      if (queue_closed || !wanted()) {
        withdraw_now();
        return;
      }
      waiting_withdrawals.delete(withdraw_now);
      stage = 'sent';
      send(bridge, name, args)
        .finally(() => note_pending(entry, false))
        .then(resolve, reject);
    });
  });
  note_pending(entry, true);
  // The next command waits for this one's answer, or only for its turn when
  // this one was withdrawn.
  workspace_queue = workspace_queue
    .then(() => answer)
    .then(
      () => {},
      () => {},
    );
  return {
    answer,
    // Takes the request out of the queue when it has not been sent yet;
    // answers whether it did (false: it was sent, or withdrawn before).
    withdraw() {
      if (stage !== 'waiting') return false;
      withdraw_now();
      return true;
    },
  };
}

// Asks the shell to run a command: { answer, withdraw }. `answer` settles with
// the command's JSON answer or is rejected with the backend's sentence (or
// COMMAND_WITHDRAWN). A workspace command waits for its turn in the queue and
// is sent then only if `wanted()` still holds; the others go at once, and
// their withdraw always answers false.
export function request_command(name, args = {}, wanted = () => true) {
  const bridge = shell_bridge();
  if (!bridge) return { answer: Promise.reject(MISSING_BRIDGE), withdraw: () => false };
  if (WORKSPACE_COMMANDS.has(name)) return queue_workspace_command(bridge, name, args ?? {}, wanted);
  return { answer: send(bridge, name, args), withdraw: () => false };
}

// Asks the shell to run a command; the promise settles with the command's
// JSON answer or is rejected with the backend's sentence.
export function invoke_command(name, args = {}) {
  return request_command(name, args).answer;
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
