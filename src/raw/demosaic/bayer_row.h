#pragma once

// Row kernels of the demosaicing: the interpolation formulas for Bayer
// photosites away from the sampling region's edge, and the colour conversion.
// The vectorised row and the per-photosite form give identical floats (the
// same operations in the same order, never fused).

#include <array>
#include <cstddef>
#include <cstdint>

#include "raw/demosaic/demosaic.h"

namespace halvorn::raw::detail {

using Method = DemosaicMethod;

// What one output channel of a photosite receives.
enum Quantity : std::uint8_t {
  kOwn = 0,         // the photosite's own sample
  kGreen = 1,       // green at a red or blue photosite
  kDiagonal = 2,    // the other chroma at a red or blue photosite
  kHorizontal = 3,  // the row's chroma at a green photosite
  kVertical = 4,    // the column's chroma at a green photosite
};

// For each parity of the column (0: same parity as the row's first
// interpolated column, 1: the other) the quantity of each of R, G, B.
using RowPlan = std::array<std::array<Quantity, 3>, 2>;

// The five sensor rows Y-2 .. Y+2, each pointing at column 0.
using Window5 = std::array<const float*, 5>;

// R, G, B of photosite x of the window's middle row, into rgb[0..2].
void interior_pixel(const Window5& rows, std::int64_t x, Method method,
                    const std::array<Quantity, 3>& plan, float* rgb);

// Gains and matrix of the colour conversion (matrix row by row).
struct ColourConversion {
  std::array<float, 3> gains{};
  std::array<float, 9> matrix{};
};

// interior_pixel for every x in [x0, x1), written as consecutive triples from
// rgb; plan[0] is the plan of x0's parity. With `colour`, each pixel is also
// converted as convert_colour_pixels does, before it is stored.
void interior_row(const Window5& rows, std::int64_t x0, std::int64_t x1, Method method,
                  const RowPlan& plan, float* rgb, const ColourConversion* colour = nullptr);

// Per pixel: r = R g0, g = G g1, b = B g2, then (R, G, B) = matrix (r, g, b),
// matrix row by row.
void convert_colour_row(float* rgb, std::size_t pixels, const std::array<float, 3>& gains,
                        const std::array<float, 9>& matrix);
// The same, one pixel at a time.
void convert_colour_pixels(float* rgb, std::size_t pixels, const std::array<float, 3>& gains,
                           const std::array<float, 9>& matrix);

}  // namespace halvorn::raw::detail
