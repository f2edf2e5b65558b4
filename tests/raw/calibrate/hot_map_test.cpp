#include <gtest/gtest.h>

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
