#include "core/restore/block_search.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/restore/sky_measure.h"
#include "sky_fixture.h"

namespace halvorn::core {
namespace {

std::vector<SearchKernel> kernels_here() { return {SearchKernel::plain, SearchKernel::vector}; }

TEST(BlockSearch, KernelsAgreeWithTheReferenceSums) {
  const std::size_t w = 160, h = 150;
  std::vector<float> a(w * h), b(w * h);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 3000);
  for (auto& v : a) v = noise(rng);
  for (auto& v : b) v = noise(rng);
  const FloatImage ia{a.data(), w, h}, ib{b.data(), w, h};
  // An off-centre node near the low corner and one at the far edge reach every border.
  for (const auto& [cx, cy] : {std::pair<std::size_t, std::size_t>{62, 62}, {97, 87}}) {
    ShiftSums want;
    block_search_sums_reference(ia, ib, cx, cy, want);
    for (SearchKernel k : kernels_here()) {
      SCOPED_TRACE(search_kernel_name(k));
      // The vector kernel on every unit this build carries code for.
      for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        ShiftSums got;
        block_search_sums(k, ia, ib, cx, cy, got);
        for (std::size_t i = 0; i < kShiftCount; ++i) {
          ASSERT_NEAR(got[i], want[i], want[i] * 1e-12) << "shift " << i;
        }
      }
      hwy::SetSupportedTargetsForTest(0);
    }
  }
}

ShiftSums bowl(double bx, double by) {
  ShiftSums s;
  for (int dy = -kSearchRadius; dy <= kSearchRadius; ++dy) {
    for (int dx = -kSearchRadius; dx <= kSearchRadius; ++dx) {
      s[(dy + kSearchRadius) * kSearchSide + dx + kSearchRadius] =
          100 + (dx - bx) * (dx - bx) + 3 * (dy - by) * (dy - by);
    }
  }
  return s;
}

TEST(RefineBestShift, ParabolaVertexAndBorderRejection) {
  struct Case {
    double bx, by;
    std::optional<std::pair<float, float>> want;
  };
  const Case cases[] = {
      {2.0, -3.0, std::pair{2.0f, -3.0f}},
      {2.3, -3.4, std::pair{2.3f, -3.4f}},  // a quadratic bowl is refined exactly
      {-13.4, 0.0, std::pair{-13.4f, 0.0f}},
      {13.6, 0.0, std::nullopt},   // best integer shift is 14
      {0.0, -13.6, std::nullopt},  // best integer shift is -14 on y
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bx);
    const auto got = refine_best_shift(bowl(c.bx, c.by));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(got->first, c.want->first, 1e-5);
      EXPECT_NEAR(got->second, c.want->second, 1e-5);
    }
  }
}

TEST(RefineBestShift, FirstShiftInScanOrderWinsTiesAndFlatCurveGivesNoOffset) {
  ShiftSums s;
  s.fill(50);
  // Equal minima at (3, -2) and (-3, 2): (3, -2) comes first (dy is the outer loop).
  s[(-2 + kSearchRadius) * kSearchSide + 3 + kSearchRadius] = 10;
  s[(2 + kSearchRadius) * kSearchSide - 3 + kSearchRadius] = 10;
  const auto got = refine_best_shift(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FLOAT_EQ(got->first, 3.0f);
  EXPECT_FLOAT_EQ(got->second, -2.0f);

  // Neighbours equal on both sides of the best: symmetric, offset 0; an all-equal table
  // picks the very first shift, on the border.
  ShiftSums flat;
  flat.fill(7);
  EXPECT_FALSE(refine_best_shift(flat).has_value());
}

TEST(MatchNode, RecoversAKnownSubPixelShiftOfAStarField) {
  struct Case {
    double vx, vy;
  };
  const Case cases[] = {{3.3, -2.6}, {-7.45, 0.2}, {0.0, 11.7}, {-12.2, -9.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vx << "," << c.vy);
    const auto scene = fixture::SkyScene::random(256, 256, c.vx, c.vy, 220);
    const auto a = high_pass_luminance(scene.render(0));
    const auto b = high_pass_luminance(scene.render(1));
    for (SearchKernel k : kernels_here()) {
      const auto got = match_node(k, {a.data(), 256, 256}, {b.data(), 256, 256}, 126, 126);
      ASSERT_TRUE(got.has_value()) << search_kernel_name(k);
      EXPECT_NEAR(got->first, c.vx, 0.1);
      EXPECT_NEAR(got->second, c.vy, 0.1);
    }
  }
}

TEST(MatchNode, FlatPatchAndTooFastMotionYieldNothing) {
  const std::size_t w = 200, h = 200;
  std::vector<float> flat(w * h, 0.0f);
  // Gentle ripples well under the texture threshold.
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = 500.0f * std::sin(0.1f * i);
  EXPECT_FALSE(match_node(best_search_kernel(), {flat.data(), w, h}, {flat.data(), w, h}, 100, 100)
                   .has_value());

  const auto scene = fixture::SkyScene::random(256, 256, 13.8, 0.0, 220);
  const auto a = high_pass_luminance(scene.render(0));
  const auto b = high_pass_luminance(scene.render(1));
  EXPECT_FALSE(
      match_node(best_search_kernel(), {a.data(), 256, 256}, {b.data(), 256, 256}, 126, 126)
          .has_value());
}

// A pair of full-resolution images with their half-resolution means, as the measurement keeps
// them.
struct SearchPair {
  std::size_t w, h;
  std::vector<float> a, b, ah, bh;
  SearchPair(std::vector<float> full_a, std::vector<float> full_b, std::size_t width,
             std::size_t height)
      : w(width),
        h(height),
        a(std::move(full_a)),
        b(std::move(full_b)),
        ah(half_size(w) * half_size(h)),
        bh(ah.size()) {
    half_resolution_means(a.data(), w, h, ah.data());
    half_resolution_means(b.data(), w, h, bh.data());
  }
  NodeMatch every_shift(std::size_t cx, std::size_t cy) const {
    return match_node_outcome(SearchKernel::vector, {a.data(), w, h}, {b.data(), w, h}, cx, cy);
  }
  NodeMatch coarse_to_fine(std::size_t cx, std::size_t cy) const {
    return match_node_coarse_to_fine({a.data(), w, h}, {b.data(), w, h},
                                     {ah.data(), half_size(w), half_size(h)},
                                     {bh.data(), half_size(w), half_size(h)}, cx, cy);
  }
};

// The coarse-to-fine search must land on the shift that comparing every shift finds, with the
// same sums, whatever the motion (near and past the border of the search too), on every vector
// unit this build carries code for.
TEST(MatchNodeCoarseToFine, SameOutcomeAsEveryShiftCompared) {
  struct Case {
    double vx, vy;
    int stars;
  };
  const Case cases[] = {
      {3.3, -2.6, 220},   {-7.45, 0.2, 220}, {0.0, 11.7, 220},
      {-12.2, -9.9, 220}, {13.2, 4.1, 220},  // best integer shift 13: still measured
      {13.8, 0.0, 220},                      // best integer shift 14: lost to the border
      {17.0, -3.0, 220},                     // beyond the search
      {0.4, 0.3, 12},                        // few stars: rival matches between them
      {5.5, -6.5, 30},
  };
  constexpr std::size_t w = 256, h = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vx << "," << c.vy << " with " << c.stars << " stars");
    const auto scene = fixture::SkyScene::random(w, h, c.vx, c.vy, c.stars);
    const SearchPair pair(high_pass_luminance(scene.render(0)),
                          high_pass_luminance(scene.render(1)), w, h);
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      SCOPED_TRACE(hwy::TargetName(target));
      hwy::SetSupportedTargetsForTest(target);
      for (const std::size_t cx : {std::size_t{62}, std::size_t{128}, w - 63}) {
        const NodeMatch want = pair.every_shift(cx, 120);
        const NodeMatch got = pair.coarse_to_fine(cx, 120);
        ASSERT_EQ(static_cast<int>(got.outcome), static_cast<int>(want.outcome)) << cx;
        EXPECT_EQ(got.motion, want.motion) << cx;
      }
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

TEST(MatchNodeCoarseToFine, FlatPatchYieldsNothing) {
  const std::size_t w = 200, h = 200;
  std::vector<float> flat(w * h, 0.0f);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = 500.0f * std::sin(0.1f * i);
  const SearchPair pair(flat, flat, w, h);
  EXPECT_EQ(pair.coarse_to_fine(100, 100).outcome, NodeOutcome::flat);
}

// A patch that matches two places equally well at half resolution (the same star twice, 6
// pixels apart) is refined around both, and the exact sums decide.
TEST(MatchNodeCoarseToFine, RivalCoarseMinimaAreEachRefined) {
  constexpr std::size_t w = 200, h = 200;
  const auto star = [](std::vector<float>& img, double sx, double sy, double peak) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
        img[y * w + x] += static_cast<float>(peak * std::exp(-d2 / 3.4));
      }
    }
  };
  std::vector<float> a(w * h, 0.0f), b(w * h, 0.0f);
  star(a, 100, 100, 40000);
  // In b: a dimmer copy 4 px right and a brighter, closer one 7 px left: the closer in shape
  // (the same peak) wins on the exact sums.
  star(b, 104, 100, 30000);
  star(b, 93, 101, 40000);
  const SearchPair pair(std::move(a), std::move(b), w, h);
  const NodeMatch want = pair.every_shift(100, 100);
  const NodeMatch got = pair.coarse_to_fine(100, 100);
  ASSERT_EQ(want.outcome, NodeOutcome::matched);
  ASSERT_EQ(got.outcome, NodeOutcome::matched);
  EXPECT_EQ(got.motion, want.motion);
  EXPECT_NEAR(got.motion.first, -7.0, 0.1);
  EXPECT_NEAR(got.motion.second, 1.0, 0.1);
}

}  // namespace
}  // namespace halvorn::core
