#include "exports/curves_csv.h"

#include <charconv>

namespace tarn {

void append_plain_decimal(std::string& out, double value) {
  // Fixed notation without a precision is the shortest text in that notation
  // that reads back exactly; the largest doubles need about 310 characters.
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (ec == std::errc()) out.append(text, end);
}

Result<std::string> curves_csv_text(const std::map<PointKey, PointValue>& points, const ExportStop& stop) {
  std::string out;
  out.reserve(64 + points.size() * 48);
  out.append(kCurvesCsvHeader).push_back('\n');
  char number[24];
  for (const auto& [key, value] : points) {
    if (stop.requested()) return error(kExportCancelledSentence);
    auto end = std::to_chars(number, number + sizeof number, key.first).ptr;
    out.append(number, end).push_back(',');
    end = std::to_chars(number, number + sizeof number, key.second).ptr;
    out.append(number, end).push_back(',');
    append_plain_decimal(out, value.bandwidth_gbs);
    out.push_back(',');
    append_plain_decimal(out, value.latency_ns);
    out.push_back('\n');
  }
  return out;
}

}  // namespace tarn
