#pragma once
// Reading a child's output pipe by hand, for callers that split it into
// lines as it arrives.
#include <cstddef>

namespace tarn {

// Reads at most `size` bytes, waiting until some arrive; interrupted reads are
// retried. Answers the byte count, 0 at the end of the stream, or -1 when the
// read failed.
long read_from_pipe(int fd, char* buffer, std::size_t size);

// Closes a descriptor handed over by Child::take_stdout / take_stderr.
void close_pipe(int fd);

}  // namespace tarn
