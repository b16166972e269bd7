// Progress, stages and the output tail of a run, and the reading of the
// benchmark's output lines.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "core/utf8.h"
#include "paths/workspace.h"
#include "runner/run_context.h"

namespace tarn {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Drops trailing blanks so that a line of only blanks counts as empty and is left out of the tail
// entirely.
std::string_view trim_end(std::string_view s) { return trim_end_if(s, is_ascii_blank); }
std::string_view trim(std::string_view s) { return trim_if(s, is_ascii_blank); }

// Every text that goes into an event passes through here, so at most kEventTextBytes bytes of it
// reach the page, cut between two characters.
std::string event_text(std::string_view text) { return std::string(utf8_prefix(text, kEventTextBytes)); }

// Raises the context's fraction to `f` (never lowers it; a NaN current value
// is replaced).
void raise_fraction(RunContext& context, double f) {
  // A comparison with NaN is always false, so without the isnan test a NaN fraction could never be
  // raised again.
  if (std::isnan(context.progress_fraction) || f > context.progress_fraction) context.progress_fraction = f;
}

// A decimal number that is finite and above zero, or none.
std::optional<double> positive_number(std::string_view word) {
  // std::from_chars rejects a leading '+', so one is skipped by hand. The whole word must be
  // consumed, so "0.8x" gives none. The finite test rejects "inf" and "nan", and zero or negative
  // values give none too.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

void emit_run_stage(const ShellHandle& shell, const std::string& text, const std::string& detail,
                    StageProgress progress) {
  Json payload = Json::object();
  payload["text"] = event_text(text);
  payload["detail"] = event_text(detail);
  payload["determinate"] = progress == StageProgress::Determinate;
  // The payload is built even without a shell; nothing is sent then.
  if (shell) shell->emit("run:stage", payload);
}

void emit_run_progress(const ShellHandle& shell, double fraction, const std::string& eta,
                       std::optional<double> seconds_per_point) {
  Json payload = Json::object();
  payload["fraction"] = json_number(fraction);
  payload["eta"] = event_text(eta);
  payload["secondsPerPoint"] = json_number(seconds_per_point);
  if (shell) shell->emit("run:progress", payload);
}

void report_run_progress(RunContext& context, double fraction, const std::string& eta) {
  // A NaN fraction leaves the stored one alone, but the current fraction is still emitted with the
  // new ETA.
  if (!std::isnan(fraction)) raise_fraction(context, std::clamp(fraction, 0.0, 1.0));
  emit_run_progress(context.shell, context.progress_fraction, eta, std::nullopt);
}

void push_output_tail(RunContext& context, const std::string& line) {
  context.output_tail.push_back(line);
  while (context.output_tail.size() > kOutputTailLines) context.output_tail.pop_front();
}

std::vector<std::string> base_benchmark_arguments(const std::filesystem::path& folder) {
  return {"--multiseq", "--folder=" + folder.string()};
}

void emit_run_stale(const RunContext& context) {
  const std::string program =
      (context.workspace ? context.workspace->benchmark_binary() : Workspace().benchmark_binary()).string();
  if (context.shell)
    context.shell->emit("run:stale", Json("The benchmark stopped because " + program + " was no longer there."));
}

void handle_benchmark_line(RunContext& context, const std::string& raw) {
  std::string_view line = trim_end(raw);
  if (line.empty()) return;
  push_output_tail(context, std::string(line));

  // Only the first '%' counts. If no digit stands right before it, the line reaches only the tail
  // and no progress event is sent, even when a later '%' has digits.
  auto percent = line.find('%');
  if (percent == std::string_view::npos) return;
  std::size_t digits_start = percent;
  while (digits_start > 0 && line[digits_start - 1] >= '0' && line[digits_start - 1] <= '9') --digits_start;
  if (digits_start == percent) return;
  // A run of digits always reads as a number; one too large for a double is
  // infinitely large, and the span caps it below.
  double percentage = 0;
  auto read = std::from_chars(line.data() + digits_start, line.data() + percent, percentage);
  if (read.ec == std::errc::result_out_of_range) percentage = HUGE_VAL;

  std::string eta;
  if (auto at = line.find("ETA: "); at != std::string_view::npos) {
    // 5 skips "ETA: ". The estimate runs to the first '(' or the line's end, trimmed. For "42%
    // ETA: 1m 3s (0.8 s/pt)" that gives "1m 3s".
    std::string_view after = line.substr(at + 5);
    eta = std::string(trim(after.substr(0, after.find('('))));
  }

  std::optional<double> seconds_per_point;
  if (auto at = line.find(" s/pt)"); at != std::string_view::npos) {
    // The number is the last blank-separated word before " s/pt)", with any leading '(' removed.
    // In the line above, "(0.8" becomes 0.8.
    std::string_view before = trim_end(line.substr(0, at));
    auto space = before.find_last_of(kBlanks);
    std::string_view word = space == std::string_view::npos ? before : before.substr(space + 1);
    while (!word.empty() && word.front() == '(') word.remove_prefix(1);
    seconds_per_point = positive_number(word);
  }

  // The child's percentage is mapped into this child's slice of the bar. With base 0.2, span 0.5
  // and 42 %, f = 0.2 + 0.5 × 0.42 = 0.41. A HUGE_VAL percentage is capped at 1, giving base +
  // span.
  double f = context.progress_base + context.progress_span * std::min(std::max(percentage / 100.0, 0.0), 1.0);
  // f can still be NaN when base or span is NaN; such a value never moves the fraction.
  if (!std::isnan(f)) raise_fraction(context, std::clamp(f, 0.0, 1.0));
  emit_run_progress(context.shell, context.progress_fraction, eta, seconds_per_point);
}

std::vector<std::string> filtered_error_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final piece without a line feed is still a line; text ending in a line feed adds no empty
  // line after it.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // Only a carriage return that stands right before a line feed goes.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // Lines that hold only blanks are dropped, but kept lines keep their own blanks.
    if (trim(line).empty()) continue;
    if (line.find("job control turned off") != std::string::npos ||
        line.find("no job control in this shell") != std::string::npos ||
        line.find("cannot set terminal process group") != std::string::npos)
      continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string benchmark_failure_text(int exit_code, const std::deque<std::string>& tail) {
  std::string text = "The benchmark exited with code " + std::to_string(exit_code) + ".";

  std::string joined;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i) joined += '\n';
    joined += tail[i];
  }
  std::string lower = joined;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  auto has = [&](const char* needle) { return lower.find(needle) != std::string::npos; };
  // The counter-rights hint wins over the permission hint when both match; at most one hint is
  // added.
  if (has("not elevated") || has("administrator-only") || has("rdmsr") || has("not running as administrator")) {
    text +=
        "\n\nTarn could not read the memory controller's counters, which needs counter access rights on Linux. "
        "Close the app, start Tarn as root or as a user granted \u2018CAP_PERFMON\u2019 or \u2018CAP_SYS_RAWIO\u2019, "
        "then retry.";
  } else if (has("perf_event_paranoid") || has("permission denied")) {
    text +=
        "\n\nTarn needs access to the system-wide hardware performance counters. Ask an administrator to allow "
        "that access, then retry.";
  }

  text += "\n\n";
  // Quotes at most the last 12 tail lines. With an empty tail the text ends in the two line feeds.
  std::size_t first = tail.size() > 12 ? tail.size() - 12 : 0;
  for (std::size_t i = first; i < tail.size(); ++i) {
    if (i != first) text += '\n';
    text += event_text(tail[i]);
  }
  return text;
}

}  // namespace tarn
