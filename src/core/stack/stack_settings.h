#pragma once

#include <cstdint>

namespace halvorn::core {

enum class BlendMode : std::uint8_t { lighten, comet, javelin, average };

struct StackSettings {
  BlendMode mode = BlendMode::lighten;
  bool reverse = false;    // comet only
  std::uint32_t tail = 0;  // comet only; 0 counts as 1
};

}  // namespace halvorn::core
