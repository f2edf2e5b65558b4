#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "formats/encode/encode_test_support.h"
#include "formats/encode/jpeg.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using encode_testing::test_picture;

struct Header {
  int width = 0, height = 0, subsampling = -1;
};

Header read_header(const Bytes& jpeg) {
  Header h;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsampling,
                                &colorspace),
            0);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
  tjDestroy(tj);
  return h;
}

Bytes encode(const std::vector<std::uint16_t>& px, std::uint32_t w, std::uint32_t h, int q) {
  auto r = encode_jpeg(px, w, h, q);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : Bytes{};
}

TEST(JpegWriter, ChromaIsSubsampledBelowQualityNinety) {
  const auto px = test_picture(64, 48);
  struct Case {
    int quality;
    int subsampling;
  } cases[] = {{1, TJSAMP_420},  {89, TJSAMP_420},  {90, TJSAMP_444},
               {93, TJSAMP_444}, {100, TJSAMP_444}, {0, TJSAMP_420}};
  for (const auto& c : cases) {
    const Header h = read_header(encode(px, 64, 48, c.quality));
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 48);
    EXPECT_EQ(h.subsampling, c.subsampling) << c.quality;
  }
  EXPECT_EQ(kDefaultJpegQuality, 93);
}

TEST(JpegWriter, QualityOutsideTheRangeIsClamped) {
  const auto px = test_picture(40, 30);
  const Bytes q1 = encode(px, 40, 30, 1);
  EXPECT_EQ(encode(px, 40, 30, 0), q1);
  EXPECT_EQ(encode(px, 40, 30, -20), q1);
  EXPECT_EQ(encode(px, 40, 30, 250), encode(px, 40, 30, 100));
  EXPECT_NE(q1, encode(px, 40, 30, 2));
}

TEST(JpegWriter, OnlyTheHighByteOfEachSampleCounts) {
  auto px = test_picture(33, 17);
  auto floor = px;
  for (auto& s : floor) s &= 0xff00;
  auto ceiling = px;
  for (auto& s : ceiling) s |= 0x00ff;
  EXPECT_EQ(encode(floor, 33, 17, 93), encode(ceiling, 33, 17, 93));

  // A flat 0x12ff decodes to 0x12 (no rounding up to 0x13).
  std::vector<std::uint16_t> flat(16 * 16 * 3, 0x12ff);
  const Bytes jpeg = encode(flat, 16, 16, 100);
  Bytes rgb(16 * 16 * 3);
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 16, 0, 16, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  for (auto v : rgb) ASSERT_EQ(v, 0x12);
}

TEST(JpegWriter, RefusesSizesItCannotHoldAndWrongCounts) {
  const std::vector<std::uint16_t> wide(std::size_t{70000} * 3, 100);
  auto r = encode_jpeg(wide, 70000, 1, 93);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("70000 x 1"));
  EXPECT_FALSE(encode_jpeg(wide, 1, 70000, 93).has_value());
  EXPECT_FALSE(encode_jpeg(wide, 100, 100, 93).has_value());
}

}  // namespace
}  // namespace halvorn::formats
