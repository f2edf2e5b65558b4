#pragma once

#include <cstdint>
#include <span>

namespace halvorn::formats {

// 8-bit outputs keep the high byte of every 16-bit sample (s >> 8: truncation,
// no rounding or dithering). `out` must be at least as long as `in`.
void reduce_to_high_bytes(std::span<const std::uint16_t> in, std::span<std::uint8_t> out);

// The same over a whole picture, split over the worker pool.
void reduce_to_high_bytes_parallel(std::span<const std::uint16_t> in, std::span<std::uint8_t> out);

// Big-endian bytes of each sample (high byte first), as PNG stores them.
void samples_to_big_endian(std::span<const std::uint16_t> in, std::span<std::uint8_t> out);

}  // namespace halvorn::formats
