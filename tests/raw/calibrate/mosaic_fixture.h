/*
 * Builds row-major sensor mosaics in code, with sample index x + y * width, for the calibration
 * tests. noisy_mosaic fills one deterministically from a seed, levels gives all four parities one
 * value, and rggb returns a 2 x 2 colour layout for the repair calls.
 */
#pragma once

// Small sensor mosaics built in code for the calibration tests.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "raw/calibrate/calibrate.h"
#include "raw/records.h"
#include "support/raw_layout.h"

namespace halvorn::raw::testing {

struct Mosaic {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> samples;

  Mosaic(std::uint32_t w, std::uint32_t h, std::uint16_t fill = 0)
      : width(w), height(h), samples(std::size_t{w} * h, fill) {}

  std::uint16_t& at(std::uint32_t x, std::uint32_t y) {
    return samples[x + std::size_t{y} * width];
  }
  std::uint32_t index(std::uint32_t x, std::uint32_t y) const { return x + y * width; }
  std::span<std::uint16_t> span() { return samples; }
};

// Uniform noise of +-amplitude around `level`, the same for every seed.
inline Mosaic noisy_mosaic(std::uint32_t w, std::uint32_t h, int level, int amplitude,
                           unsigned seed = 7) {
  Mosaic m(w, h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  // The default seed makes equal arguments give equal mosaics, which the noise-count test relies
  // on.
  for (auto& s : m.samples) s = static_cast<std::uint16_t>(level + d(rng));
  return m;
}

inline Levels levels(float v) { return {v, v, v, v}; }

using halvorn::testing::mosaic_layout;

inline RawLayout rggb(std::uint32_t w, std::uint32_t h) {
  // The colours 0, 1, 1, 2 fill the 2 x 2 cell in row order: red, green, green, blue, as the name
  // gives.
  return mosaic_layout(w, h, 2, 2, {0, 1, 1, 2});
}

}  // namespace halvorn::raw::testing
