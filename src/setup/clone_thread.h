#pragma once
// The clone thread: downloads the benchmark repository with git into a new
// folder, turns git's progress lines into a rising bar in three plain phases,
// keeps credentials of the repository address out of everything it reports,
// and connects the result as the saved checkout.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "paths/workspace.h"
#include "platform/shell.h"
#include "setup/setup_operations.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kGitUnavailablePrefix = "Tarn could not be downloaded because Git is unavailable: ";
inline constexpr const char* kCloneFailedPrefix =
    "Tarn could not be downloaded. If this repository requires access, sign in with your Git credential manager "
    "and try again.\n\n";
inline constexpr const char* kGitNoDetailSentence = "Git did not provide any more detail.";
inline constexpr const char* kNotACheckoutAfterCloneSentence = "The downloaded folder is not a valid Tarn checkout.";

// The thread body: runs `git clone --progress -- ADDRESS DESTINATION` and
// reports by the setup events; ends with end_setup and exactly one of
// "setup:done" (operation "clone") and "setup:failed".
void clone_repository(ShellHandle shell, std::string address, std::filesystem::path destination,
                      std::filesystem::path data_folder, std::shared_ptr<Workspace> workspace,
                      std::shared_ptr<SetupState> setup, SetupLimits limits = {});

// `text` with every occurrence of `address` replaced by the address without
// what stands between "://" and the first "@" after it. Beyond that, the
// credentials part itself followed by "@" (as tools print "user:token@host")
// is removed wherever it appears.
std::string mask_repository_credentials(std::string_view text, std::string_view address);

// The address without what stands between "://" and the first "@" after it
// (the masked form above).
std::string address_without_credentials(std::string_view address);

// The bar of a clone: a running value that only rises, fed with git's lines.
class CloneProgress {
 public:
  // The progress text and the fraction to send for one line of git's output,
  // or none when the line carries no percentage.
  std::optional<std::pair<std::string, double>> on_line(std::string_view line);
  double running() const { return running_; }

 private:
  double running_ = 0.01;
};

}  // namespace tarn
