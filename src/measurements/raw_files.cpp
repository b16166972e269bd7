// Reading the benchmark's raw counter and latency files.
#include "measurements/raw_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "core/utf8.h"
#include "measurements/text_numbers.h"
#include "platform/files.h"

namespace tarn {
namespace {

// True when `part` occurs anywhere in `text`; an empty `part` always matches, since find of an
// empty view returns 0.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Drops every comma so that grouped digits parse as one number: "1,234,567" becomes "1234567".
std::string without_commas(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token)
    if (c != ',') out.push_back(c);
  return out;
}

// Calls `each(line)` for every line: split at LF, one CR before an LF
// dropped, a last line without LF included.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  // Empty text still gives one empty line, and text ending in LF gives a final empty line after
  // it.
  size_t start = 0;
  while (true) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    size_t end = lf;
    // Only the single CR right before the LF is removed, so "a\r\r\n" yields "a\r"; the `end >
    // start` test keeps a lone CR line from reaching back before its own start.
    if (end > start && text[end - 1] == '\r') --end;
    each(text.substr(start, end - start));
    start = lf + 1;
  }
}

// Lower-cases `line` into the reusable buffer `out`.
std::string_view lower_into(std::string_view line, std::string& out) {
  // ASCII letters only; the returned view points into `out`, so it is valid only until the next
  // call reuses the same buffer.
  out.assign(line);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- bandwidth files ----

enum class Family { generic, channel, upi, cxl_mem, dram_bytes, cxl_rate };
// Which value of a counter block a matching line fills; `total` is only reached for the cxl_rate
// family.
enum class Slot { read, write, channels, total };
enum class Word { none, read, write };

// One row of the classification table: every non-null condition must hold for the rule to apply.
struct CounterRule {
  const char* first;
  const char* second;  // nullptr: only `first` must occur
  Word word;           // the read or write word must also occur
  Family family;
  Slot slot;
};

// Checked in this order; the first rule that matches the lower-cased line
// classifies it.
const CounterRule kCounterRules[] = {
    {"pcm_cxl_read_mbps", nullptr, Word::none, Family::cxl_rate, Slot::read},
    {"pcm_cxl_write_mbps", nullptr, Word::none, Family::cxl_rate, Slot::write},
    {"pcm_cxl_total_mbps", nullptr, Word::none, Family::cxl_rate, Slot::total},
    {"dram_channel_data_controller", nullptr, Word::none, Family::channel, Slot::channels},
    {"rxl_flits", "all_data", Word::none, Family::upi, Slot::read},
    {"data_from_remote_dram", nullptr, Word::none, Family::upi, Slot::read},
    {"amd_df", "remote", Word::none, Family::upi, Slot::read},
    {"txl_flits", "all_data", Word::none, Family::upi, Slot::write},
    {"cmem_rd", nullptr, Word::none, Family::cxl_mem, Slot::read},
    {"remote_socket_rd_data", nullptr, Word::none, Family::cxl_mem, Slot::read},
    {"cmem_wr", nullptr, Word::none, Family::cxl_mem, Slot::write},
    {"remote_socket_wr_total_bytes", nullptr, Word::none, Family::cxl_mem, Slot::write},
    {"dram_byte_rd", nullptr, Word::none, Family::dram_bytes, Slot::read},
    {"dram_byte_wr", nullptr, Word::none, Family::dram_bytes, Slot::write},
    {"a64fx_read_effective", nullptr, Word::none, Family::generic, Slot::read},
    {"amc.dcs_rd", nullptr, Word::none, Family::generic, Slot::read},
    {"bus_access", nullptr, Word::read, Family::generic, Slot::read},
    {"imc", "data_reads", Word::none, Family::generic, Slot::read},
    {"cas_count", nullptr, Word::read, Family::generic, Slot::read},
    {"amd_umc", nullptr, Word::read, Family::generic, Slot::read},
    {"uprof_umc", nullptr, Word::read, Family::generic, Slot::read},
    {"data_from_local_dram", nullptr, Word::none, Family::generic, Slot::read},
    {"a64fx_write_effective", nullptr, Word::none, Family::generic, Slot::write},
    {"amc.dcs_wr", nullptr, Word::none, Family::generic, Slot::write},
    {"bus_access", nullptr, Word::write, Family::generic, Slot::write},
    {"imc", "data_writes", Word::none, Family::generic, Slot::write},
    {"cas_count", nullptr, Word::write, Family::generic, Slot::write},
    {"amd_umc", nullptr, Word::write, Family::generic, Slot::write},
    {"uprof_umc", nullptr, Word::write, Family::generic, Slot::write},
};

// Returns a pointer into the static table, or null when no rule matches. The read and write words
// are looked for anywhere in the line, so "rd" inside a longer word also counts. Where both words
// occur, the read rule of a pair comes first and wins.
const CounterRule* classify(std::string_view lower) {
  const bool read_word = contains(lower, "rd") || contains(lower, "read");
  const bool write_word = contains(lower, "wr") || contains(lower, "write");
  for (const CounterRule& rule : kCounterRules) {
    if (!contains(lower, rule.first)) continue;
    if (rule.second && !contains(lower, rule.second)) continue;
    if (rule.word == Word::read && !read_word) continue;
    if (rule.word == Word::write && !write_word) continue;
    return &rule;
  }
  return nullptr;
}

// Accumulates counter values until a "seconds time elapsed" line closes the block. Values and
// family survive `clear_marks`; only the flags are reset, so a later block never uses a value it
// did not itself read.
struct CounterBlock {
  Family family = Family::generic;  // carried over from block to block
  double read = 0, write = 0, channels = 0, total = 0;
  bool has_read = false, has_write = false, has_channels = false, has_total = false;

  void store(Slot slot, double value) {
    switch (slot) {
      case Slot::read: read = value, has_read = true; break;
      case Slot::write: write = value, has_write = true; break;
      case Slot::channels: channels = value, has_channels = true; break;
      case Slot::total: total = value, has_total = true; break;
    }
  }
  void clear_marks() { has_read = has_write = has_channels = has_total = false; }

  // GB/s over `seconds` for the block's family; none without the counters
  // the family needs.
  std::optional<double> sample(double seconds, double line_bytes, double upi_scaling) const {
    // Example for generic: read 1e9, write 5e8, 64-byte lines over 2 s gives 1.5e9 * 64 / 2 / 1e9
    // = 48 GB/s.
    const bool both = has_read && has_write;
    switch (family) {
      case Family::generic:
        if (!both) return std::nullopt;
        return (write + read) * line_bytes / seconds / 1e9;
      case Family::channel:
        if (!has_channels) return std::nullopt;
        return channels * line_bytes / seconds / 1e9;
      case Family::upi:
        if (!both) return std::nullopt;
        return (write + read) / upi_scaling * line_bytes / seconds / 1e9;
      case Family::cxl_mem:
        if (!both) return std::nullopt;
        return (write + read * 32) / seconds / 1e9;
      case Family::dram_bytes:
        if (!both) return std::nullopt;
        return (write + read) / seconds / 1e9;
      case Family::cxl_rate:
        // cxl_rate values are already rates, so `seconds` is not used: a total of 12000 gives 12
        // GB/s. A total, when present, takes precedence over read plus write.
        if (has_total) return total / 1000;  // MB/s to GB/s
        if (!both) return std::nullopt;
        return (write + read) / 1000;
    }
    return std::nullopt;
  }
};

// Falls back to `fallback` when the plotter map gives no number for `key`.
double plotter_or(const PlotterMap& plotter, const char* key, double fallback) {
  auto v = plotter_number(plotter, key);
  return v ? *v : fallback;
}

void append_if_usable(std::vector<double>& samples, std::optional<double> sample) {
  // The `> 0` test also rejects NaN, so only finite positive samples are kept; the others are
  // dropped without notice.
  if (sample && std::isfinite(*sample) && *sample > 0) samples.push_back(*sample);
}

// ---- latency files ----

struct RawCounter {
  // A raw counter's value, with the name as `raw_counter_name` returned it.
  double value = 0;
  std::string name;
};

// A raw counter token such as "rf045:u": after every trailing ":u" is
// removed, at least two bytes, "r" then hexadecimal digits only.
std::optional<std::string> raw_counter_name(std::string_view token) {
  while (token.size() >= 2 && token.substr(token.size() - 2) == ":u") token.remove_suffix(2);
  // The first byte must be a lowercase 'r'; the remaining bytes may be hex digits of either case.
  if (token.size() < 2 || token[0] != 'r') return std::nullopt;
  for (size_t i = 1; i < token.size(); ++i) {
    char c = token[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return ascii_lower(token);
}

std::optional<double> summary_block_sample(std::string_view block) {
  std::optional<double> iqr, mean;
  // Later matching lines overwrite earlier ones, including with none when their number fails to
  // parse. The match is case-sensitive, unlike the counter blocks.
  for_each_line(block, [&](std::string_view line) {
    if (contains(line, "iqr_mean_ns")) {
      iqr = parse_counter_value(line);
    } else if (contains(line, "mean_ns") && !contains(line, "cycles")) {
      mean = parse_counter_value(line);
    }
  });
  // The IQR mean is preferred; the plain mean is used only when no usable IQR line was found.
  return iqr ? iqr : mean;
}

struct LatencyFacts {
  double tlb_ns;
  double page_walk_ns;
  double cpu_freq, base_freq, max_freq;
};

// The base and maximum clocks default to CPU_FREQ when they are absent. A NaN or negative page
// walk time becomes 0, while the TLB time keeps whatever value it has.
LatencyFacts latency_facts(const PlotterMap& plotter) {
  LatencyFacts f{};
  f.tlb_ns = plotter_or(plotter, "TLB_NS", 10.0);
  f.page_walk_ns = plotter_or(plotter, "PAGE_WALK_LAT_NS", 0.0);
  if (std::isnan(f.page_walk_ns) || f.page_walk_ns < 0) f.page_walk_ns = 0;
  f.cpu_freq = plotter_or(plotter, "CPU_FREQ", 0.0);
  f.base_freq = plotter_or(plotter, "CPU_BASE_FREQ", f.cpu_freq);
  f.max_freq = plotter_or(plotter, "CPU_MAX_FREQ", f.cpu_freq);
  return f;
}

// The clock in GHz when only the elapsed time is known: the measured clock
// when it is plausible against the base and maximum clocks, else the first
// positive fact, else the measured clock (or 3.0 when that is not positive).
double clock_ghz(double cycles, double elapsed, const LatencyFacts& f) {
  // Example: 3e9 cycles over 1 s measures 3 GHz; with base 2.5 and max 3.5, it lies between 1.75
  // and 3.85 and is used. A base of 0 makes any positive measured clock pass the lower bound.
  const double measured = cycles / elapsed / 1e9;
  const double facts[] = {f.cpu_freq, f.base_freq, f.max_freq};
  auto first_positive_fact = [&]() -> std::optional<double> {
    for (double v : facts)
      if (v > 0) return v;
    return std::nullopt;
  };
  if (measured > 0) {
    if (measured >= 0.7 * f.base_freq && (f.max_freq <= 0 || measured <= 1.1 * f.max_freq)) return measured;
    return first_positive_fact().value_or(measured);
  }
  return first_positive_fact().value_or(3.0);
}

// max(a, b) that keeps a NaN in `a`, so that an absurd counter value ends
// in a non-finite sample (which is dropped) instead of being clamped away.
double nan_preserving_max(double a, double b) { return std::isnan(a) ? a : std::max(a, b); }

std::optional<double> counter_block_sample(std::string_view block, const LatencyFacts& facts) {
  std::optional<double> cycles, accesses, thread, elapsed;
  std::vector<RawCounter> raw;
  std::string lower_buffer;
  // Each line is checked in this order, so a line mentioning both "cycles" and "accesses" counts
  // as cycles. Where a named counter repeats, the last value wins.
  for_each_line(block, [&](std::string_view line) {
    std::string_view lower = lower_into(line, lower_buffer);
    if (contains(lower, "cycles") && !contains(lower, "instructions")) {
      cycles = parse_counter_value(line);
    } else if (contains(lower, "accesses")) {
      accesses = parse_counter_value(line);
    } else if (contains(lower, "seconds thread cpu time")) {
      thread = parse_counter_value(line);
    } else if (contains(lower, "seconds time elapsed")) {
      elapsed = parse_counter_value(line);
    } else {
      // Only the first raw counter token on a line is considered; the loop stops there even when
      // the line has no parsable number.
      for (std::string_view token : white_space_tokens(line)) {
        if (auto name = raw_counter_name(token)) {
          if (auto value = parse_counter_value(line)) raw.push_back({*value, std::move(*name)});
          break;
        }
      }
    }
  });

  // Written as !(x > 0) so that NaN is rejected along with zero and negative values.
  if (!accesses || !(*accesses > 0)) return std::nullopt;
  if (!thread && !elapsed) return std::nullopt;
  // Thread CPU time is preferred to elapsed time when both are present.
  const double time = thread ? *thread : *elapsed;
  if (!(time > 0)) return std::nullopt;
  // Without cycles the latency is plain time per access: 0.5 s over 5e6 accesses gives 100 ns.
  if (!cycles || !(*cycles > 0)) return time * 1e9 / *accesses;

  double ghz, total_ns;
  if (thread) {
    ghz = *cycles / *thread / 1e9;
    total_ns = *thread * 1e9;
  } else {
    ghz = clock_ghz(*cycles, *elapsed, facts);
    // When the measured clock is accepted, this equals the elapsed time in ns; otherwise the
    // cycles are converted at the substituted clock.
    total_ns = *cycles / ghz;
  }

  // Missing raw counters count as 0. The correction formula is chosen by the first raw counter's
  // name alone.
  const double r0 = raw.size() > 0 ? raw[0].value : 0.0;
  const double r1 = raw.size() > 1 ? raw[1].value : 0.0;
  const std::string first_name = raw.empty() ? std::string() : raw[0].name;
  double correction;
  // Example: total 1e9 ns, 1e7 accesses, r0 1e5, r1 2e6, TLB 10 ns, page walk 0 gives a correction
  // of 2e7, so (1e9 - 2e7) / 1e7 = 98 ns.
  if (first_name == "rf045") {
    correction = r1 * facts.tlb_ns + r0 * facts.page_walk_ns;
  } else if (first_name == "r2d" || first_name == "r34") {
    correction = nan_preserving_max(r1 - r0, 0.0) * facts.tlb_ns + r0 * facts.page_walk_ns;
  } else {
    // Here r0 is taken as a cycle count and turned into ns by dividing by the clock in GHz.
    correction = r1 * facts.tlb_ns + r0 / ghz;
  }
  return nan_preserving_max(total_ns - correction, 0.0) / *accesses;
}

bool parse_int64(std::string_view text, std::int64_t& out) {
  // An optional single sign, then ASCII digits only.
  size_t digits_from = 0;
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text[0] == '-') {
    digits_from = 1;
  }
  // Rejects an empty string as well as a lone "+" or "-".
  if (text.size() == digits_from) return false;
  for (size_t i = digits_from; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // from_chars takes a leading '-' but not '+', which is why the '+' was stripped above; a value
  // outside int64 gives an error code and so false.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<double> parse_counter_value(std::string_view line) {
  // Tokens are tried from left to right, so a line's label must not parse as a number before the
  // value does.
  for (std::string_view token : white_space_tokens(line)) {
    if (auto v = parse_number(without_commas(token))) return v;
  }
  return std::nullopt;
}

BandwidthSamples parse_counter_text(std::string_view text, const PlotterMap& plotter) {
  // Invalid UTF-8 yields no samples at all, not just the bad part.
  if (!is_valid_utf8(text)) return {};
  const double line_bytes = plotter_or(plotter, "CACHE_LINE_SIZE", 64.0);
  const double upi_scaling = plotter_or(plotter, "UPI_SCALING_FACTOR", 9.0);

  BandwidthSamples samples;
  CounterBlock block;
  std::string lower_buffer;
  for_each_line(text, [&](std::string_view line) {
    // Case-sensitive and anywhere in the line, so any line containing "S1" is skipped before
    // classification.
    if (contains(line, "S1")) return;  // the second socket's per-socket output
    std::string_view lower = lower_into(line, lower_buffer);
    if (const CounterRule* rule = classify(lower)) {
      auto tokens = first_white_space_tokens(line, 3);
      if (tokens.empty()) return;
      std::string_view token = tokens[0];
      // Per-socket lines put the value in the third token: for "S0 x 1,234 name" the value is
      // 1234.
      if (token == "S0") {
        if (tokens.size() < 3) return;
        token = tokens[2];
      }
      auto value = parse_number(without_commas(token));
      if (!value) return;
      Slot slot = rule->slot;
      // A cxl_rate line mentioning "total" fills the total slot whichever rule matched it.
      if (rule->family == Family::cxl_rate && contains(lower, "total")) slot = Slot::total;
      block.store(slot, *value);
      block.family = rule->family;
      return;
    }
    if (!contains(line, "seconds time elapsed")) return;
    auto seconds = parse_counter_value(line);
    if (!seconds || !(*seconds > 0)) return;
    // A block yields a sample only at its elapsed-time line; counters after the last such line are
    // never used.
    append_if_usable(samples, block.sample(*seconds, line_bytes, upi_scaling));
    block.clear_marks();
  });
  return samples;
}

BandwidthSamples parse_counter_file(const std::filesystem::path& path, const PlotterMap& plotter) {
  std::string text;
  if (read_regular_file(path, text) != FileRead::Ok) return {};
  return parse_counter_text(text, plotter);
}

LatencySamples parse_latency_file(std::string_view text, const PlotterMap& plotter) {
  // The text is split at each occurrence of the marker, and the marker itself belongs to neither
  // side.
  static constexpr std::string_view kBlockMarker = "Performance counter stats";
  const LatencyFacts facts = latency_facts(plotter);
  LatencySamples samples;
  size_t start = 0;
  while (true) {
    size_t marker = text.find(kBlockMarker, start);
    // The text before the first marker forms a block too; with no "accesses" line, such a block
    // yields nothing.
    std::string_view block = text.substr(start, marker == std::string_view::npos ? std::string_view::npos : marker - start);
    if (contains(block, "mean_ns")) {  // also covers "iqr_mean_ns"
      append_if_usable(samples, summary_block_sample(block));
    } else {
      append_if_usable(samples, counter_block_sample(block, facts));
    }
    if (marker == std::string_view::npos) break;
    start = marker + kBlockMarker.size();
  }
  return samples;
}

std::optional<PointName> parse_point_name(std::string_view name) {
  // The size check of at least 8 keeps prefix and suffix from overlapping; "lat_.txt" passes it
  // but then has no '_' in its empty middle.
  if (name.size() < 8 || name.substr(0, 4) != "lat_" || name.substr(name.size() - 4) != ".txt") return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string_view middle = name.substr(4, name.size() - 8);
  // The split is at the first '_', so "lat_50_-100.txt" gives ratio 50 and pause -100, while
  // "lat_50_1_2.txt" fails on "1_2".
  size_t split = middle.find('_');
  if (split == std::string_view::npos) return std::nullopt;
  PointName point;
  if (!parse_int64(middle.substr(0, split), point.ratio) || !parse_int64(middle.substr(split + 1), point.pause))
    return std::nullopt;
  // The middle is kept as written: "lat_+50_007.txt" has ratio 50 and pause 7 but middle
  // "+50_007", whose bandwidth file differs from bandwidth_file_name(50, 7), which is
  // "bw_50_7.txt".
  point.middle = std::string(middle);
  return point;
}

std::string bandwidth_file_name(std::int64_t ratio, std::int64_t pause) {
  return "bw_" + std::to_string(ratio) + "_" + std::to_string(pause) + ".txt";
}

// The samples are summed one after another in list order before dividing by their count.
std::optional<double> mean_of(const std::vector<double>& samples) {
  if (samples.empty()) return std::nullopt;
  double sum = 0;
  for (double s : samples) sum += s;
  return sum / static_cast<double>(samples.size());
}

}  // namespace tarn
