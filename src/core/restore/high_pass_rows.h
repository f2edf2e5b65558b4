#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorn::core {

// One row of the high-pass filter's first stage: the luminance of `width` RGB pixels into
// `lum` (0.2126 R + 0.7152 G + 0.0722 B in single precision) and its means over the 9 pixels
// [x - 4, x + 4] clipped to the row into `means` (the sums in double precision).
void luminance_row_means(const std::uint16_t* rgb, std::size_t width, float* lum, float* means);

}  // namespace halvorn::core
