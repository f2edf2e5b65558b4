#pragma once

// The robust noise level of a mosaic, kept as a count of the sampled
// deviations so that it can follow a few changed photosites without a new
// pass over the sensor.

#include <cstdint>
#include <span>
#include <vector>

#include "raw/calibrate/calibrate.h"

namespace halvorn::raw::detail {

// Every 97th photosite is a noise sample.
inline constexpr std::uint32_t kNoiseStride = 97;

class NoiseCount {
 public:
  NoiseCount(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
             const Levels& white);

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

// The noise samples whose deviation a change at any of `positions` can
// alter (the position itself and its eight distance-2 neighbours),
// ascending and without repeats.
std::vector<std::uint32_t> noise_samples_near(std::span<const std::uint32_t> positions,
                                              std::uint32_t width, std::uint32_t height);

}  // namespace halvorn::raw::detail
