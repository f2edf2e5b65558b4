#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace halvorn::formats {

// Strip compression; the values index the writer's table of choices.
enum class TiffCompression : std::uint8_t { none = 0, deflate = 1 };

// Rows in one strip: enough to reach 1000000 bytes, at least one.
std::uint32_t tiff_rows_per_strip(std::uint32_t width, bool sixteen_bit);

// Encodes a 16-bit RGB picture (width × height × 3 samples) as a
// little-endian baseline TIFF in memory: interleaved RGB strips (16-bit
// samples little-endian, 8-bit ones the high byte), each strip deflated at
// level 6 on its own when asked, resolution 1/1 without a unit, no
// predictor, unsigned integer samples.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_tiff(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    bool sixteen_bit, TiffCompression compression);

}  // namespace halvorn::formats
