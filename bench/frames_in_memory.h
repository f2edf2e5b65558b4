#pragma once

// A frame series held in memory, so that benchmarks time the work on frames
// and not their decoding.

#include <utility>
#include <vector>

#include "core/frame/frame_source.h"

namespace halvorn::bench {

class FramesInMemory : public core::FrameSource {
 public:
  explicit FramesInMemory(std::vector<core::Frame> frames) : frames_(std::move(frames)) {}
  std::size_t count() const override { return frames_.size(); }
  core::FrameSize probed_size(std::size_t i) const override {
    return {frames_[i].width(), frames_[i].height()};
  }
  [[nodiscard]] std::expected<core::Frame, std::string> load(std::size_t i) const override {
    return frames_[i].clone();
  }

 private:
  std::vector<core::Frame> frames_;
};

}  // namespace halvorn::bench
