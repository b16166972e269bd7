// The reads a run's end shares: measurement folder searches, curves and the
// metadata of the raw files read.
#include "measurements/run_folder_pass.h"

#include <utility>

#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "measurements/raw_files.h"

namespace tarn {
namespace fs = std::filesystem;

const std::vector<fs::path>& RunFolderPass::measurement_folders(const fs::path& start) {
  auto found = searched_.find(start);
  if (found == searched_.end()) found = searched_.emplace(start, find_measurement_folders(start)).first;
  return found->second;
}

const RunFolderPass::FolderCurves& RunFolderPass::curves(const fs::path& folder) {
  auto found = read_.find(folder);
  if (found != read_.end()) return found->second;
  LiveCurveCache cache;
  cache.keep_read_files = true;
  // Braced initialisers run in order: the curves are read before the table
  // is taken.
  FolderCurves read{read_curves(folder, cache), std::move(cache.points)};
  files_[folder / kBandwidthFolderName] = std::move(cache.read_bandwidth_files);
  files_[folder / kLatencyFolderName] = std::move(cache.read_latency_files);
  return read_.emplace(folder, std::move(read)).first->second;
}

const RunFolderPass::FileStamps* RunFolderPass::read_files(const fs::path& folder) const {
  auto found = files_.find(folder);
  return found == files_.end() ? nullptr : &found->second;
}

}  // namespace tarn
