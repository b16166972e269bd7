// Start-up figures of tarn-gui against a bare GTK + WebKitGTK window, measured
// in the same run on an Xvfb display of its own:
//   - exec → the splash window is mapped
//   - exec → the main window is mapped (after the page's frontend_ready)
//   - memory (PSS: shared pages divided among the processes that map them)
//     of the program and its WebKit processes at that point
// and the same exec → mapped time and memory for the bare window (which maps
// once its empty page has loaded). tarn-gui starts as a user with a checkout
// starts it (TARN_ROOT names a compiled stand-in checkout, as scripts/run.sh
// does). Prints every run, the medians with their spread (lowest .. highest)
// and the ratios to the bare window, beside the goals (splash 0.3 s, main
// 1.0 s and at most 1.5 x the bare window, memory 1.3 × bare).
//
//   startup_bench TARN_GUI BARE_WEBVIEW CHECKOUT [RUNS]
#include <cstdio>

#include "bench_support.h"

using namespace bench;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_bench TARN_GUI BARE_WEBVIEW CHECKOUT [RUNS]\n");
    return 2;
  }
  const std::string gui = fs::absolute(argv[1]).string(), bare = fs::absolute(argv[2]).string();
  const std::string checkout = fs::absolute(argv[3]).string();
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;

  std::string display_name;
  pid_t xvfb = start_xvfb(display_name);
  if (xvfb < 0) {
    std::fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  Display* x = open_display(display_name);
  if (!x) {
    std::fprintf(stderr, "startup_bench: cannot open %s\n", display_name.c_str());
    stop_xvfb(xvfb);
    return 1;
  }

  const fs::path scratch = fs::temp_directory_path() / ("tarn-startup-bench-" + std::to_string(getpid()));
  std::vector<double> splash_s, main_s, gui_mb, bare_s, bare_mb;
  std::printf("run  splash_s  main_s  gui_pss_MiB  bare_map_s  bare_pss_MiB\n");
  for (int run = 0; run < runs; ++run) {
    // A fresh home each time: no lock, no settings, no web cache.
    const fs::path home = scratch / ("run" + std::to_string(run));
    fs::create_directories(home);
    Launch g = launch(gui, display_name, home, {{"TARN_ROOT", checkout}});
    auto maps = wait_for_maps(x, {"Starting Tarn", "Tarn Benchmark"}, g.started, 60);
    const long g_pss = tree_pss_kib(g.pid);
    finish(g.pid);

    const fs::path bare_home = scratch / ("bare" + std::to_string(run));
    fs::create_directories(bare_home);
    Launch b = launch(bare, display_name, bare_home);
    auto bare_maps = wait_for_maps(x, {"Bare WebKit"}, b.started, 60);
    const long b_pss = tree_pss_kib(b.pid);
    finish(b.pid);

    if (!maps.count("Starting Tarn") || !maps.count("Tarn Benchmark") || !bare_maps.count("Bare WebKit")) {
      std::printf("%3d  (a window did not appear within 60 s)\n", run + 1);
      continue;
    }
    splash_s.push_back(maps["Starting Tarn"]);
    main_s.push_back(maps["Tarn Benchmark"]);
    gui_mb.push_back(g_pss / 1024.0);
    bare_s.push_back(bare_maps["Bare WebKit"]);
    bare_mb.push_back(b_pss / 1024.0);
    std::printf("%3d  %8.3f  %6.3f  %11.1f  %10.3f  %12.1f\n", run + 1, splash_s.back(), main_s.back(), gui_mb.back(),
                bare_s.back(), bare_mb.back());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  XCloseDisplay(x);
  stop_xvfb(xvfb);

  if (splash_s.empty()) return 1;
  auto line = [](const char* what, const std::vector<double>& v, const char* unit, double bare_median,
                 const char* goal) {
    std::printf("  %-26s %7.3f %s (%.3f .. %.3f)   ratio to bare window %.2f   (goal: %s)\n", what, median(v), unit,
                lowest(v), highest(v), median(v) / bare_median, goal);
  };
  const double mb = median(bare_s), mbm = median(bare_mb);
  std::printf("\nmedians over %zu runs (lowest .. highest)\n", splash_s.size());
  line("exec -> splash mapped", splash_s, "s  ", mb, "within 0.3 s");
  line("exec -> main window shown", main_s, "s  ", mb, "within 1.0 s, at most 1.5 x bare");
  line("memory (PSS) at main", gui_mb, "MiB", mbm, "within 1.3 x bare");
  std::printf("  bare window: exec -> mapped %.3f s (%.3f .. %.3f), memory (PSS) %.1f MiB (%.1f .. %.1f)\n", mb,
              lowest(bare_s), highest(bare_s), mbm, lowest(bare_mb), highest(bare_mb));
  return 0;
}
