#pragma once
// Ending the program from outside: SIGTERM, SIGINT and the loss of the
// display are handled as a confirmed close, never as a sudden end.
#include <functional>

namespace tarn::gtk {

// From the moment of the call: the first of SIGTERM, SIGINT, the default
// display's "closed" signal and a broken X connection runs `stop_work` once,
// on a thread of its own, and then `quit` (which must hand the exit to the
// main loop). A broken X connection cannot return to the main loop: there
// `stop_work` runs (or is waited for) on the spot and the process ends with
// code 0. Later requests of any kind are ignored. Call on the main thread,
// after GTK is initialised.
void end_gracefully_on_termination(std::function<void()> stop_work, std::function<void()> quit);

// Called on the main thread when its loop has ended: joins the ending thread
// if one was started (its `stop_work` may still be finishing) and lets go of
// the two functions. A request after this is ignored.
void finish_termination();

}  // namespace tarn::gtk
