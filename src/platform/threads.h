#pragma once
// Threads with a chosen stack size.
#include <cstddef>
#include <functional>

#include "core/result.h"

namespace tarn {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// The error is the system's text when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace tarn
