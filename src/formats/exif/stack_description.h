#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::formats {

// Short text of an exposure of `seconds` (> 0): "1/250 s", "0.5 s", "30 s",
// "2 min", "1 h 30 min".
std::string exposure_text(double seconds);

// One line on how the picture was stacked, for the output's
// ImageDescription: "Halvorn: 120 frames x 1/250 s = 0.5 s total, lighten",
// or "Halvorn: 120 frames, lighten" without a usable exposure time.
std::string describe_stack(std::uint64_t frames, std::optional<double> exposure_time,
                           std::string_view mode_name);

}  // namespace halvorn::formats
