/*
 * Builds PNG files in memory and encodes bytes as padded base64 for the capture tests. make_png
 * sizes each row from the colour type and bit depth, points a row table into one sample buffer and
 * passes it to write_png_rows. That function drives libpng with a callback that appends every
 * output chunk to a std::string. A libpng error jumps back there, and make_png then returns an
 * empty string.
 */
#pragma once
// PNG files made in memory with libpng for the capture tests.
#include <png.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn::testing {

// Tests fill this in brace lists by position, so the field order matters; the defaults give a 1x1
// 8-bit grey image.
struct PngShape {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  // Raw rows as libpng expects them (packed, big-endian 16-bit samples);
  // all zero when empty (one zero row stands for every row).
  std::vector<std::uint8_t> samples;
  std::vector<png_color> palette = {};
  std::vector<std::uint8_t> palette_alpha = {};  // a tRNS chunk for a palette
  int compression_level = 6;
  bool interlaced = false;  // Adam7
};

namespace detail {
// The io pointer is the std::string given to png_set_write_fn, so output chunks pile up in the
// order libpng writes them.
inline void append_to_string(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
inline void flush_nothing(png_structp) {}
// Runs the libpng calls under setjmp; this frame holds no C++ object.
inline bool write_png_rows(png_structp png, png_infop info, const PngShape& shape, std::string* out,
                           png_bytepp rows) {
  // setjmp returns zero on the first pass; a later libpng error jumps back here with a nonzero
  // value, so the function returns false and any partial bytes in out are dropped by the caller.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append_to_string, flush_nothing);
  png_set_compression_level(png, shape.compression_level);
  png_set_IHDR(png, info, shape.width, shape.height, shape.bit_depth, shape.colour_type,
               shape.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!shape.palette.empty())
    png_set_PLTE(png, info, shape.palette.data(), static_cast<int>(shape.palette.size()));
  if (!shape.palette_alpha.empty())
    png_set_tRNS(png, info, shape.palette_alpha.data(), static_cast<int>(shape.palette_alpha.size()), nullptr);
  png_write_info(png, info);
  if (shape.interlaced) png_set_interlace_handling(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}
}  // namespace detail

// The PNG file's bytes; empty when libpng refused the shape.
inline std::string make_png(const PngShape& shape) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Samples per pixel: a palette index counts as one sample, and RGB_ALPHA falls through to the
  // last branch with 4.
  int channels = shape.colour_type == PNG_COLOR_TYPE_GRAY || shape.colour_type == PNG_COLOR_TYPE_PALETTE ? 1
                 : shape.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA                                        ? 2
                 : shape.colour_type == PNG_COLOR_TYPE_RGB                                               ? 3
                                                                                                        : 4;
  // Bits per row, rounded up to whole bytes: 2 pixels of 1-bit grey give (2*1*1+7)/8 = 1 byte; 2
  // pixels of 16-bit RGBA give 2*4*16/8 = 16 bytes.
  const std::size_t row_bytes = (std::size_t{shape.width} * channels * shape.bit_depth + 7) / 8;
  std::vector<std::uint8_t> samples = shape.samples;
  const bool zero = samples.empty();
  // A short sample list is padded with zero bytes and a long one is cut; an empty list keeps only
  // a single row.
  samples.resize(zero ? row_bytes : row_bytes * shape.height);
  std::vector<png_bytep> rows(shape.height);
  // With no samples, every row pointer aims at the same zero row, so an 8192 x 4097 RGBA image
  // needs only 32768 bytes of samples.
  for (std::uint32_t y = 0; y < shape.height; ++y) rows[y] = samples.data() + (zero ? 0 : y * row_bytes);
  std::string out;
  const bool ok = detail::write_png_rows(png, info, shape, &out, rows.data());
  png_destroy_write_struct(&png, &info);
  return ok ? out : std::string();
}

// Standard base64 with padding.
inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One leftover byte gives two characters and two '=': "M" becomes TQ==.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace tarn::testing
