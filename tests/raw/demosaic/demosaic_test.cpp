/*
 * Tests `demosaic`, which turns a float mosaic into interleaved 16-bit RGB over a crop, reading
 * only photosites inside a region and using a layout's colour pattern, an interpolation method
 * and, when the layout carries colour data, gains, a matrix and an optional per-row clip callback
 * before the transfer curve encodes each value. Each test builds a small `Mosaic`, develops it
 * through the `develop` helpers and compares pixels with `srgb_code` of hand-worked values. The
 * clip test counts calls in two shared atomics that it resets first. Thread counts are pinned with
 * scoped `tbb::global_control` objects. The last test checks the vectorised row kernels against
 * the per-photosite form.
 */
#include "raw/demosaic/demosaic.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "raw/demosaic/bayer_row.h"
#include "raw/demosaic/transfer.h"

namespace halvorn::raw {
namespace {

using M = DemosaicMethod;
// Every test that loops over methods uses these three; the value 3 just past them is what the
// rejection test feeds in as an unknown method.
constexpr M kMethods[] = {M::bilinear, M::mhc, M::mhc_clamped};
using Rgb = std::array<std::uint16_t, 3>;

// Cells fill the pattern in order, a row of `pw` cells at a time; an empty string leaves the
// preset's pattern in place, which the rejection test relies on for its 13 x 12 case.
RawLayout layout_with(std::uint32_t pw, std::uint32_t ph, const std::string& cells) {
  RawLayout l = RawLayout::preset();
  l.mosaic_a = l.mosaic_b = 1;
  l.pattern_width = pw;
  l.pattern_height = ph;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // R, G and B become colours 0, 1 and 2; any other letter becomes 3, a fourth colour that
    // `demosaic` rejects.
    l.pattern[i] = cells[i] == 'R' ? 0 : cells[i] == 'G' ? 1 : cells[i] == 'B' ? 2 : 3;
  }
  return l;
}
// Red at (0,0) and at every even x and even y, so (1,1) and every odd-odd photosite is blue; the
// hand-worked tests below depend on this.
RawLayout rggb() { return layout_with(2, 2, "RGGB"); }
// A 6 x 6 pattern of the kind some sensors use; not Bayer.
RawLayout six_by_six() {
  return layout_with(6, 6,
                     "GGRGGB"
                     "GGBGGR"
                     "BRGRBG"
                     "GGBGGR"
                     "GGRGGB"
                     "RBGBRG");
}

// Samples are row-major with index x + y * w; `whole()` serves as both crop and region when the
// whole sensor is developed.
struct Mosaic {
  std::uint32_t w, h;
  std::vector<float> s;
  Mosaic(std::uint32_t width, std::uint32_t height, float fill = 0.0f)
      : w(width), h(height), s(std::size_t{width} * height, fill) {}
  float& at(std::uint32_t x, std::uint32_t y) { return s[x + std::size_t{y} * w]; }
  Rect whole() const { return {0, 0, w, h}; }
};

// Deterministic values in [0, 1).
Mosaic noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // Fill 0 is overwritten here, so only the seed decides the values.
  Mosaic m(w, h);
  std::uint32_t state = seed;
  for (float& v : m.s) {
    // A 32-bit linear congruential step; unsigned wrap-around is defined, so the sequence is the
    // same on every platform.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits over 2^24 give at most 16777215 / 16777216, so 1.0 is never reached.
    v = static_cast<float>(state >> 8) / 16777216.0f;
  }
  return m;
}

// A failed develop becomes a test failure and an empty vector, so callers comparing pixels fail
// rather than crash; the output covers the crop, e.g. a 5 x 4 crop gives 60 samples.
std::vector<std::uint16_t> develop(const Mosaic& m, const Rect& crop, const Rect& region,
                                   const RawLayout& layout, M method, ClipSrgbFn clip = nullptr) {
  auto out = demosaic(m.s, m.w, m.h, crop, region, layout, method, clip);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->size(), std::size_t{crop.width} * crop.height * 3);
  return *std::move(out);
}
std::vector<std::uint16_t> develop(const Mosaic& m, const RawLayout& layout, M method,
                                   ClipSrgbFn clip = nullptr) {
  return develop(m, m.whole(), m.whole(), layout, method, clip);
}

// Reads pixel (i, j) of an interleaved RGB buffer `width` pixels wide.
Rgb pixel(const std::vector<std::uint16_t>& out, std::uint32_t width, std::uint32_t i,
          std::uint32_t j) {
  const std::size_t at = (i + std::size_t{j} * width) * 3;
  return {out[at], out[at + 1], out[at + 2]};
}
Rgb codes(float r, float g, float b) { return {srgb_code(r), srgb_code(g), srgb_code(b)}; }

// A flat field has no gradient, so every method and pattern must return the same code in all three
// channels, edges included (9 x 7 is odd in both directions).
TEST(Demosaic, FlatGreyKeepsItsValueEverywhereWithEveryMethodAndPattern) {
  const Mosaic m(9, 7, 0.3f);
  const RawLayout layouts[] = {rggb(), layout_with(2, 2, "GBRG"), six_by_six()};
  for (const RawLayout& layout : layouts) {
    for (M method : kMethods) {
      for (std::uint16_t s : develop(m, layout, method)) {
        ASSERT_EQ(s, srgb_code(0.3f)) << static_cast<int>(method);
      }
    }
  }
}

TEST(Demosaic, EncodesWithTheTransferCurveWithoutColourData) {
  // Without colour data each channel is the interpolated sample encoded by the curve alone; 48192
  // is the code for 0.5, which the clip test reuses.
  const std::pair<float, std::uint16_t> cases[] = {{1.0f, 65535}, {0.5f, 48192}, {0.002f, 1693}};
  for (const auto& [value, code] : cases) {
    for (std::uint16_t s : develop(Mosaic(5, 5, value), rggb(), M::mhc_clamped)) {
      ASSERT_EQ(s, code) << value;
    }
  }
}

// A 6 x 6 RGGB mosaic whose four middle photosites (2..3, 2..3) have two
// photosites on every side; values in 32nds.
Mosaic hand_mosaic() {
  // Row y of this table is mosaic row y; with RGGB, (2,2) is red and (3,3) blue.
  const int v[6][6] = {{0, 7, 14, 4, 11, 1}, {13, 3, 10, 0, 7, 14}, {9, 16, 6, 13, 3, 10},
                       {5, 12, 2, 9, 16, 6}, {1, 8, 15, 5, 12, 2},  {14, 4, 11, 1, 8, 15}};
  Mosaic m(6, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) m.at(x, y) = static_cast<float>(v[y][x]) / 32.0f;
  }
  return m;
}

TEST(Demosaic, InteriorFormulasOfEachMethod) {
  // Expected R, G, B in 256ths at (2,2) red, (3,2) green on a red row,
  // (2,3) green on a blue row, (3,3) blue, worked out by hand.
  struct Case {
    M method;
    std::array<std::array<float, 3>, 4> rgb;
  };
  // Bilinear at blue (3,3): own 9/32 = 72/256; red is the mean of diagonals 6, 3, 15, 12 = 9, and
  // green of 13, 2, 16, 5 = 9, hence 72, 72, 72. Clamped mhc differs from mhc only at (2,3): red
  // 41.5 falls below its vertical neighbours 6 and 15 (48..120) and becomes 48, blue 41.5 below
  // its horizontal neighbours 12 and 9 (72..96) and becomes 72.
  const Case cases[] = {
      {M::bilinear, {{{48, 82, 48}, {36, 104, 36}, {84, 16, 84}, {72, 72, 72}}}},
      {M::mhc, {{{48, 65, 22.5f}, {44.5f, 104, 70}, {41.5f, 16, 41.5f}, {97.5f, 89, 72}}}},
      {M::mhc_clamped, {{{48, 65, 22.5f}, {44.5f, 104, 70}, {48, 16, 72}, {97.5f, 89, 72}}}},
  };
  const Mosaic m = hand_mosaic();
  for (const Case& c : cases) {
    const auto out = develop(m, rggb(), c.method);
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto& e = c.rgb[k];
      // k = 0..3 walks the 2 x 2 block at (2,2) row by row.
      EXPECT_EQ(pixel(out, 6, 2 + k % 2, 2 + k / 2), codes(e[0] / 256, e[1] / 256, e[2] / 256))
          << static_cast<int>(c.method) << " pixel " << k;
    }
  }
}

TEST(Demosaic, BrightPhotositeGoesNegativeUnderMhcButNotWhenClamped) {
  Mosaic m(9, 9, 0.1f);
  // (4,4) is even-even, so red under RGGB.
  m.at(4, 4) = 1.0f;  // a red photosite
  // At the red photosite two rows above, the mhc green and blue are
  // (0.8 + 0.4 - 1.3) / 8 and (0.6 + 0.8 - 1.95) / 8, both below zero.
  EXPECT_EQ(pixel(develop(m, rggb(), M::mhc), 9, 4, 2), (Rgb{srgb_code(0.1f), 0, 0}));
  // Under mhc the negative green and blue encode as code 0; clamping keeps them within their
  // neighbours at 0.1.
  EXPECT_EQ(pixel(develop(m, rggb(), M::mhc_clamped), 9, 4, 2), codes(0.1f, 0.1f, 0.1f));
  // Clamped values stay within their neighbours: nothing in the picture
  // falls below the darkest photosite.
  for (std::uint16_t s : develop(m, rggb(), M::mhc_clamped)) ASSERT_GE(s, srgb_code(0.1f));
}

// (2,2) and (4,2) are both red, the two horizontal neighbours of green (3,2).
TEST(Demosaic, ClampIgnoresANanNeighbour) {
  Mosaic m(6, 6, 0.25f);
  m.at(2, 2) = std::numeric_limits<float>::quiet_NaN();
  m.at(4, 2) = 0.5f;
  // Green (3,2): its row's chroma is clamped into [0.5, 0.5], its column's
  // into [0.25, 0.25].
  EXPECT_EQ(pixel(develop(m, rggb(), M::mhc_clamped), 6, 3, 2), codes(0.5f, 0.25f, 0.25f));
}

// If colours were taken from crop coordinates, the crop starting at (1,1) would read a blue
// photosite as red and break the flat (0.8, 0.4, 0.1) result.
TEST(Demosaic, ColoursComeFromSensorCoordinatesNotTheCrop) {
  Mosaic flat(8, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      flat.at(x, y) = rggb().colour_at(x, y) == 0   ? 0.8f
                      : rggb().colour_at(x, y) == 1 ? 0.4f
                                                    : 0.1f;
    }
  }
  const Mosaic m = noise(10, 8, 7);
  const Rect crops[] = {{1, 0, 5, 4}, {3, 3, 6, 5}, {1, 1, 9, 7}};
  for (M method : kMethods) {
    // Region is the whole sensor, so the odd crop still reads neighbours outside itself.
    const auto odd = develop(flat, Rect{1, 1, 6, 4}, flat.whole(), rggb(), method);
    for (std::uint32_t j = 0; j < 4; ++j) {
      for (std::uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(pixel(odd, 6, i, j), codes(0.8f, 0.4f, 0.1f)) << i << "," << j;
      }
    }
    const auto full = develop(m, rggb(), method);
    for (const Rect& crop : crops) {
      // A crop only selects which pixels are written: each must equal the same sensor pixel of the
      // full development.
      const auto part = develop(m, crop, m.whole(), rggb(), method);
      for (std::uint32_t j = 0; j < crop.height; ++j) {
        for (std::uint32_t i = 0; i < crop.width; ++i) {
          ASSERT_EQ(pixel(part, crop.width, i, j), pixel(full, 10, crop.x + i, crop.y + j))
              << crop.x << "," << crop.y << " pixel " << i << "," << j;
        }
      }
    }
  }
}

TEST(Demosaic, FormulasTwoFromTheRegionEdgeAndNeighbourMeansCloser) {
  // A region (2, 2, 8, 6) of a 12 x 10 sensor; everything outside it is a
  // huge value that would show in any result that read it.
  const Rect region{2, 2, 8, 6};
  // Outside the region every photosite is 1000; inside, lines below overwrite it with values of at
  // most 10/32.
  Mosaic m(12, 10, 1000.0f);
  Mosaic open(12, 10);
  for (std::uint32_t y = 0; y < 10; ++y) {
    for (std::uint32_t x = 0; x < 12; ++x) {
      const float v = static_cast<float>((x * 5 + y * 3) % 11) / 32.0f;
      open.at(x, y) = v;
      if (x >= 2 && x < 10 && y >= 2 && y < 8) m.at(x, y) = v;
    }
  }
  // The crop is the whole 12 x 10 sensor, but only the region's pixels are checked.
  const auto out = develop(m, m.whole(), region, rggb(), M::mhc);
  // Nothing outside the region was read (in-region values are at most 10/32).
  for (std::uint32_t y = 2; y < 8; ++y) {
    for (std::uint32_t x = 2; x < 10; ++x) {
      for (std::uint16_t s : pixel(out, 12, x, y)) ASSERT_LT(s, 65535) << x << "," << y;
    }
  }
  // Two photosites in from the left edge: the mhc formula, as on an open sensor.
  const auto reference = develop(open, rggb(), M::mhc);
  // x = 4 is two photosites from the region's left edge at x = 2, far enough for the full 5 x 5
  // formula.
  EXPECT_EQ(pixel(out, 12, 4, 4), pixel(reference, 12, 4, 4));
  EXPECT_EQ(pixel(out, 12, 4, 5), pixel(reference, 12, 4, 5));
  // One photosite in (green (3,4)): red from (2,4) and (4,4), blue from (3,3)
  // and (3,5), within the 3 x 3 window.
  EXPECT_EQ(pixel(out, 12, 3, 4), codes(5 / 32.0f, 5 / 32.0f, 5 / 32.0f));
  // The region's corner (red (2,2)): greens (3,2) and (2,3), blue (3,3).
  EXPECT_EQ(pixel(out, 12, 2, 2), codes(5 / 32.0f, 9 / 32.0f, 2 / 32.0f));
  // The far corner (blue (9,7)): red (8,6), greens (9,6) and (8,7).
  EXPECT_EQ(pixel(out, 12, 9, 7), codes(3 / 32.0f, 7 / 32.0f, 0.0f));
}

// A one-photosite crop and region contain only blue (1,1), so red and green have no source and
// come out as code 0.
TEST(Demosaic, MissingColourWithoutAnyPhotositeOfItStaysZero) {
  Mosaic m(4, 4, 0.5f);
  const auto out = develop(m, Rect{1, 1, 1, 1}, Rect{1, 1, 1, 1}, rggb(), M::mhc_clamped);
  EXPECT_EQ(pixel(out, 1, 0, 0), (Rgb{0, 0, srgb_code(0.5f)}));  // (1,1) is blue
}

// For a pattern that is not Bayer, every method falls back to neighbour means, so all three
// results are identical.
TEST(Demosaic, PatternThatIsNotBayerUsesNeighbourMeansWhateverTheMethod) {
  Mosaic m(12, 12);
  for (std::uint32_t y = 0; y < 12; ++y) {
    for (std::uint32_t x = 0; x < 12; ++x) {
      m.at(x, y) = static_cast<float>((x * 7 + y * 11) % 13) / 16.0f;
    }
  }
  const auto out = develop(m, six_by_six(), M::mhc_clamped);
  EXPECT_EQ(develop(m, six_by_six(), M::bilinear), out);
  EXPECT_EQ(develop(m, six_by_six(), M::mhc), out);
  // Green (7,7): two reds and two blues within one photosite.
  EXPECT_EQ(pixel(out, 12, 7, 7), codes(6 / 16.0f, 9 / 16.0f, 1.5f / 16.0f));
  // Green (0,0) has only greens within one photosite: the 5 x 5 window
  // (clipped to 3 x 3) gives two reds and two blues.
  EXPECT_EQ(pixel(out, 12, 0, 0), codes(2 / 16.0f, 0.0f, 10.5f / 16.0f));
}

RawLayout with_colour_data(RawLayout l) {
  // Setting this flag is what makes `demosaic` apply gains, matrix and clip; without it
  // `set_to_half` is never called.
  l.colour_present = 1;
  // Four gains, then three matrix rows of four, each row's fourth value unread; the 100s would
  // show in the expected results if any were used.
  l.colour = {2.0f, 1.0f,  4.0f, 100.0f,  // gains; the fourth is not read
              0.5f, 0.25f, 0.0f, 100.0f, 0.0f, 1.0f, 0.5f, 100.0f, 0.25f, 0.0f, 0.5f, 100.0f};
  return l;
}

Mosaic per_colour_flat() {
  Mosaic m(6, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) {
      // Same colours as the `flat` mosaic of the crop test, so each photosite holds its colour's
      // value.
      const int c = rggb().colour_at(x, y);
      m.at(x, y) = c == 0 ? 0.5f : c == 1 ? 0.25f : 0.125f;
    }
  }
  return m;
}

TEST(Demosaic, ConvertsColoursWithGainsAndMatrix) {
  // (0.5, 0.25, 0.125) x gains = (1, 0.25, 0.5); the matrix gives
  // (0.5 + 0.0625, 0.25 + 0.25, 0.25 + 0.25).
  for (M method : kMethods) {
    for (std::uint32_t k = 0; k < 36; ++k) {
      ASSERT_EQ(
          pixel(develop(per_colour_flat(), with_colour_data(rggb()), method), 6, k % 6, k / 6),
          codes(0.5625f, 0.5f, 0.5f));
    }
    // Without colour data the same mosaic gives the raw per-colour values back.
    EXPECT_EQ(pixel(develop(per_colour_flat(), rggb(), method), 6, 3, 3),
              codes(0.5f, 0.25f, 0.125f));
  }
}

// Atomic, since the clip callback may run on several rows at once.
std::atomic<int> clip_calls{0};
std::atomic<std::size_t> clipped_pixels{0};
void set_to_half(float* rgb, std::size_t pixels) {
  ++clip_calls;
  clipped_pixels += pixels;
  for (std::size_t i = 0; i < pixels * 3; ++i) rgb[i] = 0.5f;
}

TEST(Demosaic, ClipRunsOncePerRowAfterConversionAndBeforeEncoding) {
  clip_calls = 0;
  clipped_pixels = 0;
  // Four rows of five pixels: the callback must run four times over 20 pixels in total.
  const Rect crop{1, 1, 5, 4};
  const Mosaic m = per_colour_flat();
  for (std::uint16_t s :
       develop(m, crop, m.whole(), with_colour_data(rggb()), M::mhc_clamped, set_to_half)) {
    // The clip sets everything to 0.5, and that value reaching the output proves it runs before
    // encoding.
    ASSERT_EQ(s, 48192);
  }
  EXPECT_EQ(clip_calls, 4);
  EXPECT_EQ(clipped_pixels, 20u);
  // Without colour data there is nothing to clip.
  (void)develop(m, crop, m.whole(), rggb(), M::mhc_clamped, set_to_half);
  EXPECT_EQ(clip_calls, 4);
}

void clamp_unit(float* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels * 3; ++i) rgb[i] = std::fmin(std::fmax(rgb[i], 0.0f), 1.0f);
}

TEST(Demosaic, SameResultOnOneThreadAndOnMany) {
  const Mosaic m = noise(203, 157, 11);
  const Rect crop{1, 2, 200, 150}, region{3, 2, 190, 140};
  const RawLayout layout = with_colour_data(layout_with(2, 2, "BGGR"));
  for (M method : kMethods) {
    std::vector<std::uint16_t> one;
    {
      // The limit holds only until this block ends; `many` then raises it to 8 for the second
      // development.
      tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
      one = develop(m, crop, region, layout, method, clamp_unit);
    }
    tbb::global_control many(tbb::global_control::max_allowed_parallelism, 8);
    EXPECT_EQ(develop(m, crop, region, layout, method, clamp_unit), one);
  }
}

TEST(Demosaic, RejectsWhatItCannotDevelopSafely) {
  const Mosaic m(8, 6, 0.5f);
  const Rect whole = m.whole();
  struct Case {
    const char* what;
    std::size_t samples;
    Rect crop, region;
    RawLayout layout;
    M method;
  };
  // Each case alone breaks one precondition; all must fail with `RawError::unsupported` instead of
  // reading out of range.
  const Case cases[] = {
      {"four-colour pattern", 48, whole, whole, layout_with(2, 2, "RGXB"), M::mhc_clamped},
      {"pattern larger than its record", 48, whole, whole, layout_with(13, 12, ""), M::mhc},
      {"unknown method", 48, whole, whole, rggb(), static_cast<M>(3)},
      {"crop past the right edge", 48, {1, 0, 8, 6}, whole, rggb(), M::mhc},
      {"crop past the bottom", 48, {0, 5, 8, 2}, whole, rggb(), M::mhc},
      {"empty crop", 48, {0, 0, 0, 6}, whole, rggb(), M::mhc},
      {"region past the sensor", 48, whole, {0, 0, 9, 6}, rggb(), M::mhc},
      {"empty region", 48, whole, {2, 2, 4, 0}, rggb(), M::mhc},
      {"mosaic shorter than the sensor", 47, whole, whole, rggb(), M::bilinear},
  };
  for (const Case& c : cases) {
    // The mosaic is cut to `samples`, so 47 samples against an 8 x 6 sensor test the short-mosaic
    // check.
    const auto out = demosaic(std::span(m.s).first(c.samples), 8, 6, c.crop, c.region, c.layout,
                              c.method, nullptr);
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error(), RawError::unsupported()) << c.what;
  }
}

// NaN compares unequal to itself, so two NaNs at the same place count as a match.
bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(DemosaicRows, VectorisedRowEqualsThePerPhotositeForm) {
  // Rows of noise with NaN here and there in their right half (so that both
  // vectors with and without NaN occur), interpolated from both column
  // parities and over lengths that leave partial vectors.
  Mosaic m = noise(80, 5, 3);
  // NaN in every seventh sample, but only past column 50 of each 80-wide row.
  for (std::size_t i = 0; i < m.s.size(); i += 7) {
    if (i % 80 > 50) m.s[i] = std::numeric_limits<float>::quiet_NaN();
  }
  // Five consecutive rows, the middle one being interpolated, as the 5 x 5 formulas need.
  const detail::Window5 rows{&m.s[0], &m.s[80], &m.s[160], &m.s[240], &m.s[320]};
  using detail::kDiagonal, detail::kGreen, detail::kHorizontal, detail::kOwn, detail::kVertical;
  // One entry per column parity; each gives where red, green and blue come from, e.g. on a red row
  // the first pixel is own red, green from `kGreen`, blue from the diagonals.
  const detail::RowPlan red_row{{{kOwn, kGreen, kDiagonal}, {kHorizontal, kOwn, kVertical}}};
  const detail::RowPlan blue_row{{{kVertical, kOwn, kHorizontal}, {kDiagonal, kGreen, kOwn}}};
  const std::array<float, 3> gains{1.5f, 0.75f, 2.25f};
  const std::array<float, 9> matrix{1.7f, -0.6f, -0.1f, -0.2f, 1.4f, -0.2f, 0.05f, -0.5f, 1.45f};
  const detail::ColourConversion colour{gains, matrix};
  for (M method : kMethods) {
    for (const auto& plan : {red_row, blue_row}) {
      for (std::int64_t x0 : {2, 3}) {
        // x1 = 5 gives only 2 or 3 pixels; 77 and 78 leave a partial vector at the end.
        for (std::int64_t x1 : {77, 78, 5}) {
          // Without and with the colour conversion folded in.
          for (const detail::ColourConversion* convert :
               {&colour, static_cast<decltype(&colour)>(nullptr)}) {
            // Both buffers start at -1, so any sample the row form writes beyond x1 - x0 pixels
            // would also show as a difference.
            std::vector<float> row(3 * 80, -1.0f), one(3 * 80, -1.0f);
            detail::interior_row(rows, x0, x1, method, plan, row.data(), convert);
            for (std::int64_t x = x0; x < x1; ++x) {
              // The plan entry alternates with x - x0, matching the row form's first pixel.
              detail::interior_pixel(rows, x, method, plan[static_cast<std::size_t>((x - x0) % 2)],
                                     one.data() + 3 * (x - x0));
            }
            // The per-pixel form converts afterwards; the row form folds the conversion in, and
            // the two must agree bit for bit.
            if (convert != nullptr) {
              detail::convert_colour_pixels(one.data(), static_cast<std::size_t>(x1 - x0), gains,
                                            matrix);
            }
            for (std::size_t i = 0; i < row.size(); ++i) {
              ASSERT_TRUE(same_float(row[i], one[i]))
                  << static_cast<int>(method) << " at " << i << (convert ? " converted" : "");
            }
          }
        }
      }
    }
  }
  // 101 pixels leave a partial vector for the row conversion.
  std::vector<float> a(m.s.begin(), m.s.begin() + 3 * 101), b = a;
  detail::convert_colour_row(a.data(), 101, gains, matrix);
  detail::convert_colour_pixels(b.data(), 101, gains, matrix);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_float(a[i], b[i])) << i;
}

}  // namespace
}  // namespace halvorn::raw
