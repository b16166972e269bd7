#pragma once
// Reading a child's output pipes by hand, for callers that split it into
// lines or keep its tail as it arrives.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "platform/files.h"

namespace tarn {

// Reads at most `size` bytes, waiting until some arrive; interrupted reads are
// retried. Answers the byte count, 0 at the end of the stream, or -1 when the
// read failed.
long read_from_pipe(int fd, char* buffer, std::size_t size);

// Closes a descriptor handed over by Child::take_stdout / take_stderr.
void close_pipe(int fd);

// What ended a wait_pipes.
enum class PipeWait { Readable, Ended, TimedOut, Failed };

// Sleeps until one of `pipes` (at most two; an invalid one is not watched)
// has data or its end, `end` (when given and valid) becomes readable, or
// `limit` passes (none: no bound). Data and pipe ends are reported before
// `end`: on Readable `ready[i]` tells whether pipe i has data or its end.
PipeWait wait_pipes(std::span<const FileDescriptor* const> pipes, bool* ready, const FileDescriptor* end,
                    std::optional<std::chrono::milliseconds> limit);

}  // namespace tarn
