// The clone thread and its progress and masking rules.
#include "setup/clone_thread.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "paths/workspace.h"
#include "setup/installation.h"

namespace tarn {

namespace {

// The percentage of a line: the run of ASCII digits right before its first
// "%". A decimal point ends the run, so "12.5%" reads as 5.
std::optional<double> line_percentage(std::string_view line) {
  const std::size_t percent = line.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  std::size_t start = percent;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  // A "%" with no digit right before it, such as "100 %" or a "%" at the start of the line, gives
  // none, and on_line then ignores the whole line. For "Receiving objects:  45% (9/20)" the walk
  // back stops at the space and the run is "45".
  if (start == percent) return std::nullopt;
  // Read digit by digit: an absurdly long run becomes a huge number, not a
  // parse failure.
  double value = 0;
  for (std::size_t i = start; i < percent; ++i) value = value * 10 + (line[i] - '0');
  return value;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The first phase word found in the lowered line decides which slice of the bar the fraction p
// fills. "Counting" and "enumerating" come first, then "compressing", receiving/fetching, and
// resolving/checkout. For example, "receiving objects: 40%" gives 0.30 + 0.55 * 0.4 = 0.52. A line
// with no known word falls into 0.05 to 0.10. A huge digit run makes p far above 1, so the value
// can pass the slice's end.
double phase_value(const std::string& lowered, double p) {
  if (contains(lowered, "enumerating") || contains(lowered, "counting")) return 0.05 + 0.10 * p;
  if (contains(lowered, "compressing")) return 0.15 + 0.15 * p;
  if (contains(lowered, "receiving") || contains(lowered, "fetching")) return 0.30 + 0.55 * p;
  if (contains(lowered, "resolving") || contains(lowered, "checkout")) return 0.85 + 0.05 * p;
  return 0.05 + 0.05 * p;
}

// The label follows the same words as phase_value. Counting, compressing and unknown lines all
// read "Preparing the download", so the label only changes when receiving or resolving starts.
const char* progress_text(const std::string& lowered) {
  if (contains(lowered, "receiving") || contains(lowered, "fetching")) return "Downloading Tarn";
  if (contains(lowered, "resolving") || contains(lowered, "checkout")) return "Preparing the checkout";
  return "Preparing the download";
}

// Builds a new string in one left-to-right pass, so text inserted by `to` is never searched again.
// Matches do not overlap. An empty `from` would match at every position, so it leaves the text
// unchanged.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

// A line without a percentage changes nothing and sends no event. Otherwise running_ keeps the
// larger of its old value and the new one, so a later line that maps lower cannot pull the bar
// back. The result sent is capped at 0.9, leaving room for the later 0.94 and 1.0 steps. Trace:
// "Compressing objects: 100%" gives 0.30, "Receiving objects: 0%" also 0.30, "Receiving objects:
// 100%" 0.85, and "Resolving deltas: 100%" 0.90.
std::optional<std::pair<std::string, double>> CloneProgress::on_line(std::string_view line) {
  const auto percentage = line_percentage(line);
  if (!percentage) return std::nullopt;
  const std::string lowered = ascii_lower(line);
  const double value = phase_value(lowered, *percentage / 100);
  if (!std::isnan(value)) running_ = std::max(running_, value);
  return std::make_pair(std::string(progress_text(lowered)), std::min(running_, 0.9));
}

namespace {

// The address without what stands between "://" and the first "@" after it,
// and the credentials themselves with their "@" (empty when there are none).
std::pair<std::string, std::string_view> split_credentials(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return {std::string(address), {}};
  std::string_view rest = address.substr(scheme_end + 3);
  std::string_view credentials;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    credentials = rest.substr(0, at + 1);
    rest = rest.substr(at + 1);
  }
  // The credentials view points into `address`, so the caller must keep that text alive for as
  // long as it uses `.second`.
  return {std::string(address.substr(0, scheme_end)) + "://" + std::string(rest), credentials};
}

}  // namespace

std::string address_without_credentials(std::string_view address) { return split_credentials(address).first; }

std::string mask_repository_credentials(std::string_view text, std::string_view address) {
  const auto [masked_address, credentials] = split_credentials(address);
  std::string out(text);
  replace_all(out, address, masked_address);
  // git and ssh also name the account on its own ("user:token@host").
  if (credentials.size() > 1) replace_all(out, credentials, "");
  return out;
}

void clone_repository(ShellHandle shell_handle, std::string address, std::filesystem::path destination,
                      std::filesystem::path data_folder, std::shared_ptr<Workspace> workspace,
                      std::shared_ptr<SetupState> setup, SetupLimits limits) {
  Shell& shell = *shell_handle;
  // The 0.01 here equals CloneProgress's starting value, so the first bar updates from git never
  // fall below it.
  emit_setup_progress(shell, kCloneOperation, "Connecting to the Tarn repository", 0.01);

  auto outcome = run_setup_work([&]() -> Result<std::filesystem::path> {
    ChildCommand git;
    git.program = "git";
    // "--" ends the option list, so an address that begins with '-' is passed to git as the
    // repository and not read as an option.
    git.args = {"clone", "--progress", "--", address, destination.string()};
    // git must never wait for credentials typed on a console.
    git.env = {{"GIT_TERMINAL_PROMPT", std::string("0")}};
    OutputTail tail;
    CloneProgress progress;
    // The limit is the clone_seconds setting. The error lambda puts kGitUnavailablePrefix in front
    // of the error text from running the child. The tail keeps the last output for a failure
    // message. Each output line is fed to the progress bar, and a setup event is sent only when
    // the line carried a percentage.
    const int exit_code = TRY(run_setup_child(
        *setup, git, limits.clone_seconds, [](const std::string& err) { return kGitUnavailablePrefix + err; }, tail,
        [&](const std::string& line) {
          if (auto step = progress.on_line(line))
            emit_setup_progress(shell, kCloneOperation, step->first, step->second);
        }));
    if (exit_code != 0) {
      // Only the kept tail of git's output is reported, with the address and its credentials
      // masked and the outer white space trimmed. If nothing is left, the fixed no-detail sentence
      // is used.
      std::string detail(trim_white_space(mask_repository_credentials(tail.joined("\n"), address)));
      if (detail.empty()) detail = kGitNoDetailSentence;
      return error(kCloneFailedPrefix + detail);
    }

    // 0.94 lies above the 0.9 cap of the clone phase, so this step always moves the bar forward.
    emit_setup_progress(shell, kCloneOperation, "Checking the downloaded files", 0.94);
    auto root = checkout_containing(destination);
    if (!root) return error(kNotACheckoutAfterCloneSentence);
    // If the launcher link fails, the work stops before the root is saved in the workspace.
    TRY(link_gui_launcher(*root));
    auto saved = TRY(workspace->save_root(data_folder, root->string()));
    emit_setup_progress(shell, kCloneOperation, "Tarn is ready to compile", 1.0);
    return saved;
  });

  // end_setup runs on success and on failure alike, and before the single done or failed event is
  // sent.
  end_setup(*setup);
  if (outcome)
    emit_setup_done(shell, kCloneOperation, *outcome);
  else
    emit_setup_failed(shell, outcome.message());
}

}  // namespace tarn
