// The program's start: application context, shell, setup hook and event loop.
#include "main/app_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "main/windows.h"
#include "paths/workspace.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "secure_export/archive_format.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"

namespace tarn {

Status run_on_large_stack(const std::function<void()>& body) { return run_on_thread_with_stack(8u << 20, body); }

Status prepare_data_folder(App& app) {
  auto folder = TRY(user_data_folder(app.windows->config().identifier));
  TRY(prepare_private_folder(folder));
  app.workspace.set_data_folder(folder);
  return {};
}

void load_settings_and_create_state(App& app) {
  // The saved checkout root is always overwritten, also with none.
  app.workspace.workspace()->load_saved_root(app.workspace.data_folder());
  app.create_state();
}

void clear_leftovers_in_background(App& app) {
  // The root is listed here, before any command can run, so that no import or
  // deletion of this process is taken for a leftover; removing them (an
  // import's folder can be large) and looking through the run folders is
  // left to the blocking pool, so the window is not kept waiting. The
  // single-instance lock is held and no run exists yet, so nothing else is
  // writing what is found.
  auto done = std::make_shared<std::promise<void>>();
  app.leftovers_cleared = done->get_future().share();
  app.blocking_pool->post([found = find_workspace_leftovers(app.workspace.root()), done] {
    clear_workspace_leftovers(found);
    done->set_value();
  });
}

Status setup_app(const AppPtr& app) {
  TRY(prepare_data_folder(*app));

  // The single-instance lock is held until the process ends.
  app->instance_lock.emplace(TRY(acquire_instance_lock(app->workspace.data_folder())));

  load_settings_and_create_state(*app);

  // Records of the configured checkout that an earlier process left
  // "running" become "interrupted"; the outcome does not matter here.
  if (auto checkout = app->workspace.workspace()->configured_root()) recover_interrupted_runs(*checkout);

  clear_leftovers_in_background(*app);

  return build_splash(app->windows);
}

int app_main(const ShellLauncher& launcher) {
  std::optional<ShellConfig> context;
  std::string context_failure;
  auto started = run_on_large_stack([&] {
    try {
      if (auto built = launcher.build_context())
        context = std::move(*built);
      else
        context_failure = built.message();
    } catch (const std::exception& e) {
      context_failure = e.what();
    } catch (...) {
      context_failure = "unknown failure";
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.message().c_str());
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "the application context failed during creation: %s\n", context_failure.c_str());
    return 101;
  }

  // The shell's callbacks reach the services through a weak reference: app
  // (below) holds them, and the shell, which the services hold in turn,
  // never keeps them alive.
  auto current = std::make_shared<std::weak_ptr<App>>();
  ShellCallbacks callbacks;
  callbacks.setup = [current]() -> Status {
    if (auto app = current->lock()) return setup_app(app);
    return error("The application is not ready.");
  };
  callbacks.command = [current](CommandCall call) {
    auto app = current->lock();
    return app && dispatch_command(app, std::move(call));
  };
  callbacks.window_event = [current](const std::string& label, WindowEventKind event) {
    auto app = current->lock();
    return app && guard_main_window_close(*app, label, event);
  };
  callbacks.terminate = [current] {
    if (auto app = current->lock()) stop_work_for_termination(*app);
  };

  auto host = launcher.build_shell(*context, std::move(callbacks));
  if (!host) {
    std::fprintf(stderr, "failed to start the Tarn GUI: %s\n", host.message().c_str());
    return 101;
  }
  auto app = std::make_shared<App>((*host)->handle(), &(*host)->window_builder(), std::move(*context));
  app->windows->splash_timings() = launcher.splash_timings;
  *current = app;

  const int code = (*host)->run([&app](RunEventKind event) { return guard_exit_request(*app, event); });
  // The loop has ended, and with it every call from the shell. The services
  // go first, on this thread: App's end joins the pools and the run and
  // setup threads. Then the shell, which joins its own threads. A close
  // that ended the loop (confirmed, or the system's request) began the
  // bound; its end gets what is left of it.
  if (!app->finish_work_within(app->close_limits.bound)) {
    // A command task, or a run or setup thread, is still going after the
    // close's bound: an export or import still writing when a signal or the
    // loss of the display ended the loop, a run whose child does not die, a
    // disk that does not answer. The services cannot be freed under it, and
    // waiting for it would keep an ended program running for as long as it
    // takes, so the process ends here, as it would if killed: an unfinished
    // archive is removed first, what an import leaves in the workspace is
    // cleared by the next start, and a run left "running" is found
    // interrupted by it.
    remove_unfinished_archives();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.reset();
  host->reset();
  return code;
}

}  // namespace tarn
