#include "core/restore/sky_field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace halvorn::core {
namespace {

using Vec = std::pair<float, float>;

// Samples on the node grid of a w x h frame, one estimate per node from `at(col, row)`;
// a NaN x component leaves the node unmeasured.
template <typename F>
MotionSamples samples_for(std::uint64_t w, std::uint64_t h, F at) {
  MotionSamples s;
  s.width = w;
  s.height = h;
  s.x_positions = node_positions(w);
  s.y_positions = node_positions(h);
  s.x_irregular = axis_irregular(s.x_positions);
  s.y_irregular = axis_irregular(s.y_positions);
  const std::size_t nx = s.x_positions.size();
  s.estimates.resize(nx * s.y_positions.size());
  for (std::size_t n = 0; n < s.estimates.size(); ++n) {
    const Vec v = at(n % nx, n / nx);
    if (!std::isnan(v.first)) s.estimates[n].push_back(v);
  }
  s.static_mask.assign(half_size(w) * half_size(h), 0);
  s.noise = 10;
  return s;
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(SkyField, CentreOutlierIsCountedAndReEstimatedFromItsNeighbours) {
  // 3 x 3 grid: the centre reads (5, 0), the rest (1, 0).
  const auto s = samples_for(256, 256, [](std::size_t c, std::size_t r) {
    return c == 1 && r == 1 ? Vec{5, 0} : Vec{1, 0};
  });
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  EXPECT_DOUBLE_EQ(field->outlier_fraction(), 1.0 / 9.0);
  EXPECT_EQ(field->validity()[4], 0);
  EXPECT_EQ(std::accumulate(field->validity().begin(), field->validity().end(), 0), 8);
  EXPECT_NEAR(field->node_vectors()[4].first, 1.0f, 1e-5f);
  EXPECT_NEAR(field->node_vectors()[4].second, 0.0f, 1e-5f);
  const auto [vx, vy] = field->motion_at(128, 128);
  EXPECT_NEAR(vx, 1.0f, 1e-5f);
  EXPECT_NEAR(vy, 0.0f, 1e-5f);
}

TEST(SkyField, RowQueriesGiveWhatEachPixelAskedAloneGives) {
  // An irregular 333 x 270 grid with a sloped field, an unmeasured corner (its cells clamp
  // instead of extrapolating) and a still ground row at the bottom.
  const auto s = samples_for(333, 270, [](std::size_t c, std::size_t r) {
    if (c == 0 && r == 0) return Vec{kNan, kNan};
    if (r == 3) return Vec{0.01f, 0.0f};
    return Vec{1.0f + 0.3f * c, -0.5f + 0.2f * r};
  });
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  const std::size_t w = 333;
  std::vector<float> vx(w), vy(w);
  std::vector<std::uint8_t> pure(w);
  for (const float y : {0.0f, 40.0f, 62.0f, 100.0f, 190.0f, 206.0f, 207.0f, 269.0f}) {
    field->motion_row(y, w, vx.data(), vy.data());
    field->pure_sky_row(y, w, pure.data());
    for (std::size_t x = 0; x < w; ++x) {
      const auto [ex, ey] = field->motion_at(static_cast<float>(x), y);
      ASSERT_EQ(vx[x], ex) << x << ", " << y;
      ASSERT_EQ(vy[x], ey) << x << ", " << y;
      ASSERT_EQ(pure[x] != 0, field->is_pure_sky(static_cast<float>(x), y)) << x << ", " << y;
    }
  }
}

TEST(SkyField, MotionAtFindsTheCellAtAndBesideEveryNode) {
  // A field curved along both axes, so that a neighbouring cell would give another value;
  // positions on, just before and just after every node, and far outside the grid.
  const std::size_t w = 333, h = 270;
  const auto s = samples_for(w, h, [](std::size_t c, std::size_t r) {
    return Vec{static_cast<float>(c * c), static_cast<float>(r * r)};
  });
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  // The cell by a plain walk over the nodes, then the bilinear value inside it.
  const auto cell_of = [](const std::vector<std::uint64_t>& nodes, float v) {
    std::size_t j = 0;
    while (j + 2 < nodes.size() && static_cast<float>(nodes[j + 1]) <= v) ++j;
    const auto a = static_cast<float>(nodes[j]), b = static_cast<float>(nodes[j + 1]);
    return std::pair{j, (v - a) / (b - a)};
  };
  const std::size_t nx = s.x_positions.size();
  const auto expected = [&](float x, float y) {
    auto [j, fx] = cell_of(s.x_positions, x);
    auto [i, fy] = cell_of(s.y_positions, y);
    const std::size_t corners[4] = {i * nx + j, i * nx + j + 1, (i + 1) * nx + j,
                                    (i + 1) * nx + j + 1};
    for (const std::size_t c : corners) {
      if (!field->validity()[c]) {
        fx = std::clamp(fx, 0.0f, 1.0f);
        fy = std::clamp(fy, 0.0f, 1.0f);
      }
    }
    const auto& v = field->node_vectors();
    const auto lerp = [](float p, float q, float t) { return p + (q - p) * t; };
    const auto along = [&](auto part) {
      return lerp(lerp(part(v[corners[0]]), part(v[corners[1]]), fx),
                  lerp(part(v[corners[2]]), part(v[corners[3]]), fx), fy);
    };
    return Vec{along([](const Vec& p) { return p.first; }),
               along([](const Vec& p) { return p.second; })};
  };
  const auto positions = [](const std::vector<std::uint64_t>& nodes) {
    std::vector<float> out{-500.0f, -1.0f, 0.0f, 1e6f};
    for (const auto n : nodes) {
      const auto v = static_cast<float>(n);
      out.insert(out.end(), {v, std::nextafter(v, -1e9f), std::nextafter(v, 1e9f), v + 0.5f});
    }
    return out;
  };
  for (const float x : positions(s.x_positions)) {
    for (const float y : positions(s.y_positions)) {
      ASSERT_EQ(field->motion_at(x, y), expected(x, y)) << x << ", " << y;
    }
  }
}

TEST(SkyField, OutlierFractionBoundaries) {
  struct Case {
    std::uint64_t width;  // one row of nodes
    std::vector<float> vx;
    double fraction;
  };
  const Case cases[] = {
      // Nodes 2 and 3 sit between 1 and 5: their neighbour median 3 is far from both.
      {381, {1, 1, 1, 5, 5}, 0.4},
      {317, {1, 1, 5, 5}, 0.5},
      // A single node has no neighbour: tested, never an outlier.
      {126, {0.5f}, 0.0},
      // Nothing moves 0.05 px per step: nothing tested, the fraction is 1.
      {126, {0.01f}, 1.0},
      {317, {0.01f, 0.02f, 0.0f, 0.04f}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const auto s = samples_for(c.width, 126, [&](std::size_t col, std::size_t) {
      return Vec{c.vx.at(col), 0};
    });
    const auto field = SkyField::build(s);
    ASSERT_TRUE(field.has_value());
    EXPECT_DOUBLE_EQ(field->outlier_fraction(), c.fraction);
  }
}

TEST(SkyField, FailsWhenNoNodeWasMeasured) {
  const auto s = samples_for(256, 256, [](std::size_t, std::size_t) { return Vec{kNan, 0}; });
  EXPECT_FALSE(SkyField::build(s).has_value());
}

TEST(SkyField, HolesFillSixteenNodesDeepAndTheRestTakeTheOnlyValidNode) {
  // One row of 20 nodes, only the first measured.
  const std::uint64_t w = 125 + 19 * 64;
  const auto s = samples_for(w, 126, [](std::size_t c, std::size_t) {
    return c == 0 ? Vec{0.7f, 0.2f} : Vec{kNan, 0};
  });
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  ASSERT_EQ(field->nx(), 20u);
  EXPECT_EQ(field->validity()[0], 1);
  for (std::size_t n = 1; n < 20; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(field->validity()[n], 0);
    // One sample on a line: the plane is singular and the weighted mean is used.
    EXPECT_FLOAT_EQ(field->node_vectors()[n].first, 0.7f);
    EXPECT_FLOAT_EQ(field->node_vectors()[n].second, 0.2f);
  }
  // Filled nodes are tested (none disagrees); the four beyond reach are not.
  EXPECT_DOUBLE_EQ(field->outlier_fraction(), 0.0);
  // Unmeasured but filled nodes still move: not ground. The unreached ones are ground.
  EXPECT_EQ(field->ground_flags()[16], 0);
  EXPECT_EQ(field->ground_flags()[17], 1);
}

TEST(SkyField, MotionAtExtrapolatesOnlyBetweenValidCorners) {
  // vx grows linearly with x; extrapolation left of the first node continues the slope.
  const auto linear = [](std::size_t c, std::size_t) {
    return Vec{2.0f + 0.002f * static_cast<float>(62 + 64 * c), 0.5f};
  };
  const auto field = SkyField::build(samples_for(256, 256, linear));
  ASSERT_TRUE(field.has_value());
  EXPECT_NEAR(field->motion_at(0, 62).first, 2.0f, 1e-4f);
  EXPECT_NEAR(field->motion_at(94, 100).first, 2.0f + 0.002f * 94, 1e-4f);
  EXPECT_NEAR(field->motion_at(250, 62).first, 2.0f + 0.002f * 250, 1e-4f);

  // Node (row 1, col 0) unmeasured: the first cell clamps to its corner values.
  const auto holed = SkyField::build(samples_for(256, 256, [&](std::size_t c, std::size_t r) {
    return c == 0 && r == 1 ? Vec{kNan, 0} : linear(c, r);
  }));
  ASSERT_TRUE(holed.has_value());
  EXPECT_EQ(holed->validity()[3], 0);
  EXPECT_FLOAT_EQ(holed->motion_at(0, 62).first, holed->node_vectors()[0].first);
  EXPECT_FLOAT_EQ(holed->motion_at(0, 62).second, holed->node_vectors()[0].second);
}

TEST(SkyField, PureSkyCellsAndTheLastCell) {
  // Middle column is ground: measured, but still.
  const auto s = samples_for(256, 256, [](std::size_t c, std::size_t) {
    return c == 1 ? Vec{0.01f, 0} : Vec{1, 0.3f};
  });
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  EXPECT_THAT(field->ground_flags(), ::testing::ElementsAre(0, 1, 0, 0, 1, 0, 0, 1, 0));
  EXPECT_FALSE(field->is_pure_sky(0, 100));
  EXPECT_FALSE(field->is_pure_sky(100, 100));
  EXPECT_FALSE(field->is_pure_sky(150, 100));
  EXPECT_FALSE(field->is_pure_sky(189, 100));
  // At and beyond the last node both corners are the last node.
  EXPECT_TRUE(field->is_pure_sky(190, 100));
  EXPECT_TRUE(field->is_pure_sky(255, 100));
}

TEST(SkyField, MasksAroundStaticPoints) {
  // Motion 1 px per step: halo radius ceil(1 * 3) + 1 = 4, closing radius 6.
  auto s = samples_for(256, 256, [](std::size_t, std::size_t) { return Vec{1, 0}; });
  const std::size_t wh = half_size(256);
  s.static_mask[64 * wh + 64] = 1;
  s.static_mask[20 * wh + 30] = 1;
  s.static_mask[20 * wh + 43] = 1;  // 13 = 2 * 6 + 1 apart: joined
  s.static_mask[100 * wh + 30] = 1;
  s.static_mask[100 * wh + 44] = 1;  // 14 apart: not joined
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->halo_radius(), 4);
  EXPECT_EQ(field->closing_radius(), 6);

  int halo = 0;
  for (std::size_t y = 55; y < 75; ++y) {
    for (std::size_t x = 55; x < 75; ++x) halo += field->halo_mask()[y * wh + x];
  }
  EXPECT_EQ(halo, 81);
  EXPECT_TRUE(field->halo_at(2 * 68, 2 * 60));
  EXPECT_FALSE(field->halo_at(2 * 69, 2 * 60));

  const auto& closing = field->closing_mask();
  const int lone = std::accumulate(closing.begin() + 60 * wh, closing.begin() + 70 * wh, 0);
  EXPECT_EQ(lone, 1);
  int joined = 0;
  for (std::size_t x = 0; x < wh; ++x) joined += closing[20 * wh + x];
  EXPECT_EQ(joined, 14);
  int apart = 0;
  for (std::size_t x = 0; x < wh; ++x) apart += closing[100 * wh + x];
  EXPECT_EQ(apart, 2);
  EXPECT_EQ(std::accumulate(closing.begin(), closing.end(), 0), 1 + 14 + 2);

  // Lookups at full-resolution coordinates; outside the grid reads unset.
  EXPECT_TRUE(field->static_at(128, 129));
  EXPECT_TRUE(field->closing_at(2 * 35, 2 * 20 + 1));
  EXPECT_FALSE(field->static_at(-1, 0));
  EXPECT_FALSE(field->static_at(2 * wh, 0));
  EXPECT_FALSE(field->closing_at(0, 100000));
}

TEST(SkyField, MaskRowsGiveWhatEachPixelAskedAloneGives) {
  // An odd-sized frame, static points in the middle, at the last column and on the last row.
  const std::size_t w = 255, h = 251;
  auto s = samples_for(w, h, [](std::size_t, std::size_t) { return Vec{1, 0}; });
  const std::size_t wh = half_size(w);
  const std::pair<std::size_t, std::size_t> points[] = {
      {64, 60}, {70, 62}, {wh - 1, 20}, {10, half_size(h) - 1}, {0, 0}, {1, 30}};
  for (const auto& [x, y] : points) s.static_mask[y * wh + x] = 1;
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  std::vector<std::uint8_t> bits(w);
  const std::int64_t rows[] = {-4, -3, -2,  -1,  0,   1,   2,   18,  19,  40,  41,  58,  59,
                               60, 61, 116, 117, 118, 120, 121, 124, 249, 250, 251, 252, 1000};
  for (const std::int64_t y : rows) {
    field->masks_row(y, w, bits.data());
    for (std::size_t x = 0; x < w; ++x) {
      const auto at = static_cast<std::int64_t>(x);
      ASSERT_EQ((bits[x] & SkyField::kHaloBit) != 0, field->halo_at(at, y)) << x << ", " << y;
      ASSERT_EQ((bits[x] & SkyField::kStaticBit) != 0, field->static_at(at, y)) << x << ", " << y;
      ASSERT_EQ((bits[x] & SkyField::kClosingBit) != 0, field->closing_at(at, y)) << x << ", " << y;
    }
    // A static point within two pixels in either direction, beyond the borders too.
    for (std::int64_t x = -5; x < static_cast<std::int64_t>(w) + 5; ++x) {
      bool near = false;
      for (const std::int64_t dy : {-2, 0, 2}) {
        for (const std::int64_t dx : {-2, 0, 2}) near = near || field->static_at(x + dx, y + dy);
      }
      ASSERT_EQ(field->static_near(x, y), near) << x << ", " << y;
    }
  }
}

TEST(DilateMask, BordersCountAsUnsetAndErosionKeepsEdges) {
  // A mask touching the border survives closing there (outside counts as set for erosion).
  std::vector<std::uint8_t> m(10 * 6, 0);
  m[0] = 1;
  const auto closed = close_mask(m, 10, 6, 2);
  EXPECT_EQ(std::accumulate(closed.begin(), closed.end(), 0), 1);
  const auto grown = dilate_mask(m, 10, 6, 2);
  EXPECT_EQ(std::accumulate(grown.begin(), grown.end(), 0), 9);
  EXPECT_EQ(dilate_mask(m, 10, 6, 0), m);
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

TEST(SkyField, ConsistentlyStillNodesAreGroundEvenBesideAStaticPoint) {
  // 3 x 3 grid measured at a lag of 4 steps. The top two rows see the sky at (1, 0); the
  // bottom row sees a lit ground whose matches moved about a third of a pixel per pair, with
  // a lamp (a static point) beside its middle node. The last node of the middle row has one
  // still estimate of three, which does not make it still.
  auto s = samples_for(256, 256, [](std::size_t, std::size_t) { return Vec{kNan, 0}; });
  s.lag = 4;
  for (std::size_t n = 0; n < 9; ++n) {
    if (n >= 6) {
      s.estimates[n] = {{0.08f, 0.0f}, {0.09f, 0.01f}, {0.07f, 0.0f}};
    } else if (n == 5) {
      s.estimates[n] = {{1.0f, 0.0f}, {0.01f, 0.0f}, {1.0f, 0.0f}};
    } else {
      s.estimates[n] = {{1.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
    }
  }
  s.static_mask[95 * half_size(256) + 64] = 1;
  const auto field = SkyField::build(s);
  ASSERT_TRUE(field.has_value());
  // Ground nodes are not sky nodes that disagree with their neighbours.
  EXPECT_DOUBLE_EQ(field->outlier_fraction(), 0.0);
  EXPECT_THAT(field->ground_flags(), ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 1, 1, 1));
  EXPECT_THAT(field->validity(), ::testing::ElementsAre(1, 1, 1, 1, 1, 1, 0, 0, 0));
  // Their vectors carry the sky's motion into the cells they share with it.
  for (std::size_t n = 6; n < 9; ++n) {
    EXPECT_NEAR(field->node_vectors()[n].first, 1.0f, 1e-4f);
    EXPECT_NEAR(field->node_vectors()[n].second, 0.0f, 1e-4f);
  }
  EXPECT_TRUE(field->is_pure_sky(100, 80));
  EXPECT_FALSE(field->is_pure_sky(100, 150));
}

}  // namespace
}  // namespace halvorn::core
