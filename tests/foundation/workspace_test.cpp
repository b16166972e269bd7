// Checkout detection, the workspace root, settings.json and the compiled
// state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "paths/workspace.h"
#include "platform/files.h"
#include "platform/system.h"
#include "process/run_with_timeout.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;

// Empty files are enough for these tests to count as compiled programs. The default list names all
// three, and callers pass a subset to leave some out.
void make_compiled(const fs::path& root, std::initializer_list<const char*> programs = {
                                              kBenchmarkProgram, kTrafficGenProgram, kPointerChaseProgram}) {
  for (const char* name : programs) write_text(root / "build" / "bin" / name, "");
}

// Lays out the source form of a checkout: a build file (CMakeLists.txt unless another name is
// passed), an empty Tarn.cpp and an include folder.
void make_sources(const fs::path& root, const char* build_file = "CMakeLists.txt") {
  write_text(root / build_file, "");
  write_text(root / "Tarn.cpp", "");
  fs::create_directories(root / "include");
}

// Every test starts without a saved root and without the two variables.
class WorkspaceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Workspace, so a root saved with set_saved_root in one test never
  // reaches another.
  tarn::Workspace workspace;
  // The checkout around this test program, if it was built inside one
  // (the third rule of the root resolution).
  static std::optional<fs::path> program_checkout() { return checkout_containing(*current_executable()); }

  // Removing both variables keeps the caller's own TARN_ROOT or TARN_BINARY from changing the
  // roots these tests expect. Tests that need one set it with a local ScopedEnv, which is undone
  // before these members restore the originals.
  ScopedEnv no_root_{"TARN_ROOT", std::nullopt};
  ScopedEnv no_binary_{"TARN_BINARY", std::nullopt};
  TempDir dir_;
};

// The cases show the two accepted forms. One is all three compiled programs under build/bin. The
// other is sources with a build file, a regular file Tarn.cpp and a folder named include. A
// missing piece, or one of the wrong kind, rejects the folder.
TEST_F(WorkspaceTest, CheckoutTests) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    bool checkout;
  } cases[] = {
      {"compiled programs only", [](const fs::path& r) { make_compiled(r); }, true},
      {"sources with CMakeLists.txt", [](const fs::path& r) { make_sources(r); }, true},
      {"sources with a Makefile", [](const fs::path& r) { make_sources(r, "Makefile"); }, true},
      {"sources without include",
       [](const fs::path& r) {
         make_sources(r);
         fs::remove(r / "include");
       },
       false},
      {"include is a file",
       [](const fs::path& r) {
         make_sources(r);
         fs::remove(r / "include");
         write_text(r / "include", "");
       },
       false},
      {"Tarn.cpp is a folder",
       [](const fs::path& r) {
         make_sources(r);
         fs::remove(r / "Tarn.cpp");
         fs::create_directories(r / "Tarn.cpp");
       },
       false},
      {"no build file", [](const fs::path& r) {
         make_sources(r);
         fs::remove(r / "CMakeLists.txt");
       },
       false},
      {"one program missing", [](const fs::path& r) { make_compiled(r, {kBenchmarkProgram, kTrafficGenProgram}); },
       false},
      {"a program is a folder",
       [](const fs::path& r) {
         // Two programs are files and the third is a folder, so a name that exists with the wrong
         // kind counts as missing.
         make_compiled(r, {kBenchmarkProgram, kTrafficGenProgram});
         fs::create_directories(r / "build" / "bin" / kPointerChaseProgram);
       },
       false},
      {"empty", [](const fs::path&) {}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder (0, 1, 2, …) under dir_, so no case sees another's
    // files.
    fs::path root = dir_ / std::to_string(i++);
    fs::create_directories(root);
    c.make(root);
    EXPECT_EQ(is_checkout(root), c.checkout) << c.name;
  }
  // A path that does not exist is simply no checkout, not an error.
  EXPECT_FALSE(is_checkout(dir_ / "missing"));
}

// From any existing path inside a checkout, the answer is the canonical checkout root. Covered are
// the root itself, a folder, a file, a path with "..", and a link outside the checkout.
TEST_F(WorkspaceTest, CheckoutContainingAnswersTheCanonicalRoot) {
  const fs::path root = dir_ / "tarn";
  make_compiled(root);
  fs::create_directories(root / "results" / "deep");
  // The link sits outside the checkout and points at its build folder, so finding the root through
  // it shows links are resolved before the upward search.
  fs::create_symlink(root / "build", dir_ / "link-to-build");
  const fs::path canonical = fs::canonical(root);
  for (const fs::path& inside : {root, root / "build" / "bin", root / "build" / "bin" / kBenchmarkProgram,
                                 root / "results" / "deep" / ".." / "deep", dir_ / "link-to-build" / "bin"}) {
    auto found = checkout_containing(inside);
    ASSERT_TRUE(found) << inside;
    EXPECT_EQ(*found, canonical) << inside;
  }
  // A path under the checkout that does not exist gives nothing. The folder above the checkout and
  // the empty path give nothing too, not the working folder.
  EXPECT_FALSE(checkout_containing(dir_ / "tarn" / "missing"));
  EXPECT_FALSE(checkout_containing(dir_.path()));
  EXPECT_FALSE(checkout_containing(""));
}

// outer is a source checkout holding a compiled checkout, inner. Starting from inner/build, the
// search stops at inner, the first checkout on the way up.
TEST_F(WorkspaceTest, NestedCheckoutNearestWins) {
  make_sources(dir_ / "outer");
  make_compiled(dir_ / "outer" / "inner");
  EXPECT_EQ(*checkout_containing(dir_ / "outer" / "inner" / "build"), fs::canonical(dir_ / "outer" / "inner"));
}

// load_saved_root reads settings.json in the given folder. A tarnRoot naming build/bin becomes the
// canonical checkout root, and with no TARN_ROOT set, configured_root answers it.
TEST_F(WorkspaceTest, SavedRootInsideBuildBinGivesTheCheckout) {
  const fs::path root = dir_ / "tarn";
  make_compiled(root);
  const fs::path data = dir_ / "data";
  write_text(data / "settings.json", "{\n  \"tarnRoot\": \"" + (root / "build" / "bin").string() + "\"\n}");
  workspace.load_saved_root(data);
  ASSERT_TRUE(workspace.saved_root());
  EXPECT_EQ(*workspace.saved_root(), fs::canonical(root));
  EXPECT_EQ(workspace.configured_root(), fs::canonical(root));

  // Reloading from a file that no longer names a checkout clears it.
  write_text(data / "settings.json", "{\"tarnRoot\": \"" + (dir_ / "elsewhere").string() + "\"}");
  // A second load replaces the earlier value: a tarnRoot that names no checkout leaves saved_root
  // empty rather than keeping the old root.
  workspace.load_saved_root(data);
  EXPECT_FALSE(workspace.saved_root());
}

// set_saved_root takes the path without checking it, so deleting the folder afterwards leaves a
// saved root that is no checkout. configured_root must skip it and fall to the program's own
// checkout, if any. root() falls further, to the checkout around the working folder.
TEST_F(WorkspaceTest, DeletedSavedRootIsSkipped) {
  const fs::path root = dir_ / "tarn";
  make_compiled(root);
  workspace.set_saved_root(fs::canonical(root));
  fs::remove_all(root);

  const fs::path other = dir_ / "other";
  make_sources(other);
  fs::create_directories(other / "sub");
  // Working from other/sub shows the last fallback walks up from the working folder until it
  // reaches other.
  ScopedCwd cwd(other / "sub");
  EXPECT_EQ(workspace.configured_root(), program_checkout());
  EXPECT_EQ(workspace.root(), program_checkout().value_or(fs::canonical(other)));
}

// A TARN_ROOT that names a plain folder, a missing path or the empty string is ignored, so the
// saved root still answers both calls.
TEST_F(WorkspaceTest, TarnRootThatIsNoCheckoutIsIgnored) {
  const fs::path saved = dir_ / "saved";
  make_compiled(saved);
  workspace.set_saved_root(fs::canonical(saved));
  fs::create_directories(dir_ / "plain");
  for (const auto& value : {(dir_ / "plain").string(), (dir_ / "missing").string(), std::string()}) {
    ScopedEnv root("TARN_ROOT", value);
    EXPECT_EQ(workspace.configured_root(), fs::canonical(saved)) << value;
    EXPECT_EQ(workspace.root(), fs::canonical(saved)) << value;
  }
}

// A TARN_ROOT that is a checkout comes back exactly as written, its "." component and trailing
// slash included, unlike saved roots, which are canonical.
TEST_F(WorkspaceTest, TarnRootThatIsACheckoutIsAnsweredUnchanged) {
  make_compiled(dir_ / "tarn");
  const std::string value = (dir_ / "." / "tarn").string() + "/";
  ScopedEnv root("TARN_ROOT", value);
  EXPECT_EQ(workspace.configured_root(), fs::path(value));
  EXPECT_EQ(workspace.root(), fs::path(value));
}

// The helper program is copied into a source checkout under another name and run with "roots",
// which prints two lines, the same root in every case. With no variables, the checkout around the
// executable is found. A TARN_ROOT that is a checkout comes first, and one that is not is ignored.
TEST_F(WorkspaceTest, ProgramKeptInsideACheckoutFindsIt) {
  const fs::path root = dir_ / "tarn";
  make_sources(root);
  fs::create_directories(root / "gui" / "bin");
  const fs::path program = root / "gui" / "bin" / "tarn-gui";
  fs::copy_file(FOUNDATION_CHILD, program);
  const fs::path saved = dir_ / "saved";
  make_compiled(saved);
  fs::create_directories(dir_ / "plain");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;  // both lines
  } cases[] = {
      {"program's checkout", {}, fs::canonical(root).string() + "\n" + fs::canonical(root).string() + "\n"},
      {"TARN_ROOT first", {{"TARN_ROOT", saved.string()}}, saved.string() + "\n" + saved.string() + "\n"},
      {"TARN_ROOT that is no checkout",
       {{"TARN_ROOT", (dir_ / "plain").string()}},
       fs::canonical(root).string() + "\n" + fs::canonical(root).string() + "\n"},
  };
  for (const auto& c : cases) {
    // The child runs in dir_/plain, so the working-folder rule cannot supply a checkout. Each
    // case's variables are handed to the child.
    auto result = run_with_timeout(ChildCommand{program.string(), {"roots"}, dir_ / "plain", c.env}, 60);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result->stdout_bytes, c.expected) << c.name;
  }
}

// With no saved root, no variables and a working folder outside any checkout, configured_root can
// only be the program's checkout. root() then falls back to the working folder itself.
TEST_F(WorkspaceTest, WorkspaceRootFallsBackToTheWorkingFolder) {
  fs::create_directories(dir_ / "plain");
  ScopedCwd cwd(dir_ / "plain");
  EXPECT_EQ(workspace.configured_root(), program_checkout());
  EXPECT_EQ(workspace.root(), program_checkout().value_or(fs::current_path()));
}

// TARN_BINARY is taken as given when it names an existing folder. The problem only shows in
// compiled_state_problem's sentence, which starts with the path.
TEST_F(WorkspaceTest, TarnBinaryNamingAFolderIsTakenAndCannotBeExecuted) {
  const fs::path folder = dir_ / "a-folder";
  fs::create_directories(folder);
  ScopedEnv binary("TARN_BINARY", folder.string());
  EXPECT_EQ(workspace.benchmark_binary(), folder);
  EXPECT_EQ(compiled_state_problem(dir_.path(), workspace.benchmark_binary()),
            folder.string() +
                " exists but cannot be executed.\n\nCheck its permissions (chmod +x), and that the filesystem it "
                "lives on is not mounted noexec.");
}

// A TARN_BINARY that does not exist is dropped in favour of build/bin/tarn under the workspace
// root. benchmark_binary_in just joins those components to any folder, so "/x" gives
// "/x/build/bin/tarn".
TEST_F(WorkspaceTest, TarnBinaryThatCannotBeReadFallsBackToTheWorkspace) {
  const fs::path root = dir_ / "tarn";
  make_compiled(root);
  ScopedEnv tarn_root("TARN_ROOT", root.string());
  ScopedEnv binary("TARN_BINARY", (dir_ / "missing").string());
  EXPECT_EQ(workspace.benchmark_binary(), root / "build" / "bin" / "tarn");
  EXPECT_EQ(benchmark_binary_in("/x"), fs::path("/x/build/bin/tarn"));
}

// With nothing present, the sentence says Tarn is not compiled and names the binary's path. With
// the binary present but companions missing, it lists the missing ones in a fixed order, traffic
// generator before pointer chase. With only the binary, for example, the list is
// "traffic_gen_multiseq.x, ptr_chase".
TEST_F(WorkspaceTest, CompiledStateSentences) {
  const fs::path root = dir_ / "tarn";
  const fs::path bin = root / "build" / "bin";
  const fs::path program = bin / "tarn";
  struct Case {
    std::initializer_list<const char*> present;
    std::optional<std::string> problem;
  } cases[] = {
      {{}, "Tarn has not been compiled yet (the benchmark binary is missing from " + program.string() + ")."},
      {{kBenchmarkProgram, kTrafficGenProgram, kPointerChaseProgram}, std::nullopt},
      {{kBenchmarkProgram, kTrafficGenProgram},
       "Tarn is only partly compiled. The benchmark components missing from " + bin.string() + " are: ptr_chase."},
      {{kBenchmarkProgram, kPointerChaseProgram},
       "Tarn is only partly compiled. The benchmark components missing from " + bin.string() +
           " are: traffic_gen_multiseq.x."},
      {{kBenchmarkProgram},
       "Tarn is only partly compiled. The benchmark components missing from " + bin.string() +
           " are: traffic_gen_multiseq.x, ptr_chase."},
  };
  for (const auto& c : cases) {
    // The root is removed and rebuilt between cases, so programs made for one case cannot satisfy
    // the next.
    fs::remove_all(root);
    fs::create_directories(bin);
    make_compiled(root, c.present);
    EXPECT_EQ(compiled_state_problem(root, program), c.problem);
  }
}

// The working folder is build/bin, where tarn exists, and in neither call is the bare name
// reported missing. The companion programs are looked for in the folder passed as root. Passing
// build/bin finds all three; passing dir_ reports both companions missing from dir_.
TEST_F(WorkspaceTest, CompiledStateOfABareProgramNameLooksInTheRoot) {
  make_compiled(dir_.path());
  ScopedCwd cwd(dir_ / "build" / "bin");
  EXPECT_EQ(compiled_state_problem(dir_ / "build" / "bin", "tarn"), std::nullopt);
  EXPECT_EQ(compiled_state_problem(dir_.path(), "tarn"),
            "Tarn is only partly compiled. The benchmark components missing from " + dir_.path().string() +
                " are: traffic_gen_multiseq.x, ptr_chase.");
}

// The output is exact, down to the two-space indent. Quotes and backslashes are escaped, valid
// UTF-8 such as the two bytes of é passes through, and a lone 0xff byte makes the call fail with a
// message about an invalid UTF-8 byte.
TEST_F(WorkspaceTest, SettingsTextIsExact) {
  EXPECT_EQ(*settings_text("/home/user/tarn"), "{\n  \"tarnRoot\": \"/home/user/tarn\"\n}");
  EXPECT_EQ(*settings_text("/a \"quoted\" \\ name/\xc3\xa9"),
            "{\n  \"tarnRoot\": \"/a \\\"quoted\\\" \\\\ name/\xc3\xa9\"\n}");
  auto bad = settings_text("/tmp/\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("invalid UTF-8 byte"), std::string::npos) << bad.message();
}

// Only a single top-level object whose one tarnRoot key holds a string is accepted. Surrounding
// whitespace, other keys, repeated other keys and a nested tarnRoot are fine. A repeated tarnRoot,
// a non-string value, trailing text, a trailing comma, a non-object document, empty text and
// invalid UTF-8 all give none.
TEST_F(WorkspaceTest, SettingsReaderTakesOnlyAValidTarnRoot) {
  struct Case {
    std::string text;
    std::optional<std::string> root;
  } cases[] = {
      {"{\n  \"tarnRoot\": \"/x/tarn\"\n}", "/x/tarn"},
      {"{\"tarnRoot\": \"/x\", \"other\": [1, {\"tarnRoot\": 5}], \"other\": true}", "/x"},
      {" {\"tarnRoot\": \"/x\"} \n\t", "/x"},
      {"{\"tarnRoot\": null}", std::nullopt},
      {"{}", std::nullopt},
      {"{\"tarnRoot\": \"/x\", \"tarnRoot\": \"/y\"}", std::nullopt},
      {"{\"tarnRoot\": \"/x\", \"tarnRoot\": null}", std::nullopt},
      {"{\"tarnRoot\": 5}", std::nullopt},
      {"{\"tarnRoot\": true}", std::nullopt},
      {"{\"tarnRoot\": [\"/x\"]}", std::nullopt},
      {"{\"tarnRoot\": {\"path\": \"/x\"}}", std::nullopt},
      {"{\"tarnRoot\": \"/x\"} trailing", std::nullopt},
      {"{\"tarnRoot\": \"/x\"}{}", std::nullopt},
      {"{\"tarnRoot\": \"/x\",}", std::nullopt},
      {"[\"/x\"]", std::nullopt},
      {"\"/x\"", std::nullopt},
      {"", std::nullopt},
      {"{\"tarnRoot\": \"/\xff\"}", std::nullopt},
  };
  const fs::path data = dir_ / "data";
  for (const auto& c : cases) {
    write_text(data / "settings.json", c.text);
    EXPECT_EQ(read_settings_root(data), c.root) << c.text;
  }
  // A data folder that does not exist gives none, the same as a bad file.
  EXPECT_EQ(read_settings_root(dir_ / "no-such-folder"), std::nullopt);
}

// A "settings.json" that is no regular file counts as no setting, and a
// pipe under that name does not hold start-up.
TEST_F(WorkspaceTest, SettingsThatAreNoFileCountAsNone) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "settings.json");
  EXPECT_EQ(read_settings_root(data), std::nullopt);
  fs::remove(data / "settings.json");
  // Opening a FIFO for reading blocks until a writer appears. The read therefore runs on its own
  // thread with 30 seconds to answer, and an answer in time shows the reader did not wait for a
  // writer.
  ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0600), 0);
  std::promise<std::optional<std::string>> answer;
  auto future = answer.get_future();
  std::thread reader([&] { answer.set_value(read_settings_root(data)); });
  const bool answered = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) {
    // Let the blocked reader go: a writer that closes at once.
    int fd = ::open((data / "settings.json").c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  reader.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(future.get(), std::nullopt);
}

// settings.json is read up to 1 MiB, like a run record: a larger file counts
// as no setting, and a huge sparse one is neither read nor held in memory.
TEST_F(WorkspaceTest, SettingsLargerThanOneMebibyteCountAsNone) {
  // The first file is exactly 1 << 20 = 1048576 bytes, the document padded with spaces, and must
  // be read. The second is one byte longer and must be refused.
  const fs::path data = dir_ / "data";
  const std::string valid = "{\"tarnRoot\": \"/x\"}";
  write_text(data / "settings.json", valid + std::string((1u << 20) - valid.size(), ' '));
  EXPECT_EQ(read_settings_root(data), "/x") << "exactly 1 MiB is still read";
  write_text(data / "settings.json", valid + std::string((1u << 20) - valid.size() + 1, ' '));
  EXPECT_EQ(read_settings_root(data), std::nullopt);

  // 4 GiB of holes after a valid document.
  write_text(data / "settings.json", valid);
  // truncate extends the file to 4 << 30 bytes as a hole, so it takes almost no disk space yet
  // reports 4 GiB. The read has to refuse it by its size.
  ASSERT_EQ(::truncate((data / "settings.json").c_str(), off_t{4} << 30), 0);
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(read_settings_root(data), std::nullopt);
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB on Linux, so the bound allows 64 MiB of peak growth, far below what
  // reading the whole file would take.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory added by the read";
}

// save_root turns the chosen build/bin into the canonical checkout root and creates the data
// folder, whose parents did not exist. It writes settings.json in settings_text's exact form and
// sets saved_root.
TEST_F(WorkspaceTest, SaveCheckoutRootWritesTheFileAndTheSavedRoot) {
  const fs::path root = dir_ / "tarn";
  make_sources(root);
  fs::create_directories(root / "build" / "bin");
  const fs::path data = dir_ / "config" / "tarn-gui";
  auto saved = workspace.save_root(data, (root / "build" / "bin").string());
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(*saved, fs::canonical(root));
  EXPECT_EQ(workspace.saved_root(), fs::canonical(root));
  EXPECT_EQ(read_text(data / "settings.json"), "{\n  \"tarnRoot\": \"" + fs::canonical(root).string() + "\"\n}");
  // Read back the way start-up does.
  workspace.set_saved_root(std::nullopt);
  // Clearing the saved root first means the equality below can only come from reading the file
  // back.
  workspace.load_saved_root(data);
  EXPECT_EQ(workspace.saved_root(), fs::canonical(root));
}

// Each failure is checked for its exact message. The chosen path is quoted as given, "." included,
// when it is no checkout. The other two messages carry the system's text for a path under a
// regular file and for settings.json being a directory.
TEST_F(WorkspaceTest, SaveCheckoutRootFailuresChangeNothing) {
  const fs::path root = dir_ / "tarn";
  make_compiled(root);
  const fs::path earlier = dir_ / "earlier";
  make_compiled(earlier);
  workspace.set_saved_root(fs::canonical(earlier));

  const std::string chosen = (dir_ / "." / "plain").string();
  fs::create_directories(dir_ / "plain");
  auto not_checkout = workspace.save_root(dir_ / "data", chosen);
  ASSERT_FALSE(not_checkout.ok());
  EXPECT_EQ(not_checkout.message(), chosen +
                                        " is not inside a Tarn checkout. Select the checkout or one of its folders, "
                                        "such as build or build/bin.");

  write_text(dir_ / "a-file", "");
  auto no_folder = workspace.save_root(dir_ / "a-file" / "data", root.string());
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.message(),
            "Could not save the Tarn folder in " + (dir_ / "a-file" / "data").string() + ": Not a directory");

  // The data folder itself can be made here, so this failure comes from writing settings.json,
  // which is a directory.
  fs::create_directories(dir_ / "data" / "settings.json");
  auto not_written = workspace.save_root(dir_ / "data", root.string());
  ASSERT_FALSE(not_written.ok());
  EXPECT_EQ(not_written.message(), "Could not save " + (dir_ / "data" / "settings.json").string() + ": Is a directory");

  // None of the three failures replaced the root saved before them.
  EXPECT_EQ(workspace.saved_root(), fs::canonical(earlier));
}

// Paths are compared by whole components, without resolving them. "tarn-other" and "tarnish" are
// not inside "tarn", trailing slashes do not matter, and "/" holds every absolute path. A relative
// inner path or an empty outer one gives false, as do paths containing ".." or ".", which are not
// normalised.
TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/work/tarn", "/work/tarn", true},
      {"/work/tarn/run_1", "/work/tarn", true},
      {"/work/tarn/run_1/", "/work/tarn/", true},
      {"/work/tarn-other", "/work/tarn", false},
      {"/work/tarnish/run", "/work/tarn", false},
      {"/work", "/work/tarn", false},
      {"/work/tarn/run", "/", true},
      {"relative/x", "/work", false},
      {"/work/x", "", false},
      {"/work/tarn/../etc", "/work/tarn", false},
      {"/work/tarn/./run", "/work/tarn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

// link/sub/.. follows the link and then "..", which gives the canonical real folder. Failures
// carry the system's error text: the missing path gives the ENOENT text and the empty path the
// EINVAL text.
TEST(ResolvedPath, FollowsLinksAndAnswersTheSystemTextForMissingPaths) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(resolved_path(dir / "link" / "sub" / "..").value(), fs::canonical(dir / "real"));
  EXPECT_EQ(resolved_path(dir / "missing").message(), "No such file or directory");
  EXPECT_EQ(resolved_path("").message(), "Invalid argument");
}

}  // namespace
}  // namespace tarn
