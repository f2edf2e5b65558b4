#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/encode/byte_writer.h"

namespace halvorn::formats {

// Largest width or height a PSD (version 1) holds.
inline constexpr std::uint32_t kPsdMaxSide = 30000;

// Writes a 16-bit RGB picture (width × height × 3 samples) as a flat,
// layerless PSD: a resolution record (72 dpi), the EXIF block when one is
// given and non-empty, then the planes: raw big-endian samples at 16 bits,
// PackBits-compressed high bytes at 8 bits. Sizes outside 1..30000 and a
// wrong sample count are refused before anything is written. Output goes
// through a 65536-byte buffer of its own; both it and `out` are flushed.
[[nodiscard]] std::expected<void, std::string> write_psd(
    ByteWriter& out, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height, bool sixteen_bit, std::optional<std::span<const std::uint8_t>> exif);

// PackBits of one row, appended to `out`. Runs of two to 128 equal bytes
// become repeats; everything else goes into literals of at most 128 bytes
// that stop before the next pair of equal neighbours.
void packbits_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out);

}  // namespace halvorn::formats
