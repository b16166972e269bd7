#pragma once
// Spreading independent pieces of work over a few threads for the length of
// one call.
#include <cstddef>
#include <functional>

namespace tarn {

// A worker handles the indexes [from, to); each thread makes its own with
// the factory, so it can keep buffers between chunks.
using ChunkWorker = std::function<void(std::size_t from, std::size_t to)>;

// Covers the indexes [0, count) in chunks of `chunk`, on the calling thread
// and up to `threads` - 1 helper threads (fewer when the system cannot start
// more; the calling thread then covers the rest). Returns when every chunk is
// done. Workers must not throw.
void parallel_chunks(std::size_t count, std::size_t chunk, std::size_t threads,
                     const std::function<ChunkWorker()>& make_worker);

}  // namespace tarn
