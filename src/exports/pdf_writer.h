#pragma once
// A small PDF object writer: one growing byte buffer, objects numbered from 1
// in the order they are begun, a cross-reference table of 20-byte lines and a
// trailer. The report PDF and the saved results PDF are both built with it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

struct PdfWriter {
  std::string bytes;
  std::vector<std::size_t> offsets;  // byte offset of each object, object 1 first
};

// A writer holding the header: "%PDF-{version}", a line feed, "%" and the
// four bytes E2 E3 CF D3 (which mark the file as binary), a line feed.
PdfWriter pdf_writer(std::string_view version);

// Records the next object's offset and appends "{number} 0 obj" and a line
// feed.
void pdf_begin_object(PdfWriter& writer);
// A whole object holding one dictionary: begin, the dictionary, a line feed,
// "endobj", a line feed.
void pdf_dictionary_object(PdfWriter& writer, std::string_view dictionary);
// A whole stream object: begin, the dictionary, a line feed, "stream", a line
// feed, the data, a line feed, "endstream", a line feed, "endobj", a line
// feed.
void pdf_stream_object(PdfWriter& writer, std::string_view dictionary, std::string_view data);
// Appends the cross-reference table and the trailer (root object 1) and
// answers the finished file.
std::string pdf_finish(PdfWriter&& writer);

// A number for page content: fixed notation rounded to at most `decimals`
// places, trailing zeros and a trailing point dropped, never "-0"; a value
// that is not finite is written as 0.
void append_pdf_number(std::string& out, double value, int decimals);
// A literal string "(...)" with "\", "(" and ")" escaped.
void append_pdf_string(std::string& out, std::string_view text);

}  // namespace tarn
