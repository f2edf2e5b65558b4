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

  // Loads `index` for a caller that loads `next` right after it on the same
  // thread: a source that decodes elsewhere (a helper process, a thread of
  // its own) may start on `next` while it finishes `index`. Without an
  // override it is load(index).
  [[nodiscard]] virtual std::expected<Frame, std::string> load_before(std::size_t index,
                                                                      std::size_t next) const {
    (void)next;
    return load(index);
  }

  // The caller loads nothing more for now: work started for a `next` that
  // was never asked for (the run was cancelled or stopped) can be let go.
  virtual void end_loading() const {}
};

}  // namespace halvorn::core
