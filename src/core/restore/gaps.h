#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/frame/frame_info.h"

namespace halvorn::core {

// One synthetic frame to insert: `position` capture steps after real frame `after`.
struct Gap {
  std::uint64_t after = 0;
  double position = 0;
  bool operator==(const Gap&) const = default;
};

// Seconds of a capture-time text "YYYY:MM:DD HH:MM:SS[.fff]". Only the day of the month and
// the time of day count; year and month are ignored. Absent when a field is missing or does
// not parse, when any field is not finite, or when the day, hours or minutes are not whole
// numbers: such a text is damaged, and a time made from it would invent endless holes.
std::optional<double> capture_time_seconds(std::string_view text);

// Capture time of each record, in order.
std::vector<std::optional<double>> capture_times(std::span<const FrameInfo> infos);

// Interval between consecutive exposures, or none when no forward interval exists.
std::optional<double> capture_step(std::span<const std::optional<double>> times);

// A stretch of the series where frames are missing: `missing` frames belong between real
// frame `after` and the next one.
struct Hole {
  std::uint64_t after = 0;
  std::uint64_t missing = 0;
  bool operator==(const Hole&) const = default;
};

// Most frames one hole may ask for, whatever the series: past this the capture times are
// damaged, and the gap list alone would fill memory.
inline constexpr std::uint64_t kMaxHoleFrames = std::uint64_t{1} << 16;

// A hole asking for more than this many times the real frames of its series is far longer than
// the night itself: another night, or a clock reset, not frames to invent.
inline constexpr std::uint64_t kNightsPerHole = 4;

// Every hole of the series, in order; `missing` saturates instead of wrapping.
std::vector<Hole> find_holes(std::span<const std::optional<double>> times, double step);

// One entry per missing frame of the holes of at most `longest` frames, ordered by `after` and
// then by `position`.
std::vector<Gap> gaps_of(std::span<const Hole> holes, std::uint64_t longest);

// The gaps of every hole of at most kMaxHoleFrames frames.
std::vector<Gap> find_gaps(std::span<const std::optional<double>> times, double step);

// Longest hole worth filling in a series of `frame_count` real frames.
std::uint64_t longest_fillable_hole(std::size_t frame_count);

// What restoring fills, and the holes it leaves as they are because they are longer than the
// night (see kNightsPerHole); `times` covers every frame of the series.
struct HolePlan {
  std::vector<Gap> gaps;
  std::vector<Hole> left_unfilled;
};
HolePlan plan_holes(std::span<const std::optional<double>> times, double step);

// Rounds half away from zero, as every rounding of this module does.
inline double round_half_away(double v) { return std::round(v); }

}  // namespace halvorn::core
