#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "raw/calibrate/calibrate.h"
#include "raw/calibrate/mosaic_fixture.h"

namespace halvorn::raw {
namespace {

using testing::levels;
using testing::Mosaic;

constexpr Levels kWhite = {4000.0f, 4000.0f, 4000.0f, 4000.0f};

struct Entry {
  std::uint32_t x, y;
  std::uint16_t sample, value;
};

HotMap map_of(const Mosaic& m, const std::vector<Entry>& entries) {
  HotMap map{m.width, m.height, {}, {}};
  for (const Entry& e : entries) {
    map.positions.push_back(m.index(e.x, e.y));
    map.values.push_back(e.value);
  }
  return map;
}

// Two of the eight distance-2 neighbours bright, below (x, y): a star close
// by, which the median ignores and the residual repair leaves alone.
void star_below(Mosaic& m, std::uint32_t x, std::uint32_t y, std::uint16_t bright) {
  m.at(x - 2, y + 2) = bright;
  m.at(x + 2, y + 2) = bright;
}

TEST(HotMapBin, FourBinsPerDoublingFrom128) {
  struct Case {
    std::uint16_t value;
    std::size_t bin;
  };
  for (const Case c : {Case{0, 0}, Case{100, 0}, Case{127, 0}, Case{128, 0}, Case{181, 1},
                       Case{256, 4}, Case{512, 8}, Case{1024, 12}, Case{65535, 35}}) {
    EXPECT_EQ(hot_map_bin(c.value), c.bin) << c.value;
  }
}

// One sampled ratio: every factor is 1.0, so a photosite loses at most its
// map value; what stays too bright is repaired unless a star is near.
TEST(ApplyHotMap, WithoutEnoughRatiosEachPhotositeLosesAtMostItsValue) {
  Mosaic m(16, 16, 1000);  // noise level 0
  star_below(m, 4, 4, 3000);
  m.at(8, 10) = 999;  // first candidate of (10, 10)
  const std::vector<Entry> entries = {
      {4, 4, 1500, 200},    // 1500 - min(500, 200 x 1.0), then left alone
      {10, 4, 800, 200},    // darker than its median: unchanged
      {4, 10, 4000, 200},   // clipped: loses its whole excess
      {10, 10, 1500, 200},  // residual: the first candidate
      {1, 14, 5000, 200},   // no median near the edge: unchanged
  };
  for (const Entry& e : entries) m.at(e.x, e.y) = e.sample;
  ASSERT_TRUE(apply_hot_map(m.span(), 16, 16, map_of(m, entries), kWhite));
  EXPECT_EQ(m.at(4, 4), 1300);
  EXPECT_EQ(m.at(10, 4), 800);
  EXPECT_EQ(m.at(4, 10), 1000);
  EXPECT_EQ(m.at(10, 10), 999);
  EXPECT_EQ(m.at(1, 14), 5000);
}

// A 200 x 230 flat sensor with hot photosites on a grid of step 3 (never
// each other's distance-2 neighbours) in the top 200 rows, whose excess is
// `ratio(value)` times their map value `value_of(k)`; test entries follow in
// row 220, each with a star below.
struct BinFixture {
  Mosaic m{200, 230, 1000};
  std::vector<Entry> entries;

  template <typename ValueOf, typename RatioOf>
  BinFixture(ValueOf value_of, RatioOf ratio_of) {
    std::size_t k = 0;
    for (std::uint32_t y = 2; y < 198; y += 3) {
      for (std::uint32_t x = 2; x < 198; x += 3, ++k) {
        const std::uint16_t v = value_of(k);
        const auto excess = static_cast<std::uint16_t>(v * ratio_of(v));
        entries.push_back({x, y, static_cast<std::uint16_t>(1000 + excess), v});
      }
    }
  }
  // Applies the map with test entries of the given values, each 2000 above
  // its median; returns what became of them.
  std::vector<std::uint16_t> apply(std::initializer_list<std::uint16_t> values) {
    std::uint32_t x = 20;
    for (const std::uint16_t v : values) {
      star_below(m, x, 220, 6000);
      entries.push_back({x, 220, 3000, v});
      x += 20;
    }
    for (const Entry& e : entries) m.at(e.x, e.y) = e.sample;
    EXPECT_TRUE(apply_hot_map(m.span(), m.width, m.height, map_of(m, entries), levels(60000.0f)));
    std::vector<std::uint16_t> out;
    for (std::uint32_t i = 0; i < values.size(); ++i) out.push_back(m.at(20 + 20 * i, 220));
    for (std::size_t k = 0; k + values.size() < entries.size(); ++k) {
      EXPECT_EQ(m.at(entries[k].x, entries[k].y), 1000) << "grid entry " << k;
    }
    return out;
  }
};

// The correction done the plain way, one step after another over the whole
// sensor: medians photosite by photosite, the noise level measured before
// and after, the residuals repaired by the star-aware repair.
void apply_hot_map_plainly(Mosaic& m, const HotMap& map, const Levels& white) {
  const std::size_t n = std::min(map.positions.size(), map.values.size());
  auto white_at = [&](std::uint32_t i) { return white[(i / m.width % 2) * 2 + i % m.width % 2]; };
  std::vector<int> excess(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = map.positions[k];
    const Median8 med =
        median8(m.samples, m.width, m.height, i % m.width, i / m.width, white_at(i));
    excess[k] = med.status == 2 ? 0 : int{m.samples[i]} - med.value;
  }
  std::array<std::vector<float>, 40> bins;
  std::vector<float> all;
  for (std::size_t k = 0; k < n; k += 8) {
    const float r = static_cast<float>(excess[k]) / map.values[k];
    if (map.values[k] > 127 && r >= 0.25f && r <= 4.0f) {
      bins[hot_map_bin(map.values[k])].push_back(r);
      all.push_back(r);
    }
  }
  auto upper_median = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const float global = all.size() >= 128 ? upper_median(all) : 1.0f;
  std::array<float, 40> factor;
  for (int b = 0; b < 40; ++b) {
    factor[b] = global;
    for (int d = 0; d < 40; ++d) {
      if (b - d >= 0 && bins[b - d].size() >= 128) {
        factor[b] = upper_median(bins[b - d]);
        break;
      }
      if (b + d < 40 && bins[b + d].size() >= 128) {
        factor[b] = upper_median(bins[b + d]);
        break;
      }
    }
  }
  const float sigma = mosaic_noise(m.samples, m.width, m.height, white);
  std::vector<std::uint32_t> residual;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = map.positions[k];
    const float sample = m.samples[i], e = static_cast<float>(excess[k]);
    float f = std::max(e, 0.0f);
    if (sample < white_at(i)) f = std::min(f, map.values[k] * factor[hot_map_bin(map.values[k])]);
    m.samples[i] = static_cast<std::uint16_t>(std::min(std::max(sample - f, 0.0f), 65535.0f));
    if (e - f > 4.0f * sigma) residual.push_back(i);
  }
  ASSERT_TRUE(repair_photosites(m.span(), m.width, m.height, residual,
                                testing::rggb(m.width, m.height), white, true, 2.0f, 5.0f,
                                RepairMode::star_aware));
}

// A map over the whole sensor, the edges included, with hot signals that the
// bins under- and overestimate, clipped photosites and stars near some:
// the result equals the plain walk photosite for photosite, also for a list
// out of order.
TEST(ApplyHotMap, EqualsThePlainWalkOnABusySensor) {
  const Levels white{3900.0f, 3700.5f, 60000.0f, 3800.0f};
  for (const auto& [w, h] : {std::pair{301u, 211u}, {64u, 400u}, {9u, 7u}, {4u, 30u}, {40u, 6u}}) {
    Mosaic m = testing::noisy_mosaic(w, h, 1000, 25, 11);
    std::mt19937 rng(4);
    for (int k = 0; k < 150; ++k) {
      const std::uint32_t x = rng() % w, y = rng() % h;
      for (std::uint32_t dy = 0; dy < 3 && y + dy < h; ++dy) {
        for (std::uint32_t dx = 0; dx < 3 && x + dx < w; ++dx) m.at(x + dx, y + dy) = 3500;
      }
    }
    HotMap map{w, h, {}, {}};
    std::uniform_int_distribution<int> value(60, 3000);
    std::uniform_real_distribution<float> ratio(0.4f, 2.6f);
    for (std::uint32_t i = 0; i < w * h; i += 1 + rng() % 13) {
      const auto v = static_cast<std::uint16_t>(value(rng));
      map.positions.push_back(i);
      map.values.push_back(v);
      const int hot = m.samples[i] + static_cast<int>(v * ratio(rng));
      m.samples[i] = static_cast<std::uint16_t>(rng() % 50 == 0 ? 4000 : std::min(hot, 65535));
    }
    map.values.push_back(500);  // one value too many: the shorter list counts
    for (const bool shuffled : {false, true}) {
      HotMap listed = map;
      if (shuffled) {  // a list out of order, some photosites listed twice
        for (std::size_t k = 0; k + 1 < listed.positions.size(); k += 2 + k % 5) {
          std::swap(listed.positions[k], listed.positions[k + 1]);
          if (k % 7 == 0) listed.positions[k + 1] = listed.positions[k];
        }
      }
      Mosaic expected = m, got = m;
      apply_hot_map_plainly(expected, listed, white);
      ASSERT_TRUE(apply_hot_map(got.span(), w, h, listed, white));
      EXPECT_EQ(got.samples, expected.samples) << w << "x" << h << " shuffled " << shuffled;
    }
  }
}

TEST(ApplyHotMap, BinsWithoutRatiosBorrowFromTheNearestPreferringTheLower) {
  // Sampled entries alternate, eight at a time, between bin 8 (ratio 1.5)
  // and bin 12 (ratio 3): about 270 ratios each.
  BinFixture f([](std::size_t k) -> std::uint16_t { return (k / 8) % 2 ? 1024 : 512; },
               [](std::uint16_t v) { return v == 512 ? 1.5f : 3.0f; });
  const auto out = f.apply({730, 200, 8000, 100});
  // 730: bin 10, as far from 8 as from 12 -> 1.5 -> 3000 - 1095.
  EXPECT_EQ(out[0], 1905);
  EXPECT_EQ(out[1], 3000 - 300);  // bin 2 -> bin 8
  EXPECT_EQ(out[2], 1000);        // bin 23 -> bin 12: the whole excess
  EXPECT_EQ(out[3], 3000 - 150);  // 100 counts as bin 0
}

TEST(ApplyHotMap, GlobalFactorWhenNoBinHasEnoughOfItsOwn) {
  // About 110 ratios of 2.0 in each of bins 8 to 12.
  BinFixture f([](std::size_t k) -> std::uint16_t { return 512 + 128 * ((k / 8) % 5); },
               [](std::uint16_t) { return 2.0f; });
  const auto out = f.apply({300, 100});
  EXPECT_EQ(out[0], 3000 - 600);
  EXPECT_EQ(out[1], 3000 - 200);
}

TEST(ApplyHotMap, RefusesAMapOfAnotherSensorOrOffTheSensor) {
  Mosaic m(8, 8, 1000);
  HotMap map{8, 9, {10}, {200}};
  auto r = apply_hot_map(m.span(), 8, 8, map, kWhite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw hot map: sensor 8x8 does not match the map's 8x9");
  map = {8, 8, {10, 64}, {200, 200}};
  r = apply_hot_map(m.span(), 8, 8, map, kWhite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw hot map: hot map photosite 64 lies outside the 8x8 sensor");
  EXPECT_EQ(m.samples, std::vector<std::uint16_t>(64, 1000));
}

TEST(ApplyHotMap, ListsOfDifferentLengthsUseTheShorter) {
  Mosaic m(16, 16, 1000);
  star_below(m, 4, 4, 3000);
  star_below(m, 10, 4, 3000);
  m.at(4, 4) = m.at(10, 4) = 1500;
  HotMap map = map_of(m, {{4, 4, 1500, 200}, {10, 4, 1500, 200}});
  map.values.pop_back();
  ASSERT_TRUE(apply_hot_map(m.span(), 16, 16, map, kWhite));
  EXPECT_EQ(m.at(4, 4), 1300);
  EXPECT_EQ(m.at(10, 4), 1500);
}

}  // namespace
}  // namespace halvorn::raw
