#include "core/restore/synthesis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <tbb/global_control.h>

#include <random>
#include <vector>

#include "core/restore/bicubic_rows.h"
#include "sky_fixture.h"

namespace halvorn::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<Gap> hole(std::uint64_t after, std::uint64_t missing) {
  std::vector<Gap> gaps;
  for (std::uint64_t k = 1; k <= missing; ++k) gaps.push_back({after, static_cast<double>(k)});
  return gaps;
}

TEST(Donors, NearestFirstTiesToTheEarlierSide) {
  struct Case {
    const char* name;
    std::vector<Gap> gaps;
    std::size_t index;
    std::uint64_t frames;
    std::vector<Donor> donors;
    std::optional<Donor> extra;
  };
  const Case cases[] = {
      {"one missing after 5", hole(5, 1), 0, 20, {{5, 1}, {6, -1}, {4, 2}}, std::nullopt},
      {"one missing after 0", hole(0, 1), 0, 20, {{0, 1}, {1, -1}, {2, -2}}, std::nullopt},
      {"two real frames", hole(0, 1), 0, 2, {{0, 1}, {1, -1}}, std::nullopt},
      {"nine missing, position 8",
       hole(10, 9),
       7,
       20,
       {{11, -2}, {12, -3}, {13, -4}},
       Donor{10, 8}},
      {"nine missing, position 1", hole(10, 9), 0, 20, {{10, 1}, {9, 2}, {8, 3}}, Donor{11, -9}},
      {"nine missing after 1, position 1",
       hole(1, 9),
       0,
       20,
       {{1, 1}, {0, 2}, {2, -9}},
       std::nullopt},
      {"last frame follows the hole", hole(3, 4), 3, 5, {{4, -1}, {3, 4}, {2, 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto donors = choose_donors(c.gaps, c.index, c.frames);
    EXPECT_THAT(donors, ElementsAreArray(c.donors));
    EXPECT_EQ(extra_donor(c.gaps, c.index, donors, c.frames), c.extra);
  }
}

TEST(HoleLength, CountsTheGapsOfOneHoleOnly) {
  std::vector<Gap> gaps = hole(2, 2);
  const auto later = hole(7, 4);
  gaps.insert(gaps.end(), later.begin(), later.end());
  EXPECT_EQ(hole_length(gaps, 0), 3u);
  EXPECT_EQ(hole_length(gaps, 1), 3u);
  EXPECT_EQ(hole_length(gaps, 4), 5u);
}

Frame ramp(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> px(Frame::sample_count(w, h));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      px[i] = static_cast<std::uint16_t>(1000 * x + 10 * y);
      px[i + 1] = static_cast<std::uint16_t>(500 * y);
      px[i + 2] = 7;
    }
  }
  return Frame::make(std::move(px), w, h, InputKind::png);
}

TEST(SampleBicubic, ExactOnPixelsLinearBetweenBlackOutside) {
  const Frame f = ramp(8, 6);
  using Rgb = std::array<std::uint16_t, 3>;
  EXPECT_EQ(sample_bicubic(f, 3, 2), (Rgb{3020, 1000, 7}));
  EXPECT_EQ(sample_bicubic(f, 0, 0), (Rgb{0, 0, 7}));
  EXPECT_EQ(sample_bicubic(f, 7, 5), (Rgb{7050, 2500, 7}));
  // Catmull-Rom reproduces a linear ramp away from the clamped border.
  EXPECT_EQ(sample_bicubic(f, 3.5f, 2.25f), (Rgb{3523, 1125, 7}));
  EXPECT_EQ(sample_bicubic(f, -0.01f, 2), (Rgb{0, 0, 0}));
  EXPECT_EQ(sample_bicubic(f, 7.01f, 2), (Rgb{0, 0, 0}));
  EXPECT_EQ(sample_bicubic(f, 2, 5.01f), (Rgb{0, 0, 0}));

  // Overshoot at a hard edge clamps to the sample range.
  std::vector<std::uint16_t> edge(Frame::sample_count(4, 1));
  const std::uint16_t row[] = {0, 0, 65535, 65535};
  for (int x = 0; x < 4; ++x) edge[3 * x] = edge[3 * x + 1] = edge[3 * x + 2] = row[x];
  const Frame e = Frame::make(std::move(edge), 4, 1, InputKind::png);
  EXPECT_EQ(sample_bicubic(e, 1.5f, 0)[0], 32768);  // 32767.5 rounds away from zero
}

// A frame of samples drawn uniformly over the whole range.
Frame random_frame(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  std::uniform_int_distribution<int> sample(0, 65535);
  std::vector<std::uint16_t> px(Frame::sample_count(w, h));
  for (auto& v : px) v = static_cast<std::uint16_t>(sample(rng));
  return Frame::make(std::move(px), w, h, InputKind::png);
}

// The row sampler on every vector unit this build carries code for, against the single samples.
void expect_points_match_single_samples(const Frame& f, const std::vector<float>& xs,
                                        const std::vector<float>& ys) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    hwy::SetSupportedTargetsForTest(target);
    std::vector<std::uint16_t> out(xs.size() * 3);
    sample_bicubic_points(f.pixels().data(), f.width(), f.height(), xs.data(), ys.data(), xs.size(),
                          out.data());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const auto one = sample_bicubic(f, xs[i], ys[i]);
      ASSERT_EQ((std::array<std::uint16_t, 3>{out[3 * i], out[3 * i + 1], out[3 * i + 2]}), one)
          << "point " << i << " at " << xs[i] << ", " << ys[i];
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(SampleBicubicPoints, EveryVectorTargetMatchesTheSingleSample) {
  // Random samples over a 37 x 23 frame, and points inside, on and beyond every border, on
  // exact pixels, and not a number; 103 points so that the last vector is partly filled.
  std::mt19937 rng(5);
  const Frame f = random_frame(37, 23, rng);
  std::vector<float> xs{0, 36, 36.0f, 0.5f, -0.01f, 36.01f, 5, std::nanf("")};
  std::vector<float> ys{0, 22, 0.5f, 22.0f, 3, 4, -0.5f, 2};
  std::uniform_real_distribution<float> ux(-2.0f, 39.0f), uy(-2.0f, 25.0f);
  while (xs.size() < 103) {
    xs.push_back(ux(rng));
    ys.push_back(uy(rng));
  }
  expect_points_match_single_samples(f, xs, ys);
}

// A moved row samples runs of consecutive pixels, which the sampler reads with plain loads,
// and the points beside it runs about a pixel apart, read from a window of plain loads: runs
// inside the frame, ones that reach its last columns or rows, ones that step a little more or
// less than a pixel, straddle two rows upwards or downwards, and ones too spread for a window
// (steps of two pixels and more, three rows) must all give the single samples.
TEST(SampleBicubicPoints, RunsOfConsecutivePixelsMatchTheSingleSample) {
  std::mt19937 rng(9);
  const Frame f = random_frame(40, 12, rng);
  struct Run {
    float x, y, step, dy;
  };
  const Run runs[] = {
      {1.25f, 7.4f, 1.0f, 0.0f},   {3.0f, 3.0f, 1.0f, 0.0f},     {21.75f, 1.5f, 1.0f, 0.0f},
      {22.1f, 9.9f, 1.0f, 0.0f},   {0.5f, 0.2f, 1.0f, 0.0f},     {2.9f, 5.5f, 1.07f, 0.0f},
      {4.6f, 4.95f, 1.0f, 0.01f},  {18.2f, 10.5f, 1.0f, 0.0f},   {1.3f, 6.2f, 0.9f, 0.0f},
      {1.6f, 3.99f, 1.2f, 0.02f},  {2.2f, 4.01f, 0.93f, -0.02f}, {1.1f, 8.5f, 1.85f, 0.0f},
      {1.1f, 2.5f, 2.5f, 0.0f},    {1.5f, 2.5f, 1.0f, 0.15f},    {22.4f, 6.5f, 1.1f, 0.0f},
      {1.2f, 9.97f, 1.05f, 0.01f}, {1.7f, 1.02f, 1.1f, -0.01f},
  };
  std::vector<float> xs, ys;
  for (const Run& r : runs) {
    for (int k = 0; k < 16; ++k) {
      xs.push_back(r.x + r.step * static_cast<float>(k));
      ys.push_back(r.y + r.dy * static_cast<float>(k));
    }
  }
  expect_points_match_single_samples(f, xs, ys);
}

// Measurements as a perfect measurement would give them: `motion(x, y)` at every node, three
// pairs agreeing, no static point.
template <class Motion>
MotionSamples perfect_samples(std::uint32_t w, std::uint32_t h, Motion motion) {
  MotionSamples samples;
  samples.width = w;
  samples.height = h;
  samples.x_positions = node_positions(w);
  samples.y_positions = node_positions(h);
  samples.lag = 1;
  for (const auto y : samples.y_positions) {
    for (const auto x : samples.x_positions) {
      const auto v = motion(double(x), double(y));
      samples.estimates.push_back({v, v, v});
    }
  }
  samples.static_mask.assign(half_size(w) * half_size(h), 0);
  samples.noise = 30;
  return samples;
}

// A perfect measurement of a sky drifting `vx` px per step to the right over `scene`, with its
// hot pixels in the static mask.
MotionSamples drifting_sky_samples(const fixture::SkyScene& scene, float vx) {
  MotionSamples samples = perfect_samples(scene.width, scene.height, [vx](double, double) {
    return std::pair{vx, 0.0f};
  });
  for (const auto& [x, y] : scene.hot_pixels) {
    samples.static_mask[(y / 2) * half_size(scene.width) + x / 2] = 1;
  }
  return samples;
}

// Share of the star light of `truth` (pixels over 4000 above the background, away from the
// borders, where `counted` holds) that `frame` keeps.
template <class Counted>
double star_light_kept(const Frame& frame, const Frame& truth, double background, Counted counted) {
  const std::uint32_t w = truth.width(), h = truth.height();
  double kept = 0, total = 0;
  for (std::uint32_t y = 40; y < h - 40; ++y) {
    for (std::uint32_t x = 40; x < w - 40; ++x) {
      if (!counted(x, y)) continue;
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      const double t = truth.pixels()[i] - background;
      if (t < 4000) continue;
      kept += std::min(t, std::max(0.0, frame.pixels()[i] - background));
      total += t;
    }
  }
  return total > 0 ? kept / total : 0.0;
}

TEST(Synthesize, MovesTheSkyNearAStaticPointAndLeavesThePointInPlace) {
  // A fast sky (7 px per step) with two hot pixels: their halos, three steps' motion wide,
  // cover much of the frame. Trails through them come back; the hot pixels stay where they
  // are and leave no moved copy.
  const std::uint32_t w = 256, h = 256;
  auto scene = fixture::SkyScene::random(w, h, 7, 0, 300, 5);
  scene.noise = 0;
  scene.hot_pixels = {{100, 100}, {170, 150}};
  fixture::MemorySeries series(fixture::render_series(scene, {0, 1, 2, 4, 5, 6}));
  const auto field = SkyField::build(drifting_sky_samples(scene, 7.0f));
  ASSERT_TRUE(field.has_value());
  ASSERT_GE(field->halo_radius(), 20);
  const std::vector<Gap> gaps{{2, 1}};
  const auto frame = synthesize(series, gaps, *field, 0);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Frame truth = scene.render(3);
  const auto in_halo = [&](std::uint32_t x, std::uint32_t y) {
    return field->halo_at(x, y) && !field->static_at(x, y) && !field->closing_at(x, y);
  };
  EXPECT_GT(star_light_kept(*frame, truth, scene.background, in_halo), 0.85);
  for (const auto& [x, y] : scene.hot_pixels) {
    const std::size_t i = (std::size_t{y} * w + x) * 3;
    EXPECT_EQ(frame->pixels()[i], 60000) << x << ", " << y;
    // Where the donors one and two steps away carry the point after moving.
    for (const int d : {-14, -7, 7}) {
      const std::size_t g = (std::size_t{y} * w + (x + d)) * 3;
      EXPECT_LT(frame->pixels()[g], 30000) << x + d << ", " << y;
    }
  }
}

TEST(Synthesize, PureSkyBetweenStaticPointsThatTheMovedDonorsReadStaysInPlace) {
  // A slow sky (0.8 px per step), two hot pixels 8 px apart whose closing spans the sky between
  // them, and a hole of eight frames rebuilt at its last position: its three donors lie 1, 2
  // and 3 steps after it, so just before the right-hand pixel two or three of them read it once
  // moved, and their median would paint a copy of it there. Those pixels lie in the closing, in
  // cells of pure sky: they stay in place, as dark as the true frame.
  const std::uint32_t w = 128, h = 128;
  auto scene = fixture::SkyScene::random(w, h, 0.8, 0, 0, 3);
  scene.noise = 0;
  constexpr std::uint32_t kRow = 64;
  scene.hot_pixels = {{60, kRow}, {68, kRow}};
  fixture::MemorySeries series(fixture::render_series(scene, {0, 1, 2, 11, 12, 13, 14}));
  const auto field = SkyField::build(drifting_sky_samples(scene, 0.8f));
  ASSERT_TRUE(field.has_value());
  const auto frame = synthesize(series, hole(2, 8), *field, 7);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Frame truth = scene.render(10);
  std::size_t checked = 0;
  for (std::uint32_t x = 56; x <= 72; ++x) {
    if (!field->closing_at(x, kRow) || field->static_at(x, kRow) ||
        !field->is_pure_sky(static_cast<float>(x), static_cast<float>(kRow))) {
      continue;
    }
    ++checked;
    const std::size_t i = (std::size_t{kRow} * w + x) * 3;
    EXPECT_LT(frame->pixels()[i], truth.pixels()[i] + 2000) << x;
  }
  EXPECT_GE(checked, 4u);
  for (const auto& [x, y] : scene.hot_pixels) {
    EXPECT_EQ(frame->pixels()[(std::size_t{y} * w + x) * 3], 60000) << x;
  }
}

// A fast sky (7 px per step) over a lit, textured ground from row 168 down, with hot pixels in
// the sky just above it: their halos lie in the cells that touch the ground nodes.
struct SkyOverGround {
  static constexpr std::uint32_t kSize = 256;
  static constexpr std::uint32_t kGroundRow = 168;
  fixture::SkyScene scene;
  MotionSamples samples;

  explicit SkyOverGround(double noise) {
    scene = fixture::SkyScene::random(kSize, kSize, 7, 0, 300, 9);
    scene.noise = noise;
    scene.ground_row = kGroundRow;
    scene.hot_pixels = {{90, 140}, {175, 135}};
    samples = perfect_samples(kSize, kSize, [](double, double y) {
      return y >= kGroundRow ? std::pair{0.0f, 0.0f} : std::pair{7.0f, 0.0f};
    });
    for (const auto& [x, y] : scene.hot_pixels) {
      samples.static_mask[(y / 2) * half_size(kSize) + x / 2] = 1;
    }
  }
};

TEST(Synthesize, MovesTrailsNearAStaticPointInCellsTouchingTheGround) {
  // Near a static point, where the moved donors do not read it, a pixel takes the rules of its
  // cell: the trails come back there while the ground and the hot pixels stay in place.
  const SkyOverGround night(0);
  const auto field = SkyField::build(night.samples);
  ASSERT_TRUE(field.has_value());
  const std::uint32_t w = SkyOverGround::kSize;
  fixture::MemorySeries series(fixture::render_series(night.scene, {0, 1, 2, 4, 5, 6}));
  const auto frame = synthesize(series, std::vector<Gap>{{2, 1}}, *field, 0);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Frame truth = night.scene.render(3);
  const auto halo_by_ground = [&](std::uint32_t x, std::uint32_t y) {
    return y + 4 < SkyOverGround::kGroundRow && field->halo_at(x, y) && !field->static_at(x, y) &&
           !field->closing_at(x, y) &&
           !field->is_pure_sky(static_cast<float>(x), static_cast<float>(y));
  };
  // About 0.58 of the star light comes back there (sharp stars lose peak light to the
  // interpolation and the cell's rules keep some flanks in place); held in place, 0.01.
  EXPECT_GT(star_light_kept(*frame, truth, night.scene.background, halo_by_ground), 0.5);
  for (const auto& [x, y] : night.scene.hot_pixels) {
    EXPECT_EQ(frame->pixels()[(std::size_t{y} * w + x) * 3], 60000) << x << ", " << y;
  }
  std::size_t moved_ground = 0;
  for (std::uint32_t y = SkyOverGround::kGroundRow + 2; y < w; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      if (frame->pixels()[i] != truth.pixels()[i]) ++moved_ground;
    }
  }
  EXPECT_EQ(moved_ground, 0u);
}

TEST(Synthesize, FlatGroundBesideTheSkyAddsNoLight) {
  // A noisy, flat stretch of ground in cells that touch the ground nodes: where the donors
  // agree in place the frame built there takes them in place, within what the real frames
  // around it hold, so a lighten stack gains nothing from it. Moved composites of flat ground
  // bring noise maxima from elsewhere: over 7 % of these pixels exceeded every real frame when
  // flat ground was moved, about 2 % now (where the noisy donors disagree by over 4 noise
  // levels and the ground is moved all the same).
  SkyOverGround night(300);
  night.scene.ground_level = 6000;
  night.scene.hot_pixels.clear();
  std::fill(night.samples.static_mask.begin(), night.samples.static_mask.end(), 0);
  night.samples.noise = 300;  // as measured on such frames
  const auto field = SkyField::build(night.samples);
  ASSERT_TRUE(field.has_value());
  const std::vector<double> steps{0, 1, 2, 4, 5, 6};
  fixture::MemorySeries series(fixture::render_series(night.scene, steps));
  const auto frame = synthesize(series, std::vector<Gap>{{2, 1}}, *field, 0);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const std::uint32_t w = SkyOverGround::kSize;
  std::size_t brighter = 0, counted = 0;
  for (std::uint32_t y = SkyOverGround::kGroundRow + 4; y < 188; ++y) {
    for (std::uint32_t x = 40; x + 40 < w; ++x) {
      if (field->is_pure_sky(static_cast<float>(x), static_cast<float>(y))) continue;
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      std::uint16_t most = 0;
      for (std::size_t f = 0; f < steps.size(); ++f) {
        most = std::max(most, series.load(f)->pixels()[i]);
      }
      ++counted;
      if (frame->pixels()[i] > most) ++brighter;
    }
  }
  ASSERT_GT(counted, 1000u);
  EXPECT_LT(brighter, counted / 25);
}

TEST(Synthesize, SameFrameWhateverTheNumberOfThreads) {
  const SkyOverGround night(40);
  const auto field = SkyField::build(night.samples);
  ASSERT_TRUE(field.has_value());
  fixture::MemorySeries series(fixture::render_series(night.scene, {0, 1, 2, 5, 6, 7}));
  const std::vector<Gap> gaps{{2, 1}, {2, 2}};
  std::vector<std::uint16_t> one_thread;
  {
    const tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    const auto frame = synthesize(series, gaps, *field, 1);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    one_thread.assign(frame->pixels().begin(), frame->pixels().end());
  }
  const tbb::global_control many(tbb::global_control::max_allowed_parallelism, 4);
  const auto frame = synthesize(series, gaps, *field, 1);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_TRUE(std::equal(one_thread.begin(), one_thread.end(), frame->pixels().begin(),
                         frame->pixels().end()));
}

TEST(Synthesize, HoleAcrossWhichTheCameraMovedIsNotRebuilt) {
  // Frames 0..2 and, after a hole of two, 5..7; the camera was knocked by (3, -2) px while the
  // frames were missing. No field moves both sides onto one sky, so the gap fails with a
  // reason instead of a frame with doubled trails; without the knock it is rebuilt.
  const std::uint32_t w = 256, h = 256;
  const auto scene = fixture::SkyScene::random(w, h, 2.5, 0.5, 300, 3);
  const auto moved = fixture::knocked(scene, 3, -2);
  const auto field = SkyField::build(perfect_samples(w, h, [](double, double) {
    return std::pair{2.5f, 0.5f};
  }));
  ASSERT_TRUE(field.has_value());
  const std::vector<Gap> gaps{{2, 1}, {2, 2}};
  std::vector<Frame> frames = fixture::render_series(scene, {0, 1, 2});
  for (const double t : {5.0, 6.0, 7.0}) frames.push_back(moved.render(t));
  const fixture::MemorySeries knocked_series(std::move(frames));
  const auto refused = synthesize(knocked_series, gaps, *field, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("camera moved by (3, -2) px"));

  const fixture::MemorySeries still(fixture::render_series(scene, {0, 1, 2, 5, 6, 7}));
  EXPECT_TRUE(synthesize(still, gaps, *field, 0).has_value());
}

TEST(Synthesize, FollowsTheSkyAlongItsArcAboutAClosePole) {
  // Stars turning 0.02 rad per step about a pole 300 px above the frame centre: about 6 px per
  // step at the centre. A hole of five steps puts donors up to three steps away, where three
  // times one step's motion misses the arc by over half a pixel.
  const std::uint32_t w = 256, h = 256;
  auto scene = fixture::SkyScene::random(w, h, 0, 0, 300, 11);
  scene.turn = 0.02;
  scene.pole_x = 128;
  scene.pole_y = -172;
  scene.noise = 0;
  fixture::MemorySeries series(fixture::render_series(scene, {0, 1, 2, 7, 8, 9}));
  // The field as a perfect measurement would give it: one step's chord at every node.
  const MotionSamples samples = perfect_samples(w, h, [&](double x, double y) {
    const double dx = x - scene.pole_x, dy = y - scene.pole_y;
    const double c = std::cos(scene.turn), sn = std::sin(scene.turn);
    return std::pair{static_cast<float>(c * dx - sn * dy - dx),
                     static_cast<float>(sn * dx + c * dy - dy)};
  });
  const auto field = SkyField::build(samples);
  ASSERT_TRUE(field.has_value());
  const std::vector<Gap> gaps{{2, 1}, {2, 2}, {2, 3}, {2, 4}};
  const auto frame = synthesize(series, gaps, *field, 2);  // three steps after frame 2
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Frame truth = scene.render(5);
  // Interpolating sharp stars costs some peak light either way; moved in a straight line the
  // donors keep about 0.72 of it here, followed along the arc about 0.78.
  EXPECT_GT(star_light_kept(*frame, truth, scene.background, [](auto, auto) { return true; }),
            0.76);
}

}  // namespace
}  // namespace halvorn::core
