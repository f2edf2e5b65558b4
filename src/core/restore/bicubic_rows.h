#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorn::core {

// Catmull-Rom samples of a 16-bit RGB frame (`width` x `height`, rows without padding) at the
// points (fx[i], fy[i]) for i < count, written as RGB triples to `out`: the same values as
// sampling each point on its own, black outside the frame, many points at a time.
void sample_bicubic_points(const std::uint16_t* frame, std::uint32_t width, std::uint32_t height,
                           const float* fx, const float* fy, std::size_t count, std::uint16_t* out);

}  // namespace halvorn::core
