#pragma once
// Sweeps: every point (read ratio, pause) measured, written as bw/bw_R_P.txt
// and lat/lat_R_P.txt below the measurement folder, with progress lines.
#include <ostream>

#include "tarn/env.h"
#include "tarn/machine.h"
#include "tarn/options.h"

namespace tarn {

// Runs the sweep the options ask for; answers the process exit code.
int run_sweep(const Options& options, const Knobs& knobs, const MachineFacts& facts);

// The read ratios of a full sweep: 100, 98, ..., 0.
std::vector<long long> full_sweep_ratios();

}  // namespace tarn
