/*
 * Turns capture-time texts into seconds, estimates the interval between exposures, and finds where
 * consecutive times lie several intervals apart. capture_times feeds capture_step, whose step and
 * the same times go to find_holes. gaps_of then expands each hole within a length limit into one
 * entry per missing frame. find_gaps fixes that limit at kMaxHoleFrames, and plan_holes scales it
 * with the series length and also lists the holes too long to fill.
 */
#include "core/restore/gaps.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace halvorn::core {
namespace {

// Parses the whole of `s` as a decimal floating-point number.
std::optional<double> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes no leading '+', which a decimal reader would accept.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // The whole text must be consumed, so "12x" fails, and "inf" or "nan", which from_chars accepts,
  // are refused as well.
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> parse_whole_number(std::string_view s) {
  const auto v = parse_number(s);
  // "12.0" passes as a whole number, "12.5" does not.
  if (!v || std::trunc(*v) != *v) return std::nullopt;
  return v;
}

// Field `index` of `s` split at ':'; none when there are fewer fields.
std::optional<std::string_view> field(std::string_view s, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    s.remove_prefix(colon + 1);
  }
  return s.substr(0, s.find(':'));
}

}  // namespace

// Example: a date whose third field is 02 with time 01:30:15.5 gives 2 * 86400 + 3600 + 1800 +
// 15.5 = 178215.5. Since the month is ignored, a series crossing into a new month steps backwards,
// and such an interval is skipped by capture_step and find_holes.
std::optional<double> capture_time_seconds(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, space);
  const std::string_view time = text.substr(space + 1);
  const auto day_text = field(date, 2);
  const auto hours_text = field(time, 0);
  const auto minutes_text = field(time, 1);
  const auto seconds_text = field(time, 2);
  if (!day_text || !hours_text || !minutes_text || !seconds_text) return std::nullopt;
  const auto day = parse_whole_number(*day_text);
  const auto hours = parse_whole_number(*hours_text);
  const auto minutes = parse_whole_number(*minutes_text);
  const auto seconds = parse_number(*seconds_text);
  if (!day || !hours || !minutes || !seconds) return std::nullopt;
  return ((*hours * 3600.0 + *day * 86400.0) + *minutes * 60.0) + *seconds;
}

std::vector<std::optional<double>> capture_times(std::span<const FrameInfo> infos) {
  std::vector<std::optional<double>> times;
  times.reserve(infos.size());
  for (const FrameInfo& info : infos) {
    times.push_back(info.capture_time ? capture_time_seconds(*info.capture_time) : std::nullopt);
  }
  return times;
}

// Only increasing consecutive intervals count. Each of the five smallest is tried as the step:
// every interval is scored by its distance to the nearest multiple (at least one) as a share of
// the step, capped at 0.5, and a mean score of 0.1 or less accepts it. The largest accepted wins.
// Example: 10, 20, 20, 20, 20, 20: 10 fits all exactly, 20 misses only the 10 by 0.5, mean 0.083,
// so 20 is the step.
std::optional<double> capture_step(std::span<const std::optional<double>> times) {
  std::vector<double> intervals;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    if (times[i] && times[i + 1] && *times[i + 1] > *times[i]) {
      intervals.push_back(*times[i + 1] - *times[i]);
    }
  }
  if (intervals.empty()) return std::nullopt;
  std::sort(intervals.begin(), intervals.end());

  std::optional<double> best;
  const std::size_t tries = std::min<std::size_t>(5, intervals.size());
  for (std::size_t t = 0; t < tries; ++t) {
    const double c = intervals[t];
    if (!(c > 0)) continue;
    double residual_sum = 0;
    for (const double e : intervals) {
      const double m = std::max(round_half_away(e / c), 1.0);
      residual_sum += std::min(std::abs(e - m * c) / c, 0.5);
    }
    if (residual_sum / static_cast<double>(intervals.size()) <= 0.1) {
      if (!best || c > *best) best = c;
    }
  }
  if (best) return best;
  // No candidate fits: the median, the upper one for an even count.
  return intervals[intervals.size() / 2];
}

// Example with step 10: a difference of 34 rounds to 3 steps, so 2 frames are missing after frame
// j; 15 rounds to 2 and gives 1; 14 is skipped. A missing time on either side skips the pair.
std::vector<Hole> find_holes(std::span<const std::optional<double>> times, double step) {
  std::vector<Hole> holes;
  for (std::size_t j = 0; j + 1 < times.size(); ++j) {
    if (!times[j] || !times[j + 1]) continue;
    const double d = *times[j + 1] - *times[j];
    if (!(d >= 1.5 * step)) continue;
    const double rounded = round_half_away(d / step);
    std::uint64_t n = 0;
    if (std::isnan(rounded) || rounded <= 0) {
      n = 0;
    } else if (rounded >= 18446744073709551615.0) {
      n = std::numeric_limits<std::uint64_t>::max();
    } else {
      n = static_cast<std::uint64_t>(rounded);
    }
    if (n > 1) holes.push_back(Hole{j, n - 1});
  }
  return holes;
}

// Example: Hole{7, 2} gives Gap{7, 1} and Gap{7, 2}. The order follows that of `holes`.
std::vector<Gap> gaps_of(std::span<const Hole> holes, std::uint64_t longest) {
  std::vector<Gap> gaps;
  for (const Hole& h : holes) {
    if (h.missing > longest) continue;
    for (std::uint64_t k = 1; k <= h.missing; ++k) {
      gaps.push_back(Gap{h.after, static_cast<double>(k)});
    }
  }
  return gaps;
}

std::vector<Gap> find_gaps(std::span<const std::optional<double>> times, double step) {
  return gaps_of(find_holes(times, step), kMaxHoleFrames);
}

// Example: 100 frames allow holes of up to 400; from 16384 frames on, the cap of 65536 holds.
std::uint64_t longest_fillable_hole(std::size_t frame_count) {
  return std::min<std::uint64_t>(kMaxHoleFrames, kNightsPerHole * frame_count);
}

// Each hole goes to exactly one side: expanded into gaps if at most `longest`, else kept whole in
// left_unfilled.
HolePlan plan_holes(std::span<const std::optional<double>> times, double step) {
  const std::vector<Hole> holes = find_holes(times, step);
  const std::uint64_t longest = longest_fillable_hole(times.size());
  HolePlan plan;
  plan.gaps = gaps_of(holes, longest);
  for (const Hole& h : holes) {
    if (h.missing > longest) plan.left_unfilled.push_back(h);
  }
  return plan;
}

}  // namespace halvorn::core
