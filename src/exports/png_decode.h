#pragma once
// PNG decoding for the results capture, through libpng with its expand,
// tRNS-to-alpha and strip-16 transforms: palette images come out as RGB (RGBA
// with a transparency chunk), grey below 8 bits as 8-bit grey, a transparency
// chunk as an alpha channel and 16-bit samples as their high byte. So the
// decoder delivers 8-bit grey, grey with alpha, RGB or RGBA.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarn {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> samples;  // rows top to bottom, `channels` bytes per pixel
};

// The first image of a PNG file whose decoded samples (height x width x
// channels) number at most `max_samples`. Failures are the user's sentences:
// "The results image is not a readable PNG: {reason}", "The results image
// exceeds the supported dimensions.", "The results image could not be
// decoded: {reason}", "The results image uses a palette this app cannot
// embed.".
Result<DecodedPng> decode_png(std::string_view file, std::uint64_t max_samples);

// 8-bit RGB, three bytes per pixel: grey repeated, and a pixel with alpha laid
// over white and rounded to the nearest value.
std::vector<std::uint8_t> rgb_over_white(const DecodedPng& image);

}  // namespace tarn
