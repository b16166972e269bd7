// The commands that start and cancel a benchmark run: they read the
// arguments and ask the run service.
#include "main/run_commands.h"

namespace tarn {

Result<Json> cmd_start_run(const CommandArgs& args, RunService& runs) {
  RunOptions options;
  const auto mode = run_mode_from_word(TRY(args.get<std::string>("mode")));
  // run_mode_from_word gives nothing for any word other than the two named, and that becomes an
  // argument error on "mode".
  if (!mode) return args.argument_error("mode", "must be one of \"quick\" and \"full\"");
  options.mode = *mode;

  // The tier is checked only when it is given; otherwise options.tier keeps its default.
  if (auto tier_word = TRY(args.optional<std::string>("tier"))) {
    options.tier = run_tier_from_word(*tier_word);
    if (!options.tier) return args.argument_error("tier", "must be one of \"lite\", \"standard\" and \"detailed\"");
  }
  options.live_plot = TRY(args.get<bool>("livePlot"));
  const auto stamp = TRY(args.optional<std::string>("stamp"));

  // The ticket noted at dispatch lets a cancel dispatched later withdraw this start before its
  // work begins.
  return Json(TRY(runs.start(options, stamp, args.start_ticket())));
}

Result<Json> cmd_cancel_run(const CommandArgs& args, RunService& runs) {
  const bool discard = TRY(args.get<bool>("discardOutput"));
  // The cancel's own dispatch mark limits it to the starts dispatched before it.
  const auto stopped = TRY(runs.cancel(discard ? RunOutput::Discard : RunOutput::Keep, args.start_mark()));
  return stopped ? Json(*stopped) : Json(nullptr);
}

}  // namespace tarn
