// Idle cost of tarn-gui on the screen its page rests on after start-up,
// against a bare GTK + WebKitGTK window, measured in the same run on an Xvfb
// display of its own: CPU time of the program with its WebKit processes, and
// of the X server, over SECONDS once the main window has been shown and
// settled, as a percentage of one core; and memory (PSS). Variants:
//   tarn-gui               as shipped (software rendering)
//   animations off         tarn-gui with GTK animations off, which the web
//                          view reports to the page as reduced motion: the
//                          difference is the cost of the screen's animation
//   probe, software        tarn-gui-probe (same program, test build) with
//   probe, accelerated     accelerated compositing off and on
//   bare window            the baseline
// Each variant runs RUNS times; medians with their spread are printed.
//
//   idle_bench TARN_GUI TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [SECONDS] [RUNS]
#include <cstdio>

#include "bench_support.h"
#include "support/perf_goal.h"

using namespace bench;

namespace {

struct Variant {
  std::string name;
  std::string program;
  std::string window;
  std::vector<std::pair<std::string, std::string>> env;
  bool animations_off = false;
  std::vector<double> program_pct{}, x_pct{}, pss_mib{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: idle_bench TARN_GUI TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [SECONDS] [RUNS]\n");
    return 2;
  }
  const std::string gui = fs::absolute(argv[1]).string(), probe = fs::absolute(argv[2]).string();
  const std::string bare = fs::absolute(argv[3]).string(), checkout = fs::absolute(argv[4]).string();
  const double seconds = argc > 5 ? std::max(1.0, std::atof(argv[5])) : 30.0;
  const int runs = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;

  std::string display_name;
  pid_t xvfb = start_xvfb(display_name);
  if (xvfb < 0) {
    std::fprintf(stderr, "idle_bench: Xvfb did not start\n");
    return 1;
  }
  Display* x = open_display(display_name);
  if (!x) {
    stop_xvfb(xvfb);
    return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("tarn-idle-bench-" + std::to_string(getpid()));
  const std::pair<std::string, std::string> root{"TARN_ROOT", checkout};
  const std::pair<std::string, std::string> no_probe_script{"TARN_PROBE_SCRIPT", "/dev/null"};
  std::vector<Variant> variants = {
      {"tarn-gui", gui, "Tarn Benchmark", {root}},
      {"tarn-gui, animations off", gui, "Tarn Benchmark", {root}, true},
      {"probe, software rendering", probe, "Tarn Benchmark", {root, no_probe_script}},
      {"probe, accelerated compositing", probe, "Tarn Benchmark", {root, no_probe_script, {"TARN_PROBE_ACCELERATED", "1"}}},
      {"bare window", bare, "Bare WebKit", {}},
  };
  std::printf("%.0f s of idle per run, %d runs per variant; %% of one core\n", seconds, runs);
  for (int run = 0; run < runs; ++run) {
    for (auto& v : variants) {
      const fs::path home = scratch / (std::to_string(run) + "-" + std::to_string(&v - variants.data()));
      fs::create_directories(home / "config" / "gtk-3.0");
      if (v.animations_off)
        std::ofstream(home / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
      Launch l = launch(v.program, display_name, home, v.env);
      auto maps = wait_for_maps(x, {v.window}, l.started, 60);
      if (!maps.count(v.window)) {
        std::printf("%-32s run %d: the window did not appear within 60 s\n", v.name.c_str(), run + 1);
        finish(l.pid);
        continue;
      }
      // Past the hand-over and the page's entry animations.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const double p0 = tree_cpu_seconds(l.pid), x0 = tree_cpu_seconds(xvfb);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double p1 = tree_cpu_seconds(l.pid), x1 = tree_cpu_seconds(xvfb);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      v.program_pct.push_back(100 * (p1 - p0) / wall);
      v.x_pct.push_back(100 * (x1 - x0) / wall);
      v.pss_mib.push_back(tree_pss_kib(l.pid) / 1024.0);
      finish(l.pid);
      std::printf("%-32s run %d: program %6.2f %%, X server %5.2f %%, PSS %6.1f MiB\n", v.name.c_str(), run + 1,
                  v.program_pct.back(), v.x_pct.back(), v.pss_mib.back());
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  XCloseDisplay(x);
  stop_xvfb(xvfb);

  const Variant& baseline = variants.back();
  std::printf("\nmedians (lowest .. highest); program = the process and its WebKit processes\n");
  for (const auto& v : variants) {
    if (v.program_pct.empty()) continue;
    std::printf("  %-32s program %6.2f %% (%.2f .. %.2f)  X server %5.2f %% (%.2f .. %.2f)  PSS %6.1f MiB (%.1f .. %.1f)",
                v.name.c_str(), median(v.program_pct), lowest(v.program_pct), highest(v.program_pct),
                median(v.x_pct), lowest(v.x_pct), highest(v.x_pct), median(v.pss_mib), lowest(v.pss_mib),
                highest(v.pss_mib));
    if (&v != &baseline && !baseline.program_pct.empty())
      std::printf("  = %.1f x bare", median(v.program_pct) / std::max(1e-9, median(baseline.program_pct)));
    std::printf("\n");
  }
  const Variant& shipped = variants.front();
  if (!shipped.program_pct.empty())
    std::printf("goal: at most 1 %% of one core for the program on the screen it rests on: %s (%s, median %.2f %%)\n",
                tarn::perf::verdict(median(shipped.program_pct) <= 1), shipped.name.c_str(),
                median(shipped.program_pct));
  return 0;
}
