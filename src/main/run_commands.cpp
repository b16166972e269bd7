#include "main/run_commands.h"

#include <exception>

#include "runner/run_control.h"

namespace tarn {

Result<Json> cmd_start_run(const CommandArgs& args, AppServices& services) {
  auto mode_word = args.text("mode");
  if (!mode_word) return mode_word.error();
  auto mode = run_mode_from_word(*mode_word);
  if (!mode) return args.argument_error("mode", "must be one of \"quick\" and \"full\"");

  auto tier_word = args.optional_text("tier");
  if (!tier_word) return tier_word.error();
  std::optional<RunTier> tier;
  if (*tier_word) {
    tier = run_tier_from_word(**tier_word);
    if (!tier) return args.argument_error("tier", "must be one of \"lite\", \"standard\" and \"detailed\"");
  }

  auto live_plot = args.boolean("livePlot");
  if (!live_plot) return live_plot.error();
  auto stamp = args.optional_text("stamp");
  if (!stamp) return stamp.error();

  auto folder = begin_run(services.shell, services.run_state, *mode, tier, *live_plot, *stamp);
  if (!folder) return folder.error();
  return Json(*folder);
}

Result<Json> cmd_cancel_run(const CommandArgs& args, AppServices& services) {
  auto discard = args.boolean("discardOutput");
  if (!discard) return discard.error();
  try {
    auto stopped = stop_workers_blocking(*services.run_state, *discard);
    if (!stopped) return stopped.error();
    return *stopped ? Json(**stopped) : Json(nullptr);
  } catch (const std::exception& e) {
    return error(std::string("The cancellation task could not finish: ") + e.what());
  }
}

}  // namespace tarn
