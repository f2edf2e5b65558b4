#pragma once

#include <cstdint>
#include <vector>

#include "scene.h"

namespace halvorn::skygen {

enum class Layout {
  kRgb8,     // interleaved RGB, 8 bits
  kRgb16,    // interleaved RGB, 16 bits (native byte order)
  kBayer16,  // one sample per photosite, RGGB, black and white levels of the scene
};

struct Raster {
  int width = 0;
  int height = 0;
  Layout layout = Layout::kRgb8;
  std::vector<std::uint8_t> bytes;   // kRgb8
  std::vector<std::uint16_t> words;  // kRgb16, kBayer16
};

// A run of `length` (a multiple of 4) independent standard normal deviates.
// Every row of every frame reads its noise from its own pseudo-random offset
// in it: one sequential read per sample instead of a hash, and a loop that
// vectorises.
std::vector<float> make_noise_run(std::size_t length, std::uint64_t seed);

// Renders capture `slot` (0-based) of the night. Pure: the result depends only
// on the scene and the slot. Runs on the TBB pool.
Raster render_frame(const Scene& scene, int slot, Layout layout);

// The same into `out`, reusing its memory: a 24-megapixel frame is 72 MB of
// fresh pages otherwise.
void render_frame_into(const Scene& scene, int slot, Layout layout, Raster& out);

}  // namespace halvorn::skygen
