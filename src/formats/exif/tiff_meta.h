#pragma once

#include <filesystem>

#include "formats/exif/picture_meta.h"

namespace halvorn::formats {

// Reads orientation, capture time and exposure from the first directory of a
// TIFF file and its EXIF directory, with positioned reads of just the entries
// and values concerned. Never fails: unreadable parts leave fields absent.
PictureMeta read_tiff_meta(const std::filesystem::path& path);

}  // namespace halvorn::formats
