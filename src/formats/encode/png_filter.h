#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvorn::formats {

// PNG filter types.
enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Chooses the filter of each row and applies it. The filters Up, Sub,
// Average and Paeth are tried in that order; the one whose output bytes, read
// as signed values, have the smallest sum of absolute values wins, a later
// filter winning a tie, and a filter with sum 0 is taken without trying the
// rest. None is never used. Keeps its scratch rows between calls.
class PngRowFilter {
 public:
  // `row_bytes` is the length of an unfiltered row, `bpp` the bytes per pixel.
  PngRowFilter(std::size_t row_bytes, unsigned bpp);

  // Filters `row` against `prior` (the unfiltered row above; all zeros for
  // the first row). The result is the filter type byte followed by the
  // filtered bytes; it stays valid until the next call.
  std::span<const std::uint8_t> apply(std::span<const std::uint8_t> row,
                                      std::span<const std::uint8_t> prior);

 private:
  std::size_t row_bytes_;
  unsigned bpp_;
  std::vector<std::uint8_t> best_;
  std::vector<std::uint8_t> trial_;
};

}  // namespace halvorn::formats
