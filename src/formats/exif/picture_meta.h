#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/frame/frame.h"
#include "core/frame/frame_info.h"

namespace halvorn::formats {

// Capture metadata of a JPEG or TIFF picture. Every field is optional on its
// own; orientation is always 1..8 (1 when absent or out of range).
struct PictureMeta {
  std::optional<std::string> capture_time;
  std::optional<core::ExposureInfo> exposure;  // absent when none of its values is known
  std::uint16_t orientation = 1;

  bool operator==(const PictureMeta&) const = default;
};

// Reads the metadata of a picture of the given kind. Never fails: whatever
// cannot be read stays absent. PNG, BMP and RAW give the empty record.
PictureMeta read_picture_meta(const std::filesystem::path& path, core::InputKind kind);

// The camera's date text as we keep it: decoded as UTF-8 (bad bytes become
// U+FFFD), white space trimmed at both ends, kept only when it is not empty
// and starts with an ASCII digit.
std::optional<std::string> accept_capture_time(std::string_view raw);

// EXIF orientation as kept: 2..8 as they are, anything else 1.
constexpr std::uint16_t normal_orientation(std::uint64_t v) {
  return v >= 2 && v <= 8 ? static_cast<std::uint16_t>(v) : std::uint16_t{1};
}

// Builds the exposure block from its parts; absent when all three are.
std::optional<core::ExposureInfo> make_exposure(std::optional<std::uint32_t> iso,
                                                std::optional<float> exposure_time,
                                                std::optional<float> f_number);

}  // namespace halvorn::formats
