#pragma once

// Turning decoded pictures upright and following single positions through
// the same turn. EXIF orientation v: 2..8 turn or mirror, anything else
// leaves the picture as it is; 5..8 swap width and height.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/records.h"

namespace halvorn::raw::detail {

// Where pixel (x, y) of a w x h picture lands once turned by orientation v.
std::pair<std::uint32_t, std::uint32_t> oriented_position(std::uint32_t x, std::uint32_t y,
                                                          std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t v);

// Turns a w x h picture of three samples per pixel; w and h become the
// turned size.
void orient_rgb(std::vector<std::uint16_t>& rgb, std::uint32_t& w, std::uint32_t& h,
                std::uint32_t v);
void orient_rgb(std::vector<std::uint8_t>& rgb, std::uint32_t& w, std::uint32_t& h,
                std::uint32_t v);

// Sensor positions (x + y * sensor_width) as pixel indices of the finished
// frame: those outside `rect` (the part of the sensor the frame shows) are
// dropped, the rest are turned by `orientation` and numbered in the frame of
// frame_width x frame_height; a position that would fall outside the frame
// is dropped as well. The order is kept.
std::vector<std::uint32_t> sensor_to_frame(std::span<const std::uint32_t> positions,
                                           std::uint32_t sensor_width, const Rect& rect,
                                           std::uint32_t orientation, std::uint32_t frame_width,
                                           std::uint32_t frame_height);

}  // namespace halvorn::raw::detail
