#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_source.h"

namespace halvorn::core {

// Two real frames a known number of capture steps apart.
struct FramePair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  float steps = 0;
  bool operator==(const FramePair&) const = default;
};

// Receives (done, total) while the sky is measured; may be called from several threads, but
// never from two at once, and `done` never goes back.
using MeasureProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Raw motion evidence handed to the sky field.
struct MotionSamples {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint64_t> x_positions;
  std::vector<std::uint64_t> y_positions;
  bool x_irregular = false;
  bool y_irregular = false;
  // Per node (row-major), one (vx, vy) per pair that measured it, in pair order; pixels per
  // capture step.
  std::vector<std::vector<std::pair<float, float>>> estimates;
  // Per half-resolution pixel: 1 where a bright point did not move.
  std::vector<std::uint8_t> static_mask;
  float noise = 0;
};

// The pairs to measure: the longest lag of 4..1 steps that any pair matches, at most six of
// its pairs spread over the series.
std::vector<FramePair> frame_pairs(std::span<const std::optional<double>> times, double step);

// Node centres along an axis of `length` pixels (length > 125).
std::vector<std::uint64_t> node_positions(std::uint64_t length);
// True when the last node was appended closer than the grid pitch.
bool axis_irregular(std::span<const std::uint64_t> positions);

// Luminance minus its edge-normalised 9 x 9 box mean, one float per pixel.
std::vector<float> high_pass_luminance(const Frame& frame);

// Half-resolution size of a full-resolution length (rounded up).
inline std::uint64_t half_size(std::uint64_t length) { return length - length / 2; }

// 1.4826 x the median of |v| over every 17th value; 0 for none.
float sample_noise(std::span<const float> image);

// Median of the values (mean of the two middle ones for an even count); reorders `values`.
double median_of(std::span<float> values);

// Measures the sky motion on the node grid over the chosen frame pairs. Fails when no pair
// matches the capture times, when the first frame cannot be loaded or a side is 125 pixels
// or less.
[[nodiscard]] std::expected<MotionSamples, std::string> measure_sky(
    const FrameSource& series, std::span<const std::optional<double>> times, double step,
    const MeasureProgress& progress);

}  // namespace halvorn::core
