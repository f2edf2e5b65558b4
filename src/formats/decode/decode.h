#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/frame/frame.h"
#include "core/frame/frame_info.h"

namespace halvorn::formats {

// Largest width and largest height load_picture decodes.
inline constexpr std::uint32_t kMaxPictureSide = 30000;

// Picture kind from the file name alone (jpg/jpeg, tif/tiff, png, bmp, any
// letter case); none for every other name. The content is never sniffed.
std::optional<core::InputKind> picture_kind(const std::filesystem::path& path);

// Size as displayed and capture metadata, read from headers only.
[[nodiscard]] std::expected<core::FrameInfo, std::string> probe(const std::filesystem::path& path);

// The whole picture, upright, as 16-bit RGB. Safe to call from several
// threads at once.
[[nodiscard]] std::expected<core::Frame, std::string> load_picture(
    const std::filesystem::path& path);

}  // namespace halvorn::formats
