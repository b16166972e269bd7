// The GTK shell's parts that need no display: page addresses, the invoke
// permission check, replies, event scripts, the splash's style nonce and the
// ending a save dialog adds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/invoke_reader.h"

namespace tarn::gtk {
namespace {

TEST(ShellBridge, AssetPathsOfPageAddresses) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"tarn://localhost/index.html?v=1.0.0-beta", "index.html"},
      {"tarn://localhost/splash.html?v=1.0.0-beta#top", "splash.html"},
      {"tarn://localhost/assets/main-abc.js", "assets/main-abc.js"},
      {"tarn://localhost/", "index.html"},
      {"tarn://elsewhere/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of(c.uri), c.path) << c.uri;
}

TEST(ShellBridge, OnlyMainOnALocalPageMayCallAllowedNames) {
  ShellConfig config = testing::test_shell_config();
  config.allowed_commands = {"frontend_ready", "open_folder"};
  const std::string page = "tarn://localhost/index.html?v=1.0.0-beta";
  EXPECT_EQ(invoke_refusal(config, "main", page, "frontend_ready"), std::nullopt);
  EXPECT_EQ(invoke_refusal(config, "splash", "tarn://localhost/splash.html", "frontend_ready"),
            "The command frontend_ready is not allowed from the window \"splash\".");
  EXPECT_EQ(invoke_refusal(config, "main", page, "Frontend_ready"), "The command Frontend_ready is not allowed.");
  EXPECT_EQ(invoke_refusal(config, "main", page, "close_application"),
            "The command close_application is not allowed.");
  EXPECT_EQ(invoke_refusal(config, "main", "https://example.org/", "frontend_ready"),
            "The command frontend_ready is only available to Tarn's own pages.");
}

TEST(ShellBridge, RepliesCarryTheAnswerOrTheSentence) {
  EXPECT_EQ(reply_text(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(reply_text(Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(reply_text(error("Could not open \"x\".")), R"({"error":"Could not open \"x\"."})");
  // Text that is not UTF-8 cannot break the reply.
  EXPECT_EQ(reply_text(Json(std::string("a\xff"))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

TEST(ShellBridge, EventScriptsQuoteNameAndPayload) {
  EXPECT_EQ(event_dispatch_script("app:close-requested", nullptr),
            R"(window.__TARN_BRIDGE__ && window.__TARN_BRIDGE__.__dispatch("app:close-requested", null);)");
  EXPECT_EQ(event_dispatch_script("run:output", Json{{"line", "</script>\"\n"}}),
            R"(window.__TARN_BRIDGE__ && window.__TARN_BRIDGE__.__dispatch("run:output", {"line":"</script>\"\n"});)");
}

TEST(ShellBridge, StyleNonceGoesIntoStyleSrcOnly) {
  const std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  EXPECT_EQ(csp_with_style_nonce(policy, "abc"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-abc'; img-src 'self' data:");
  EXPECT_EQ(csp_with_style_nonce("default-src 'self'", "abc"), "default-src 'self'");
}

TEST(ShellDialogs, ASavedNameGetsItsTypesEndingWhenItHasNone) {
  const FileFilter archive{"Encrypted Tarn archive", {"*.tarnenc"}};
  struct Case {
    const char* name;
    std::optional<std::string> added;
  };
  const Case cases[] = {
      {"backup", ".tarnenc"},
      {"backup.tarnenc", std::nullopt},
      {"backup.tar", ".tarnenc"},
      {"backup.tarnenc.old", ".tarnenc"},
      {".tarnenc", ".tarnenc"},  // a hidden name, not an ending
      {"run 2025.03.07", ".tarnenc"},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_file_ending(c.name, archive), c.added) << c.name;

  // The first plain "*.ending" pattern is the one added; any of them is kept.
  const FileFilter pictures{"Pictures", {"*.png", "*.pdf"}};
  EXPECT_EQ(missing_file_ending("view", pictures), ".png");
  EXPECT_EQ(missing_file_ending("view.pdf", pictures), std::nullopt);
  // Patterns that name no ending, or no filter patterns, add nothing.
  EXPECT_EQ(missing_file_ending("notes", FileFilter{"Any", {"*", "*.*", "*.t?t", "notes*"}}), std::nullopt);
  EXPECT_EQ(missing_file_ending("notes", FileFilter{"None", {}}), std::nullopt);
}

TEST(InvokeMessages, NameAndArgumentsOrTheRefusal) {
  auto read = read_invoke_message(R"({"name":"open_folder","args":{"path":"/w"}})");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->name, "open_folder");
  EXPECT_EQ(json_text(read->args), R"({"path":"/w"})");
  for (const char* text : {R"({"name":"frontend_ready"})", R"({"name":"frontend_ready","args":null})"}) {
    auto bare = read_invoke_message(text);
    ASSERT_TRUE(bare.ok()) << text;
    EXPECT_EQ(json_text(bare->args), "{}") << text;
  }
  for (const char* text : {"", "[]", R"({"args":{}})", R"({"name":5})", R"({"name":"x","args":[1]})",
                           R"({"name":"x","name":"y"})", R"({"name":"x","args":{"a":1,"a":2}})", R"({"name":"x"} 1)"})
    EXPECT_EQ(read_invoke_message(text).message(), "The call could not be read.") << text;
}

// The bound admits the largest save_results the page can send: 48 MiB of
// base64 with the folder path and the other keys around it.
TEST(InvokeMessages, SizeBound) {
  const std::string picture(48u << 20, 'A');
  const std::string folder(4096, 'f');
  const std::string largest = R"({"name":"save_results","args":{"folder":")" + folder + R"(","png":")" + picture +
                              R"(","scale":2}})";
  auto read = read_invoke_message(largest);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read->args["png"].get_ref<const std::string&>().size(), picture.size());

  std::string over(kInvokeMessageLimit + 1, ' ');
  EXPECT_EQ(read_invoke_message(over).message(), "The call is larger than the 64 MiB that Tarn reads.");
  over.pop_back();
  EXPECT_EQ(read_invoke_message(over).message(), "The call could not be read.") << "exactly the bound is read";
}

// The reader's thread reads in arrival order, off the calling thread; when
// the reader is finished every queued message has been read and the thread
// joined, and a later message is dropped.
TEST(InvokeReader, FinishReadsWhatIsQueuedAndJoinsItsThread) {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread::id> readers;
  auto note = [&](Result<InvokeMessage> read) {
    std::lock_guard lock(mutex);
    names.push_back(read ? read->name : "refused: " + read.message());
    readers.push_back(std::this_thread::get_id());
  };
  {
    InvokeReader reader;
    for (const char* text : {R"({"name":"first"})", "not json", R"({"name":"third","args":{}})"})
      reader.read(text, note);
    reader.finish();
    std::lock_guard lock(mutex);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "refused: The call could not be read.", "third"}));
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_NE(readers[0], std::this_thread::get_id());
    reader.read(R"({"name":"late"})", note);
  }
  EXPECT_EQ(names.size(), 3u) << "a message after finish is dropped";
}

// The reader's end finishes it: what was queued is read before it is gone.
TEST(InvokeReader, ItsEndReadsWhatIsQueued) {
  std::atomic<int> read{0};
  {
    InvokeReader reader;
    for (int i = 0; i < 50; ++i) reader.read(R"({"name":"x"})", [&](Result<InvokeMessage>) { ++read; });
  }
  EXPECT_EQ(read.load(), 50);
}

}  // namespace
}  // namespace tarn::gtk
