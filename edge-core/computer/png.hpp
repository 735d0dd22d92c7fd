// PNG files of captures: 8-bit images without interlacing or optional chunks, and their decoding for zoom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "edge-core/computer/backend.hpp"

namespace edge::computer::png {

enum class ColorType { grayscale, rgb, indexed, grayscale_alpha, rgba };

// "Grayscale", "RGB", "Indexed", "GrayscaleAlpha", "RGBA".
std::string_view color_type_name(ColorType type);

// An 8-bit image, rows packed top to bottom (an indexed one gets a grey palette). Errors: "PNG header: " or
// "PNG pixels: " followed by the encoder's text.
Result<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height, ColorType type,
                                         std::span<const std::uint8_t> pixels);

struct Decoded {
  ColorType color_type = ColorType::rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_bytes = 0;
  // The rows as stored, without colour conversions, packed top to bottom.
  std::vector<std::uint8_t> pixels;
};

// Decodes a whole file with no colour conversions, using at most `memory_limit` bytes for chunks and output.
// Errors: "PNG decode: " with the decoder's text for the header, "PNG output buffer size is unavailable",
// "PNG frame: " with the decoder's text for the image data.
Result<Decoded> decode(std::span<const std::uint8_t> file, std::size_t memory_limit);

}  // namespace edge::computer::png
