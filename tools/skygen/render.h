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

// Renders capture `slot` (0-based) of the night. Pure: the result depends only
// on the scene and the slot. Runs on the TBB pool.
Raster render_frame(const Scene& scene, int slot, Layout layout);

}  // namespace halvorn::skygen
