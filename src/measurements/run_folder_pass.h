#pragma once
// One pass over a finished run's files, shared by the steps at a run's end
// (the exports, then the run's figures) so that the run folder is searched
// once and each measurement folder's raw files are listed, examined and read
// once. It keeps the measurement folders found below each start folder, the
// curves of each measurement folder as first read, and the metadata of the
// raw files read, which the run's data stamp takes instead of asking again.
//
// What it keeps stays what a fresh read would find while only those steps
// write the run folder: they add "processed" folders, which no search
// enters, and write a processed curves file only where the raw files gave
// the curves (and so are preferred to it).
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "measurements/curve.h"
#include "measurements/point_cache.h"

namespace tarn {

class RunFolderPass {
 public:
  // `find_measurement_folders(start)`, searched on the first call for a start.
  const std::vector<std::filesystem::path>& measurement_folders(const std::filesystem::path& start);

  // `read_curves` of a measurement folder with a fresh point cache, read on
  // the first call for a folder: the curves, and the raw files' point table
  // (empty when the curves came from the processed file or none were read).
  struct FolderCurves {
    Result<std::vector<Curve>> curves;
    std::map<PointKey, PointValue> points;
  };
  const FolderCurves& curves(const std::filesystem::path& folder);

  // The raw files of `folder` (a measurement folder's "bw" or "lat") whose
  // points were read, by name, with their own metadata as the point reader
  // examined them; none when this pass read no measurement folder there.
  using FileStamps = std::unordered_map<std::string, FileStamp>;
  const FileStamps* read_files(const std::filesystem::path& folder) const;

 private:
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> searched_;
  std::map<std::filesystem::path, FolderCurves> read_;
  std::map<std::filesystem::path, FileStamps> files_;
};

}  // namespace tarn
