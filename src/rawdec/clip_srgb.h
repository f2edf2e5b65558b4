#pragma once

#include <cstddef>

namespace halvorn::rawdec {

// Brings `pixels` interleaved RGB triples into [0, 1] in place, keeping each
// pixel's hue and luminance where the luminance allows it: an out-of-range
// pixel is mixed with the grey of its own luminance (0.2126 R + 0.7152 G +
// 0.0722 B, clamped to [0, 1]) just far enough that every channel fits.
void clip_srgb_row(float* rgb, std::size_t pixels);

}  // namespace halvorn::rawdec
