#include "support/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>

// run_program builds the child's environment from this.
extern char** environ;

namespace tarn::testing {

namespace fs = std::filesystem;

namespace {

// Copies every entry of `from` except the names in `skip` into `to`.
void copy_tree_except(const fs::path& from, const fs::path& to, const std::vector<std::string>& skip) {
  // `skip` applies only to the top-level names. copy_symlinks copies links as links instead of
  // following them.
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || name == s;
    if (skipped) continue;
    fs::copy(entry.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// Git runs only with the local configuration, and a failure carries the full command line and
// stderr.
void run_or_throw(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder) {
  // Neither the user's nor the system's git configuration takes part.
  ProgramResult result =
      run_program(program, arguments, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, folder);
  if (result.exit_code != 0) {
    std::string command = program.string();
    for (const auto& a : arguments) command += " " + a;
    throw std::runtime_error(command + " failed with " + std::to_string(result.exit_code) + ": " + result.err);
  }
}

}  // namespace

// A test re-run as another user gets copies it can reach (regular_user.h),
// named by these variables.
fs::path standin_checkout() {
  // An empty value counts as unset.
  const char* staged = std::getenv(kStagedCheckoutVariable);
  return fs::path(staged != nullptr && *staged != '\0' ? staged : TARN_STANDIN_CHECKOUT_DIR);
}

fs::path standin_program() { return standin_checkout() / "build" / "bin" / "tarn"; }

fs::path standin_sources() {
  const char* staged = std::getenv(kStagedSourcesVariable);
  return fs::path(staged != nullptr && *staged != '\0' ? staged : TARN_STANDIN_SOURCE_DIR);
}

fs::path copy_standin_sources(const fs::path& dest) {
  copy_tree_except(standin_sources(), dest, {"build"});
  return dest;
}

fs::path copy_standin_checkout(const fs::path& dest) {
  // Copying over an earlier checkout is refused rather than merged.
  if (fs::exists(dest) && !fs::is_empty(dest)) throw std::runtime_error(dest.string() + " is not empty");
  const fs::path checkout = standin_checkout();
  copy_tree_except(checkout, dest, {"build"});
  fs::create_directories(dest / "build");
  // Of the build folder, only bin is copied.
  fs::copy(checkout / "build" / "bin", dest / "build" / "bin", fs::copy_options::recursive);
  return dest;
}

fs::path make_bare_standin_repo(const fs::path& dest_parent) {
  const fs::path repo = dest_parent / "Tarn-2.0";
  // The repository path is fixed, so each parent can hold just one.
  if (fs::exists(repo)) throw std::runtime_error(repo.string() + " already exists");
  fs::create_directories(dest_parent);
  const fs::path work = make_temp_folder("tarn-standin-repo");
  copy_standin_sources(work);
  const fs::path git = "git";
  run_or_throw(git, {"init", "-q", "-b", "main"}, work);
  run_or_throw(git, {"config", "user.name", "Tarn Tests"}, work);
  run_or_throw(git, {"config", "user.email", "tests@tarn.invalid"}, work);
  // The identity and signing are set in the work repository, so the commit needs no user
  // configuration.
  run_or_throw(git, {"config", "commit.gpgsign", "false"}, work);
  run_or_throw(git, {"add", "-A"}, work);
  run_or_throw(git, {"commit", "-q", "-m", "Tarn stand-in benchmark"}, work);
  run_or_throw(git, {"clone", "-q", "--bare", work.string(), repo.string()}, dest_parent);
  std::error_code ec;
  // The error is ignored, so a temporary folder that cannot be removed does not fail the test.
  fs::remove_all(work, ec);
  return repo;
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}


ProgramResult run_program(const fs::path& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment, const fs::path& working_folder) {
  // Inherited entries whose names are overridden are dropped, then the overrides appended. With
  // HOME=/root inherited and HOME=/h given, the child sees only HOME=/h.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (environment.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<std::string> argument_text = arguments;
  argv.push_back(program_text.data());
  for (auto& a : argument_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string folder = working_folder.string();

  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec. Descriptors 1 and 2 made by dup2 lose that flag, so only they
  // stay open in the program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Input from /dev/null means a child that reads stdin gets end of file instead of waiting.
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // 126 for a bad folder and 127 for a failed exec follow the shell's convention.
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    // A name without a slash is searched for on PATH, and a path is executed as given.
    if (program_text.find('/') == std::string::npos)
      execvpe(program_text.c_str(), argv.data(), envp.data());
    else
      execve(program_text.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or reading would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  // Both pipes are drained together, so a child that fills one pipe while the other is being read
  // never blocks.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal becomes 128 plus its number: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Exit code 127 with no output is taken as a program that could not start.
  if (result.exit_code == 127 && result.out.empty() && result.err.empty())
    throw std::runtime_error("cannot start " + program_text);
  return result;
}

}  // namespace tarn::testing
