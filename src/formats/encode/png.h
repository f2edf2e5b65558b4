#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "formats/encode/byte_writer.h"

namespace halvorn::formats {

// Size of every IDAT chunk but the last.
inline constexpr std::size_t kPngIdatSize = 1048576;

struct PngTuning {
  // Filtered bytes handed to one compression task. Blocks are deflated in
  // parallel and joined into one zlib stream; a block as large as the picture
  // gives a plain single-stream encoding.
  std::size_t block_bytes = std::size_t{1} << 20;
};

// Writes a 16-bit RGB picture (width × height × 3 samples) as a PNG:
// signature, IHDR (colour type 2, no interlace), IDAT chunks of exactly
// 1048576 bytes except the last, IEND. 16-bit samples are stored
// big-endian; an 8-bit file stores each sample's high byte. Every row takes
// the filter chosen by PngRowFilter; the data are deflated at level 6.
// The writer is flushed at the end. Nothing is written when the sample
// count does not match the size.
[[nodiscard]] std::expected<void, std::string> write_png(ByteWriter& out,
                                                         std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         bool sixteen_bit,
                                                         const PngTuning& tuning = {});

}  // namespace halvorn::formats
