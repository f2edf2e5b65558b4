#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorn::rawdec {

// One sensor row as floats, black 0 and white 1: out[x] = (in[x] - black[x
// & 1]) / range[x & 1]. Bit for bit the same as that expression evaluated
// one sample at a time in float.
void scale_mosaic_row(const std::uint16_t* in, float* out, std::size_t width, const float black[2],
                      const float range[2]);

}  // namespace halvorn::rawdec
