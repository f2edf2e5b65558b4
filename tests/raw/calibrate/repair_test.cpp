/*
 * Checks how repair_photosites rebuilds listed photosites from same-colour neighbours two
 * photosites away. It covers replace, clamp and star-aware modes, excluding listed photosites as
 * neighbours, edge and corner windows, a non-Bayer pattern and refused input. A small helper
 * supplies an RGGB layout, the white level and fixed factors to every call, so each test sets only
 * the mosaic, the positions and the mode.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"

namespace halvorn::raw {
namespace {

using testing::levels;
using testing::Mosaic;

// The same level for all four parities, equal to the green and blue value in mixed_colours.
constexpr Levels kWhite = {60000.0f, 60000.0f, 60000.0f, 60000.0f};

// Uses an RGGB layout sized to the mosaic unless another layout is passed. The 2.0 and 5.0 are the
// factors the star-aware tests below multiply the noise by.
[[nodiscard]] std::expected<void, RawError> repair(Mosaic& m, std::vector<std::uint32_t> positions,
                                                   RepairMode mode, bool scaled = false,
                                                   const RawLayout* layout = nullptr) {
  const RawLayout bayer = testing::rggb(m.width, m.height);
  return repair_photosites(m.span(), m.width, m.height, positions, layout ? *layout : bayer, kWhite,
                           scaled, 2.0f, 5.0f, mode);
}

// A 5 x 5 RGGB mosaic whose greens and blues are extreme, so a neighbour of
// another colour would show.
Mosaic mixed_colours() {
  Mosaic m(5, 5);
  for (std::uint32_t y = 0; y < 5; ++y) {
    // Photosites with both coordinates even, the reds, get 1; every green and blue sits at 60000,
    // the white level.
    for (std::uint32_t x = 0; x < 5; ++x) m.at(x, y) = (x % 2 || y % 2) ? 60000 : 1;
  }
  return m;
}

TEST(RepairPhotosites, ReplaceAndClampWithThreeNeighbours) {
  // The corner's window holds three other reds.
  for (const auto& [mode, expected] :
       {std::pair{RepairMode::replace, 200}, std::pair{RepairMode::clamp, 900}}) {
    Mosaic m = mixed_colours();
    m.at(0, 0) = 5000;
    // Replace expects the median of 100, 900 and 200, which is 200. Clamp with three neighbours
    // limits 5000 to their largest, 900.
    m.at(2, 0) = 100, m.at(0, 2) = 900, m.at(2, 2) = 200;
    ASSERT_TRUE(repair(m, {m.index(0, 0)}, mode));
    EXPECT_EQ(m.at(0, 0), expected);
  }
}

TEST(RepairPhotosites, ClampDropsTheExtremesFromFourNeighboursOn) {
  struct Case {
    std::uint16_t sample;
    RepairMode mode;
    std::uint16_t expected;
  };
  // Sorted neighbours 100, 200, 300, 400, 900: clamp drops 100 and 900, so 5000 becomes 400, 50
  // becomes 200 and 250 stays. Replace takes the median, 300.
  for (const Case c : {Case{5000, RepairMode::clamp, 400}, Case{50, RepairMode::clamp, 200},
                       Case{250, RepairMode::clamp, 250}, Case{5000, RepairMode::replace, 300}}) {
    // (0, 2) sees five reds: 100, 200, 300, 400, 900.
    Mosaic m = mixed_colours();
    m.at(0, 2) = c.sample;
    m.at(0, 0) = 900, m.at(2, 0) = 100, m.at(2, 2) = 300, m.at(0, 4) = 400, m.at(2, 4) = 200;
    ASSERT_TRUE(repair(m, {m.index(0, 2)}, c.mode));
    EXPECT_EQ(m.at(0, 2), c.expected) << c.sample;
  }
}

TEST(RepairPhotosites, ListedPhotositesNeverServeAsNeighbours) {
  Mosaic m = mixed_colours();
  m.at(0, 0) = 5000;
  // Used as a neighbour, the listed (2, 2) with its value of 1 would pull the result down.
  m.at(2, 0) = 100, m.at(0, 2) = 200, m.at(2, 2) = 1;  // (2, 2) is listed too
  ASSERT_TRUE(repair(m, {m.index(0, 0), m.index(2, 2)}, RepairMode::replace));
  EXPECT_EQ(m.at(0, 0), 200);  // from 100 and 200 only

  // A 2 x 2 mosaic filled with 7 holds one red, so neither mode has a neighbour and both must
  // succeed without changing it.
  Mosaic alone(2, 2, 7);  // a red with no other red
  alone.at(0, 0) = 5000;
  ASSERT_TRUE(repair(alone, {0}, RepairMode::replace));
  ASSERT_TRUE(repair(alone, {0}, RepairMode::clamp));
  EXPECT_EQ(alone.at(0, 0), 5000);
}

// Star-aware repair of (20, 20) in a noisy red plane; its eight distance-2
// neighbours are set in the order left, right, up, down, up-left, up-right,
// down-left, down-right.
struct StarAware {
  Mosaic m = testing::noisy_mosaic(40, 40, 1000, 30);
  void ring(std::array<std::uint16_t, 8> v) {
    m.at(18, 20) = v[0], m.at(22, 20) = v[1], m.at(20, 18) = v[2], m.at(20, 22) = v[3];
    m.at(18, 18) = v[4], m.at(22, 18) = v[5], m.at(18, 22) = v[6], m.at(22, 22) = v[7];
  }
  // Measured over the whole 40 x 40 mosaic, with the centre set the way run will see it.
  float sigma() { return mosaic_noise(m.samples, 40, 40, kWhite); }
  std::uint16_t run(std::uint16_t sample, bool scaled) {
    m.at(20, 20) = sample;
    EXPECT_TRUE(repair(m, {m.index(20, 20)}, RepairMode::star_aware, scaled));
    return m.at(20, 20);
  }
};

TEST(RepairPhotosites, StarAwareTakesTheFirstCandidateInAFlatField) {
  StarAware s;
  // Median 1001, spread 2 on each side: flat.
  s.ring({1010, 1003, 1001, 999, 1000, 1002, 998, 1000});
  // The centre is set before sigma is measured so the noise matches the repair's input.
  s.m.at(20, 20) = 20000;
  const float sigma = s.sigma();
  // The test relies on the noise exceeding the ring's spread of 2 around its median.
  ASSERT_GT(sigma, 2.0f);
  EXPECT_EQ(s.run(20000, false), 1010);
}

TEST(RepairPhotosites, StarAwareSkipsABrightFirstCandidate) {
  StarAware s;
  s.m.at(20, 20) = 20000;
  s.ring({1001, 1003, 1001, 999, 1000, 1002, 998, 1000});
  const float sigma = s.sigma();
  ASSERT_GT(sigma, 1.0f);
  // More than five noise levels above the median 1001, so the first candidate (left) is skipped
  // and the next (right, 1003) is expected.
  s.m.at(18, 20) = static_cast<std::uint16_t>(1001 + std::ceil(5.0f * sigma) + 1);
  // Raising one photosite must not change the measured noise, or the threshold computed above
  // would not be the one the repair uses.
  ASSERT_EQ(s.sigma(), sigma);
  EXPECT_EQ(s.run(20000, false), 1003);
}

TEST(RepairPhotosites, StarAwareClampsOrKeepsAStructuredNeighbourhood) {
  struct Case {
    std::uint16_t sample;
    bool scaled;
    std::uint16_t expected;
  };
  for (const Case c : {Case{20000, false, 5000}, Case{500, false, 1000}, Case{20000, true, 20000},
                       Case{500, true, 500}}) {
    StarAware s;
    // A star below: sorted 1000 x 5, 4000, 5000, 6000.
    s.ring({1000, 1000, 1000, 5000, 1000, 1000, 4000, 6000});
    // Twice the noise must stay below 3000 so the ring counts as structured, not flat.
    ASSERT_LT(2.0f * s.sigma(), 3000.0f);
    // Unscaled, the sample is clamped between the second-smallest (1000) and second-largest (5000)
    // neighbour. Scaled, it is kept.
    EXPECT_EQ(s.run(c.sample, c.scaled), c.expected) << c.sample << " scaled " << c.scaled;
  }
}

TEST(RepairPhotosites, StarAwareNeedsFiveUsableCandidates) {
  Mosaic m = testing::noisy_mosaic(12, 12, 1000, 30);
  m.at(0, 0) = 9000;  // corner: right, down and down-right only
  m.at(0, 2) = 9000;  // edge: five, one of them listed
  m.at(0, 8) = 9000;  // edge: five
  // (2, 2) is listed too, which leaves (0, 2) four usable candidates. Three or four are not
  // enough, so both keep 9000, while (0, 8), with five, is repaired.
  ASSERT_TRUE(repair(m, {m.index(0, 0), m.index(0, 2), m.index(2, 2), m.index(0, 8)},
                     RepairMode::star_aware));
  EXPECT_EQ(m.at(0, 0), 9000);
  EXPECT_EQ(m.at(0, 2), 9000);
  EXPECT_LT(m.at(0, 8), 2000);
}

TEST(RepairPhotosites, NonBayerPatternIsRepairedByReplace) {
  const RawLayout xtrans = testing::mosaic_layout(12, 12, 6, 6, {1, 1, 0, 1, 1, 2,  //
                                                                 1, 1, 2, 1, 1, 0,  //
                                                                 2, 0, 1, 0, 2, 1,  //
                                                                 1, 1, 2, 1, 1, 0,  //
                                                                 1, 1, 0, 1, 1, 2,  //
                                                                 0, 2, 1, 2, 0, 1});
  ASSERT_FALSE(xtrans.is_bayer());
  Mosaic star = testing::noisy_mosaic(12, 12, 1000, 300);
  const std::vector<std::uint32_t> hot = {star.index(2, 0), star.index(5, 5), star.index(7, 8)};
  for (const std::uint32_t i : hot) star.samples[i] = 30000;
  Mosaic replaced = star;
  ASSERT_TRUE(repair(star, hot, RepairMode::star_aware, false, &xtrans));
  ASSERT_TRUE(repair(replaced, hot, RepairMode::replace, false, &xtrans));
  // On a non-Bayer layout star-aware mode must give exactly what replace gives.
  EXPECT_EQ(star.samples, replaced.samples);
  for (const std::uint32_t i : hot) EXPECT_LT(star.samples[i], 2000);
}

TEST(RepairPhotosites, RefusesFourColoursAndPositionsOffTheSensor) {
  const RawLayout cmyg = testing::mosaic_layout(4, 4, 2, 2, {0, 1, 3, 2});
  Mosaic m(4, 4, 100);
  auto r = repair(m, {5}, RepairMode::replace, false, &cmyg);
  ASSERT_FALSE(r);
  // A pattern with four colours is refused with a darks error.
  EXPECT_EQ(r.error().kind(), RawError::Kind::darks);
  r = repair(m, {5, 16}, RepairMode::clamp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw darks: hot photosite 16 lies outside the 4x4 sensor");
  // Position 5 is valid, yet nothing changed: the off-sensor 16 refuses the whole call before any
  // photosite is written.
  EXPECT_EQ(m.samples, std::vector<std::uint16_t>(16, 100));
}

}  // namespace
}  // namespace halvorn::raw
