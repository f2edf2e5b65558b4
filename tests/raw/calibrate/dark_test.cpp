/*
 * Tests dark-frame calibration: dark_gain_curve turns a master dark's sample groups into gain
 * points, gain_of_excess reads a gain from such a curve, and subtract_dark removes the master dark
 * under per-parity black and white levels, optionally scaling listed photosites. GainFixture
 * builds a flat frame and master in which every added entry has a chosen ratio of frame excess to
 * dark excess, so each test fixes the ratios and counts and reads back the curve. Other cases
 * check that a master which does not fit the sensor comes back as an error with a fixed message
 * and leaves the mosaic unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"

namespace halvorn::raw {
namespace {

using testing::levels;
using testing::Mosaic;

// A quiet NaN used as a black or white level in the plain-rule cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A w x h master where every photosite's dark is `dark`; no groups are added.
MasterDark flat_master(std::uint32_t w, std::uint32_t h, std::uint16_t dark) {
  MasterDark m;
  m.width = w;
  m.height = h;
  m.dark.assign(std::size_t{w} * h, dark);
  return m;
}

// A flat frame of 1000 on a 64 x 64 sensor whose master dark is 500; gain
// samples sit on a grid of step 4, so no sample is another's distance-2
// neighbour.
struct GainFixture {
  // The frame is flat at 1000, so only add_entries creates excess.
  Mosaic frame{64, 64, 1000};
  MasterDark master = flat_master(64, 64, 500);
  std::vector<std::uint32_t> grid;
  // Cursor into `grid`: each add_entries takes fresh photosites, and grid.at throws once all 225
  // (15 x 15) are used.
  std::size_t next = 0;

  GainFixture() {
    for (std::uint32_t y = 2; y < 62; y += 4) {
      for (std::uint32_t x = 2; x < 62; x += 4) grid.push_back(frame.index(x, y));
    }
  }
  // `count` grid photosites whose dark excess over base 400 is 100 and whose
  // frame excess over the flat 1000 is `ratio` times that.
  void add_entries(std::vector<DarkEntry>& group, std::size_t count, float ratio,
                   std::uint16_t dark = 500) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t i = grid.at(next++);
      master.dark[i] = dark;
      // For example, ratio 1.5 gives 1000 + 150 = 1150; lround settles fractional excesses.
      frame.samples[i] = static_cast<std::uint16_t>(std::lround(1000 + ratio * 100));
      // Base 400 against the default dark of 500 gives a dark excess of 100; passing dark 400
      // gives an excess of 0.
      group.push_back({i, 400});
    }
  }
  // Levels and groups are pushed together so their counts match; the "levels" refusal breaks
  // exactly this.
  std::vector<DarkEntry>& new_group(float level) {
    master.group_levels.push_back(level);
    return master.groups.emplace_back();
  }
  void add_group(float level, std::size_t count, float ratio) {
    add_entries(new_group(level), count, ratio);
  }
  // The same white level is used for all four parities. On an error the EXPECT fails and value_or
  // yields no curve.
  std::optional<GainCurve> curve(float white = 4000.0f) {
    auto c = dark_gain_curve(frame.samples, 64, 64, master, levels(white));
    EXPECT_TRUE(c.has_value());
    return c.value_or(std::nullopt);
  }
};

TEST(DarkGainCurve, OneGroupGivesItsMedianRatioWithinTheWindow) {
  struct Case {
    float ratio;
    std::size_t count;
    bool point;
  };
  // From these cases, a group gives a point only with at least 128 ratios, and only ratios from
  // 0.25 to 4 inclusive count, so 127 entries, 4.5, 0.2 and -1 give none.
  for (const Case c : {Case{1.5f, 128, true}, Case{1.5f, 127, false}, Case{4.0f, 200, true},
                       Case{4.5f, 200, false}, Case{0.25f, 200, true}, Case{0.2f, 200, false},
                       Case{-1.0f, 200, false}}) {
    GainFixture f;
    f.add_group(300.0f, c.count, c.ratio);
    const auto curve = f.curve();
    if (!c.point) {
      EXPECT_FALSE(curve) << c.ratio << " x" << c.count;
      continue;
    }
    ASSERT_TRUE(curve) << c.ratio;
    ASSERT_EQ(curve->size(), 1u);
    EXPECT_EQ(curve->front().level, 300.0f);
    EXPECT_FLOAT_EQ(curve->front().gain, c.ratio);
  }
}

TEST(DarkGainCurve, TakesTheUpperMedian) {
  GainFixture f;
  auto& group = f.new_group(50.0f);
  f.add_entries(group, 64, 1.0f);
  // 128 ratios, 64 of 1.0 then 64 of 2.0; sorted, index 128 / 2 = 64 is the first 2.0, the upper
  // of the middle pair.
  f.add_entries(group, 64, 2.0f);
  const auto curve = f.curve();
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->front().gain, 2.0f);
}

TEST(DarkGainCurve, PointsKeepGroupOrderAndSkipGroupsWithoutOne) {
  GainFixture f;
  f.add_group(100.0f, 60, 1.0f);  // too small
  f.add_group(200.0f, 130, 1.5f);
  f.add_group(800.0f, 30, 1.0f);  // too small
  const auto curve = f.curve();
  ASSERT_TRUE(curve);
  EXPECT_EQ(*curve, (GainCurve{{200.0f, 1.5f}}));
}

TEST(DarkGainCurve, ClippedSamplesAndEntriesWithoutDarkExcessGiveNoRatio) {
  {
    // 100 usable ratios and 100 samples at the white level.
    GainFixture f;
    auto& group = f.new_group(100.0f);
    f.add_entries(group, 100, 0.5f);
    f.add_entries(group, 100, 3.0f);
    EXPECT_TRUE(f.curve(4000.0f));
    // With white 1300, the ratio-3 entries (frame 1300) sit at the white level and drop out,
    // leaving 100 ratios, fewer than 128.
    EXPECT_FALSE(f.curve(1300.0f));
  }
  {
    // Dark equal to its base cannot be divided by; such entries are skipped.
    GainFixture f;
    auto& group = f.new_group(100.0f);
    f.add_entries(group, 100, 1.5f);
    // These 70 entries have dark equal to base 400 and add no ratio, so only 100 remain, below the
    // 128 a point needs.
    f.add_entries(group, 70, 0.0f, 400);
    EXPECT_FALSE(f.curve());
  }
}

TEST(DarkGainCurve, RefusesAMasterThatDoesNotFitTheSensor) {
  struct Case {
    const char* name;
    void (*spoil)(MasterDark&);
    std::string text;
  };
  // Each case spoils one part of an otherwise valid master: the height, the sample count (4095 for
  // 64 x 64), an entry one past the last photosite (4096), or a level removed.
  const Case cases[] = {
      {"size", [](MasterDark& m) { m.height = 63; },
       "raw darks: sensor 64x64 does not match the darks' 64x63"},
      {"samples", [](MasterDark& m) { m.dark.pop_back(); },
       "raw darks: master 64x64 does not match its 4095 photosites"},
      {"group entry", [](MasterDark& m) { m.groups[0][5].index = 64 * 64; },
       "raw darks: master dark photosite 4096 lies outside the 64x64 sensor"},
      {"levels", [](MasterDark& m) { m.group_levels.pop_back(); },
       "raw darks: master has 1 sample groups but 0 group levels"},
  };
  for (const Case& c : cases) {
    GainFixture f;
    f.add_group(100.0f, 130, 1.5f);
    c.spoil(f.master);
    const auto r = dark_gain_curve(f.frame.samples, 64, 64, f.master, levels(4000.0f));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(GainOfExcess, LogInterpolationBetweenPointsAndOneBelowHalfTheFloor) {
  // Read from the cases with floor 100: below 50, half the floor, the gain is 1; from 50 to the
  // first point it is the first gain; between points it is linear in log excess, so 200, halfway
  // from 100 to 400 in log, gives 1.6 and 800 gives 2.25; past the last point it is the last gain.
  const GainCurve curve{{100.0f, 1.2f}, {400.0f, 2.0f}, {1600.0f, 2.5f}};
  struct Case {
    float excess, gain;
  };
  for (const Case c : {Case{49.9f, 1.0f}, Case{50.0f, 1.2f}, Case{100.0f, 1.2f}, Case{200.0f, 1.6f},
                       Case{400.0f, 2.0f}, Case{800.0f, 2.25f}, Case{1600.0f, 2.5f},
                       Case{5000.0f, 2.5f}, Case{-5.0f, 1.0f}}) {
    EXPECT_FLOAT_EQ(gain_of_excess(curve, 100.0f, c.excess), c.gain) << c.excess;
  }
}

// One photosite (parity 0) through the plain subtraction.
TEST(SubtractDark, PlainRuleOnSinglePhotosites) {
  struct Case {
    std::uint16_t u, t;
    float black, white;
    std::uint16_t expected;
  };
  // The rule is u - t + round(black), clamped to 0..65535, and samples at or above white stay as
  // they are: 1000 - 200 + 64 = 864; a NaN black adds nothing (100 - 50 = 50); any sample is at or
  // above a white of 0.
  const Case cases[] = {
      {1000, 200, 64.0f, 4000.0f, 864},
      {4000, 200, 64.0f, 4000.0f, 4000},  // at the white level: untouched
      {4095, 200, 64.0f, 4000.0f, 4095},
      {100, 300, 0.0f, 4000.0f, 0},  // no wrap-around
      {100, 150, 64.0f, 4000.0f, 14},
      {65000, 0, 1000.0f, 70000.0f, 65535},
      {100, 0, 2.5f, 4000.0f, 103},  // black rounded half away from zero
      {100, 0, -2.5f, 4000.0f, 97},
      {100, 50, kNaN, 4000.0f, 50},
      {100, 50, 1e10f, 4000.0f, 65535},
      {100, 50, -1e10f, 4000.0f, 0},
      {5000, 100, 0.0f, kNaN, 4900},  // nothing is clipped at a NaN level
      {5, 100, 0.0f, 0.0f, 5},
  };
  for (const Case& c : cases) {
    Mosaic m(1, 1, c.u);
    const MasterDark master = flat_master(1, 1, c.t);
    ASSERT_TRUE(
        subtract_dark(m.span(), 1, 1, master, levels(c.black), levels(c.white), std::nullopt));
    EXPECT_EQ(m.samples[0], c.expected) << c.u << " - " << c.t << " + " << c.black;
  }
}

// Wide rows go through the vector kernel; every parity has its own levels.
TEST(SubtractDark, EveryWidthAndParityMatchesThePlainRule) {
  // Parity p = (y % 2) * 2 + x % 2 picks each photosite's black and white.
  const Levels black{64.0f, -20.0f, 300.4f, 0.0f};
  const Levels white{4000.0f, 3000.5f, 65535.0f, 2000.0f};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> d(0, 4500);
  // Widths from 1 to 131, odd and even, end rows at many different offsets; every photosite must
  // follow the scalar rule.
  for (const std::uint32_t w : {1u, 3u, 7u, 16u, 33u, 64u, 131u}) {
    Mosaic m(w, 4);
    MasterDark master = flat_master(w, 4, 0);
    for (auto& s : m.samples) s = static_cast<std::uint16_t>(d(rng));
    // Darks reach about a quarter of the sample range, so some results clamp at zero.
    for (auto& s : master.dark) s = static_cast<std::uint16_t>(d(rng) / 4);
    const std::vector<std::uint16_t> before = m.samples;
    ASSERT_TRUE(subtract_dark(m.span(), w, 4, master, black, white, std::nullopt));
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = x + std::size_t{y} * w;
        const std::size_t p = (y % 2) * 2 + x % 2;
        const int u = before[i];
        const long v = u - master.dark[i] + std::lround(black[p]);
        // The same rule as the single-photosite cases, recomputed here in wide integers.
        const int expected = u >= white[p] ? u : static_cast<int>(std::clamp(v, 0L, 65535L));
        ASSERT_EQ(m.samples[i], expected) << "width " << w << " at " << x << "," << y;
      }
    }
  }
}

// A 4 x 1 sensor: photosite 0 is scaled (base 500), photosite 2 is not; both
// read u over a dark t with black 64.
TEST(SubtractDark, ScaledPhotositesUseTheGainOfTheirExcess) {
  struct Case {
    const char* name;
    std::optional<GainCurve> curve;
    float floor;
    std::uint16_t u, t;
    std::uint16_t scaled, plain;
  };
  // Photosite 0 subtracts gain * (t - 500) + 500: gain 2 gives 1000 - (200 + 500) + 64 = 364.
  // Photosite 2 subtracts t alone: 1000 - 600 + 64 = 464. With floor 300, excess 100 is below 150
  // and the gain is 1. A gain of 4 gives 600 - 900 + 64, clamped to 0.
  const Case cases[] = {
      {"gain 2", GainCurve{{100.0f, 2.0f}}, 0.0f, 1000, 600, 364, 464},
      {"no curve", std::nullopt, 0.0f, 1000, 600, 464, 464},
      {"below half the floor", GainCurve{{100.0f, 2.0f}}, 300.0f, 1000, 600, 464, 464},
      // 1000 - (1.5 * 101 + 500) = 348.5, rounded away from zero.
      {"half", GainCurve{{100.0f, 1.5f}}, 0.0f, 1000, 601, 413, 463},
      {"clipped", GainCurve{{100.0f, 2.0f}}, 0.0f, 4000, 600, 4000, 4000},
      {"below zero", GainCurve{{100.0f, 4.0f}}, 0.0f, 600, 600, 0, 64},
  };
  for (const Case& c : cases) {
    Mosaic m(4, 1, c.u);
    MasterDark master = flat_master(4, 1, c.t);
    // Only photosite 0 is listed as scaled, with base 500; photosite 2 keeps the plain rule.
    master.scaled = {{0, 500}};
    master.scaling_floor = c.floor;
    ASSERT_TRUE(subtract_dark(m.span(), 4, 1, master, levels(64.0f), levels(4000.0f), c.curve));
    EXPECT_EQ(m.samples[0], c.scaled) << c.name;
    EXPECT_EQ(m.samples[2], c.plain) << c.name;
  }
}

TEST(SubtractDark, RefusedMasterLeavesTheMosaicUntouched) {
  Mosaic m(4, 2, 1000);
  MasterDark master = flat_master(4, 2, 100);
  // Entry 1 is valid and comes first, yet nothing is written: every entry is checked before any
  // sample changes. Index 8 is one past the 8 photosites.
  master.scaled = {{1, 50}, {8, 50}};
  auto r = subtract_dark(m.span(), 4, 2, master, levels(0.0f), levels(4000.0f),
                         GainCurve{{10.0f, 1.0f}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw darks: master dark photosite 8 lies outside the 4x2 sensor");
  EXPECT_EQ(m.samples, std::vector<std::uint16_t>(8, 1000));

  // A 2 x 4 master has the right photosite count but the wrong shape, and it is refused all the
  // same.
  r = subtract_dark(m.span(), 4, 2, flat_master(2, 4, 100), levels(0.0f), levels(4000.0f),
                    std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw darks: sensor 4x2 does not match the darks' 2x4");
  EXPECT_EQ(m.samples, std::vector<std::uint16_t>(8, 1000));
}

}  // namespace
}  // namespace halvorn::raw
