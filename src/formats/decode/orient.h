#pragma once

#include <cstdint>
#include <vector>

namespace halvorn::formats::picture_detail {

// Turns a decoded W x H RGB16 picture upright for EXIF orientation v (values
// outside 2..8 leave it as it is); quarter turns swap width and height.
void apply_orientation(std::vector<std::uint16_t>& rgb, std::uint32_t& width, std::uint32_t& height,
                       unsigned v);

}  // namespace halvorn::formats::picture_detail
