// Times the results commands, each against a fair baseline measured in the
// same run:
//   (a) load_metrics on a detailed run (51 x 600 points, raw files) against
//       a plain single-thread loop that reads the same files, and `cat`;
//       elapsed and CPU time of the process
//   (b) list_runs, one page, over 100, 1,000 and 10,000 saved runs: the first
//       (cold) listing, which loads the page's runs and writes their summary
//       caches, and warm listings, against plain listings of the root
//       (readdir alone, and readdir + lstat of every entry)
//   (c) a page of 24 lite runs with their raw files, cold and warm
// Usage: perf_results [repeats]
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/load_run.h"
#include "state/run_record.h"
#include "support/generated_run.h"
#include "support/perf_goal.h"

using namespace tarn::perf;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// readdir of a folder, and lstat of every entry when `with_metadata`.
size_t plain_listing(const fs::path& folder, bool with_metadata) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) std::exit(8);
  size_t folders = 0;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (!with_metadata)
      folders += entry->d_type == DT_DIR;
    else if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      ++folders;
  }
  ::closedir(dir);
  return folders;
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const fs::path base = fs::temp_directory_path() / ("tarn-perf-results-" + std::to_string(::getpid()));
  fs::remove_all(base);
  auto state = std::make_shared<tarn::RunState>();

  // (a) load_metrics on a detailed run.
  {
    const fs::path root = base / "detailed" / "Tarn-2.0";
    const fs::path run = root / "measuring_gui_full_2025-01-01T00-00-00";
    std::printf("generating %d x %d points in %s ...\n", kRatios, kPauses, run.c_str());
    const std::vector<std::string> names = generate_folder(run / "multisequential");
    const tarn::WorkspaceRootGetter getter = [&] { return root; };
    time_cat(run / "multisequential", names);  // warm the page cache

    std::vector<double> loop_s, cat_s, load_s, load_cpu_s, loop_cpu_s;
    size_t answer_bytes = 0;
    for (int i = 0; i < repeats; ++i) {
      cat_s.push_back(time_cat(run / "multisequential", names));
      double cpu = cpu_seconds();
      loop_s.push_back(seconds_of([&] { read_loop(run / "multisequential", names); }));
      loop_cpu_s.push_back(cpu_seconds() - cpu);
      cpu = cpu_seconds();
      load_s.push_back(seconds_of([&] {
        auto metrics = tarn::load_metrics(run.string(), getter);
        if (!metrics) std::exit(9);
        answer_bytes = tarn::json_text(*metrics).size();
      }));
      load_cpu_s.push_back(cpu_seconds() - cpu);
    }
    const Spread loop = spread(loop_s), cat = spread(cat_s), load = spread(load_s);
    std::printf("(a) load_metrics, %zu raw files, answer %zu bytes, %d repeats (median [min, max])\n", names.size(),
                answer_bytes, repeats);
    std::printf("    plain read loop:  %7.1f ms [%.1f, %.1f]  CPU %.1f ms\n", loop.median * 1e3, loop.low * 1e3,
                loop.high * 1e3, spread(loop_cpu_s).median * 1e3);
    std::printf("    cat:              %7.1f ms [%.1f, %.1f]\n", cat.median * 1e3, cat.low * 1e3, cat.high * 1e3);
    std::printf("    load_metrics:     %7.1f ms [%.1f, %.1f]  CPU %.1f ms\n", load.median * 1e3, load.low * 1e3,
                load.high * 1e3, spread(load_cpu_s).median * 1e3);
    std::printf("    ratio load_metrics / read loop: %.2f (goal <= 3: %s); / cat: %.2f\n", load.median / loop.median,
                verdict(load.median / loop.median <= 3), load.median / cat.median);
  }

  // (b) list_runs over many saved runs.
  std::printf("(b) list_runs, first page of 24, runs without record (figures from the summary cache)\n");
  for (int count : {100, 1000, 10000}) {
    const fs::path root = base / ("catalogue-" + std::to_string(count)) / "Tarn-2.0";
    for (int i = 0; i < count; ++i)
      generate_small_run(root / ("measuring_gui_full_" + tarn::format_folder_stamp(1700000000 + 60LL * i)));
    const tarn::WorkspaceRootGetter getter = [&] { return root; };
    plain_listing(root, true);

    tarn::RunsQuery first;
    const double cold = seconds_of([&] {
      if (!tarn::list_runs(first, state, getter)) std::exit(10);
    });
    std::vector<double> warm_s, listing_s, readdir_s;
    for (int i = 0; i < repeats; ++i) {
      readdir_s.push_back(seconds_of([&] { plain_listing(root, false); }));
      listing_s.push_back(seconds_of([&] { plain_listing(root, true); }));
      warm_s.push_back(seconds_of([&] {
        auto page = tarn::list_runs(first, state, getter);
        if (!page || (*page)["runs"].size() != 24) std::exit(11);
      }));
    }
    const Spread warm = spread(warm_s), listing = spread(listing_s), names = spread(readdir_s);
    std::printf("    %5d runs: cold %7.2f ms | warm %7.2f ms [%.2f, %.2f] | plain readdir %6.2f ms, readdir + lstat "
                "%6.2f ms | warm - readdir %6.2f ms\n",
                count, cold * 1e3, warm.median * 1e3, warm.low * 1e3, warm.high * 1e3, names.median * 1e3,
                listing.median * 1e3, (warm.median - names.median) * 1e3);
  }
  // (c) warm pages of full-size runs: the stamp reads every file's metadata.
  {
    const fs::path root = base / "lite-runs" / "Tarn-2.0";
    for (int i = 0; i < 24; ++i)
      generate_folder(root / ("measuring_gui_full_" + tarn::format_folder_stamp(1700000000 + 60LL * i)) /
                          "multisequential",
                      15);
    const tarn::WorkspaceRootGetter getter = [&] { return root; };
    tarn::RunsQuery first;
    const double cold = seconds_of([&] {
      if (!tarn::list_runs(first, state, getter)) std::exit(12);
    });
    std::vector<double> warm_s;
    for (int i = 0; i < repeats; ++i)
      warm_s.push_back(seconds_of([&] {
        if (!tarn::list_runs(first, state, getter)) std::exit(13);
      }));
    const Spread warm = spread(warm_s);
    std::printf("(c) list_runs, a page of 24 lite runs with raw files (1,530 files each): cold %.1f ms | warm %.2f ms "
                "[%.2f, %.2f]\n",
                cold * 1e3, warm.median * 1e3, warm.low * 1e3, warm.high * 1e3);
  }
  fs::remove_all(base);
  return 0;
}
