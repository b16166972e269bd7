/*
 * Hands out chunks from one atomic counter shared by the calling thread and its helpers. Each
 * thread builds its own worker, then claims chunk starts until the counter passes count.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn {

void parallel_chunks(std::size_t count, std::size_t chunk, std::size_t threads,
                     const std::function<ChunkWorker()>& make_worker) {
  // A chunk of zero would make every claim return the same start, so the loop would never end.
  chunk = std::max<std::size_t>(chunk, 1);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    ChunkWorker work = make_worker();
    while (true) {
      const std::size_t from = next.fetch_add(chunk);
      if (from >= count) return;
      work(from, std::min(count, from + chunk));
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still covers everything
    }
  }
  run();
  // Joining before returning keeps next and make_worker, which run captures by reference, alive
  // for every helper.
  for (auto& helper : helpers) helper.join();
}

}  // namespace tarn
