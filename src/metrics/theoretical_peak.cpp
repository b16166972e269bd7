// The theoretical peak bandwidth from the memory facts of plotter.txt.
#include "metrics/theoretical_peak.h"

#include <cmath>
#include <string>

#include "core/text.h"

namespace tarn {
namespace {

// Returned as soon as a PCM counter source is detected, before any other fact is read.
constexpr double kIntelPcmPeakGbs = 72.0;

// Each value is lowered and searched for "pcm" anywhere in it.
const char* const kCounterSourceKeys[] = {"MEASURER",    "BW_TOOL",     "BW_MEASURER",  "COUNTER_SOURCE", "READ_EVENT",
                                          "WRITE_EVENT", "READ_EVENTS", "WRITE_EVENTS", "BW_EVENT"};

const std::string* lookup(const PlotterMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A fact read as a number; the default when it is missing, unreadable or
// not finite.
double fact_or(const PlotterMap& map, const char* key, double fallback) {
  auto v = plotter_number(map, key);
  return (v && std::isfinite(*v)) ? *v : fallback;
}

double finite_positive_or_zero(double v) { return (std::isfinite(v) && v > 0) ? v : 0.0; }

double upi_link_peak(const PlotterMap& map) {
  // With every default, the formula below gives 64 x (32 x 20) / 80 x 4 x 0.125 = 256 GB/s; a
  // UPI_FREQ of 8 doubles to a rate of 16 and halves that to 128.
  const double flit_bits = fact_or(map, "FLIT_BIT", 80);
  const double data_bits = fact_or(map, "DATA_FLIT_BIT", 64);
  auto upi_freq = plotter_number(map, "UPI_FREQ");
  const double rate = (upi_freq && std::isfinite(*upi_freq)) ? 2 * *upi_freq : 32;
  const double lanes = fact_or(map, "N_DATA_LANES", 20);
  const double links = fact_or(map, "N_UPI_CHANNELS", 4);
  // Checked before dividing, so a flit width of 0 cannot divide by zero.
  if (flit_bits <= 0 || data_bits <= 0) return 0;
  const double peak = data_bits * (rate * lanes) / flit_bits * links * 0.125;
  // A result that is negative (also -0), NaN or infinite does not determine
  // a peak.
  return finite_positive_or_zero(peak);
}

double memory_peak(const PlotterMap& map) {
  const std::string* mem_freq = lookup(map, "MEM_FREQ");
  if (!mem_freq || mem_freq->empty() || mem_freq->find("Could not detect") != std::string::npos) return 0;
  auto rate = first_number(*mem_freq);
  if (!rate) return 0;

  const std::string* channels_text = lookup(map, "N_CHANNELS");
  if (!channels_text) return 0;
  auto layout = parse_channel_layout(*channels_text);
  if (!layout) return 0;

  // Width comes from the layout, else from BUS_WIDTH; with neither, bytes_per_channel stays 0 and
  // the peak is 0. Example: MEM_FREQ "3200 MT/s" with "2 x 64-bit" gives 3200 x 2 x 8 / 1000 =
  // 51.2.
  double bytes_per_channel = 0;
  if (layout->width_bits) {
    bytes_per_channel = *layout->width_bits * 0.125;
  } else if (const std::string* bus = lookup(map, "BUS_WIDTH")) {
    auto width = first_number(*bus);
    if (width && width->value > 0) bytes_per_channel = width->value * 0.125;
  }
  return finite_positive_or_zero(rate->value * layout->channels * bytes_per_channel / 1000);
}

}  // namespace

// The checks run in a fixed order and the first that applies decides: the PCM flag, the counter
// keys, the NVLink figure, a remote binding, then the memory formula.
double theoretical_peak_gbs(const PlotterMap& map) {
  if (map.empty()) return 0;

  if (const std::string* pcm = lookup(map, "IS_INTEL_PCM")) {
    const std::string flag = ascii_lower(trim_white_space(*pcm));
    if (flag == "true" || flag == "yes" || flag == "1" || flag == "y") return kIntelPcmPeakGbs;
  }

  for (const char* key : kCounterSourceKeys) {
    const std::string* value = lookup(map, key);
    if (value && ascii_lower(*value).find("pcm") != std::string::npos) return kIntelPcmPeakGbs;
  }

  // The key's presence alone decides: an unreadable value gives 0 instead of falling through to
  // the memory formula.
  if (lookup(map, "NVLINK_BW_GB_S")) {
    auto v = plotter_number(map, "NVLINK_BW_GB_S");
    return v ? finite_positive_or_zero(*v) : 0.0;
  }

  if (const std::string* binding = lookup(map, "MEMORY_BINDING")) {
    if (ascii_lower(trim_white_space(*binding)) == "remote") return upi_link_peak(map);
  }

  return memory_peak(map);
}

std::optional<ChannelLayout> parse_channel_layout(std::string_view text) {
  auto count = first_number(text);
  if (!count || !(count->value > 0)) return std::nullopt;
  ChannelLayout layout;
  layout.channels = count->value;

  // For "2 x 64-bit" the rest is " x 64-bit"; the first x of either case, or the multiplication
  // sign, marks where the width follows, here 64.
  const std::string_view rest = text.substr(count->end);
  size_t after = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == 'x' || rest[i] == 'X') {
      after = i + 1;
      break;
    }
    if (rest.compare(i, 2, "\xC3\x97") == 0) {  // U+00D7 MULTIPLICATION SIGN
      after = i + 2;
      break;
    }
  }
  // With no separator only the count is kept, as for "4".
  if (after == std::string_view::npos) return layout;
  auto width = first_number(rest.substr(after));
  if (width && width->value > 0) layout.width_bits = width->value;
  return layout;
}

}  // namespace tarn
