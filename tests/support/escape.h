#pragma once
// Processes that try to leave the job they were started in, started by
// tests/support/escape.sh (TARN_ESCAPE_SCRIPT names it).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/standin.h"

namespace tarn::testing {

// The ways: a session of its own; that and a cleared environment; a double
// fork with a cleared environment, a session of its own and the standard
// streams closed.
inline const char* const kEscapeForms[] = {"setsid", "setsid-env", "double-fork"};

// A shell command that starts a process leaving its job in the way `form`
// says and returns once its process id is in `pid_file`.
inline std::string escape_command(const std::string& form, const std::filesystem::path& pid_file) {
  // A test re-run as another user finds the script in its stage (the source
  // tree may lie in a folder only root may enter).
  const char* staged = std::getenv(kStagedEscapeVariable);
  const std::string script = staged && *staged ? staged : TARN_ESCAPE_SCRIPT;
  return "/bin/sh '" + script + "' " + form + " '" + pid_file.string() + "'";
}

// One of each, their process ids in `folder`/<form>.
inline std::string escape_each_way_command(const std::filesystem::path& folder) {
  std::string command;
  for (const char* form : kEscapeForms) command += (command.empty() ? "" : " && ") + escape_command(form, folder / form);
  return command;
}

}  // namespace tarn::testing
