#include "core/restore/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/restore/synthesis.h"
#include "sky_fixture.h"

namespace halvorn::core {
namespace {

using ::testing::ElementsAre;

constexpr std::uint32_t kW = 256;
constexpr std::uint32_t kH = 200;
constexpr double kStep = 30.0;

// A night shot every 30 s with frames 5 and 6 missing; one hot pixel at (100, 60).
struct Night {
  fixture::SkyScene scene = [] {
    auto s = fixture::SkyScene::random(kW, kH, 1.7, -0.6, 200);
    s.hot_pixels = {{100, 60}};
    return s;
  }();
  std::vector<double> steps{0, 1, 2, 3, 4, 7, 8, 9, 10, 11};

  std::vector<FrameInfo> infos() const {
    std::vector<double> seconds;
    for (double t : steps) seconds.push_back(t * kStep);
    return fixture::infos_at(seconds, kW, kH);
  }
  std::unique_ptr<fixture::MemorySeries> series() const {
    return std::make_unique<fixture::MemorySeries>(fixture::render_series(scene, steps));
  }
};

double mean_abs_diff(const Frame& a, const Frame& b, std::uint32_t margin) {
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t y = margin; y < a.height() - margin; ++y) {
    for (std::uint32_t x = margin; x < a.width() - margin; ++x) {
      const std::size_t i = (std::size_t{y} * a.width() + x) * 3;
      sum += std::abs(static_cast<double>(a.pixels()[i]) - static_cast<double>(b.pixels()[i]));
      ++n;
    }
  }
  return sum / static_cast<double>(n);
}

std::uint16_t red_at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  return f.pixels()[(std::size_t{y} * f.width() + x) * 3];
}

TEST(IndexMap, SyntheticFramesFollowTheFrameBeforeTheirHole) {
  // Frames 0..4 every 30 s, frame 3 shot 90 s after frame 2.
  const std::vector<std::optional<double>> times{0.0, 30.0, 60.0, 150.0, 180.0};
  const auto gaps = find_gaps(times, *capture_step(times));
  ASSERT_THAT(gaps, ElementsAre(Gap{2, 1}, Gap{2, 2}));
  EXPECT_THAT(build_index_map(5, gaps),
              ElementsAre(SeriesEntry{false, 0}, SeriesEntry{false, 1}, SeriesEntry{false, 2},
                          SeriesEntry{true, 0}, SeriesEntry{true, 1}, SeriesEntry{false, 3},
                          SeriesEntry{false, 4}));
}

TEST(Restore, RebuildsMissingFramesAlongTheSkyAndKeepsHotPixelsInPlace) {
  const Night night;
  std::uint64_t last_done = 0, total = 0;
  auto outcome = restore(night.series(), night.infos(), [&](auto d, auto t) {
    EXPECT_GE(d, last_done);
    last_done = d;
    total = t;
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RestoredSeries>>(outcome));
  const auto& restored = *std::get<std::unique_ptr<RestoredSeries>>(outcome);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(last_done, total);

  EXPECT_EQ(restored.gaps_filled(), 2u);
  ASSERT_EQ(restored.count(), 12u);
  EXPECT_EQ(restored.probed_size(5), (FrameSize{kW, kH}));
  const auto [vx, vy] = restored.motion_at(0.5f * kW, 0.5f * kH);
  EXPECT_NEAR(vx, 1.7, 0.05);
  EXPECT_NEAR(vy, -0.6, 0.05);

  // Real positions forward to the plain series unchanged.
  const auto real = restored.load(7);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->pixels(), night.scene.render(7).pixels());

  for (const auto& [position, moment] : {std::pair{5, 5.0}, std::pair{6, 6.0}}) {
    SCOPED_TRACE(position);
    const auto synthetic = restored.load(position);
    ASSERT_TRUE(synthetic.has_value()) << synthetic.error();
    const Frame truth = night.scene.render(moment);
    const Frame nearest = night.scene.render(moment < 5.5 ? 4.0 : 7.0);
    // Away from the borders, where moved donors read black, the rebuilt sky is far closer
    // to the true frame than the nearest real frame is.
    const double err = mean_abs_diff(*synthetic, truth, 40);
    EXPECT_LT(err, 0.25 * mean_abs_diff(nearest, truth, 40));
    EXPECT_GE(red_at(*synthetic, 100, 60), 55000);
    EXPECT_EQ(synthetic->kind(), InputKind::tiff);
  }
}

TEST(Restore, RefusalsWithTheirCodes) {
  const Night night;
  struct Case {
    const char* name;
    std::vector<FrameInfo> infos;
    std::unique_ptr<fixture::MemorySeries> series;
    RefusalCode code;
    bool loads_frames;
  };
  std::vector<Case> cases;
  {
    auto infos = night.infos();
    for (auto& i : infos) i.capture_time.reset();
    infos[3].capture_time = "2026:12:13 21:00:00";
    cases.push_back({"no times", infos, night.series(), RefusalCode::no_capture_times, false});
  }
  cases.push_back({"no holes", fixture::infos_at({0, 30, 60, 90}, kW, kH), night.series(),
                   RefusalCode::no_gaps, false});
  {
    auto blank = night.scene;
    blank.stars.clear();
    blank.hot_pixels.clear();
    cases.push_back(
        {"featureless sky", night.infos(),
         std::make_unique<fixture::MemorySeries>(fixture::render_series(blank, night.steps)),
         RefusalCode::unreliable_motion, true});
  }
  {
    auto small = night.scene;
    small.width = 125;
    cases.push_back(
        {"frames too narrow", night.infos(),
         std::make_unique<fixture::MemorySeries>(fixture::render_series(small, night.steps)),
         RefusalCode::unreliable_motion, true});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSource* plain = c.series.get();
    const auto* counted = c.series.get();
    auto outcome = restore(std::move(c.series), c.infos, nullptr);
    ASSERT_TRUE(std::holds_alternative<RestoreRefusal>(outcome));
    const auto& refusal = std::get<RestoreRefusal>(outcome);
    EXPECT_EQ(refusal.code, c.code);
    // The plain series comes back untouched for stacking.
    EXPECT_EQ(refusal.plain.get(), plain);
    EXPECT_EQ(counted->loads() > 0, c.loads_frames);
  }
}

TEST(TrustedSkyField, AcceptsAnOutlierFractionOfExactlyFourTenths) {
  const auto one_row = [](std::uint64_t w, std::vector<float> vx) {
    MotionSamples s;
    s.width = w;
    s.height = 126;
    s.x_positions = node_positions(w);
    s.y_positions = node_positions(126);
    for (float v : vx) s.estimates.push_back({{v, 0.0f}});
    s.static_mask.assign(half_size(w) * half_size(126), 0);
    return s;
  };
  // Two outliers of five tested nodes: 0.4, accepted; two of four: refused.
  EXPECT_TRUE(trusted_sky_field(one_row(381, {1, 1, 1, 5, 5})).has_value());
  EXPECT_FALSE(trusted_sky_field(one_row(317, {1, 1, 5, 5})).has_value());
  EXPECT_FALSE(trusted_sky_field(one_row(126, {0.01f})).has_value());
}

TEST(Restore, LeavesAHoleLongerThanTheNightUnfilledAndFillsTheRest) {
  // Eleven frames make a night that may ask for 44 frames per hole; a pause of 300 steps
  // before the last frame is another night, while the two missing frames are still made.
  Night night;
  night.steps.push_back(311);
  auto outcome = restore(night.series(), night.infos(), nullptr);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RestoredSeries>>(outcome));
  const auto& restored = *std::get<std::unique_ptr<RestoredSeries>>(outcome);
  EXPECT_THAT(restored.gaps(), ElementsAre(Gap{4, 1}, Gap{4, 2}));
  EXPECT_EQ(restored.count(), 13u);
}

// A restored series built directly, with a chosen cache budget.
struct Rebuilt {
  fixture::MemorySeries* plain = nullptr;
  std::unique_ptr<RestoredSeries> series;

  explicit Rebuilt(std::uint64_t budget) {
    const Night night;
    auto owned = night.series();
    plain = owned.get();
    const auto infos = night.infos();
    const auto times = capture_times(infos);
    const double step = *capture_step(times);
    auto samples = measure_sky(*owned, times, step, nullptr);
    auto field = trusted_sky_field(*samples);
    series = std::make_unique<RestoredSeries>(std::move(owned), find_gaps(times, step),
                                              std::move(*field), budget);
  }
};

constexpr std::uint64_t kFrameBytes = std::uint64_t{kW} * kH * 6;

TEST(RestoredSeries, CacheServesRepeatedLoadsWithinItsBudget) {
  Rebuilt r(std::uint64_t{1} << 30);
  const auto first = r.series->load(5);
  ASSERT_TRUE(first.has_value());
  const auto loads = r.plain->loads();
  const auto again = r.series->load(5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(r.plain->loads(), loads);
  EXPECT_EQ(again->pixels(), first->pixels());
  EXPECT_EQ(r.series->cached_bytes(), kFrameBytes);
}

TEST(RestoredSeries, EvictedFramesAreRebuiltIdentically) {
  Rebuilt r(kFrameBytes);  // room for one synthetic frame
  const auto a = r.series->load(5);
  const auto b = r.series->load(6);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(r.series->cached_bytes(), kFrameBytes);
  const auto loads = r.plain->loads();
  const auto a_again = r.series->load(5);  // pushed out by position 6: rebuilt
  ASSERT_TRUE(a_again.has_value());
  EXPECT_EQ(r.plain->loads(), loads);  // from the donors still held, without decoding again
  EXPECT_EQ(a_again->pixels(), a->pixels());
  EXPECT_EQ(r.series->cached_bytes(), kFrameBytes);

  Rebuilt none(0);  // nothing fits: every load builds, the results never change
  const auto c = none.series->load(5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pixels(), a->pixels());
  EXPECT_EQ(none.series->cached_bytes(), 0u);
}

TEST(RestoredSeries, ACacheTurnedOffLetsGoOfItsFrames) {
  Rebuilt r(std::uint64_t{1} << 30);
  const auto first = r.series->load(5);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(r.series->cached_bytes(), kFrameBytes);
  r.series->set_cache_budget(0);
  EXPECT_EQ(r.series->cached_bytes(), 0u);
  const auto again = r.series->load(5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pixels(), first->pixels());
  EXPECT_EQ(r.series->cached_bytes(), 0u);
}

TEST(RestoredSeries, GapsOfOneHoleDecodeEachDonorOnce) {
  // The hole after frame 4 holds two gaps; their donors are frames 3, 4, 7 and 4, 7, 8.
  Rebuilt r(0);
  const auto before = r.plain->loads();
  ASSERT_TRUE(r.series->load(5).has_value());
  ASSERT_TRUE(r.series->load(6).has_value());
  EXPECT_EQ(r.plain->loads() - before, 4u);
}

TEST(RestoredSeries, ReadInOrderDecodesEveryRealFrameOnce) {
  // Frames 3, 4, 7 and 8 are both stacked and lent to the gaps of the hole after frame 4.
  Rebuilt r(0);
  const Rebuilt reference(0);
  const auto before = r.plain->loads();
  for (std::size_t i = 0; i < r.series->count(); ++i) {
    const auto frame = r.series->load(i);
    ASSERT_TRUE(frame.has_value()) << i;
    if (!r.series->index_map()[i].synthetic) {
      const auto plain = reference.plain->load(r.series->index_map()[i].index);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(frame->pixels(), plain->pixels()) << i;
    }
  }
  EXPECT_EQ(r.plain->loads() - before, r.plain->count());
}

TEST(RestoredSeries, AskAheadReachesThePlainSeriesOnlyBetweenItsOwnLoads) {
  // Positions 5 and 6 are the gaps of the hole; the frames shot at steps 3, 4, 7 and 8
  // (plain frames 3 to 6) are lent to them. A hint may name only a frame that the plain
  // series loads next.
  Rebuilt r(0);
  for (std::size_t i = 0; i + 1 < r.series->count(); ++i) {
    ASSERT_TRUE(r.series->load_before(i, i + 1).has_value()) << i;
  }
  r.series->end_loading();
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_THAT(r.plain->hints(), ElementsAre(P{0, 1}, P{1, 2}, P{7, 8}, P{8, 9}));
  EXPECT_EQ(r.plain->ends(), 1u);
}

TEST(RestoredSeries, ConcurrentLoadsOfOneGapAgree) {
  Rebuilt r(0);
  std::vector<std::expected<Frame, std::string>> got;
  for (int i = 0; i < 4; ++i) got.emplace_back(std::unexpected(std::string()));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = r.series->load(i % 2 == 0 ? 5 : 6); });
    }
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(got[i]->pixels(), got[i % 2]->pixels());
  }
  EXPECT_NE(got[0]->pixels(), got[1]->pixels());
}

TEST(RestoredSeries, DonorThatFailsToLoadFailsThePositionUntilItReads) {
  Rebuilt r(std::uint64_t{1} << 30);
  r.plain->fail(4);
  const auto failed = r.series->load(5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot read frame 4");
  EXPECT_EQ(r.series->cached_bytes(), 0u);
  r.plain->heal(4);
  EXPECT_TRUE(r.series->load(5).has_value());
  EXPECT_FALSE(r.series->load(12).has_value());  // beyond the series
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

struct TimedSeries {
  std::unique_ptr<fixture::MemorySeries> series;
  std::vector<std::optional<double>> times;
};

TimedSeries timed(const fixture::SkyScene& scene, const std::vector<double>& steps) {
  TimedSeries t{std::make_unique<fixture::MemorySeries>(fixture::render_series(scene, steps)), {}};
  for (double s : steps) t.times.push_back(s * kStep);
  return t;
}

TEST(MeasureSkyField, SkyTooFastForTheLongestLagIsMeasuredAtAShorterOne) {
  // 5 px per step: lag 4 (20 px) and lag 3 (15 px) outrun the search; lag 2 does not.
  const auto scene = fixture::SkyScene::random(kW, kH, 5.0, -1.0, 220);
  const auto night = timed(scene, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const auto field = measure_sky_field(*night.series, night.times, kStep,
                                       [&](auto d, auto t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->measured_lag(), 2u);
  const auto [vx, vy] = field->motion_at(0.5f * kW, 0.5f * kH);
  EXPECT_NEAR(vx, 5.0, 0.1);
  EXPECT_NEAR(vy, -1.0, 0.1);
  // One count over all the lags tried: it never goes back and ends at its total.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first);
    EXPECT_GE(reports[i].second, reports[i - 1].second);
  }
  EXPECT_EQ(reports.back().first, reports.back().second);
}

TEST(MeasureSkyField, SkyTheLongestLagMeasuresGivesThatLagsField) {
  const Night night;
  const auto series = night.series();
  const auto times = capture_times(night.infos());
  const auto field = measure_sky_field(*series, times, kStep, nullptr);
  const auto samples = measure_sky(*series, times, kStep, nullptr);
  ASSERT_TRUE(field.has_value() && samples.has_value());
  const auto longest = trusted_sky_field(*samples);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(field->measured_lag(), 4u);
  EXPECT_EQ(field->node_vectors(), longest->node_vectors());
  EXPECT_EQ(field->validity(), longest->validity());
  EXPECT_EQ(field->ground_flags(), longest->ground_flags());
  EXPECT_EQ(field->halo_mask(), longest->halo_mask());
}

TEST(MeasureSkyField, CameraKnockedBetweenThePairsFramesIsRefused) {
  // Knocked by (3, 2) px before the ninth capture: two of the six lag-4 pairs straddle it and
  // see the sky 3.6 px off the others. Left alone, the same night gives a field.
  const auto scene = fixture::SkyScene::random(kW, kH, 1.5, 0.5, 220);
  const auto moved = fixture::knocked(scene, 3, 2);
  std::vector<Frame> frames;
  std::vector<std::optional<double>> times;
  for (int t = 0; t < 16; ++t) {
    frames.push_back((t < 8 ? scene : moved).render(t));
    times.push_back(t * kStep);
  }
  const fixture::MemorySeries series(std::move(frames));
  const auto samples = measure_sky(series, times, kStep, nullptr);
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(camera_moved(*samples));
  EXPECT_NEAR(samples->pair_disagreement, std::hypot(3.0, 2.0) - 0.1 * 4 * std::hypot(1.5, 0.5),
              0.3);
  EXPECT_FALSE(measure_sky_field(series, times, kStep, nullptr).has_value());

  const auto still = timed(scene, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const auto clean = measure_sky(*still.series, still.times, kStep, nullptr);
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(camera_moved(*clean));
  EXPECT_LT(clean->pair_disagreement, 0.2f);
  EXPECT_TRUE(measure_sky_field(*still.series, still.times, kStep, nullptr).has_value());
}

TEST(MeasureSkyField, SkyTooFastForEveryLagIsRefused) {
  // 14.3 px per step with only consecutive frames 30 s apart: every pair loses its nodes to
  // the border of the search, and the few that survive must not make a field.
  const auto scene = fixture::SkyScene::random(kW, kH, 14.3, 0.4, 220);
  const auto night = timed(scene, {0, 1, 3, 4, 6, 7, 9, 10});
  EXPECT_FALSE(measure_sky_field(*night.series, night.times, kStep, nullptr).has_value());
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

TEST(Restore, LitTexturedGroundStaysWhereItIs) {
  // Stars over a bright, textured ground from row 110 down, with a lamp-like static point in
  // it whose halo reaches the ground nodes.
  Night night;
  night.scene.hot_pixels = {{128, 150}};
  night.scene.ground_row = 110;
  auto outcome = restore(night.series(), night.infos(), nullptr);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RestoredSeries>>(outcome));
  const auto& restored = *std::get<std::unique_ptr<RestoredSeries>>(outcome);
  const auto [vx, vy] = restored.motion_at(0.5f * kW, 60.0f);
  EXPECT_NEAR(vx, 1.7, 0.1);
  EXPECT_NEAR(vy, -0.6, 0.1);
  const auto synthetic = restored.load(5);
  ASSERT_TRUE(synthetic.has_value());
  const Frame truth = night.scene.render(5.0);
  // The ground differs from the true frame by the sensor noise only; moved by the sky's
  // motion its texture would be thousands of levels off.
  double err = 0;
  std::size_t n = 0;
  for (std::uint32_t y = 114; y < kH - 4; ++y) {
    for (std::uint32_t x = 4; x < kW - 4; ++x) {
      err += std::abs(static_cast<double>(red_at(*synthetic, x, y)) - red_at(truth, x, y));
      ++n;
    }
  }
  EXPECT_LT(err / static_cast<double>(n), 100.0);
}

}  // namespace
}  // namespace halvorn::core
