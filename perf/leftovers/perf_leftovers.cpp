// Times the start-up's clearing of what killed processes left, on a
// workspace of saved runs (default 2,000, each with a run record, a summary
// cache, a results folder and one measurement folder with lat/, bw/ and
// processed/), with the page cache warm, against baselines measured in the
// same run:
//   (a) the part on the main thread, find_workspace_leftovers (one listing of
//       the root), against a plain readdir of the root and against
//       recover_interrupted_runs, which the start-up already runs there
//   (b) the part on the blocking pool, clear_workspace_leftovers with nothing
//       to remove (the usual start), against a plain readdir walk of every
//       folder of every run (the same folders, no names compared)
//   (c) the same with one stale temporary in every run's processed folder
// Usage: perf_leftovers [runs] [files per lat/bw folder] [repeats]
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "state/run_record.h"
#include "state/workspace_leftovers.h"

namespace fs = std::filesystem;

namespace {

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void touch(const fs::path& path, const char* text = "x") { std::ofstream(path, std::ios::binary) << text; }

// Entries of one folder by readdir; with `walk`, every sub-folder too.
size_t plain_listing(int parent, const char* name, bool walk) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  size_t entries = 0;
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    ++entries;
    if (walk && e->d_type == DT_DIR) folders.emplace_back(e->d_name);
  }
  for (const std::string& f : folders) entries += plain_listing(::dirfd(dir), f.c_str(), true);
  ::closedir(dir);
  return entries;
}

Spread timed(int repeats, const std::function<void()>& body) {
  std::vector<double> s;
  for (int i = 0; i < repeats; ++i) {
    const double start = now_s();
    body();
    s.push_back(now_s() - start);
  }
  return spread(s);
}

void print(const char* what, const Spread& s) {
  std::printf("    %-44s %8.2f ms [%.2f, %.2f]\n", what, s.median * 1e3, s.low * 1e3, s.high * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int repeats = argc > 3 ? std::max(3, std::atoi(argv[3])) : 9;
  const fs::path base = fs::temp_directory_path() / ("tarn-perf-leftovers-" + std::to_string(::getpid()));
  const fs::path root = base / "Tarn-2.0";
  std::printf("generating %d runs with 2 x %d point files each in %s ...\n", runs, files, root.c_str());
  tarn::Manifest record;
  record.mode = tarn::RunMode::Full;
  record.status = tarn::RunStatus::Completed;
  std::vector<fs::path> processed;
  for (int r = 0; r < runs; ++r) {
    char name[64];
    std::snprintf(name, sizeof name, "measuring_gui_full_2025-01-01T00-00-00_%d", r);
    const fs::path run = root / name;
    const fs::path m = run / "multisequential";
    fs::create_directories(m / "lat");
    fs::create_directories(m / "bw");
    fs::create_directories(m / "processed");
    fs::create_directories(run / "results");
    if (!tarn::write_run_record(run, record)) return 2;
    touch(run / ".tarn-gui-summary.json");
    touch(run / "results" / "results.png");
    touch(run / "results" / "results.pdf");
    touch(m / "plotter.txt");
    for (const char* f : {"memory_curves.csv", "memory_curves.pdf", "gui-export.json", "tarn_score.json"})
      touch(m / "processed" / f);
    for (int i = 0; i < files; ++i) {
      touch(m / "lat" / ("lat_" + std::to_string(i) + "_0.txt"));
      touch(m / "bw" / ("bw_" + std::to_string(i) + "_0.txt"));
    }
    processed.push_back(m / "processed");
  }
  const int root_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t entries = plain_listing(root_fd, "Tarn-2.0", true);  // also warms the page cache
  std::printf("%zu entries below the root; page cache warm; %d repeats (median [min, max])\n", entries, repeats);

  std::printf("(a) main thread\n");
  const Spread readdir_root = timed(repeats, [&] { (void)plain_listing(root_fd, "Tarn-2.0", false); });
  const Spread recover = timed(repeats, [&] { tarn::recover_interrupted_runs(root); });
  tarn::WorkspaceLeftovers found;
  const Spread find = timed(repeats, [&] { found = tarn::find_workspace_leftovers(root); });
  print("readdir of the root", readdir_root);
  print("recover_interrupted_runs (already at start)", recover);
  print("find_workspace_leftovers", find);
  std::printf("    ratio find / readdir: %.2f; find / recover_interrupted_runs: %.3f\n",
              find.median / readdir_root.median, find.median / recover.median);

  std::printf("(b) blocking pool, nothing to remove\n");
  const Spread walk = timed(repeats, [&] { (void)plain_listing(root_fd, "Tarn-2.0", true); });
  const Spread clear = timed(repeats, [&] { tarn::clear_workspace_leftovers(found); });
  print("readdir walk of every folder", walk);
  print("clear_workspace_leftovers", clear);
  std::printf("    ratio clear / walk: %.2f\n", clear.median / walk.median);

  std::printf("(c) blocking pool, one stale temporary in every run\n");
  std::vector<double> with_stale;
  for (int i = 0; i < repeats; ++i) {
    for (const fs::path& p : processed) touch(p / ".tarn-write-1-0");
    const double start = now_s();
    tarn::clear_workspace_leftovers(found);
    with_stale.push_back(now_s() - start);
  }
  print("clear_workspace_leftovers", spread(with_stale));
  for (const fs::path& p : processed)
    if (fs::exists(p / ".tarn-write-1-0")) return 3;
  std::printf("    ratio clear / walk: %.2f\n", spread(with_stale).median / walk.median);

  ::close(root_fd);
  fs::remove_all(base);
  return 0;
}
