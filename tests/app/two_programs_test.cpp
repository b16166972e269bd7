// Two programs on one workspace, each with its own settings folder: the one
// that starts second leaves alone what the first is filling or measuring
// (its start-up clearing and its recovery of interrupted runs), and once the
// first is killed outright what it left is cleared or recovered by the next
// start. The first program is tarn-invoke in a process of its own, the
// second the start-up of this test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "main/app_main.h"
#include "main/windows.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"
#include "support/standin.h"
#include "support/temp_folder.h"

extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TestApp;

constexpr auto kPatience = std::chrono::seconds(60);

// tarn-invoke started in the background with its standard output in a pipe;
// killed (SIGKILL) and reaped when it goes, if it still runs.
class BackgroundInvoke {
 public:
  BackgroundInvoke(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!variables.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<std::string> argv_text = {std::getenv("TARN_INVOKE")};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~BackgroundInvoke() {
    kill();
    ::close(out_);
  }

  // Reads its output until a line holds `text`; false at its end or after
  // the patience.
  bool wait_for_line(const std::string& text) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Waits until no process has `path` open: a killed program's job keeper,
// forked while the program held the path, may keep a copy for a moment
// after the program is gone.
bool wait_until_nobody_holds(const fs::path& path) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    bool held = false;
    std::error_code ec;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
      std::error_code gone;
      for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", gone)) {
        std::error_code closed;
        if (fs::read_symlink(fd.path(), closed) == path) held = true;
      }
    }
    if (!held) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class TwoPrograms : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-two-programs"};
  fs::path root = testing::copy_standin_checkout(dir / "Tarn-2.0");

  // The first program's environment: its own settings folder, the shared
  // workspace, synthetic points that take ten minutes each.
  std::map<std::string, std::string> first_program() const {
    return {{"XDG_CONFIG_HOME", (dir / "first-config").string()},
            {"HOME", dir.path().string()},
            {"TARN_ROOT", root.string()},
            {"TARN_STANDIN_SYNTHETIC", "1"},
            {"TARN_STANDIN_POINT_MS", "600000"}};
  }

  // A start of the program with its own settings folder `config` on the
  // workspace, its clearing of leftovers waited for.
  void start_second_program(const std::string& config) {
    ::setenv("XDG_CONFIG_HOME", (dir / config).c_str(), 1);
    ::setenv("TARN_ROOT", root.c_str(), 1);
    TestApp app;
    app.services->windows->splash_timings().step = std::chrono::hours(1);
    app.services->windows->splash_timings().fallback = std::chrono::hours(1);
    const Status started = setup_app(app.services);
    ::unsetenv("TARN_ROOT");
    ASSERT_TRUE(started) << started.message();
    ASSERT_TRUE(app.services->leftovers_cleared.valid());
    ASSERT_EQ(app.services->leftovers_cleared.wait_for(kPatience), std::future_status::ready);
  }

  std::vector<fs::path> import_folders() const {
    std::vector<fs::path> found;
    for (const fs::directory_entry& e : fs::directory_iterator(root))
      if (e.path().filename().string().rfind(kImportFolderPrefix, 0) == 0) found.push_back(e.path());
    return found;
  }
};

TEST_F(TwoPrograms, AMeasuringRunIsNotTakenForAnInterruptedOne) {
  ASSERT_NE(std::getenv("TARN_INVOKE"), nullptr);
  BackgroundInvoke first({"start_run", R"({"mode":"quick","livePlot":false})", "--until", "run:done"},
                         first_program());
  // The answer names the run folder once its record says "running".
  ASSERT_TRUE(first.wait_for_line("\"ok\"")) << "the first program's run did not start";
  std::vector<fs::path> runs;
  for (const fs::directory_entry& e : fs::directory_iterator(root))
    if (is_run_folder_name(e.path().filename().string())) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(read_run_record(runs[0])->status, RunStatus::Running);

  start_second_program("second-config");
  EXPECT_EQ(read_run_record(runs[0])->status, RunStatus::Running);

  first.kill();
  ASSERT_TRUE(wait_until_nobody_holds(runs[0]));
  start_second_program("third-config");
  EXPECT_EQ(read_run_record(runs[0])->status, RunStatus::Interrupted);
}

TEST_F(TwoPrograms, AnImportBeingFilledIsNotALeftover) {
  ASSERT_NE(std::getenv("TARN_INVOKE"), nullptr);
  // The import is held where it opens the archive, after it has made its
  // temporary folder: the system asks this test before that opening goes
  // through (a permission event), and the test does not answer.
  const fs::path archive = dir / "run.tarnenc";
  std::ofstream(archive) << "not read: the opening never goes through";
  const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (watch < 0) GTEST_SKIP() << "no permission events here (they need root): " << std::strerror(errno);
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{watch};
  ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, archive.c_str()), 0) << std::strerror(errno);

  BackgroundInvoke first({"import_encrypted_run", R"({"password":"correct horse battery"})", "--dialog-answer",
                          archive.string()},
                         first_program());
  pollfd asked{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
      << "the import never opened the archive";
  fanotify_event_metadata event{};
  ASSERT_EQ(::read(watch, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  const std::vector<fs::path> filling = import_folders();
  ASSERT_EQ(filling.size(), 1u);

  start_second_program("second-config");
  EXPECT_TRUE(fs::is_directory(filling[0])) << "the second program removed the first one's import";

  first.kill();
  const fanotify_response answer{event.fd, FAN_DENY};
  (void)::write(watch, &answer, sizeof answer);
  ::close(event.fd);
  ASSERT_TRUE(wait_until_nobody_holds(filling[0]));
  start_second_program("third-config");
  EXPECT_TRUE(import_folders().empty()) << "a killed import's folder stays";
}

}  // namespace
}  // namespace tarn
