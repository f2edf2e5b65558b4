#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/frame/frame.h"

namespace halvorn::core {

struct FrameSize {
  std::uint32_t width = 0;  // 0 when unknown
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A numbered series of frames. load() is called from several loader threads
// at once, for different indices.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::size_t count() const = 0;
  bool is_empty() const { return count() == 0; }
  virtual FrameSize probed_size(std::size_t index) const = 0;
  [[nodiscard]] virtual std::expected<Frame, std::string> load(std::size_t index) const = 0;
};

}  // namespace halvorn::core
