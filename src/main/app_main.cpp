#include "main/app_main.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "main/windows.h"
#include "paths/workspace.h"
#include "state/run_record.h"
#include "platform/process.h"

namespace tarn {

namespace {

struct LargeStackBody {
  const std::function<void()>* body;
};

void* large_stack_entry(void* arg) {
  auto* body = static_cast<LargeStackBody*>(arg);
  (*body->body)();
  return nullptr;
}

}  // namespace

Status run_on_large_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  LargeStackBody arg{&body};
  if (rc == 0) rc = pthread_create(&thread, &attr, large_stack_entry, &arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return error(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

Status prepare_data_folder(AppServices& services) {
  auto folder = user_data_folder(services.config.identifier);
  if (!folder) return folder.error();
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return error(ec.message());
  services.data_folder = *folder;
  return {};
}

void load_settings_and_create_state(AppServices& services) {
  // The saved checkout root is always overwritten, also with none.
  load_saved_root_from_settings(services.data_folder);
  services.run_state = std::make_shared<RunState>();
  services.setup_state = std::make_shared<SetupState>(services.run_state);
}

Status setup_app(const ServicesHandle& services) {
  // 1. Data folder.
  if (auto ready = prepare_data_folder(*services); !ready) return ready;

  // 2. Single-instance lock, held until the process ends.
  auto lock = acquire_instance_lock(services->data_folder);
  if (!lock) return lock.error();
  services->instance_lock.emplace(std::move(*lock));

  // 3. Settings and 4. shared state.
  load_settings_and_create_state(*services);

  // 5. Records of the configured checkout that an earlier process left
  // "running" become "interrupted"; the outcome does not matter here.
  if (auto checkout = configured_checkout_root()) recover_interrupted_runs(*checkout);

  // 6. The hidden splash window.
  WindowSpec splash = splash_window_spec(*services);
  splash.on_page_load = [services](PageLoadEvent event) { on_splash_page_load(services, event); };
  if (!services->windows) return error("The window system is not available.");
  if (auto built = services->windows->build_window(splash); !built) return built.error();

  // 7. The splash step and the fallback. Not being able to start them stops
  // the process.
  try {
    std::thread([services] { schedule_splash_step(services); }).detach();
    std::thread([services] { close_splash_fallback(services); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "could not start the splash timer threads: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return {};
}

int app_main(const ShellLauncher& launcher) {
  std::optional<ShellConfig> context;
  std::string context_failure;
  auto started = run_on_large_stack([&] {
    try {
      context = launcher.build_context();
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

  // The services live for the whole process: detached threads and command
  // tasks may still hold them when the loop ends, so they are never freed.
  auto* services = new ServicesHandle();
  ShellCallbacks callbacks;
  callbacks.setup = [services] { return setup_app(*services); };
  callbacks.command = [services](CommandCall call) { return dispatch_command(*services, std::move(call)); };
  callbacks.window_event = [services](const std::string& label, WindowEventKind event) {
    return guard_main_window_close(**services, label, event);
  };
  callbacks.terminate = [services] {
    if (*services) stop_work_for_termination(**services);
  };

  auto host = launcher.build_shell(*context, std::move(callbacks));
  if (!host) {
    std::fprintf(stderr, "failed to start the Tarn GUI: %s\n", host.message().c_str());
    return 101;
  }
  *services = std::make_shared<AppServices>((*host)->handle(), &(*host)->window_builder(), std::move(*context));

  const int code = (*host)->run([services](RunEventKind event) { return guard_exit_request(**services, event); });
  // The shell stays alive as well (worker threads may still call into it);
  // the process ends right after.
  (void)host->release();
  return code;
}

}  // namespace tarn
