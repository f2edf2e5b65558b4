#pragma once

// The robust noise level of a mosaic, kept as a count of the sampled
// deviations so that it can follow a few changed photosites without a new
// pass over the sensor.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/kernels.h"

namespace halvorn::raw::detail {

// Every 97th photosite is a noise sample.
inline constexpr std::uint32_t kNoiseStride = 97;

// Appends to `out` the deviations (|value - median8|) of the noise samples
// of row y (2 <= y < height - 2) that count, left to right. Only photosites
// two inside every edge can have a usable median, so no other row has any.
void noise_deviations_row(std::span<const std::uint16_t> samples, std::uint32_t width,
                          std::size_t y, const Levels& white, Rings& rings,
                          std::vector<std::uint16_t>& out);

// The noise pass works in blocks of this many rows, the first starting at
// row 2.
inline constexpr std::size_t kNoiseBlockRows = 32;

// Deviations gathered by blocks of rows.
using NoiseParts = std::vector<std::vector<std::uint16_t>>;

// Takes the noise samples of the rows 2, 2 + step, ... below H - 2 by blocks
// of rows on the pool, into `parts` (cleared first, one part per block).
// `after_row(y)`, when given, runs right after the samples of row y are
// taken, while the rows y - 2 .. y + 2 are in cache; rows of different
// blocks may run at once.
void noise_pass(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                const Levels& white, std::uint32_t step, NoiseParts& parts,
                const std::function<void(std::size_t)>& after_row = nullptr);

class NoiseCount {
 public:
  NoiseCount(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
             const Levels& white);
  // From the deviations of noise_deviations_row, gathered in any order. With
  // every row of the sensor it is the count above.
  explicit NoiseCount(std::span<const std::vector<std::uint16_t>> parts);

  // 1.4826 x the upper median of the counted deviations; 0 without any.
  float sigma() const;
  // Swaps one sample's deviation (-1: not counted) for another.
  void replace(int before, int after);

  // |value - median8| of the photosite at i, or -1 when it does not count
  // (at or above its white level, or no usable median).
  static int deviation(std::span<const std::uint16_t> samples, std::uint32_t width,
                       std::uint32_t height, const Levels& white, std::uint32_t i);

 private:
  std::vector<std::uint32_t> histogram_;
  std::size_t count_ = 0;
};

// The noise level from the noise samples of every `row_step`-th row only: an
// estimate, for choosing how much to keep before the true level is known.
float noise_estimate(std::span<const std::uint16_t> samples, std::uint32_t width,
                     std::uint32_t height, const Levels& white, std::uint32_t row_step);

// The noise samples whose deviation a change at any of `positions` can
// alter (the position itself and its eight distance-2 neighbours),
// ascending and without repeats.
void noise_samples_near(std::span<const std::uint32_t> positions, std::uint32_t width,
                        std::uint32_t height, std::vector<std::uint32_t>& near);
inline std::vector<std::uint32_t> noise_samples_near(std::span<const std::uint32_t> positions,
                                                     std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> near;
  noise_samples_near(positions, width, height, near);
  return near;
}

}  // namespace halvorn::raw::detail
