// Small platform services.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/system.h"
#include "platform/system_error.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;

// The five cases give the order of the rules: an absolute XDG_CONFIG_HOME is used as it stands,
// while a relative or empty one is ignored in favour of HOME/.config. With neither variable set
// the call must fail rather than answer some folder.
TEST(UserDataFolder, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> folder;  // none: an error
  } cases[] = {
      {"/xdg/config", "/home/u", "/xdg/config/tarn.app"},
      {"relative/config", "/home/u", "/home/u/.config/tarn.app"},
      {"", "/home/u", "/home/u/.config/tarn.app"},
      {std::nullopt, "/home/u", "/home/u/.config/tarn.app"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Both ScopedEnv objects live inside the loop body, so each case restores the two variables
  // before the next case sets them.
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto folder = user_data_folder("tarn.app");
    ASSERT_EQ(folder.ok(), c.folder.has_value());
    if (c.folder) {
      EXPECT_EQ(*folder, fs::path(*c.folder));
    }
  }
}

// Both buffers start zeroed, so a call that reported success without writing would leave them
// equal and fail the comparison. A 1 MiB buffer and a null, zero-length request must also succeed.
TEST(SecureRandom, FillsBuffersOfAnySize) {
  unsigned char a[64], b[64];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  ASSERT_TRUE(secure_random(a, sizeof a).ok());
  ASSERT_TRUE(secure_random(b, sizeof b).ok());
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  std::vector<unsigned char> large(1 << 20);
  ASSERT_TRUE(secure_random(large.data(), large.size()).ok());
  EXPECT_TRUE(secure_random(nullptr, 0).ok());
}

// The executable name must be the test target's own, and elevation must agree with the effective
// user id being root.
TEST(Platform, ProgramPathElevationAndErrorTexts) {
  auto program = current_executable();
  ASSERT_TRUE(program);
  EXPECT_EQ(program->filename(), "test_foundation");
  EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace tarn
