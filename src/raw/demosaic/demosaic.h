#pragma once

// Demosaicing of a scaled sensor mosaic into a 16-bit sRGB picture: the two
// missing colours of every photosite are interpolated, the camera colours are
// optionally converted to linear sRGB, and the result is encoded with the sRGB
// transfer curve.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "raw/records.h"

namespace halvorn::raw {

enum class DemosaicMethod : std::uint8_t { bilinear = 0, mhc = 1, mhc_clamped = 2 };

// Clips linear sRGB triples in place (pixels triples from rgb). Called once
// per output row, from several threads at once.
using ClipSrgbFn = void (*)(float* rgb, std::size_t pixels);

// Develops `crop` of a width x height mosaic (one float per photosite,
// row-major, 0..1 for black..white) into crop.width x crop.height RGB pixels,
// three 16-bit samples each, row-major.
//
// Only photosites inside `region` are used to interpolate; Bayer photosites
// with two photosites of the region on every side use `method`'s formulas,
// the others (and every photosite of a pattern that is not Bayer) the mean of
// the nearest photosites of each missing colour. Colours come from the
// layout's pattern at absolute sensor coordinates. When the layout carries
// colour data, each pixel is scaled by its gains and multiplied by its
// matrix, and `clip_srgb` (when not null) then clips each row.
//
// `reuse` may hand in a spent picture buffer (a stack recycles its frames):
// when it holds at least crop.width x crop.height x 3 samples the picture is
// written into it, every sample overwritten, which saves the page faults and
// the zero-fill of fresh memory. Otherwise a fresh buffer is used.
//
// Fails with RawError::unsupported() (before reading anything) when the
// mosaic holds fewer than width x height samples, the crop or the region is
// empty or reaches past the sensor, the method is unknown, or the pattern
// does not fit its record or has a cell that is not red, green or blue.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, RawError> demosaic(
    std::span<const float> mosaic, std::uint32_t width, std::uint32_t height, const Rect& crop,
    const Rect& region, const RawLayout& layout, DemosaicMethod method, ClipSrgbFn clip_srgb,
    std::vector<std::uint16_t> reuse = {});

}  // namespace halvorn::raw
