#pragma once
// Waiting on a child's output pipes, for the reader that splits them into
// lines or keeps their tails as they arrive.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/files.h"

namespace tarn {

// What ended a wait_pipes.
enum class PipeWait { Readable, Ended, TimedOut, Failed };

// Sleeps until one of `pipes` (at most two; an invalid one is not watched)
// has data or its end, one of `ends` (at most two; an invalid one is not
// watched) becomes readable, or `limit` passes (none: no bound). Data and
// pipe ends are reported before `ends`: on Readable `ready[i]` tells whether
// pipe i has data or its end.
PipeWait wait_pipes(std::span<const FileDescriptor* const> pipes, bool* ready,
                    std::span<const FileDescriptor* const> ends, std::optional<std::chrono::milliseconds> limit);

}  // namespace tarn
