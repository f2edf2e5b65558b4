/*
 * Runs the whole calibration on one synthetic frame and checks that its results do not depend on
 * the thread count. calibrate_all fits a dark gain curve, subtracts the master dark, repairs hot
 * photosites star-aware, applies a hot map and searches for sparks. It gathers everything into an
 * Outcome that compares by value, and calibrate_on runs it inside a TBB arena capped at a given
 * parallelism.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"

namespace halvorn::raw {
namespace {

using testing::Mosaic;

constexpr std::uint32_t kW = 300, kH = 220;
// Per-parity levels that differ slightly, so any mix-up of parities would change the results.
constexpr Levels kWhite = {3900.0f, 3950.0f, 3950.0f, 3800.0f};
constexpr Levels kBlack = {64.0f, 64.0f, 63.6f, 64.0f};

struct Outcome {
  std::optional<GainCurve> curve;
  std::vector<std::uint16_t> calibrated;  // dark, curve, repair
  std::vector<std::uint16_t> mapped;      // hot map
  std::vector<std::uint32_t> sparks;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// A noisy frame with hot photosites, clipped stars and sparks, calibrated
// every way.
Outcome calibrate_all() {
  const Mosaic frame0 = [] {
    Mosaic m = testing::noisy_mosaic(kW, kH, 1200, 40, 21);
    // Above every white level (3800 to 3950), so these act as clipped stars.
    for (std::uint32_t k = 0; k < 60; ++k) m.at(7 + 4 * k, 3 + 3 * k % 210) = 3990;
    for (std::uint32_t k = 0; k < 40; ++k) m.at(11 + 7 * k, 5 + 5 * k % 200) = 2600;
    return m;
  }();
  MasterDark master;
  master.width = kW;
  master.height = kH;
  master.dark.assign(std::size_t{kW} * kH, 300);
  master.scaling_floor = 40.0f;
  master.groups.resize(3);
  Mosaic frame = frame0;
  // Walks a grid of every third photosite, two in from each edge. Every fifth grid point gets a
  // scaled dark excess and every 23rd is listed as hot.
  for (std::uint32_t y = 2, k = 0; y + 2 < kH; y += 3) {
    for (std::uint32_t x = 2; x + 2 < kW; x += 3, ++k) {
      const std::uint32_t i = frame.index(x, y);
      if (k % 5 == 0) {
        const auto excess = static_cast<std::uint16_t>(50 + (k * 37) % 900);
        master.dark[i] = static_cast<std::uint16_t>(300 + excess);
        master.scaled.push_back({i, 300});
        // excess ranges from 50 to 949, so excess / 300 can reach 3; the min keeps it in the three
        // groups, e.g. 920 goes to group 2.
        master.groups[std::min(excess / 300, 2)].push_back({i, 300});
        // The frame carries one, two or three times the dark excess, depending on k.
        frame.samples[i] = static_cast<std::uint16_t>(frame.samples[i] + excess * (1 + k % 3));
      }
      if (k % 23 == 0) master.hot.push_back(i);
    }
  }
  master.group_levels = {150.0f, 450.0f, 750.0f};

  Outcome out;
  out.curve = dark_gain_curve(frame.samples, kW, kH, master, kWhite).value();
  Mosaic calibrated = frame;
  EXPECT_TRUE(subtract_dark(calibrated.span(), kW, kH, master, kBlack, kWhite, out.curve));
  EXPECT_TRUE(repair_photosites(calibrated.span(), kW, kH, master.hot, testing::rggb(kW, kH),
                                kWhite, out.curve.has_value(), 2.0f, 5.0f, RepairMode::star_aware));
  out.calibrated = calibrated.samples;

  HotMap map{kW, kH, {}, {}};
  for (const DarkEntry& e : master.scaled) {
    map.positions.push_back(e.index);
    // Each map value is the dark's excess over the base of 300.
    map.values.push_back(static_cast<std::uint16_t>(master.dark[e.index] - 300));
  }
  Mosaic mapped = frame;
  EXPECT_TRUE(apply_hot_map(mapped.span(), kW, kH, map, kWhite));
  out.mapped = mapped.samples;
  out.sparks = find_sparks(calibrated.samples, kW, kH, kWhite, 4, 8.0f);
  return out;
}

// More threads than cores are allowed, so the work really is split.
Outcome calibrate_on(int threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  return arena.execute([] { return calibrate_all(); });
}

TEST(CalibrationThreads, OneThreadAndManyGiveTheSameResults) {
  const Outcome one = calibrate_on(1);
  // The fixture exercises every path: a curve, changes, sparks.
  ASSERT_TRUE(one.curve);
  EXPECT_FALSE(one.sparks.empty());
  for (const int threads : {2, 3, 8}) {
    // The defaulted == compares every field: the curve, both calibrated mosaics and the spark
    // list.
    EXPECT_TRUE(calibrate_on(threads) == one) << threads << " threads";
  }
}

}  // namespace
}  // namespace halvorn::raw
