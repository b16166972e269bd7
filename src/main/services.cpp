#include "main/services.h"

#include <system_error>
#include <thread>

#include "main/dispatch.h"

namespace tarn {

AppServices::AppServices(AppHandle shell_handle, WindowBuilder* window_builder, ShellConfig shell_config,
                         unsigned command_threads, unsigned blocking_threads)
    : shell(std::move(shell_handle)),
      windows(window_builder),
      config(std::move(shell_config)),
      command_pool(std::make_unique<TaskPool>(command_threads, "commands")),
      blocking_pool(std::make_unique<TaskPool>(blocking_threads, "blocking")),
      open_external(open_in_explorer) {}

AppServices::~AppServices() {
  try {
    std::thread([command = std::move(command_pool), blocking = std::move(blocking_pool)]() mutable {
      command.reset();
      blocking.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: leave the pools running rather than deadlock.
    (void)command_pool.release();
    (void)blocking_pool.release();
  }
}

}  // namespace tarn
