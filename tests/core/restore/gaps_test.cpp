#include "core/restore/gaps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace halvorn::core {
namespace {

using Times = std::vector<std::optional<double>>;

Times from_intervals(const std::vector<double>& intervals) {
  Times t{0.0};
  for (double d : intervals) t.push_back(*t.back() + d);
  return t;
}

TEST(CaptureTime, ParsesDayAndTimeOfDay) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"2026:12:13 21:30:04", 13 * 86400.0 + 21 * 3600 + 30 * 60 + 4},
      {"2026:12:13 21:30:04.5", 13 * 86400.0 + 21 * 3600 + 30 * 60 + 4.5},
      // Year and month do not count.
      {"1999:01:13 21:30:04", 13 * 86400.0 + 21 * 3600 + 30 * 60 + 4},
      // Extra fields after the seconds are cut off at the next ':'.
      {"2026:12:13 21:30:04:99", 13 * 86400.0 + 21 * 3600 + 30 * 60 + 4},
      {"2026:12 21:30:04", std::nullopt},      // date with two fields
      {"2026:12:13T21:30:04", std::nullopt},   // no space
      {"2026:12:13 21:30", std::nullopt},      // no seconds
      {"2026:12:13 21:3x:04", std::nullopt},   // garbage minutes
      {"2026:12:13  21:30:04", std::nullopt},  // no trimming: empty hours field
      {"2026:12:13 21:30:", std::nullopt},     // empty seconds
      // Damaged fields: not finite, or a fraction where only whole numbers belong.
      {"2026:08:inf 21:30:04", std::nullopt},
      {"2026:08:13 21:30:nan", std::nullopt},
      {"2026:08:13 -inf:30:04", std::nullopt},
      {"2026:08:13 21:30:1e999", std::nullopt},
      {"2026:08:13.5 21:30:04", std::nullopt},
      {"2026:08:13 21.25:30:04", std::nullopt},
      {"2026:08:13 21:30.5:04", std::nullopt},
      // Whole numbers in any decimal spelling still count.
      {"2026:08:1.3e1 21:30:04", 13 * 86400.0 + 21 * 3600 + 30 * 60 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = capture_time_seconds(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

TEST(CaptureStep, PicksTheLargestCandidateThatFitsAllIntervals) {
  struct Case {
    std::vector<double> intervals;
    double step;
  };
  const Case cases[] = {
      {{30, 30, 30, 60}, 30},
      // Nothing fits within a mean residual of 0.1: the upper median.
      {{10, 13, 17, 23, 29, 31}, 23},
      // 40 leaves a residual of 0.5 on every 20 s interval; 20 fits all.
      {{20, 40, 20, 40, 20}, 20},
      {{5}, 5},
  };
  for (const Case& c : cases) {
    const auto step = capture_step(from_intervals(c.intervals));
    ASSERT_TRUE(step.has_value());
    EXPECT_DOUBLE_EQ(*step, c.step);
  }
}

TEST(CaptureStep, NoneWithoutAForwardInterval) {
  const Times cases[] = {
      {},
      {std::nullopt, std::nullopt, std::nullopt},
      {100.0},
      {std::nullopt, 100.0, std::nullopt},
      {100.0, 100.0, 100.0},
      {100.0, 90.0, 80.0},
  };
  for (const Times& t : cases) EXPECT_FALSE(capture_step(t).has_value());
}

TEST(FindGaps, RoundsHoleLengthsHalfAwayFromZero) {
  struct Case {
    double interval_steps;
    std::size_t synthetic;
  };
  const Case cases[] = {{1.0, 0}, {1.4, 0}, {1.5, 1}, {2.0, 1}, {2.49, 1}, {2.5, 2}, {180, 179}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_steps);
    const Times t{0.0, 20.0, 20.0 + 20.0 * c.interval_steps};
    const auto gaps = find_gaps(t, 20.0);
    ASSERT_EQ(gaps.size(), c.synthetic);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      EXPECT_EQ(gaps[k], (Gap{1, static_cast<double>(k + 1)}));
    }
  }
}

TEST(FindGaps, ThirtySecondSeriesWithOneLongInterval) {
  const Times t = from_intervals({30, 30, 30, 60});
  const auto step = capture_step(t);
  ASSERT_EQ(step, 30.0);
  EXPECT_THAT(find_gaps(t, *step), ::testing::ElementsAre(Gap{3, 1}));
}

TEST(FindGaps, IgnoresBackwardStepsAndUntimedFrames) {
  // Out of order frames, a month boundary (day falls back), and untimed frames: only the
  // forward 90 s interval between frames 5 and 6 makes a hole.
  const Times t{31 * 86400.0 + 100, 31 * 86400.0 + 130, 1 * 86400.0 + 10,
                1 * 86400.0 + 40,   1 * 86400.0 + 10,   1 * 86400.0 + 40,
                1 * 86400.0 + 130,  std::nullopt,       1 * 86400.0 + 400};
  const auto gaps = find_gaps(t, 30.0);
  EXPECT_THAT(gaps, ::testing::ElementsAre(Gap{5, 1}, Gap{5, 2}));
}

TEST(FindGaps, AHoleTooLongForMemoryAsksForNothing) {
  // A day field of 9e99 is a whole number, but the hole it opens is beyond any night.
  const Times t{0.0, 30.0, 60.0, 9e99 * 86400.0, 9e99 * 86400.0 + 30.0};
  EXPECT_THAT(find_holes(t, 30.0),
              ::testing::ElementsAre(Hole{2, std::numeric_limits<std::uint64_t>::max() - 1}));
  EXPECT_TRUE(find_gaps(t, 30.0).empty());
  // The largest hole still filled, and the first one past it.
  const Times edge{0.0, 30.0 * (kMaxHoleFrames + 1), 0.0, 30.0 * (kMaxHoleFrames + 2)};
  const auto gaps = find_gaps(edge, 30.0);
  ASSERT_EQ(gaps.size(), kMaxHoleFrames);
  EXPECT_EQ(gaps.back(), (Gap{0, static_cast<double>(kMaxHoleFrames)}));
}

TEST(PlanHoles, HolesLongerThanTheNightAreLeftUnfilled) {
  // Twelve frames every 30 s, an 18-day pause, two more frames, and an ordinary hole of two
  // frames before the pause: 12 + 2 frames make a night of 14, so a hole may ask for 56.
  std::vector<double> intervals(11, 30.0);
  intervals[4] = 90.0;
  intervals.push_back(18 * 86400.0);
  intervals.push_back(30.0);
  const Times t = from_intervals(intervals);
  ASSERT_EQ(t.size(), 14u);
  EXPECT_EQ(longest_fillable_hole(t.size()), 56u);
  const HolePlan plan = plan_holes(t, 30.0);
  EXPECT_THAT(plan.gaps, ::testing::ElementsAre(Gap{4, 1}, Gap{4, 2}));
  EXPECT_THAT(plan.left_unfilled, ::testing::ElementsAre(Hole{11, 18 * 2880 - 1}));

  // At the limit the hole is filled; one frame more and it is not.
  for (const std::uint64_t missing : {std::uint64_t{56}, std::uint64_t{57}}) {
    std::vector<double> iv(13, 30.0);
    iv[6] = 30.0 * static_cast<double>(missing + 1);
    const HolePlan p = plan_holes(from_intervals(iv), 30.0);
    EXPECT_EQ(p.gaps.size(), missing == 56 ? 56u : 0u);
    EXPECT_EQ(p.left_unfilled.size(), missing == 56 ? 0u : 1u);
  }
  EXPECT_EQ(longest_fillable_hole(std::size_t{1} << 40), kMaxHoleFrames);
}

}  // namespace
}  // namespace halvorn::core
