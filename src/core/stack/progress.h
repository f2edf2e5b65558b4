#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/frame/frame_source.h"

namespace halvorn::core {

// Why a frame could not be folded.
struct LoadFailed {
  std::string message;  // the load's error text, or "frame loader panicked"
  bool operator==(const LoadFailed&) const = default;
};
struct DimensionMismatch {
  FrameSize expected;  // the reference size
  FrameSize got;       // the decoded frame's size
  bool operator==(const DimensionMismatch&) const = default;
};
using SkipReason = std::variant<LoadFailed, DimensionMismatch>;

// A down-scaled 8-bit view of the accumulator.
struct Preview {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames_stacked = 0;
};

// Told about a run while it goes; every call happens on the thread that runs
// the pipeline.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // One frame was folded. total_positions is the length of the fold order;
  // millis is the time since the previous report (or since the run began).
  virtual void progress(std::size_t frame_index, std::size_t total_positions,
                        std::uint32_t millis) = 0;
  // Javelin only: (1, 2) before anything else, (2, 2) when the second pass begins.
  virtual void pass(unsigned k, unsigned n) = 0;
  virtual void preview(const Preview& preview) = 0;
  virtual void skipped(std::size_t frame_index, const SkipReason& reason) = 0;
};

}  // namespace halvorn::core
