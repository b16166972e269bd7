// Times the system check's reading of a dry run on the largest output it
// keeps (the last 1 MiB of standard output and of standard error): the whole
// report (parse, groups, issues, diagnosis) and the diagnosis alone, on an
// output in which no known cause and no reason occurs, so every row of the
// table is searched and every line is looked at. The baseline, measured in
// the same run, is the least any diagnosis must do: lower-case the text once
// and search it once per needle.
// Usage: perf_syscheck [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "setup/counter_diagnosis.h"
#include "setup/system_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::CounterSettingReading;

constexpr std::size_t kStreamLimit = 1024 * 1024;

// A report with the usual sections, then filler lines in the report's own
// shape, cut to the stream limit.
std::string dry_run_output(const char* salt) {
  std::string text =
      "System\n  OS: Linux 6.1\n  CPU: Intel Xeon Gold 6430\n  Architecture: x86_64\n  Cores: 32\n"
      "Memory Configuration\n  Type: DDR5\n  Channels: 8 x 64-bit\n  Huge pages: disabled\n"
      "Counter Discovery Results\n  Read Events: none\n  Performance counter access: FAILED\n";
  for (int i = 0; text.size() < kStreamLimit; ++i)
    text += "  \xe2\x95\x91 Probe " + std::to_string(i) + " of uncore_imc_" + salt +
            ": event list holds no memory-controller counters here \xe2\x95\x91\n";
  text.resize(kStreamLimit);
  return text;
}

struct Figures {
  double median_ms, low_ms, high_ms;
};

Figures time_it(int repeats, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void print(const char* name, const Figures& f, const Figures& baseline) {
  std::printf("%-34s median %8.2f ms  (min %8.2f, max %8.2f)  %5.2fx baseline\n", name, f.median_ms, f.low_ms,
              f.high_ms, f.median_ms / baseline.median_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::string out = dry_run_output("out"), err = dry_run_output("err");
  const std::string raw = out + err;
  volatile std::size_t sink = 0;

  const Figures baseline = time_it(repeats, [&] {
    std::string lowered = raw;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& row : tarn::diagnosis_table())
      for (auto needle : row.needles) sink = sink + lowered.find(needle);
  });
  const Figures diagnosis = time_it(repeats, [&] {
    auto d = tarn::diagnose_counter_access(raw, tarn::PerfParanoid{});
    sink = sink + (d ? 1 : 0);
  });
  const Figures report = time_it(repeats, [&] {
    auto r = tarn::system_report_from_dry_run(0, out, err, CounterSettingReading{});
    sink = sink + r.issues.size();
  });

  std::printf("output: %zu bytes, %d repeats\n", raw.size(), repeats);
  print("baseline (lower once, find each)", baseline, baseline);
  print("diagnose_counter_access", diagnosis, baseline);
  print("system_report_from_dry_run", report, baseline);
  return sink == 0 ? 0 : 0;
}
