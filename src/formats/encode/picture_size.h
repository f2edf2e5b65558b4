#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace halvorn::formats {

// width × height × 3 without overflow; none when it does not fit in size_t.
[[nodiscard]] inline std::expected<std::size_t, std::string> rgb_sample_count(
    std::uint64_t width, std::uint64_t height) {
  std::size_t pixels = 0;
  std::size_t samples = 0;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, std::size_t{3}, &samples)) {
    return std::unexpected(fmt::format("a {} x {} picture is too large", width, height));
  }
  return samples;
}

// The writers' common refusal of a sample buffer that does not match the size.
[[nodiscard]] inline std::expected<void, std::string> check_sample_count(std::size_t count,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height) {
  auto want = rgb_sample_count(width, height);
  if (!want) return std::unexpected(std::move(want.error()));
  if (count != *want) {
    return std::unexpected(
        fmt::format("dimension mismatch: {} samples given for a {} x {} picture (expected {})",
                    count, width, height, *want));
  }
  return {};
}

}  // namespace halvorn::formats
