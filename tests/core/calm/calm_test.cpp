/*
 * Tests calm_mask, which turns a horizon fraction and a list of strokes into one 8-bit weight per
 * pixel, and CalmState, which keeps only the weighted pixels in raster order. CalmState adds
 * same-size frames into three sums per entry and blends their rounded average back into 16- or
 * 8-bit pictures by weight. A brute-force mask checks random strokes against the definition. A
 * pixel's weight comes from its distance to the nearest segment, faded over an edge of softness
 * times radius (at least 0.5), and overlapping strokes keep the larger weight.
 */
#include "core/calm/calm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace halvorn::core {
namespace {

// Keeps the first sample of each row, so a mask of width 3 becomes one byte per row; the horizon
// cases expect each row to be uniform.
std::vector<std::uint8_t> column(const std::vector<std::uint8_t>& mask, std::uint32_t width) {
  std::vector<std::uint8_t> rows;
  for (std::size_t p = 0; p < mask.size(); p += width) rows.push_back(mask[p]);
  return rows;
}

TEST(CalmMask, HorizonBandRows) {
  struct Case {
    float horizon;
    std::uint32_t height;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> rows;  // row, weight
  };
  // Rows above the band get 0 and rows below it 255. With 1.7 clamped to 1.0 on height 100, the
  // band is centred on row 99, so row 99 gets 96, as row 49 does when the band is centred on row
  // 50.
  const Case cases[] = {
      // band of 4 rows centred on row 50
      {0.5f,
       100,
       {{0, 0}, {47, 0}, {48, 32}, {49, 96}, {50, 159}, {51, 223}, {52, 255}, {99, 255}}},
      // band of 60 rows centred on the bottom edge: nothing fully calmed
      {1.0f, 4000, {{3969, 0}, {3970, 2}, {3999, 125}}},
      // band centred on the top edge: the top is partly calmed
      {0.0f, 4000, {{0, 130}, {29, 253}, {30, 255}, {3999, 255}}},
      // out-of-range fractions are clamped
      {1.7f, 100, {{97, 0}, {98, 32}, {99, 96}}},
  };
  for (const auto& c : cases) {
    CalmSettings settings;
    settings.horizon = c.horizon;
    const auto rows = column(calm_mask(settings, 3, c.height), 3);
    for (const auto& [row, weight] : c.rows) {
      EXPECT_EQ(rows[row], weight) << "horizon " << c.horizon << " row " << row;
    }
  }
}

TEST(CalmMask, OnePointStrokeIsFullInsideTheEdgeAndFadesToItsRadius) {
  CalmSettings settings;
  // A single point at (20, 20) with radius 10 and softness 0.3 gives an edge of 3 px, so distance
  // 9 gives (10 - 9) / 3 * 255 = 85.
  settings.strokes.push_back({{{20.0f, 20.0f}}, 10.0f});
  settings.softness = {0.3f};
  const auto mask = calm_mask(settings, 41, 41);
  const auto at = [&](int x, int y) { return mask[static_cast<std::size_t>(y) * 41 + x]; };
  EXPECT_EQ(at(20, 20), 255);
  EXPECT_EQ(at(27, 20), 255);  // distance 7 = radius - edge
  EXPECT_EQ(at(28, 20), 170);  // (10 - 8) / 3
  EXPECT_EQ(at(29, 20), 85);
  EXPECT_EQ(at(30, 20), 0);  // on the radius
  EXPECT_EQ(at(31, 20), 0);
  EXPECT_EQ(at(20, 9), 0);
}

TEST(CalmMask, StrokeSegmentsSoftnessDefaultsAndClipping) {
  CalmSettings settings;
  // An L-shaped polyline running off the left edge; no softness entry -> 0.3.
  settings.strokes.push_back({{{-5.0f, 5.0f}, {10.0f, 5.0f}, {10.0f, 15.0f}}, 2.0f});
  // A stroke without points and one with a zero radius mark nothing.
  settings.strokes.push_back({{}, 5.0f});
  // With radius 0 the edge is raised to 0.5, so even distance 0 gives (0 - 0) / 0.5 = 0, and the
  // pixel stays unmarked.
  settings.strokes.push_back({{{3.0f, 18.0f}}, 0.0f});
  const auto mask = calm_mask(settings, 20, 20);
  const auto at = [&](int x, int y) { return mask[static_cast<std::size_t>(y) * 20 + x]; };
  EXPECT_EQ(at(0, 5), 255);
  EXPECT_EQ(at(10, 10), 255);  // on the second segment
  EXPECT_EQ(at(11, 10), 255);  // distance 1 < 2 - 0.6
  // Distance 2 equals the radius, and the edge is max(0.3 * 2, 0.5) = 0.6, so the weight is (2 -
  // 2) / 0.6 = 0.
  EXPECT_EQ(at(12, 10), 0);
  EXPECT_EQ(at(5, 10), 0);
  EXPECT_EQ(at(3, 18), 0);
  // Softness 1 makes the whole radius the soft edge.
  settings.softness = {1.0f};
  const auto soft = calm_mask(settings, 20, 20);
  EXPECT_EQ(soft[5 * 20 + 3], 255);
  EXPECT_EQ(soft[6 * 20 + 3], 128);  // (2 - 1) / 2
  // Distance 2 from the first segment lies on the radius, so the weight is 0.
  EXPECT_EQ(soft[7 * 20 + 3], 0);
}

// build gives an empty result whenever no pixel gets a non-zero weight: no strokes, a zero width,
// or a stroke wholly outside the picture.
TEST(CalmState, NothingToCalmGivesNone) {
  EXPECT_FALSE(CalmState::build(CalmSettings{}, 10, 10));
  CalmSettings horizon;
  horizon.horizon = 0.5f;
  EXPECT_FALSE(CalmState::build(horizon, 0, 10));
  // A stroke entirely outside the picture marks no pixel.
  CalmSettings outside;
  outside.strokes.push_back({{{-50.0f, -50.0f}}, 3.0f});
  EXPECT_FALSE(CalmState::build(outside, 10, 10));
}

TEST(CalmState, EntriesAreRasterOrderedWithTheirWeights) {
  CalmSettings settings;
  settings.horizon = 0.5f;
  const auto state = CalmState::build(settings, 2, 100);
  ASSERT_TRUE(state);
  // Rows 48 to 99 carry weight, which is 52 rows of 2 pixels each. pixels holds pixel indices y *
  // width + x, so row 48 starts at 96 and the last entry is 99 * 2 + 1 = 199.
  ASSERT_EQ(state->size(), 2u * 52);
  EXPECT_EQ(state->pixels.front(), 96u);  // row 48
  EXPECT_EQ(state->weights.front(), 32);
  EXPECT_EQ(state->pixels.back(), 199u);
  EXPECT_EQ(state->sums.size(), state->size() * 3);
  EXPECT_EQ(state->frames, 0u);
  EXPECT_EQ(state->entries_in_rows(0, 48), std::make_pair(std::size_t{0}, std::size_t{0}));
  // The row range is half-open. Row 48 fills entries 0 and 1, so rows 49 and 50 span entries 2 to
  // 6. No entry lies before row 48, which gives (0, 0).
  EXPECT_EQ(state->entries_in_rows(49, 51), std::make_pair(std::size_t{2}, std::size_t{6}));
}

// A 1-row picture calmed by a one-point stroke: pixel 0 full weight, pixel 1
// a partial one, pixel 2 untouched.
CalmState small_state() {
  // The edge is 1.5 * 1 = 1.5. Pixel 1 at distance 1 gets 85, and pixel 2 at distance 2 lies
  // beyond the radius, so it is left out of the state.
  CalmSettings settings;
  settings.strokes.push_back({{{0.0f, 0.0f}}, 1.5f});
  settings.softness = {1.0f};
  auto state = CalmState::build(settings, 3, 1);
  return *state;
}

// A frame whose samples all equal v, 3 per pixel.
Frame flat(std::uint16_t v, std::uint32_t w = 3, std::uint32_t h = 1) {
  return Frame::make(std::vector<std::uint16_t>(std::size_t{w} * h * 3, v), w, h, InputKind::png);
}

TEST(CalmState, AddAverageAndBlend) {
  CalmState state = small_state();
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state.weights[0], 255);
  EXPECT_EQ(state.weights[1], 85);  // (1.5 - 1) / 1.5

  // Before any frame, blending changes nothing.
  std::vector<std::uint16_t> picture(9, 1000);
  state.blend16(picture);
  EXPECT_EQ(picture, std::vector<std::uint16_t>(9, 1000));

  state.add(flat(100));
  state.add(flat(301));
  state.add(flat(7, 4, 1));  // another size: ignored, not counted
  EXPECT_EQ(state.frames, 2u);
  // The sums are 100 + 301 = 401 over 2 frames, and the average rounds half up.
  EXPECT_EQ(state.average(0), (std::array<std::uint16_t, 3>{201, 201, 201}));  // (401 + 1) / 2

  state.blend16(picture);
  // weight 255 -> the average; weight 85 -> (170 * 1000 + 85 * 201 + 127) / 255
  EXPECT_EQ(picture, (std::vector<std::uint16_t>{201, 201, 201, 734, 734, 734, 1000, 1000, 1000}));

  std::vector<std::uint8_t> bytes(9, 200);
  // Only the high byte of the average is blended in, so 201 becomes 0, and full weight writes 0.
  state.blend8(bytes);
  // m8 = 201 >> 8 = 0; (200 * 170 + 0 + 127) / 255 = 133
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 133, 133, 133, 200, 200, 200}));

  // A buffer of the wrong size is left alone.
  std::vector<std::uint16_t> wrong(6, 5);
  state.blend16(wrong);
  EXPECT_EQ(wrong, std::vector<std::uint16_t>(6, 5));
}

TEST(CalmState, Blend8UsesTheHighByteOfTheAverage) {
  CalmState state = small_state();
  state.add(flat(0x1234));
  std::vector<std::uint8_t> bytes(9, 0);
  state.blend8(bytes);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[3], (0 * 170 + 85 * 0x12 + 127) / 255);
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

// The mask by its definition: every pixel of the picture against every
// segment of every stroke.
std::vector<std::uint8_t> brute_force_mask(const CalmSettings& settings, std::uint32_t w,
                                           std::uint32_t h) {
  std::vector<std::uint8_t> mask(std::size_t{w} * h, 0);
  for (std::size_t i = 0; i < settings.strokes.size(); ++i) {
    const auto& stroke = settings.strokes[i];
    const float r = stroke.radius;
    // Strokes beyond the end of softness fall back to 0.3.
    const float s = i < settings.softness.size() ? settings.softness[i] : 0.3f;
    // Softness is clamped to [0, 1], and the edge never drops below 0.5, so the division stays
    // finite. For example, radius 0.3 with softness 1 gives an edge of 0.5, not 0.3.
    const float e = std::max(std::clamp(s, 0.0f, 1.0f) * r, 0.5f);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const float px = static_cast<float>(x), py = static_cast<float>(y);
        const auto point_distance = [&](CalmStroke::Point a) {
          const float ex = px - a.x, ey = py - a.y;
          return std::sqrt(ex * ex + ey * ey);
        };
        // A single point uses its own distance. Longer strokes start at infinity and take the
        // minimum over segments, and an empty stroke stays infinite and marks nothing.
        float t = stroke.points.size() == 1 ? point_distance(stroke.points[0]) : INFINITY;
        for (std::size_t k = 1; k < stroke.points.size(); ++k) {
          const auto a = stroke.points[k - 1], b = stroke.points[k];
          const float dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
          // The projection is clamped to the segment's ends. A zero-length segment uses its start
          // point.
          const float u = len2 > 0.0f
                              ? std::clamp(((px - a.x) * dx + (py - a.y) * dy) / len2, 0.0f, 1.0f)
                              : 0.0f;
          t = std::min(t, point_distance({a.x + u * dx, a.y + u * dy}));
        }
        if (t <= r) {
          const auto weight =
              static_cast<std::uint8_t>(std::round(std::clamp((r - t) / e, 0.0f, 1.0f) * 255.0f));
          // Overlapping strokes keep the larger weight, not the sum.
          mask[std::size_t{y} * w + x] = std::max(mask[std::size_t{y} * w + x], weight);
        }
      }
    }
  }
  return mask;
}

// The fixed seed makes the strokes reproducible. Coordinates from -10 to 70 run past the 61 by 47
// picture, and softness from -0.2 to 1.2 tests the clamp. Strokes 4 and 5 have no softness entry,
// and their point counts rise 1, 3, 5 up to 11.
TEST(CalmMask, StrokesMatchTheirDefinitionOverThePicture) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> coord(-10.0f, 70.0f);
  std::uniform_real_distribution<float> radius(0.3f, 9.0f);
  std::uniform_real_distribution<float> soft(-0.2f, 1.2f);
  CalmSettings settings;
  for (int i = 0; i < 6; ++i) {
    CalmStroke stroke;
    const int points = 1 + i * 2;
    for (int k = 0; k < points; ++k) stroke.points.push_back({coord(rng), coord(rng)});
    // The repeated last point gives one segment of length zero.
    if (i == 3) stroke.points.push_back(stroke.points.back());  // a zero-length segment
    stroke.radius = radius(rng);
    settings.strokes.push_back(stroke);
    if (i < 4) settings.softness.push_back(soft(rng));
  }
  EXPECT_EQ(calm_mask(settings, 61, 47), brute_force_mask(settings, 61, 47));
}

}  // namespace
}  // namespace halvorn::core
