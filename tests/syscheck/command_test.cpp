// system_report and grant_counter_access as the page calls them: through the
// dispatcher, on their pools, behind the workspace guard.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/app_test_support.h"
#include "main/dispatch.h"
#include "scoped_env.h"
#include "support/standin.h"

namespace tarn {
namespace {

using testing::ScopedEnv;
using testing::TestApp;

// The promise sits behind a shared_ptr that the callback also holds, so it stays alive if the
// 60-second wait gives up and this function returns before the command answers.
Result<Json> call(const AppPtr& services, const std::string& name) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  const bool handled = dispatch_command(
      services, {name, Json::object(), [promise](Result<Json> r) { promise->set_value(std::move(r)); }});
  // dispatch_command answers false when it takes no command by this name; the callback is then
  // never run, so the test gets an error instead of waiting.
  if (!handled) return error("not handled");
  // A command that never calls back fails the test after 60 seconds rather than hanging the whole
  // run.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return error("no answer");
  return future.get();
}

// Holding the workspace lock before the call makes both commands answer kWorkspaceBusySentence
// instead of running.
TEST(SystemCheckCommands, RefusedWhileTheWorkspaceIsBusy) {
  TestApp app;
  auto held = lock_workspace(app.services->runs->state());
  ASSERT_TRUE(held);
  for (const char* name : {"system_report", "grant_counter_access"}) {
    auto answer = call(app.services, name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.message(), kWorkspaceBusySentence) << name;
  }
}

TEST(SystemCheckCommands, SystemReportOfTheWorkspaceCheckout) {
  TestApp app;
  ScopedEnv root("TARN_ROOT", testing::standin_checkout().string());
  ScopedEnv binary("TARN_BINARY", std::nullopt);
  auto answer = call(app.services, "system_report");
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ(answer->at("ok"), true);
  EXPECT_EQ(answer->at("groups").at(0).at("title"), "System");
  // The guard is released with the answer.
  EXPECT_TRUE(lock_workspace(app.services->runs->state()));
}

}  // namespace
}  // namespace tarn
