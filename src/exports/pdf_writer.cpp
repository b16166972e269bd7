/*
 * Builds a PDF in one string. Each begun object records its start offset, and pdf_finish writes
 * the cross-reference table from those offsets, then the trailer and the table's own offset.
 * Object numbers come from the count of offsets, so objects must be written in numbering order.
 */
#include "exports/pdf_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarn {

PdfWriter pdf_writer(std::string_view version) {
  PdfWriter writer;
  writer.bytes.append("%PDF-").append(version).append("\n%\xE2\xE3\xCF\xD3\n");
  return writer;
}

void pdf_begin_object(PdfWriter& writer) {
  writer.offsets.push_back(writer.bytes.size());
  // The number is the count of offsets including this one, so the first object is 1.
  writer.bytes.append(std::to_string(writer.offsets.size())).append(" 0 obj\n");
}

void pdf_dictionary_object(PdfWriter& writer, std::string_view dictionary) {
  pdf_begin_object(writer);
  writer.bytes.append(dictionary).append("\nendobj\n");
}

void pdf_stream_object(PdfWriter& writer, std::string_view dictionary, std::string_view data) {
  pdf_begin_object(writer);
  writer.bytes.append(dictionary).append("\nstream\n");
  writer.bytes.append(data).append("\nendstream\nendobj\n");
}

std::string pdf_finish(PdfWriter&& writer) {
  const std::size_t table = writer.bytes.size();
  // Size counts the free entry 0 as well as every object.
  const std::string size = std::to_string(writer.offsets.size() + 1);
  std::string& out = writer.bytes;
  out.append("xref\n0 ").append(size).append("\n0000000000 65535 f \n");
  char line[32];
  for (std::size_t offset : writer.offsets) {
    // A ten-digit offset, a five-digit generation and the keyword make a 20-byte entry with its
    // line end.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out.append(line);
  }
  out.append("trailer\n<< /Size ").append(size).append(" /Root 1 0 R >>\nstartxref\n");
  out.append(std::to_string(table)).append("\n%%EOF\n");
  return std::move(out);
}

void append_pdf_number(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  char text[400];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    out.push_back('0');
    return;
  }
  char* last = end;
  if (decimals > 0) {
    while (last[-1] == '0') --last;
    if (last[-1] == '.') --last;
  }
  const char* first = text;
  // "-0" after rounding is written as "0".
  if (*first == '-' && last - first == 2 && first[1] == '0') ++first;
  out.append(first, static_cast<std::size_t>(last - first));
}

void append_pdf_string(std::string& out, std::string_view text) {
  out.push_back('(');
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
}

}  // namespace tarn
