#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <random>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"

namespace halvorn::raw {
namespace {

using testing::levels;
using testing::Mosaic;

constexpr Levels kWhite = {4000.0f, 4000.0f, 4000.0f, 4000.0f};

std::vector<std::uint32_t> sparks(const Mosaic& m, const Levels& white = kWhite,
                                  std::uint32_t limit = 4, float factor = 8.0f) {
  return find_sparks(m.samples, m.width, m.height, white, limit, factor);
}

TEST(FindSparks, OnePhotositeTenNoiseLevelsAboveItsMedian) {
  Mosaic m = testing::noisy_mosaic(64, 64, 1000, 30);
  ASSERT_TRUE(sparks(m).empty());
  const float sigma = mosaic_noise(m.samples, 64, 64, kWhite);
  ASSERT_GT(sigma, 5.0f);
  const Median8 med = median8(m.samples, 64, 64, 30, 31, 4000.0f);
  m.at(30, 31) = static_cast<std::uint16_t>(med.value + std::ceil(10.0f * sigma));
  EXPECT_EQ(sparks(m), std::vector<std::uint32_t>{m.index(30, 31)});
}

TEST(FindSparks, ClustersSpanningTheLimitAreDropped) {
  Mosaic m = testing::noisy_mosaic(64, 64, 1000, 30);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t x = 10; x < 14; ++x) {  // four long, span 3
    m.at(x, 10) = 2500;
    kept.push_back(m.index(x, 10));
  }
  for (std::uint32_t x = 30; x < 35; ++x) m.at(x, 10) = 2500;         // five long, span 4
  for (std::uint32_t d = 0; d < 5; ++d) m.at(10 + d, 30 + d) = 2500;  // diagonal, span 4
  for (std::uint32_t y = 40; y < 44; ++y) {                           // four high
    m.at(50, y) = 2500;
    kept.push_back(m.index(50, y));
  }
  m.at(30, 50) = m.at(31, 51) = 2500;  // joined through a corner
  kept.push_back(m.index(30, 50));
  kept.push_back(m.index(31, 51));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(sparks(m), kept);
  // Only the corner pair spans less than 2.
  EXPECT_EQ(sparks(m, kWhite, 2), (std::vector<std::uint32_t>{m.index(30, 50), m.index(31, 51)}));
}

TEST(FindSparks, NeverWithinTwoOfTheEdgeOrBesideAClippedPhotosite) {
  Mosaic m = testing::noisy_mosaic(64, 64, 1000, 30);
  for (const auto& [x, y] : {std::pair{1u, 20u},
                             {62u, 20u},
                             {20u, 1u},
                             {20u, 62u},
                             {0u, 0u},
                             {2u, 30u},
                             {61u, 30u},
                             {30u, 2u},
                             {30u, 61u}}) {
    m.at(x, y) = 3000;
  }
  m.at(40, 40) = 3000;
  m.at(42, 40) = 4000;  // at the white level: (40, 40) has no usable median
  EXPECT_EQ(sparks(m), (std::vector<std::uint32_t>{m.index(30, 2), m.index(2, 30), m.index(61, 30),
                                                   m.index(42, 40), m.index(30, 61)}));
}

// Every photosite with a usable median8 more than factor noise levels
// below it, photosite by photosite.
std::vector<std::uint32_t> every_candidate(const Mosaic& m, const Levels& white, float factor) {
  const float threshold = factor * mosaic_noise(m.samples, m.width, m.height, white);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t y = 0; y < m.height; ++y) {
    for (std::uint32_t x = 0; x < m.width; ++x) {
      const Median8 med = median8(m.samples, m.width, m.height, x, y, white[(y % 2) * 2 + x % 2]);
      const int excess = int{m.samples[m.index(x, y)]} - med.value;
      if (med.status == 0 && static_cast<float>(excess) > threshold) {
        expected.push_back(m.index(x, y));
      }
    }
  }
  return expected;
}

// With no size limit every candidate is returned: compare them with
// median8 photosite by photosite, over widths that exercise every lane
// count, per-parity white levels and thresholds of both signs.
TEST(FindSparks, CandidatesMatchMedian8Everywhere) {
  std::mt19937 rng(5);
  const Levels white{3000.0f, 2500.5f, 65535.0f, 2800.0f};
  for (const std::uint32_t w : {5u, 6u, 17u, 40u, 67u, 130u}) {
    for (const float factor : {0.3f, 0.0f, -0.5f, 2.0f}) {
      Mosaic m(w, 9);
      std::uniform_int_distribution<int> d(500, 3200);
      for (auto& s : m.samples) s = static_cast<std::uint16_t>(d(rng));
      EXPECT_EQ(sparks(m, white, 1u << 30, factor), every_candidate(m, white, factor))
          << "width " << w << " factor " << factor;
    }
  }
}

// Sensors large enough for the search to estimate the noise from a few rows
// before measuring it: the candidates are the same whether the estimate
// holds or is far too high (the sampled rows much noisier than the rest).
TEST(FindSparks, CandidatesMatchMedian8WhenTheNoiseIsEstimatedFirst) {
  const Levels white{3000.0f, 2900.0f, 65535.0f, 2950.0f};
  for (const bool misleading : {false, true}) {
    for (const float factor : {2.0f, 5.0f, 8.0f}) {
      Mosaic m = testing::noisy_mosaic(403, 270, 1000, misleading ? 3 : 40, 9);
      std::mt19937 rng(3);
      if (misleading) {
        std::uniform_int_distribution<int> loud(-900, 900);
        for (std::uint32_t y = 0; y < m.height; ++y) {
          if ((y + 2) % 64 > 4) continue;  // rows 62 .. 66 around each sampled row, and so on
          for (std::uint32_t x = 0; x < m.width; ++x) {
            m.at(x, y) = static_cast<std::uint16_t>(1000 + loud(rng));
          }
        }
      }
      std::uniform_int_distribution<std::uint32_t> at(0, m.width * m.height - 1);
      for (int k = 0; k < 300; ++k) m.samples[at(rng)] = static_cast<std::uint16_t>(1100 + k * 7);
      EXPECT_EQ(sparks(m, white, 1u << 30, factor), every_candidate(m, white, factor))
          << "misleading " << misleading << " factor " << factor;
    }
  }
}

// Each instruction set has its own candidate kernel (vector length, how the
// hits of a vector are walked): every one this processor can run finds what
// median8 finds, over a noisy sensor with bright photosites and small
// clusters, whether the noise estimate holds or not.
TEST(FindSparks, EveryInstructionSetFindsTheSameCandidates) {
  const Levels white{3000.0f, 2900.0f, 65535.0f, 2950.0f};
  Mosaic m = testing::noisy_mosaic(203, 150, 1000, 40, 13);
  std::mt19937 rng(8);
  std::uniform_int_distribution<std::uint32_t> at(0, m.width * m.height - 2);
  for (int k = 0; k < 400; ++k) {
    const std::uint32_t i = at(rng);
    m.samples[i] = static_cast<std::uint16_t>(1100 + k * 5);
    if (k % 3 == 0) m.samples[i + 1] = m.samples[i];
  }
  const auto targets = hwy::SupportedAndGeneratedTargets();
  for (const float factor : {3.0f, 8.0f, 0.0f}) {
    const auto expected = every_candidate(m, white, factor);
    ASSERT_GT(expected.size(), 20u);
    for (const std::int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      EXPECT_EQ(sparks(m, white, 1u << 30, factor), expected)
          << hwy::TargetName(target) << " factor " << factor;
    }
    hwy::SetSupportedTargetsForTest(0);
  }
  EXPECT_GE(targets.size(), 2u);
}

TEST(FindSparks, TooSmallForAnyMedian) {
  Mosaic m(4, 40, 1000);
  m.at(2, 20) = 9000;
  EXPECT_TRUE(sparks(m).empty());
  Mosaic empty(0, 0);
  EXPECT_TRUE(sparks(empty).empty());
}

}  // namespace
}  // namespace halvorn::raw
