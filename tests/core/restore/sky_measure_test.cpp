#include "core/restore/sky_measure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <mutex>
#include <numeric>
#include <random>

#include "core/restore/gaps.h"
#include "core/restore/pair_sums_rows.h"
#include "sky_fixture.h"

namespace halvorn::core {
namespace {

using ::testing::ElementsAre;
using Times = std::vector<std::optional<double>>;

TEST(NodePositions, GridAlongAnAxis) {
  struct Case {
    std::uint64_t length;
    std::size_t count;
    std::uint64_t last;
    bool irregular;
  };
  const Case cases[] = {
      {125, 0, 0, false},   {126, 1, 62, false},     {140, 1, 62, false},    {141, 2, 78, true},
      {189, 2, 126, false}, {1214, 18, 1150, false}, {6000, 93, 5937, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto p = node_positions(c.length);
    ASSERT_EQ(p.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(p.front(), 62u);
    EXPECT_EQ(p.back(), c.last);
    EXPECT_EQ(axis_irregular(p), c.irregular);
    EXPECT_GE(c.length - 1 - p.back(), 62u);
  }
  EXPECT_EQ(node_positions(6000)[91], 5886u);
}

TEST(FramePairs, LongestMatchingLag) {
  // 30 s step, one frame missing after the third: lag 4 spans 120 s only where no hole lies
  // inside.
  const Times holes{0.0, 30.0, 60.0, 120.0, 150.0, 180.0, 210.0, 240.0};
  EXPECT_THAT(frame_pairs(holes, 30), ElementsAre(FramePair{3, 7, 4.0f}));

  // Every third exposure missing: no lag of 2..4 matches; consecutive frames 30 s apart do.
  const Times thirds{0.0, 30.0, 90.0, 120.0, 180.0, 210.0};
  EXPECT_THAT(frame_pairs(thirds, 30),
              ElementsAre(FramePair{0, 1, 1.0f}, FramePair{2, 3, 1.0f}, FramePair{4, 5, 1.0f}));

  // A 5 s jitter stays within a fifth of the step; the untimed frame pairs with nothing.
  const Times jitter{0.0, 35.0, std::nullopt, 95.0};
  EXPECT_THAT(frame_pairs(jitter, 30), ElementsAre(FramePair{0, 3, 95.0f / 30.0f}));
  EXPECT_TRUE(frame_pairs(Times{0.0, 50.0, 100.0}, 30).empty());
}

TEST(FramePairs, KeepsSixSpreadOverTheSeries) {
  Times t;
  for (int i = 0; i < 24; ++i) t.push_back(i * 10.0);
  const auto pairs = frame_pairs(t, 10);
  // 20 lag-4 pairs: kept at list indices 0, 3, 7, 11, 15, 19.
  std::vector<std::uint64_t> firsts;
  for (const auto& p : pairs) firsts.push_back(p.first);
  EXPECT_THAT(firsts, ElementsAre(0, 3, 7, 11, 15, 19));
  EXPECT_EQ(pairs.back().second, 23u);
}

TEST(HighPass, FlatIsZeroAndEdgesAreNormalised) {
  std::vector<std::uint16_t> px(Frame::sample_count(20, 12), 1000);
  const auto flat = high_pass_luminance(Frame::make(px, 20, 12, InputKind::png));
  for (float v : flat) EXPECT_NEAR(v, 0.0f, 1e-2f);

  // A single bright pixel in the corner: its box has 5 x 5 pixels inside the image, so its
  // high pass is v - v / 25; a pixel 4 away along the row sees it in a 9 x 5 box.
  std::fill(px.begin(), px.end(), 0);
  px[0] = px[1] = px[2] = 10000;
  const auto hp = high_pass_luminance(Frame::make(px, 20, 12, InputKind::png));
  const float v = 10000.0f * (0.2126f + 0.7152f + 0.0722f);
  EXPECT_NEAR(hp[0], v - v / 25.0f, 0.05f);
  EXPECT_NEAR(hp[4], -v / 45.0f, 0.05f);
  EXPECT_NEAR(hp[5], 0.0f, 1e-3f);
  EXPECT_NEAR(hp[20 * 4], -v / 45.0f, 0.05f);
  EXPECT_NEAR(hp[20 * 5], 0.0f, 1e-3f);
}

TEST(HighPass, EqualsRunningWindowSumsBitForBit) {
  // The window means as running sums along the rows and down the columns, kept in double
  // precision, against the filter on frames of every size up to the window and beyond, with
  // samples over the whole range, tiny ones included; on every vector unit this build carries
  // code for.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any(0, 65535), tiny(0, 3);
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets())
    for (const auto& [w, h] : {std::pair{1, 1}, {3, 7}, {9, 9}, {10, 4}, {37, 23}, {70, 5}}) {
      SCOPED_TRACE(hwy::TargetName(target));
      hwy::SetSupportedTargetsForTest(target);
      std::vector<std::uint16_t> px(Frame::sample_count(w, h));
      for (std::size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<std::uint16_t>(i % 5 == 0 ? tiny(rng) : any(rng));
      }
      const auto hp = high_pass_luminance(Frame::make(px, w, h, InputKind::png));
      hwy::SetSupportedTargetsForTest(0);
      std::vector<float> lum(std::size_t(w) * h), rows(lum.size());
      for (std::size_t i = 0; i < lum.size(); ++i) {
        lum[i] = 0.2126f * static_cast<float>(px[3 * i]) +
                 0.7152f * static_cast<float>(px[3 * i + 1]) +
                 0.0722f * static_cast<float>(px[3 * i + 2]);
      }
      const auto running = [](const float* in, std::size_t n, std::size_t stride, auto put) {
        double sum = 0;
        for (std::size_t k = 0; k < std::min<std::size_t>(4, n); ++k) sum += in[k * stride];
        for (std::size_t k = 0; k < n; ++k) {
          if (k + 4 < n) sum += in[(k + 4) * stride];
          const std::size_t lo = k >= 4 ? k - 4 : 0, hi = std::min(k + 4, n - 1);
          put(k, sum / static_cast<double>(hi - lo + 1));
          if (k >= 4) sum -= in[(k - 4) * stride];
        }
      };
      for (int y = 0; y < h; ++y) {
        running(lum.data() + std::size_t(y) * w, w, 1, [&](std::size_t x, double m) {
          rows[std::size_t(y) * w + x] = static_cast<float>(m);
        });
      }
      for (int x = 0; x < w; ++x) {
        running(rows.data() + x, h, w, [&](std::size_t y, double m) {
          const std::size_t i = y * w + x;
          ASSERT_EQ(hp[i], lum[i] - static_cast<float>(m)) << w << " x " << h << " at " << i;
        });
      }
    }
}

// The half-resolution means and the pair sums, against their definitions one pixel at a time,
// on odd and even sides (the last half-resolution row and column may hold one full-resolution
// row or column) and on every vector unit this build carries code for.
TEST(HalfResolution, MeansAndPairSumsFollowTheirDefinitions) {
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{37, 9}, {64, 8}, {33, 2}, {1, 3}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    std::mt19937 rng(static_cast<unsigned>(w * 100 + h));
    std::normal_distribution<float> value(0, 3000);
    std::vector<float> a(w * h), b(w * h);
    for (auto& v : a) v = value(rng);
    for (auto& v : b) v = value(rng);
    const std::size_t wh = half_size(w), hh = half_size(h);
    std::vector<float> mean(wh * hh);
    half_resolution_means(a.data(), w, h, mean.data());
    for (std::size_t y = 0; y < hh; ++y) {
      for (std::size_t x = 0; x < wh; ++x) {
        float sum = 0;
        int count = 0;
        for (std::size_t fy = 2 * y; fy < std::min(2 * y + 2, h); ++fy) {
          for (std::size_t fx = 2 * x; fx < std::min(2 * x + 2, w); ++fx) {
            sum += a[fy * w + fx];
            ++count;
          }
        }
        EXPECT_NEAR(mean[y * wh + x], sum / count, 1e-3) << x << "," << y;
      }
    }
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
      SCOPED_TRACE(hwy::TargetName(target));
      hwy::SetSupportedTargetsForTest(target);
      for (std::size_t y = 0; y < hh; ++y) {
        const bool two = 2 * y + 1 < h;
        const float* a0 = a.data() + 2 * y * w;
        const float* b0 = b.data() + 2 * y * w;
        std::vector<float> common(wh, -1.0f), change(wh, -1.0f);
        pair_sums_row(a0, two ? a0 + w : nullptr, b0, two ? b0 + w : nullptr, w, common.data(),
                      change.data());
        std::vector<float> want_common(wh, 0.0f), want_change(wh, 0.0f);
        for (std::size_t fy = 2 * y; fy < std::min(2 * y + 2, h); ++fy) {
          for (std::size_t x = 0; x < w; ++x) {
            const float av = a[fy * w + x], bv = b[fy * w + x];
            want_common[x / 2] += std::min(std::max(av, 0.0f), std::max(bv, 0.0f));
            want_change[x / 2] += std::abs(av - bv);
          }
        }
        ASSERT_EQ(common, want_common) << "row " << y;
        ASSERT_EQ(change, want_change) << "row " << y;
      }
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

TEST(SampleNoise, EveryEighteenthValueMedianScaled) {
  std::vector<float> img(17 * 5, 1000.0f);
  const float picked[] = {-2, 4, 1, -3, 5};
  for (int i = 0; i < 5; ++i) img[i * 17] = picked[i];
  EXPECT_FLOAT_EQ(sample_noise(img), 1.4826f * 3.0f);
  EXPECT_EQ(sample_noise({}), 0.0f);
  std::vector<float> even{4, 1, 3, 2};
  EXPECT_DOUBLE_EQ(median_of(even), 2.5);
}

struct Night {
  fixture::SkyScene scene;
  std::vector<double> steps;  // capture moments in steps of 30 s
  std::unique_ptr<fixture::MemorySeries> series;
  Times times;

  Night(fixture::SkyScene s, std::vector<double> at) : scene(std::move(s)), steps(std::move(at)) {
    series = std::make_unique<fixture::MemorySeries>(fixture::render_series(scene, steps));
    for (double t : steps) times.push_back(t * 30.0);
  }
};

TEST(MeasureSky, RecoversUniformMotionAndFindsTheHotPixel) {
  auto scene = fixture::SkyScene::random(256, 200, 1.7, -0.6, 200);
  scene.hot_pixels = {{100, 60}};
  Night night(scene, {0, 1, 2, 3, 4, 5, 7, 8, 9});

  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const auto samples = measure_sky(*night.series, night.times, 30.0, [&](auto done, auto total) {
    std::lock_guard lock(m);
    reports.emplace_back(done, total);
  });
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples->width, 256u);
  EXPECT_THAT(samples->x_positions, ElementsAre(62, 126, 190));
  EXPECT_THAT(samples->y_positions, ElementsAre(62, 126));
  for (const auto& node : samples->estimates) {
    ASSERT_FALSE(node.empty());
    for (const auto& [vx, vy] : node) {
      EXPECT_NEAR(vx, 1.7, 0.1);
      EXPECT_NEAR(vy, -0.6, 0.1);
    }
  }
  const std::uint64_t wh = half_size(256);
  EXPECT_EQ(samples->static_mask[30 * wh + 50], 1);
  EXPECT_EQ(std::accumulate(samples->static_mask.begin(), samples->static_mask.end(), 0), 1);

  // Two rows of nodes: each frame obtained counts 1, each row 1, so 4 per pair.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().first, 0u);
  const std::uint64_t total = reports.front().second;
  EXPECT_EQ(total, 4u * frame_pairs(night.times, 30).size());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, total);
  }
  EXPECT_EQ(reports.back().first, total);
}

TEST(MeasureSky, SameSeriesGivesTheSameSamplesWhateverTheScheduling) {
  const auto scene = fixture::SkyScene::random(320, 256, -2.2, 1.4, 260);
  Night night(scene, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const auto first = measure_sky(*night.series, night.times, 30.0, nullptr);
  ASSERT_TRUE(first.has_value());
  for (int run = 0; run < 3; ++run) {
    const auto again = measure_sky(*night.series, night.times, 30.0, nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->estimates, first->estimates);
    EXPECT_EQ(again->static_mask, first->static_mask);
    EXPECT_EQ(again->noise, first->noise);
  }
}

TEST(MeasureSky, FailuresOfTheWholeMeasurement) {
  const auto scene = fixture::SkyScene::random(256, 200, 1.0, 0.5, 150);
  {
    Night night(scene, {0, 1, 2, 3});
    night.series->fail(0);
    EXPECT_FALSE(measure_sky(*night.series, night.times, 30.0, nullptr).has_value());
  }
  {
    auto small = scene;
    small.width = 125;
    Night night(small, {0, 1, 2});
    EXPECT_FALSE(measure_sky(*night.series, night.times, 30.0, nullptr).has_value());
  }
  {
    Night night(scene, {0, 1, 2});
    EXPECT_FALSE(measure_sky(*night.series, Times{0.0, 100.0, 200.0}, 30.0, nullptr).has_value());
  }
}

TEST(MeasureSky, FailedPairDropsTheRestOfItsBatchAndStillReachesTheTotal) {
  const auto scene = fixture::SkyScene::random(256, 200, 1.0, 0.5, 200);
  // Only (0, 1) and (2, 3) lie one step apart; the 40 s intervals match no lag. The two
  // pairs form one batch.
  const Times times{0.0, 30.0, 70.0, 100.0, 140.0};
  struct Case {
    std::size_t unreadable;
    std::size_t estimates_per_node;
  };
  // The second pair failing costs only itself; the first failing also drops the second.
  for (const Case c : {Case{3, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.unreadable);
    Night night(scene, {0, 1, 2, 3, 4});
    night.series->fail(c.unreadable);
    std::uint64_t last = 0, total = 0;
    const auto samples = measure_sky(*night.series, times, 30.0, [&](auto d, auto t) {
      last = d;
      total = t;
    });
    ASSERT_TRUE(samples.has_value());
    for (const auto& node : samples->estimates) EXPECT_EQ(node.size(), c.estimates_per_node);
    EXPECT_EQ(last, total);
  }
}

}  // namespace
}  // namespace halvorn::core

namespace halvorn::core {
namespace {

TEST(FramePairs, LagsWithPairsLongestFirst) {
  Times every;
  for (int i = 0; i < 8; ++i) every.push_back(i * 30.0);
  EXPECT_THAT(lags_with_pairs(every, 30), ElementsAre(4, 3, 2, 1));
  EXPECT_THAT(frame_pairs_at_lag(every, 30, 2).front(), (FramePair{0, 2, 2.0f}));
  const Times thirds{0.0, 30.0, 90.0, 120.0, 180.0, 210.0};
  EXPECT_THAT(lags_with_pairs(thirds, 30), ElementsAre(1));
  EXPECT_TRUE(lags_with_pairs(Times{0.0, 50.0}, 30).empty());
}

TEST(MeasureSky, BorderShareShowsASkyTooFastForTheLag) {
  // 3.8 px per step: 15.2 px between the frames of a lag-4 pair, just beyond the 14 px search,
  // where the best shift lands on its border; 7.6 px at lag 2 is well inside it.
  const auto scene = fixture::SkyScene::random(256, 200, 3.8, 0.5, 220);
  Night night(scene, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  const auto slow =
      measure_sky_pairs(*night.series, frame_pairs_at_lag(night.times, 30, 2), nullptr, true);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->lag, 2u);
  EXPECT_FALSE(slow->stopped_early);
  EXPECT_FALSE(too_fast_for_lag(*slow));
  EXPECT_GT(slow->moving_matches, 0u);

  const auto lag4 = frame_pairs_at_lag(night.times, 30, 4);
  ASSERT_EQ(lag4.size(), 6u);
  const auto fast = measure_sky_pairs(*night.series, lag4, nullptr, false);
  ASSERT_TRUE(fast.has_value());
  EXPECT_TRUE(too_fast_for_lag(*fast));
  EXPECT_GT(border_share(*fast), kTooFastShare);

  // Allowed to stop, the measurement gives up after its first batch of two pairs, and its
  // progress still ends where the caller can see it stopped.
  std::uint64_t last = 0, total = 0;
  const auto stopped = measure_sky_pairs(
      *night.series, lag4, [&](auto d, auto t) { last = d, total = t; }, true);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->stopped_early);
  for (const auto& node : stopped->estimates) EXPECT_LE(node.size(), 2u);
  EXPECT_LT(last, total);
}

TEST(MeasureSky, LagOutrunByTheSkyIsGivenUpOnItsSparseNodes) {
  // 9 x 6 nodes, six of them on the sparse grid tried first. At 4 px per step the lag-4
  // pairs (16 px) lose those to the border, and the lag is given up before any other node of
  // its first two pairs is matched; at 1.5 px per step the pairs go on and measure exactly
  // what they measure without the trial.
  const std::vector<double> steps{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Night fast(fixture::SkyScene::random(640, 400, 4.0, 0.3, 600), steps);
  const auto lag4 = frame_pairs_at_lag(fast.times, 30, 4);
  std::uint64_t last = 0, total = 0;
  const auto stopped = measure_sky_pairs(
      *fast.series, lag4, [&](auto d, auto t) { last = d, total = t; }, true);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->stopped_early);
  for (const auto& node : stopped->estimates) EXPECT_TRUE(node.empty());
  EXPECT_EQ(fast.series->loads(), 4u);
  EXPECT_LT(last, total);

  Night slow(fixture::SkyScene::random(640, 400, 1.5, 0.3, 600), steps);
  const auto pairs = frame_pairs_at_lag(slow.times, 30, 4);
  const auto tried = measure_sky_pairs(*slow.series, pairs, nullptr, true);
  const auto plain = measure_sky_pairs(*slow.series, pairs, nullptr, false);
  ASSERT_TRUE(tried.has_value() && plain.has_value());
  EXPECT_FALSE(tried->stopped_early);
  EXPECT_EQ(tried->estimates, plain->estimates);
  EXPECT_EQ(tried->static_mask, plain->static_mask);
}

TEST(MeasureSky, LagTriedAfterAnotherReusesTheFramesTheyShare) {
  // The first batch of lag 4, (0, 4) and (1, 5), then that of lag 3, (0, 3) and (1, 4), over
  // one store of filtered frames: the second decodes frame 3 alone, and measures what it
  // measures on its own.
  const std::vector<double> steps{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Night night(fixture::SkyScene::random(320, 256, 1.5, 0.3, 300), steps);
  auto lag4 = frame_pairs_at_lag(night.times, 30, 4);
  auto lag3 = frame_pairs_at_lag(night.times, 30, 3);
  lag4.resize(2);
  lag3.resize(2);
  ASSERT_EQ(lag3[0], (FramePair{0, 3, 3.0f}));
  ASSERT_EQ(lag3[1], (FramePair{1, 4, 3.0f}));
  HighPassImages images;
  ASSERT_TRUE(measure_sky_pairs(*night.series, lag4, nullptr, false, &images).has_value());
  EXPECT_EQ(night.series->loads(), 4u);
  const auto shared = measure_sky_pairs(*night.series, lag3, nullptr, false, &images);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(night.series->loads(), 5u);
  const auto alone = measure_sky_pairs(*night.series, lag3, nullptr, false);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(shared->estimates, alone->estimates);
  EXPECT_EQ(shared->static_mask, alone->static_mask);
  EXPECT_EQ(shared->noise, alone->noise);
}

}  // namespace
}  // namespace halvorn::core
