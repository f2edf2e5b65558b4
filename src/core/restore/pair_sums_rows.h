#pragma once

#include <cstddef>

namespace halvorn::core {

// One half-resolution row of the evidence for static points of a pair: for each half-resolution
// pixel x, over its full-resolution pixels in the order (a0, 2x), (a0, 2x + 1), (a1, 2x),
// (a1, 2x + 1), `common` gets the sum of min(max(a, 0), max(b, 0)) and `change` the sum of
// |a - b|, added one after another from zero. `a1` and `b1` are null for the last row of a
// frame of odd height; `width` is the full-resolution width.
void pair_sums_row(const float* a0, const float* a1, const float* b0, const float* b1,
                   std::size_t width, float* common, float* change);

}  // namespace halvorn::core
