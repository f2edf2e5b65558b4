/*
 * Tests median8, which takes the median of a photosite's eight same-colour neighbours two steps
 * away, mosaic_noise, a robust noise level from a sparse sample of photosites, and
 * detail::NoiseCount, which keeps that level current as samples change. set_ring places chosen
 * neighbour values so each case fixes the sorted middle pair and the largest value. Results are
 * checked against hand-worked numbers, against sorting random rings, and against a fresh
 * measurement.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"
#include "raw/calibrate/noise.h"

namespace halvorn::raw {
namespace {

using testing::levels;
using testing::Mosaic;

// Writes the eight distance-2 neighbours of (x, y) in the order
// up-left, up, up-right, left, right, down-left, down, down-right.
void set_ring(Mosaic& m, std::uint32_t x, std::uint32_t y, std::array<std::uint16_t, 8> v) {
  // Two steps in each direction keep the same colour of a 2 x 2 mosaic as the centre.
  m.at(x - 2, y - 2) = v[0], m.at(x, y - 2) = v[1], m.at(x + 2, y - 2) = v[2];
  m.at(x - 2, y) = v[3], m.at(x + 2, y) = v[4];
  m.at(x - 2, y + 2) = v[5], m.at(x, y + 2) = v[6], m.at(x + 2, y + 2) = v[7];
}

TEST(Median8, OnlyPositionsTwoInsideEveryEdgeAreUsable) {
  Mosaic m(6, 5, 100);
  struct Case {
    std::uint32_t x, y;
    std::uint8_t status;
  };
  // A usable centre needs 2 <= x <= width - 3 and 2 <= y <= height - 3; on 6 x 5 only (2, 2) and
  // (3, 2) qualify, and every other position, even x = 99 past the width, gets status 2.
  for (const Case c : {Case{2, 2, 0}, Case{3, 2, 0}, Case{1, 2, 2}, Case{2, 1, 2}, Case{4, 2, 2},
                       Case{2, 3, 2}, Case{0, 0, 2}, Case{5, 4, 2}, Case{99, 2, 2}}) {
    EXPECT_EQ(median8(m.samples, m.width, m.height, c.x, c.y, 1000.0f).status, c.status)
        << c.x << "," << c.y;
  }
}

TEST(Median8, MeanOfTheMiddleTwoRoundedUpIgnoringTheCentre) {
  Mosaic m(5, 5, 0);
  m.at(2, 2) = 60000;
  set_ring(m, 2, 2, {8, 1, 7, 2, 6, 3, 5, 4});  // middle two: 4 and 5
  // The middle pair 4 and 5 sum to 9, and 9 - 9 / 2 = 5 rounds the mean up; the centre's 60000
  // plays no part.
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 1000.0f), (Median8{5, 0}));
  set_ring(m, 2, 2, {8, 1, 7, 2, 6, 4, 4, 4});  // middle two: 4 and 4
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 1000.0f), (Median8{4, 0}));
  set_ring(m, 2, 2, {65535, 65535, 65535, 65535, 65534, 0, 0, 0});  // no overflow
  // The middle pair 65534 and 65535 is summed without overflow and gives 131069 - 65534 = 65535.
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 70000.0f), (Median8{65535, 0}));
}

TEST(Median8, StatusOneWhenTheLargestReachesTheClipLevel) {
  Mosaic m(5, 5, 0);
  set_ring(m, 2, 2, {10, 10, 10, 10, 10, 10, 10, 900});
  // Status 1 when the largest neighbour is at or above the clip level, so 900 against 899.5 and
  // 900 gives 1, and against 900.5 gives 0.
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 900.0f).status, 1);
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 899.5f).status, 1);
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 900.5f).status, 0);
  m.at(2, 2) = 5000;  // the centre is not one of the eight
  EXPECT_EQ(median8(m.samples, 5, 5, 2, 2, 900.5f).status, 0);
}

TEST(Median8, AgreesWithSortingOnRandomRings) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> small(0, 5), any(0, 65535);
  Mosaic m(5, 5, 0);
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<std::uint16_t, 8> v;
    for (auto& s : v) s = static_cast<std::uint16_t>(trial % 2 ? any(rng) : small(rng));
    set_ring(m, 2, 2, v);
    std::sort(v.begin(), v.end());
    const std::uint32_t sum = std::uint32_t{v[3]} + v[4];
    const Median8 got = median8(m.samples, 5, 5, 2, 2, 65535.0f);
    // sum - sum / 2 is the mean of the middle two rounded up, computed in 32 bits.
    ASSERT_EQ(got.value, sum - sum / 2) << trial;
    ASSERT_EQ(got.status, v[7] >= 65535 ? 1 : 0) << trial;
  }
}

// A 30 x 30 mosaic samples the photosites 0, 97, 194, ..., 873.
TEST(MosaicNoise, UpperMedianOfUsableSampleDeviations) {
  Mosaic m(30, 30, 1000);
  struct Dev {
    std::uint32_t x, y;
    int d;
  };
  // Usable samples: their deviations 3, 8, 1, 20, 5, 2 -> upper median 5.
  for (const Dev s : {Dev{7, 3, 3}, Dev{14, 6, -8}, Dev{21, 9, 1}, Dev{5, 16, 20}, Dev{12, 19, -5},
                      Dev{19, 22, 2},
                      // Not counted: at the white level, and within two of an edge.
                      Dev{26, 25, 3000}, Dev{0, 0, 900}, Dev{28, 12, 900}, Dev{3, 29, 900}}) {
    m.at(s.x, s.y) = static_cast<std::uint16_t>(1000 + s.d);
  }
  // Positions 97, 194, 291, 485, 582, 679 deviate by 3, 8, 1, 20, 5, 2; sorted 1 2 3 5 8 20, index
  // 3 gives 5, scaled by 1.4826.
  EXPECT_FLOAT_EQ(mosaic_noise(m.samples, 30, 30, levels(4000.0f)), 1.4826f * 5.0f);
}

TEST(MosaicNoise, SamplesBesideAClippedPhotositeDoNotCount) {
  Mosaic m(30, 30, 1000);
  m.at(7, 3) = 1003;
  m.at(14, 6) = 1009;
  m.at(16, 6) = 4000;  // a distance-2 neighbour of (14, 6) at the white level
  // Deviations 3, 0, 0, 0, 0, 0: the upper median is 0.
  EXPECT_EQ(mosaic_noise(m.samples, 30, 30, levels(4000.0f)), 0.0f);
  // The other samples clipped: 3 alone, or 3 and 9 once (16, 6) is below white.
  for (const auto& [x, y] : {std::pair{21u, 9u}, {5u, 16u}, {12u, 19u}, {19u, 22u}, {26u, 25u}}) {
    m.at(x, y) = 5000;
  }
  EXPECT_FLOAT_EQ(mosaic_noise(m.samples, 30, 30, levels(4000.0f)), 1.4826f * 3.0f);
  // At white 4500, the 4000 at (16, 6) is below white, so (14, 6) counts again: deviations 3 and
  // 9, upper median 9; the 5000s stay excluded.
  EXPECT_FLOAT_EQ(mosaic_noise(m.samples, 30, 30, levels(4500.0f)), 1.4826f * 9.0f);
}

TEST(MosaicNoise, NothingUsableGivesZero) {
  Mosaic tiny(4, 4, 123);
  // No photosite in 4 x 4 is two inside every edge, and 0 x 0 has none at all.
  EXPECT_EQ(mosaic_noise(tiny.samples, 4, 4, levels(1000.0f)), 0.0f);
  Mosaic empty(0, 0);
  EXPECT_EQ(mosaic_noise(empty.samples, 0, 0, levels(1000.0f)), 0.0f);
}

}  // namespace
}  // namespace halvorn::raw

namespace halvorn::raw {
namespace {

// The count follows changed photosites exactly as a new measurement would.
TEST(NoiseCount, FollowsChangesNearTheListedPhotosites) {
  testing::Mosaic m = testing::noisy_mosaic(400, 300, 2000, 60);
  const Levels white{3000.0f, 2100.0f, 2050.0f, 3000.0f};
  detail::NoiseCount count(m.samples, 400, 300, white);
  // A fresh count equals a direct measurement exactly, not just approximately.
  ASSERT_EQ(count.sigma(), mosaic_noise(m.samples, 400, 300, white));
  std::mt19937 rng(9);
  std::vector<std::uint32_t> changed;
  for (int k = 0; k < 3000; ++k) changed.push_back(static_cast<std::uint32_t>(rng() % 120000));
  // The 3000 changed photosites may repeat; they are sorted before asking for the noise samples
  // near them.
  std::sort(changed.begin(), changed.end());
  const auto near = detail::noise_samples_near(changed, 400, 300);
  std::vector<int> before;
  for (const std::uint32_t i : near) {
    before.push_back(detail::NoiseCount::deviation(m.samples, 400, 300, white, i));
  }
  for (const std::uint32_t i : changed) m.samples[i] = static_cast<std::uint16_t>(rng() % 2400);
  for (std::size_t k = 0; k < near.size(); ++k) {
    count.replace(before[k], detail::NoiseCount::deviation(m.samples, 400, 300, white, near[k]));
  }
  const float fresh = mosaic_noise(m.samples, 400, 300, white);
  // The changes must move the noise level, otherwise the final equality would prove nothing.
  EXPECT_NE(fresh,
            mosaic_noise(testing::noisy_mosaic(400, 300, 2000, 60).samples, 400, 300, white));
  EXPECT_EQ(count.sigma(), fresh);
}

}  // namespace
}  // namespace halvorn::raw
