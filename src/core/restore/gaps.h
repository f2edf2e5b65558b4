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
// not parse.
std::optional<double> capture_time_seconds(std::string_view text);

// Capture time of each record, in order.
std::vector<std::optional<double>> capture_times(std::span<const FrameInfo> infos);

// Interval between consecutive exposures, or none when no forward interval exists.
std::optional<double> capture_step(std::span<const std::optional<double>> times);

// One entry per missing frame, ordered by `after` and then by `position`.
std::vector<Gap> find_gaps(std::span<const std::optional<double>> times, double step);

// Rounds half away from zero, as every rounding of this module does.
inline double round_half_away(double v) { return std::round(v); }

}  // namespace halvorn::core
