#include "formats/decode/jpeg_bands.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/decode/decode.h"
#include "formats/decode/fixtures.h"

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
};

// Encoded with the libjpeg API, which (unlike TurboJPEG here) sets restart
// intervals.
std::vector<unsigned char> encode(int width, int height, const Shape& s, int quality = 90) {
  const bool gray = s.h_samp == 0;
  const auto px = busy_picture(width, height, gray ? 1 : 3);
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
  for (unsigned bands : {2u, 3u, 5u}) {
    std::vector<std::uint16_t> got(want.size(), 0xABCD);
    const bool banded = decode_jpeg_bands(jpeg, bands, got.data());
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

// Heights that end inside an MCU row; restart markers every row, every few
// rows, and at intervals that do not line up with rows at all. Without
// markers (or with too few) a band cannot start at its own data, and the
// file is left to the one-pass decode.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegBands,
    ::testing::Values(BandCase{"c420_plain", 301, 999, {2, 2, 0, 0}},
                      BandCase{"c420_restart_every_row", 301, 999, {2, 2, 1, 0}},
                      BandCase{"c420_restart_three_rows", 301, 1001, {2, 2, 3, 0}},
                      BandCase{"c420_restart_odd_mcus_short", 257, 1003, {2, 2, 0, 7}, false},
                      BandCase{"c420_restart_odd_mcus_tall", 257, 3001, {2, 2, 0, 7}},
                      BandCase{"c422_restart_every_row", 300, 777, {2, 1, 1, 0}},
                      BandCase{"c444_plain", 299, 555, {1, 1, 0, 0}},
                      BandCase{"c444_restart_every_row", 299, 555, {1, 1, 1, 0}},
                      BandCase{"c444_restart_odd_mcus", 123, 700, {1, 1, 0, 5}},
                      BandCase{"gray_plain", 211, 613, {0, 0, 0, 0}},
                      BandCase{"gray_restart_every_row", 211, 613, {0, 0, 1, 0}}),
    [](const auto& info) { return info.param.name; });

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
