/*
 * Decodes an in-memory PNG with libpng into 8-bit samples, which rgb_over_white flattens onto
 * white as RGB. A Source serves as both the read pointer and the error pointer: read_from_memory
 * serves bytes from it, and on_error stores the message there and jumps back to the setjmp in
 * read_header or read_rows. decode_png creates the structures through ReadStruct, reads the header
 * with its transforms, checks size and layout, and reads every row into one buffer.
 */
#include "exports/png_decode.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tarn {

namespace {

// Reads from memory; libpng reports its errors through on_error, which jumps
// back to the setjmp of whichever step below is running. Those steps hold no
// object with a destructor, so the jump skips nothing that needs cleaning up.
struct Source {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
  // Holds libpng's last error for the returned sentence; the default covers an error that has no
  // text.
  char message[256] = "unknown error";
};

void read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // Comparing with the bytes that remain avoids overflow in position + count; a short file becomes
  // a libpng error.
  if (count > source->size - source->position) png_error(png, "the file ends early");
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

void on_error(png_structp png, png_const_charp message) {
  auto* source = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message ? message : "unknown error");
  // Does not return: control goes back to the setjmp of the running step.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The header and the transforms; false after a libpng error.
bool read_header(png_structp png, png_infop info) {
  // setjmp answers nonzero when on_error jumps back here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // These transforms bring every image to 8 bits per sample, with tRNS turned into alpha;
  // png_read_update_info makes the info report the result.
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

class ReadStruct {
 public:
  explicit ReadStruct(Source* source) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    // Each step runs only if the one before succeeded, so decode_png checks both pointers before
    // use.
    if (info_) png_set_read_fn(png_, source, read_from_memory);
  }
  ~ReadStruct() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

std::uint8_t over_white(std::uint32_t value, std::uint32_t alpha) {
  // Blends onto white with rounding: value 0 at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127.
  return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

}  // namespace

Result<DecodedPng> decode_png(std::string_view file, std::uint64_t max_samples) {
  const std::string unreadable = "The results image is not a readable PNG: ";
  Source source;
  source.data = reinterpret_cast<const unsigned char*>(file.data());
  source.size = file.size();
  ReadStruct read(&source);
  if (!read.png() || !read.info()) return error(unreadable + "out of memory");
  if (!read_header(read.png(), read.info())) return error(unreadable + source.message);

  DecodedPng image;
  image.width = png_get_image_width(read.png(), read.info());
  image.height = png_get_image_height(read.png(), read.info());
  image.channels = png_get_channels(read.png(), read.info());
  const int colour_type = png_get_color_type(read.png(), read.info());
  // Computed in 64 bits so that large dimensions cannot wrap before the limit check.
  const std::uint64_t samples = std::uint64_t{image.width} * image.height * static_cast<std::uint64_t>(image.channels);
  if (samples > max_samples) return error("The results image exceeds the supported dimensions.");
  if (colour_type == PNG_COLOR_TYPE_PALETTE) return error("The results image uses a palette this app cannot embed.");
  const std::size_t row_bytes = png_get_rowbytes(read.png(), read.info());
  // The row pointers below assume exactly width times channels bytes per row.
  if (png_get_bit_depth(read.png(), read.info()) != 8 || image.channels < 1 || image.channels > 4 ||
      row_bytes != std::size_t{image.width} * static_cast<std::size_t>(image.channels))
    return error("The results image could not be decoded: unexpected sample layout");

  image.samples.resize(static_cast<std::size_t>(samples));
  std::vector<png_bytep> rows(image.height);
  // Each row points into the one samples buffer, so the rows are stored one after another.
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.samples.data() + std::size_t{y} * row_bytes;
  if (!read_rows(read.png(), rows.data()))
    return error(std::string("The results image could not be decoded: ") + source.message);
  return image;
}

// Channels 1 to 4 hold gray, gray with alpha, RGB and RGBA; alpha is blended over white and then
// dropped.
std::vector<std::uint8_t> rgb_over_white(const DecodedPng& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> rgb(pixels * 3);
  const std::uint8_t* in = image.samples.data();
  std::uint8_t* out = rgb.data();
  switch (image.channels) {
    case 1:
      for (std::size_t i = 0; i < pixels; ++i, ++in, out += 3) out[0] = out[1] = out[2] = in[0];
      break;
    case 2:
      for (std::size_t i = 0; i < pixels; ++i, in += 2, out += 3) out[0] = out[1] = out[2] = over_white(in[0], in[1]);
      break;
    case 3:
      std::memcpy(out, in, pixels * 3);
      break;
    default:
      for (std::size_t i = 0; i < pixels; ++i, in += 4, out += 3) {
        out[0] = over_white(in[0], in[3]);
        out[1] = over_white(in[1], in[3]);
        out[2] = over_white(in[2], in[3]);
      }
      break;
  }
  return rgb;
}

}  // namespace tarn
