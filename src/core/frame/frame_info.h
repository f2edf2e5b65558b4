#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/frame/frame.h"

namespace halvorn::core {

struct ExposureInfo {
  std::optional<std::uint32_t> iso;
  std::optional<float> exposure_time;  // seconds
  std::optional<float> f_number;

  bool operator==(const ExposureInfo&) const = default;
};

// What probing learned about one recognised input; never changed afterwards.
struct FrameInfo {
  std::filesystem::path path;
  std::optional<std::string> capture_time;
  std::optional<ExposureInfo> exposure;  // absent when none of its values is known
  std::uint32_t width = 0;               // as displayed, orientation applied
  std::uint32_t height = 0;
  InputKind kind = InputKind::jpeg;
};

}  // namespace halvorn::core
