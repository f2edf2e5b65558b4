#pragma once

#include <cstdint>
#include <vector>

namespace halvorn::core {

// A 16-bit RGB picture in the Frame layout (width * height * 3 samples, rows
// top to bottom, no padding) that is no longer a frame of a series: what a
// decoder produces before it is turned upright, and what a stack finishes
// with before it is written.
struct Picture {
  std::vector<std::uint16_t> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace halvorn::core
