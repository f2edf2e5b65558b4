#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "render.h"
#include "scene.h"

namespace halvorn::skygen {

// Capture tags written into JPEG, TIFF and DNG files.
struct CaptureTags {
  std::string make;
  std::string model;
  std::string time;                  // "YYYY:MM:DD HH:MM:SS"
  std::optional<int> subsec_centis;  // only for intervals with fractions of a second
  double exposure = 0;
  double fnumber = 0;
  int iso = 0;
  int orientation = 0;  // 0 = no tag
};

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, std::string> encode_jpeg(const Raster& r, int quality);
std::expected<Bytes, std::string> encode_png(const Raster& r);
std::expected<Bytes, std::string> encode_bmp(const Raster& r);

// TIFF is written by libtiff straight to `path` (DNG: dng.h).
std::expected<void, std::string> write_tiff(const std::filesystem::path& path, const Raster& r);

// Adds the capture tags with Exiv2, to a file in memory or on disk.
std::expected<Bytes, std::string> tag_buffer(const Bytes& file, const CaptureTags& tags);
std::expected<void, std::string> tag_file(const std::filesystem::path& path,
                                          const CaptureTags& tags);

std::expected<void, std::string> write_file(const std::filesystem::path& path, const Bytes& bytes);

// The exposure time as EXIF writes it: whole seconds over 1, or 1/N.
std::pair<std::uint32_t, std::uint32_t> exposure_rational(double seconds);

}  // namespace halvorn::skygen
