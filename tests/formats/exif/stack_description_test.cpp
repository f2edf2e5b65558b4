/*
 * Pins the text exposure_text gives for a duration in seconds and the line describe_stack writes
 * for a stack. The cases show the ranges: short times as 1/N with N rounded (0.0999 s gives 10.01,
 * so "1/10 s"), tenths from 1/3 s, whole seconds from 1 s, minutes from 90 s, and hours with
 * minutes from 5400 s, each rounding ties to even.
 */
#include "formats/exif/stack_description.h"

#include <gtest/gtest.h>

namespace halvorn::formats {
namespace {

TEST(ExposureText, EachRangeAndItsRounding) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {1.0 / 8000, "1/8000 s"},
      {1.0 / 250, "1/250 s"},
      {0.0999, "1/10 s"},
      {1.0 / 3, "0.3 s"},
      {0.5, "0.5 s"},
      {0.48, "0.5 s"},
      {0.25, "0.2 s"},  // an exact tie goes to the even digit
      {0.1, "0.1 s"},
      {1.0, "1 s"},
      {2.5, "2 s"},
      {30.0, "30 s"},
      {50.0, "50 s"},
      {89.4, "89 s"},
      {90.0, "2 min"},  // 1.5 min, tie to even
      {150.0, "2 min"},
      {5399.0, "90 min"},
      {5400.0, "1 h 30 min"},
      {7200.0, "2 h 0 min"},
      {7199.0, "2 h 0 min"},  // 119.98 min: the minutes carry into the hour
      {36000.0, "10 h 0 min"},
      {3 * 3600.0 + 61 * 60.0, "4 h 1 min"},
  };
  // The seconds value is streamed because several different inputs share one expected text.
  for (const auto& c : cases) EXPECT_EQ(exposure_text(c.seconds), c.text) << c.seconds;
}

// With an exposure the line multiplies frames by it, e.g. 240 × 30 s = 7200 s, written "2 h 0
// min"; an absent, zero or negative exposure leaves out both the per-frame and total times.
TEST(DescribeStack, WithAndWithoutAnExposureTime) {
  struct Case {
    std::uint64_t frames;
    std::optional<double> exposure;
    const char* mode;
    const char* text;
  } cases[] = {
      {120, 1.0 / 250, "lighten", "Halvorn: 120 frames x 1/250 s = 0.5 s total, lighten"},
      {240, 30.0, "comet", "Halvorn: 240 frames x 30 s = 2 h 0 min total, comet"},
      {100, 0.5, "average", "Halvorn: 100 frames x 0.5 s = 50 s total, average"},
      {60, 90.0, "javelin", "Halvorn: 60 frames x 2 min = 1 h 30 min total, javelin"},
      {120, std::nullopt, "lighten", "Halvorn: 120 frames, lighten"},
      {7, 0.0, "comet", "Halvorn: 7 frames, comet"},
      {7, -1.0, "comet", "Halvorn: 7 frames, comet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_stack(c.frames, c.exposure, c.mode), c.text);
  }
}

}  // namespace
}  // namespace halvorn::formats
