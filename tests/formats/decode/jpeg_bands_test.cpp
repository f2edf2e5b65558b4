#include "formats/decode/jpeg_bands.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/decode/decode.h"
#include "formats/decode/fixtures.h"
#include "formats/decode/jpeg_entropy.h"
#include "formats/decode/jpeg_segments.h"

namespace halvorn::formats::picture_detail {
namespace {

// Smooth colour ramps with fine noise and sharp dots: chroma that differs
// between neighbouring rows, so that smoothing across a band's edge shows.
std::vector<unsigned char> busy_picture(int width, int height, int components) {
  std::vector<unsigned char> px(std::size_t(width) * height * components);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 28);
      const bool dot = (seed >> 8) % 97 == 0;
      for (int c = 0; c < components; ++c) {
        const double wave = 127 + 100 * std::sin(0.05 * x * (c + 1) + 0.11 * y * (3 - c));
        const int v = dot ? 255 : static_cast<int>(wave) + noise;
        px[(std::size_t(y) * width + x) * components + c] =
            static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
  }
  return px;
}

struct Shape {
  int h_samp = 1, v_samp = 1;  // luma sampling factors; 0 = gray
  int restart_rows = 0;        // restart marker every n MCU rows
  int restart_mcus = 0;        // or every n MCUs
  bool optimize = false;       // Huffman tables made for the picture
};

// Encoded with the libjpeg API, which (unlike TurboJPEG here) sets restart
// intervals, any sampling factors and optimised tables.
std::vector<unsigned char> encode_pixels(const std::vector<unsigned char>& px, int width,
                                         int height, const Shape& s, int quality = 90) {
  const bool gray = s.h_samp == 0;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = gray ? 1 : 3;
  c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!gray) {
    c.comp_info[0].h_samp_factor = s.h_samp;
    c.comp_info[0].v_samp_factor = s.v_samp;
  }
  c.restart_in_rows = s.restart_rows;
  c.restart_interval = static_cast<unsigned>(s.restart_mcus);
  c.optimize_coding = s.optimize ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  const int stride = width * c.input_components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(px.data()) + std::size_t(c.next_scanline) * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> out(buf, buf + size);
  std::free(buf);
  return out;
}

std::vector<unsigned char> encode(int width, int height, const Shape& s, int quality = 90) {
  return encode_pixels(busy_picture(width, height, s.h_samp == 0 ? 1 : 3), width, height, s,
                       quality);
}

// What the one-pass TurboJPEG decode gives, widened.
std::vector<std::uint16_t> one_pass(const std::vector<unsigned char>& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(),
                          width, 0, height, TJPF_RGB, TJFLAG_STOPONWARNING),
            0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  std::vector<std::uint16_t> out(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i) out[i] = static_cast<std::uint16_t>(rgb[i] * 257u);
  return out;
}

struct BandCase {
  std::string name;
  int width, height;
  Shape shape;
  bool banded = true;  // false: refused, the caller decodes in one pass
};

class JpegBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(JpegBands, GiveTheOnePassSamples) {
  const BandCase& c = GetParam();
  const auto jpeg = encode(c.width, c.height, c.shape);
  const auto want = one_pass(jpeg, c.width, c.height);
  for (unsigned bands : {2u, 3u, 5u, 16u}) {
    std::vector<std::uint16_t> got(want.size(), 0xABCD);
    const bool banded = decode_jpeg_bands(jpeg, bands, got.data(), false);
    ASSERT_EQ(banded, c.banded) << bands << " bands";
    if (!banded) continue;
    std::size_t first_bad = got.size();
    for (std::size_t i = 0; i < got.size() && first_bad == got.size(); ++i) {
      if (got[i] != want[i]) first_bad = i;
    }
    EXPECT_EQ(first_bad, got.size())
        << bands << " bands: first difference in row " << first_bad / (std::size_t(c.width) * 3);
  }
}

// Widths and heights that end inside an MCU; restart markers every row,
// every few rows, at intervals that do not line up with rows, and none at all
// (every sampling libjpeg makes, and tables made for the picture). With too
// few markers a band cannot start at its own data, and the file is left to
// the one-pass decode.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegBands,
    ::testing::Values(BandCase{"c420_plain", 301, 999, {2, 2, 0, 0}},
                      BandCase{"c420_plain_optimized", 333, 517, {2, 2, 0, 0, true}},
                      BandCase{"c422_plain", 250, 401, {2, 1, 0, 0}},
                      BandCase{"c440_plain", 247, 603, {1, 2, 0, 0}},
                      BandCase{"c411_plain", 203, 300, {4, 1, 0, 0}},
                      BandCase{"c444_plain", 299, 555, {1, 1, 0, 0}},
                      BandCase{"gray_plain", 211, 613, {0, 0, 0, 0}},
                      BandCase{"c420_restart_every_row", 301, 999, {2, 2, 1, 0}},
                      BandCase{"c420_restart_three_rows", 301, 1001, {2, 2, 3, 0}},
                      BandCase{"c420_restart_odd_mcus_short", 257, 1003, {2, 2, 0, 7}, false},
                      BandCase{"c420_restart_odd_mcus_tall", 257, 3001, {2, 2, 0, 7}},
                      BandCase{"c422_restart_every_row", 300, 777, {2, 1, 1, 0}},
                      BandCase{"c444_restart_every_row", 299, 555, {1, 1, 1, 0}},
                      BandCase{"c444_restart_odd_mcus", 123, 700, {1, 1, 0, 5}},
                      BandCase{"gray_restart_every_row", 211, 613, {0, 0, 1, 0}}),
    [](const auto& info) { return info.param.name; });

// A stream rebuilt from any MCU row decodes to the picture's rows from there
// down. The data is noise at quality 100 in rows of a few blocks, so that
// many rows start at or just after a stuffed 0xFF byte.
TEST(JpegRebuiltScan, EveryRowStartDecodesAsThePictureBelowIt) {
  constexpr int kW = 24, kH = 1600;
  std::vector<unsigned char> px(std::size_t(kW) * kH);
  std::uint32_t seed = 99;
  for (auto& v : px) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<unsigned char>(seed >> 24);
  }
  const auto jpeg = encode_pixels(px, kW, kH, {0, 0, 0, 0}, 100);
  const auto want = one_pass(jpeg, kW, kH);
  const auto scan = read_plain_scan(jpeg);
  ASSERT_TRUE(scan.has_value());
  const auto cuts = map_all_rows(*scan, jpeg);
  ASSERT_TRUE(cuts.has_value());
  ASSERT_EQ(cuts->size(), std::size_t{kH / 8 + 1});
  const auto segments = find_jpeg_segments(jpeg);
  ASSERT_TRUE(segments.has_value());
  int at_stuffing = 0;
  for (unsigned row = 1; row < kH / 8; ++row) {
    const EntropyPlace place = (*cuts)[row].place;
    at_stuffing += jpeg[place.byte] == 0xFF || jpeg[place.byte - 1] == 0x00;
    std::vector<unsigned char> stream(jpeg.begin(),
                                      jpeg.begin() + static_cast<long>(segments->entropy_start));
    const unsigned rest = kH - row * 8;
    stream[segments->frame_height_at] = static_cast<unsigned char>(rest >> 8);
    stream[segments->frame_height_at + 1] = static_cast<unsigned char>(rest & 0xFF);
    ASSERT_TRUE(rebuild_scan(*scan, jpeg, (*cuts)[row], cuts->back(), true, stream));
    const auto got = one_pass(stream, kW, static_cast<int>(rest));
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + std::ptrdiff_t(row) * 8 * kW * 3))
        << "from MCU row " << row;
  }
  EXPECT_GT(at_stuffing, 0) << "no row starts at a stuffed byte: the fixture shows nothing";
}

// A DC value at a band's start whose category no difference in the file
// needed: a table made for the picture has no code for it, and the file is
// left to the one-pass decode. Flat blocks whose level rises by one from
// block to block give differences of one category only.
TEST(JpegRebuiltScan, MissingDcCategoryLeavesTheFileToTheOnePassDecode) {
  constexpr int kW = 64, kH = 64;
  std::vector<unsigned char> px(std::size_t(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x)
      px[std::size_t(y) * kW + x] = static_cast<unsigned char>(96 + (y / 8) * 8 + x / 8);
  }
  std::vector<std::uint16_t> out(std::size_t(kW) * kH * 3);
  const auto made = encode_pixels(px, kW, kH, {0, 0, 0, 0, true}, 100);
  const auto scan = read_plain_scan(made);
  ASSERT_TRUE(scan.has_value());
  const auto cuts = map_all_rows(*scan, made);
  ASSERT_TRUE(cuts.has_value());
  std::vector<unsigned char> stream;
  EXPECT_FALSE(rebuild_scan(*scan, made, (*cuts)[5], cuts->back(), true, stream));
  EXPECT_FALSE(decode_jpeg_bands(made, 2, out.data(), false));
  // The standard tables code every category: the same picture is cut.
  const auto standard = encode_pixels(px, kW, kH, {0, 0, 0, 0}, 100);
  const auto want = one_pass(standard, kW, kH);
  ASSERT_TRUE(decode_jpeg_bands(standard, 2, out.data(), false));
  EXPECT_EQ(out, want);
}

// Through the loader: a picture large enough to be cut into bands, turned
// by its EXIF orientation, is the one-pass decode turned clockwise.
TEST(JpegBandsLoad, OrientedLargePictureEqualsTheTurnedOnePassDecode) {
  constexpr int kW = 1280, kH = 848;
  const auto jpeg = encode(kW, kH, {2, 2, 1, 0});
  const auto want = one_pass(jpeg, kW, kH);
  const auto path = fixtures::fresh_dir() / "turned.jpg";
  fixtures::write_bytes(path, jpeg);
  ASSERT_TRUE(fixtures::exiftool(path, "-n -Orientation=6"));
  const auto frame = load_picture(path);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width(), std::uint32_t{kH});
  ASSERT_EQ(frame->height(), std::uint32_t{kW});
  // Clockwise: source (x, y) lands at (H - 1 - y, x).
  std::size_t wrong = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const std::size_t to = (std::size_t(x) * kH + (kH - 1 - y)) * 3;
      const std::size_t from = (std::size_t(y) * kW + x) * 3;
      for (int c = 0; c < 3; ++c) wrong += frame->pixels()[to + c] != want[from + c];
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Without restart markers the bands cost a run through the data besides the
// decode, which pays only when another thread decodes beside the caller:
// alone in its arena the caller gives them up, unless told to band anyway.
TEST(JpegBandsPlain, GivenUpWhenNoOtherThreadIsFree) {
  constexpr int kW = 640, kH = 480;
  const auto jpeg = encode(kW, kH, {2, 2, 0, 0});
  const auto want = one_pass(jpeg, kW, kH);
  std::vector<std::uint16_t> got(want.size());
  tbb::task_arena alone(1);
  alone.execute([&] {
    EXPECT_FALSE(decode_jpeg_bands(jpeg, 2, got.data()));
    ASSERT_TRUE(decode_jpeg_bands(jpeg, 2, got.data(), false));
  });
  EXPECT_EQ(got, want);
}

// Plain files large enough for the loader to cut: whole, the one-pass
// samples; damaged, the one-pass decode's error word for word.
TEST(JpegBandsLoad, PlainFilesGiveTheOnePassSamplesOrError) {
  constexpr int kW = 1280, kH = 848;
  const auto good = encode(kW, kH, {2, 2, 0, 0});
  const auto dir = fixtures::fresh_dir();
  fixtures::write_bytes(dir / "whole.jpg", good);
  const auto frame = load_picture(dir / "whole.jpg");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const auto want = one_pass(good, kW, kH);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), frame->pixels().begin()));

  using Damage = void (*)(std::vector<unsigned char>&);
  const std::vector<std::pair<std::string, Damage>> damages = {
      {"cut at two thirds", [](auto& j) { j.resize(j.size() * 2 / 3); }},
      {"no end marker", [](auto& j) { j.resize(j.size() - 2); }},
      {"a marker inside the data",
       [](auto& j) {
         j[j.size() / 2] = 0xFF;
         j[j.size() / 2 + 1] = 0xD3;
       }},
      {"stray bytes before the end marker", [](auto& j) { j.insert(j.end() - 2, 10, 0x55); }},
  };
  std::vector<std::uint16_t> out(std::size_t(kW) * kH * 3);
  std::vector<unsigned char> rgb(std::size_t(kW) * kH * 3);
  for (const auto& [name, damage] : damages) {
    auto bytes = good;
    damage(bytes);
    tjhandle h = tjInitDecompress();
    const int rc =
        tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), rgb.data(), kW, 0,
                      kH, TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    const std::string one_pass_error = tjGetErrorStr2(h);
    tjDestroy(h);
    ASSERT_NE(rc, 0) << name << ": the one-pass decode takes it";
    EXPECT_FALSE(decode_jpeg_bands(bytes, 2, out.data(), false)) << name;
    const auto path = dir / "damaged.jpg";
    fixtures::write_bytes(path, bytes);
    const auto loaded = load_picture(path);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error(), one_pass_error) << name;
  }
}

TEST(JpegBandsRefuse, ProgressiveCmykTinyAndDamagedFiles) {
  auto jpeg = encode(300, 600, {2, 2, 1, 0});
  std::vector<std::uint16_t> out(std::size_t(300) * 600 * 3);
  // Cut short, or a restart marker's data damaged: the band that meets it
  // fails and the caller's one-pass decode words the error.
  auto cut = jpeg;
  cut.resize(cut.size() * 2 / 3);
  EXPECT_FALSE(decode_jpeg_bands(cut, 2, out.data()));
  EXPECT_FALSE(decode_jpeg_bands(std::span<const unsigned char>(jpeg.data(), 100), 2, out.data()));

  tjhandle h = tjInitCompress();
  const auto px = busy_picture(300, 600, 4);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(h, px.data(), 300, 0, 600, TJPF_CMYK, &buf, &size, TJSAMP_444, 90, 0), 0);
  EXPECT_FALSE(decode_jpeg_bands(std::span<const unsigned char>(buf, size), 2, out.data()));
  tjFree(buf);
  const auto rgb = busy_picture(300, 600, 3);
  buf = nullptr;
  ASSERT_EQ(tjCompress2(h, rgb.data(), 300, 0, 600, TJPF_RGB, &buf, &size, TJSAMP_420, 90,
                        TJFLAG_PROGRESSIVE),
            0);
  EXPECT_FALSE(decode_jpeg_bands(std::span<const unsigned char>(buf, size), 2, out.data()));
  tjFree(buf);
  tjDestroy(h);
}

}  // namespace
}  // namespace halvorn::formats::picture_detail
