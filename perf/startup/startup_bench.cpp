// Start-up figures of tarn-gui against a bare GTK + WebKitGTK window, measured
// in the same run on an Xvfb display of its own:
//   - exec → the splash window is mapped
//   - exec → the main window is mapped (after the page's frontend_ready):
//     what it shows then is the waiting screen "Reading your memory system"
//     while the system check runs, not yet the home screen
//   - memory (PSS: shared pages divided among the processes that map them)
//     of the program and its WebKit processes at that point
// and the same exec → mapped time and memory for the bare window (which maps
// once its empty page has loaded); then
//   - exec → the home screen drawn, its system check card filled (the probe
//     build, tarn-gui with a page script that reports, two animation frames
//     after the card came), against exec → a trivial page drawn in the bare
//     window (its own script reports two animation frames after the load).
//     Both render in software, as tarn-gui does.
// tarn-gui starts as a user with a checkout starts it (TARN_ROOT names a
// compiled stand-in checkout, as scripts/run.sh does); every start has a
// fresh home. Prints every run, the medians with their spread (lowest ..
// highest) and the ratios to the bare window, beside the goals (splash
// 0.3 s, main 1.0 s and at most 1.5 x the bare window, memory 1.3 × bare)
// with whether each was met.
//
//   startup_bench TARN_GUI TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [RUNS]
#include <cstdio>

#include "bench_support.h"
#include "support/perf_goal.h"

using namespace bench;

#ifndef TARN_HOME_PROBE_SCRIPT
#error "TARN_HOME_PROBE_SCRIPT names perf/home/home_probe.js"
#endif

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_bench TARN_GUI TARN_GUI_PROBE BARE_WEBVIEW CHECKOUT [RUNS]\n");
    return 2;
  }
  const std::string gui = fs::absolute(argv[1]).string(), probe = fs::absolute(argv[2]).string();
  const std::string bare = fs::absolute(argv[3]).string(), checkout = fs::absolute(argv[4]).string();
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;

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
  std::vector<double> splash_s, main_s, gui_mb, bare_s, bare_mb, home_s, drawn_s;
  std::printf("run  splash_s  main_s  gui_pss_MiB  bare_map_s  bare_pss_MiB  home_drawn_s  bare_drawn_s\n");
  for (int run = 0; run < runs; ++run) {
    // A fresh home each time: no lock, no settings, no web cache.
    auto home_for = [&](const std::string& what) {
      const fs::path home = scratch / (what + std::to_string(run));
      fs::create_directories(home);
      return home;
    };
    Launch g = launch(gui, display_name, home_for("gui"), {{"TARN_ROOT", checkout}});
    auto maps = wait_for_maps(x, {"Starting Tarn", "Tarn Benchmark"}, g.started, 60);
    const long g_pss = tree_pss_kib(g.pid);
    finish(g.pid);

    Launch b = launch(bare, display_name, home_for("bare"));
    auto bare_maps = wait_for_maps(x, {"Bare WebKit"}, b.started, 60);
    const long b_pss = tree_pss_kib(b.pid);
    finish(b.pid);

    const fs::path probe_home = home_for("probe");
    const fs::path probe_out = probe_home / "probe.jsonl";
    Launch p = launch(probe, display_name, probe_home,
                      {{"TARN_ROOT", checkout}, {"TARN_PROBE_SCRIPT", TARN_HOME_PROBE_SCRIPT},
                       {"TARN_PROBE_OUT", probe_out.string()}});
    const double home = wait_for_report(probe_out, "home", "not-home", p.started, 60);
    finish(p.pid);

    const fs::path drawn_home = home_for("drawn");
    const fs::path drawn_out = drawn_home / "drawn.jsonl";
    Launch d = launch(bare, display_name, drawn_home, {}, {"--drawn", drawn_out.string()});
    const double drawn = wait_for_report(drawn_out, "drawn", "", d.started, 60);
    finish(d.pid);

    if (!maps.count("Starting Tarn") || !maps.count("Tarn Benchmark") || !bare_maps.count("Bare WebKit") ||
        home < 0 || drawn < 0) {
      std::printf("%3d  (a window or a page did not appear within 60 s)\n", run + 1);
      continue;
    }
    splash_s.push_back(maps["Starting Tarn"]);
    main_s.push_back(maps["Tarn Benchmark"]);
    gui_mb.push_back(g_pss / 1024.0);
    bare_s.push_back(bare_maps["Bare WebKit"]);
    bare_mb.push_back(b_pss / 1024.0);
    home_s.push_back(home);
    drawn_s.push_back(drawn);
    std::printf("%3d  %8.3f  %6.3f  %11.1f  %10.3f  %12.1f  %12.3f  %12.3f\n", run + 1, splash_s.back(),
                main_s.back(), gui_mb.back(), bare_s.back(), bare_mb.back(), home_s.back(), drawn_s.back());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  XCloseDisplay(x);
  stop_xvfb(xvfb);

  if (splash_s.empty()) return 1;
  auto line = [](const char* what, const std::vector<double>& v, const char* unit, double bare_median,
                 const char* goal, bool met) {
    std::printf("  %-44s %7.3f %s (%.3f .. %.3f)   ratio to bare window %.2f", what, median(v), unit, lowest(v),
                highest(v), median(v) / bare_median);
    if (goal)
      std::printf("   (goal: %s: %s)", goal, tarn::perf::verdict(met));
    std::printf("\n");
  };
  const double mb = median(bare_s), mbm = median(bare_mb), md = median(drawn_s);
  std::printf("\nmedians over %zu runs (lowest .. highest)\n", splash_s.size());
  line("exec -> splash mapped", splash_s, "s  ", mb, "within 0.3 s", median(splash_s) <= 0.3);
  line("exec -> main window shown (waiting screen)", main_s, "s  ", mb, "within 1.0 s, at most 1.5 x bare",
       median(main_s) <= 1.0 && median(main_s) <= 1.5 * mb);
  line("memory (PSS) at main", gui_mb, "MiB", mbm, "within 1.3 x bare", median(gui_mb) <= 1.3 * mbm);
  line("exec -> home screen drawn", home_s, "s  ", md, nullptr, true);
  std::printf("  bare window: exec -> mapped %.3f s (%.3f .. %.3f), memory (PSS) %.1f MiB (%.1f .. %.1f)\n", mb,
              lowest(bare_s), highest(bare_s), mbm, lowest(bare_mb), highest(bare_mb));
  std::printf("  bare window: exec -> trivial page drawn %.3f s (%.3f .. %.3f); the home screen's ratio is against "
              "this\n",
              md, lowest(drawn_s), highest(drawn_s));
  return 0;
}
