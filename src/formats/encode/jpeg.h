#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace halvorn::formats {

// Quality used when the caller gives none.
inline constexpr int kDefaultJpegQuality = 93;

// Encodes a 16-bit RGB picture (width × height × 3 samples) as a baseline
// JPEG in memory. Samples are reduced to their high bytes; quality is clamped
// into 1..100; chroma is 4:2:0 below quality 90 and full resolution from 90.
// Pictures over 65535 pixels on a side, or a sample count that does not
// match the size, are refused with the encoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height, int quality);

}  // namespace halvorn::formats
