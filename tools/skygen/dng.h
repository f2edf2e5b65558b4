#pragma once

// DNG files that stand in for a camera's RAW files: a 14-bit mosaic over a
// per-cell black level inside a masked sensor border, the camera's colour
// data, capture tags in the EXIF directory, and an embedded JPEG preview.

#include <expected>
#include <filesystem>
#include <string>

#include "render.h"
#include "scene.h"
#include "writers.h"

namespace halvorn::skygen {

// Masked (optically black) photosites left of and above the picture.
inline constexpr int kMaskedLeft = 24;
inline constexpr int kMaskedTop = 12;

// Black level of each position of the 2 x 2 cell (row by row) relative to
// the scene's black level: real sensors differ a little per channel.
inline constexpr int kCellBlackOffset[4] = {0, -2, 3, 1};

// Writes `mosaic` (a kBayer16 raster of the scene's size) of capture `slot`
// as a DNG file.
std::expected<void, std::string> write_dng(const std::filesystem::path& path, const Raster& mosaic,
                                           const Scene& scene, int slot, const CaptureTags& tags);

// A dark frame of capture `slot`: the sensor's read noise, the dark current
// of its warm photosites and its hot photosites, without any light.
void render_dark_into(const Scene& scene, int slot, Raster& out);

}  // namespace halvorn::skygen
