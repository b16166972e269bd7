/*
 * Reads the TARN_STANDIN_* environment variables into one Knobs value and provides the waits those
 * knobs ask for. A value that cannot be used never stops the read: the field keeps its default and
 * one sentence goes into knobs.problems, which main prints before exiting with 2.
 */
#include "tarn/env.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "tarn/text.h"

namespace tarn {

namespace {

// Unset gives nullopt, but a variable set to the empty string gives an empty string; the helpers
// below treat empty as unset, while direct callers such as the help text keep it.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Any non-empty value other than exactly 0 is true, so 'false' or 'no' also switches a flag on.
bool flag(const char* name) {
  auto value = variable(name);
  return value && !value->empty() && *value != "0";
}

// Blanks are trimmed before the range check, but the problem quotes the raw value;
// TARN_STANDIN_HELP_EXIT=300 reports 'from 0 to 255, not '300'' and leaves help_exit unset.
std::optional<long long> count(const char* name, long long minimum, long long maximum, Knobs& knobs) {
  auto value = variable(name);
  if (!value || value->empty()) return std::nullopt;
  auto number = parse_integer(trim(*value));
  if (!number || *number < minimum || *number > maximum) {
    knobs.problems.push_back(std::string(name) + " must be a whole number from " + std::to_string(minimum) +
                             " to " + std::to_string(maximum) + ", not '" + *value + "'.");
    return std::nullopt;
  }
  return number;
}

// An empty path counts as unset; an unreadable file is reported and also leaves the field unset.
std::optional<std::string> file_text(const char* name, Knobs& knobs) {
  auto path = variable(name);
  if (!path || path->empty()) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) knobs.problems.push_back(std::string(name) + " names a file that cannot be read: " + *path);
  return text;
}

// Zero, negatives and text that is not a plain number are reported and leave target at its
// default.
void positive_decimal(const char* name, double& target, Knobs& knobs) {
  auto value = variable(name);
  if (!value || value->empty()) return;
  auto number = parse_decimal(trim(*value));
  if (!number || *number <= 0) {
    knobs.problems.push_back(std::string(name) + " must be a number above 0, not '" + *value + "'.");
    return;
  }
  target = *number;
}

// Unlike the other readers a fact never reports a problem; text that trims to nothing counts as
// unset.
std::optional<std::string> fact(const char* name) {
  auto value = variable(name);
  if (!value) return std::nullopt;
  std::string text = trim(*value);
  // A fact becomes a plotter line: keep it on one line.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Knobs read_knobs() {
  Knobs knobs;
  knobs.synthetic = flag("TARN_STANDIN_SYNTHETIC");
  knobs.point_ms = count("TARN_STANDIN_POINT_MS", 0, 86400000, knobs);
  knobs.help_text = file_text("TARN_STANDIN_HELP_FILE", knobs);
  // The text overrides the help file even when it is empty, yet the file is still read and still
  // reported when unreadable.
  if (auto text = variable("TARN_STANDIN_HELP_TEXT")) knobs.help_text = *text;
  if (auto code = count("TARN_STANDIN_HELP_EXIT", 0, 255, knobs)) knobs.help_exit = static_cast<int>(*code);
  knobs.hang_help = flag("TARN_STANDIN_HANG_HELP");
  knobs.dry_run_text = file_text("TARN_STANDIN_DRY_RUN_FILE", knobs);
  if (auto code = count("TARN_STANDIN_DRY_RUN_EXIT", 0, 255, knobs)) knobs.dry_run_exit = static_cast<int>(*code);
  knobs.hang_dry_run = flag("TARN_STANDIN_HANG_DRY_RUN");
  if (auto path = variable("TARN_STANDIN_DRY_RUN_HOLD"); path && !path->empty()) knobs.dry_run_hold = *path;
  knobs.fail_after = count("TARN_STANDIN_FAIL_AFTER", 0, 1LL << 40, knobs);
  knobs.fail_message = variable("TARN_STANDIN_FAIL_MESSAGE");
  // The minimum of 1 keeps a requested failure from exiting with 0.
  if (auto code = count("TARN_STANDIN_FAIL_EXIT", 1, 255, knobs)) knobs.fail_exit = static_cast<int>(*code);
  knobs.hang_after = count("TARN_STANDIN_HANG_AFTER", 0, 1LL << 40, knobs);
  if (auto command = variable("TARN_STANDIN_LEAVE_BEHIND"); command && !command->empty()) knobs.leave_behind = command;
  if (auto path = variable("TARN_STANDIN_HANG_MARK"); path && !path->empty()) knobs.hang_mark = *path;
  if (auto name = variable("TARN_STANDIN_PATTERN_DIR"); name && !name->empty()) {
    if (*name == "." || *name == ".." || name->find('/') != std::string::npos)
      knobs.problems.push_back("TARN_STANDIN_PATTERN_DIR must be a plain folder name, not '" + *name + "'.");
    else
      knobs.pattern_dir = *name;
  }
  knobs.mem_type = fact("TARN_STANDIN_MEM_TYPE");
  knobs.mem_freq = fact("TARN_STANDIN_MEM_FREQ");
  knobs.channels = fact("TARN_STANDIN_CHANNELS");
  knobs.bus_width = fact("TARN_STANDIN_BUS_WIDTH");
  // At least 2, because main gives all but one of the threads to traffic.
  knobs.threads = count("TARN_STANDIN_THREADS", 2, 4096, knobs);
  knobs.buffer_mb = count("TARN_STANDIN_BUFFER_MB", 1, 1 << 20, knobs);
  positive_decimal("TARN_STANDIN_SYNTHETIC_PEAK_GBS", knobs.synthetic_peak_gbs, knobs);
  positive_decimal("TARN_STANDIN_SYNTHETIC_IDLE_NS", knobs.synthetic_idle_ns, knobs);
  return knobs;
}

// C++ and C streams are flushed before the mark file is created empty, so whoever sees the mark
// also sees the earlier output; pause() sits in a loop because it returns after each handled
// signal.
void hang_forever(const Knobs& knobs) {
  std::cout.flush();
  std::fflush(nullptr);
  if (knobs.hang_mark) std::ofstream(*knobs.hang_mark).flush();
  for (;;) pause();
}

// Polls every 20 ms; an error while checking counts as the file being gone and ends the wait.
void wait_for_dry_run_hold(const Knobs& knobs) {
  if (!knobs.dry_run_hold) return;
  std::error_code ec;
  while (std::filesystem::exists(*knobs.dry_run_hold, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarn
