#pragma once
// The theoretical peak bandwidth of the memory system, derived from the
// facts of a measurement folder.
#include <optional>
#include <string_view>

#include "measurements/measurement_folders.h"

namespace tarn {

// Peak bandwidth in GB/s: 72 for an Intel PCM counter source, a declared
// NVLink figure, the UPI link formula for remote memory, else transfer rate x
// channels x channel width. Always finite and not below 0; 0 when the facts
// do not determine it.
double theoretical_peak_gbs(const PlotterMap& map);

// A channel layout such as "2 x 64-bit", "2x64", "2 × 64" or "4": the
// channel count (> 0) and, when given, the width per channel in bits (> 0).
struct ChannelLayout {
  double channels = 0;
  std::optional<double> width_bits;
};
std::optional<ChannelLayout> parse_channel_layout(std::string_view text);

}  // namespace tarn
