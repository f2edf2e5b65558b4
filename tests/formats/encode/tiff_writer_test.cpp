/*
 * Tests the TIFF encoder two ways: by parsing its output by hand, and by reading it back with
 * libtiff and the tiffinfo tool. Small little-endian readers and directory() decode the first IFD
 * into (tag, Entry) pairs, which the tests check for the exact tag set, strip layout, sample
 * encoding and resolution values. read_with_libtiff fills a ReadBack with the fields and pixels
 * libtiff reports. encode() wraps encode_tiff so that a failure is reported and yields empty
 * bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <map>

#include "formats/encode/encode_test_support.h"
#include "formats/encode/tiff.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using encode_testing::test_picture;

// Reads a little-endian 16-bit value at byte offset at, with no bounds check, so callers must stay
// inside b.
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Joins two 16-bit halves, low half first, as 'II' byte order stores them.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{le16(b, at)} | (std::uint32_t{le16(b, at + 2)} << 16);
}

// One 12-byte IFD entry without its tag: the field type, the value count and the 4-byte value
// field.
struct Entry {
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // inline value or offset
};

// The first directory, tag by tag, in file order.
std::vector<std::pair<std::uint16_t, Entry>> directory(const Bytes& tiff) {
  std::vector<std::pair<std::uint16_t, Entry>> out;
  // The first IFD's offset sits at byte 4 of the header. Each entry is 12 bytes and follows a
  // 2-byte entry count.
  const std::uint32_t ifd = le32(tiff, 4);
  const std::uint16_t n = le16(tiff, ifd);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t at = ifd + 2 + 12u * i;
    Entry e{le16(tiff, at + 2), le32(tiff, at + 4), 0};
    // A single SHORT (type 3) fills only the first two bytes of the value field, so only those are
    // read. Every other entry is read as a full 32-bit value or offset.
    e.value = (e.type == 3 && e.count == 1) ? le16(tiff, at + 8) : le32(tiff, at + 8);
    out.emplace_back(le16(tiff, at), e);
  }
  // The 4 bytes after the last entry hold the next-IFD offset, and 0 there means no second image.
  EXPECT_EQ(le32(tiff, ifd + 2 + 12u * n), 0u) << "one image only";
  return out;
}

Bytes encode(const std::vector<std::uint16_t>& px, std::uint32_t w, std::uint32_t h, bool sixteen,
             TiffCompression c = TiffCompression::deflate) {
  auto r = encode_tiff(px, w, h, sixteen, c);
  EXPECT_TRUE(r.has_value()) << r.error();
  // On failure the test is already marked failed. Returning empty bytes lets it go on instead of
  // dereferencing an empty result.
  return r ? std::move(*r) : Bytes{};
}

TEST(TiffWriter, RowsPerStripReachOneMillionBytes) {
  struct Case {
    std::uint32_t width;
    bool sixteen;
    std::uint32_t rows;
  } cases[] = {{6000, true, 28},    {6000, false, 56}, {1, true, 166667}, {1, false, 333334},
               {1000000, false, 1}, {300000, true, 1}, {55556, false, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(tiff_rows_per_strip(c.width, c.sixteen), c.rows) << c.width << " " << c.sixteen;
  }
}

TEST(TiffWriter, HoldsExactlyTheChosenTags) {
  for (bool sixteen : {true, false}) {
    // 6000 x 60 spans several strips: 28 rows per strip at 16 bits means 3 strips, and 56 rows at
    // 8 bits means 2.
    const auto tiff = encode(test_picture(6000, 60, 2), 6000, 60, sixteen);
    ASSERT_GE(tiff.size(), 8u);
    EXPECT_EQ(tiff[0], 'I');
    EXPECT_EQ(tiff[1], 'I');
    // 'II' marks little-endian order and 42 is the TIFF magic number.
    EXPECT_EQ(le16(tiff, 2), 42);
    const auto dir = directory(tiff);
    std::vector<std::uint16_t> tags;
    for (const auto& [tag, e] : dir) tags.push_back(tag);
    // The tags must appear in ascending order, and no other tag may be written.
    EXPECT_THAT(tags, ::testing::ElementsAre(256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283,
                                             317, 339));
    std::map<std::uint16_t, Entry> by_tag(dir.begin(), dir.end());
    const std::uint32_t rows = sixteen ? 28 : 56;
    const std::uint32_t strips = (60 + rows - 1) / rows;
    EXPECT_EQ(by_tag[256].value, 6000u);
    EXPECT_EQ(by_tag[257].value, 60u);
    EXPECT_EQ(by_tag[258].count, 3u);
    // Three 16-bit values take 6 bytes, more than the 4-byte value field holds, so value is an
    // offset to them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le16(tiff, by_tag[258].value + 2 * i), sixteen ? 16 : 8);
    EXPECT_EQ(by_tag[259].value, 8u);
    EXPECT_EQ(by_tag[262].value, 2u);
    // Tags 273 and 279 hold one value per strip.
    EXPECT_EQ(by_tag[273].count, strips);
    EXPECT_EQ(by_tag[277].value, 3u);
    EXPECT_EQ(by_tag[278].value, rows);
    EXPECT_EQ(by_tag[279].count, strips);
    for (std::uint16_t res : {282, 283}) {
      // Both resolutions are RATIONAL (type 5), stored out of line as numerator then denominator,
      // and both are expected to be 1.
      EXPECT_EQ(by_tag[res].type, 5);
      EXPECT_EQ(le32(tiff, by_tag[res].value), 1u);
      EXPECT_EQ(le32(tiff, by_tag[res].value + 4), 1u);
    }
    EXPECT_EQ(by_tag[317].value, 1u);
    EXPECT_EQ(by_tag[339].count, 3u);
    // Each of the three samples is marked with 1, which the libtiff test reads as
    // SAMPLEFORMAT_UINT.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le16(tiff, by_tag[339].value + 2 * i), 1);
  }
}

// With no compression, 16-bit samples are stored low byte first, and 8-bit output keeps only each
// sample's high byte. So 0x1234 becomes 34 12 or 0x12, 0x12ff becomes ff 12 or 0x12, and 0x0001
// becomes 01 00 or 0x00.
TEST(TiffWriter, UncompressedSamplesAreLittleEndianOrHighBytes) {
  const std::vector<std::uint16_t> px = {0x1234, 0x12ff, 0x0001};
  auto sixteen = encode(px, 1, 1, true, TiffCompression::none);
  const auto entries = directory(sixteen);
  std::map<std::uint16_t, Entry> dir(entries.begin(), entries.end());
  EXPECT_EQ(dir[259].value, 1u);
  // A 1 x 1 RGB image fits in one strip of 3 samples x 2 bytes = 6 bytes. The single count fits
  // inline, so value is the count itself.
  EXPECT_EQ(dir[279].value, 6u);
  EXPECT_EQ(Bytes(sixteen.begin() + dir[273].value, sixteen.begin() + dir[273].value + 6),
            (Bytes{0x34, 0x12, 0xff, 0x12, 0x01, 0x00}));

  auto eight = encode(px, 1, 1, false, TiffCompression::none);
  const auto entries8 = directory(eight);
  std::map<std::uint16_t, Entry> dir8(entries8.begin(), entries8.end());
  EXPECT_EQ(dir8[279].value, 3u);
  EXPECT_EQ(Bytes(eight.begin() + dir8[273].value, eight.begin() + dir8[273].value + 3),
            (Bytes{0x12, 0x12, 0x00}));
}

// Fields default to zero, so a tag libtiff does not report stays 0. has_unit starts true and is
// overwritten by the lookup.
struct ReadBack {
  std::uint32_t width = 0, height = 0, rows_per_strip = 0;
  std::uint16_t bits = 0, samples_per_pixel = 0, compression = 0, photometric = 0, planar = 0;
  std::uint16_t predictor = 0, sample_format = 0;
  float xres = 0, yres = 0;
  bool has_unit = true;
  std::vector<std::uint16_t> pixels;
};

ReadBack read_with_libtiff(const std::filesystem::path& path) {
  ReadBack r;
  TIFF* tif =
      TIFFOpen(path.string().c_str(), "rc");  // no strip chopping: report the file as written
  EXPECT_NE(tif, nullptr);
  if (tif == nullptr) return r;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &r.bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &r.samples_per_pixel);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &r.photometric);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &r.rows_per_strip);
  // The planar tag is not among the written tags, so the defaulted getter supplies libtiff's
  // default instead of leaving 0.
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &r.planar);
  TIFFGetField(tif, TIFFTAG_PREDICTOR, &r.predictor);
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &r.sample_format);
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &r.xres);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &r.yres);
  std::uint16_t unit = 0;
  // TIFFGetField returns 1 only when the tag is present. The writer's tag list has no resolution
  // unit, so this is expected to be false.
  r.has_unit = TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) == 1;
  const std::size_t per_row = std::size_t{r.width} * 3;
  // TIFFScanlineSize gives the byte size of one decoded row for the file's own width and bit
  // depth.
  std::vector<std::uint8_t> line(TIFFScanlineSize(tif));
  for (std::uint32_t y = 0; y < r.height; ++y) {
    EXPECT_EQ(TIFFReadScanline(tif, line.data(), y, 0), 1);
    for (std::size_t i = 0; i < per_row; ++i) {
      // 16-bit samples are rebuilt low byte first, and 8-bit samples are widened as they are.
      r.pixels.push_back(r.bits == 16
                             ? static_cast<std::uint16_t>(line[2 * i] | (line[2 * i + 1] << 8))
                             : line[i]);
    }
  }
  TIFFClose(tif);
  return r;
}

TEST(TiffWriter, LibtiffAndTiffinfoReadItBack) {
  struct Case {
    std::uint32_t width, height;
    bool sixteen;
    TiffCompression compression;
  } cases[] = {{1, 1, true, TiffCompression::deflate},
               {1000, 400, true, TiffCompression::deflate},  // several strips, the last short
               {1000, 400, false, TiffCompression::deflate},
               {333, 3011, false, TiffCompression::none},
               {37, 5, true, TiffCompression::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.sixteen);
    const auto px = test_picture(c.width, c.height, c.height);
    const auto path = encode_testing::scratch_path("readback.tif");
    encode_testing::write_file(path, encode(px, c.width, c.height, c.sixteen, c.compression));

    const ReadBack r = read_with_libtiff(path);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.bits, c.sixteen ? 16 : 8);
    EXPECT_EQ(r.samples_per_pixel, 3);
    EXPECT_EQ(r.compression, c.compression == TiffCompression::deflate ? COMPRESSION_ADOBE_DEFLATE
                                                                       : COMPRESSION_NONE);
    EXPECT_EQ(r.photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(r.planar, PLANARCONFIG_CONTIG);
    // Strip chopping was turned off, so the strip height libtiff reports must match the writer's
    // own formula.
    EXPECT_EQ(r.rows_per_strip, tiff_rows_per_strip(c.width, c.sixteen));
    // libtiff knows the Predictor tag only for codecs that use it.
    if (c.compression == TiffCompression::deflate) {
      EXPECT_EQ(r.predictor, PREDICTOR_NONE);
    }
    EXPECT_EQ(r.sample_format, SAMPLEFORMAT_UINT);
    EXPECT_EQ(r.xres, 1.0f);
    EXPECT_EQ(r.yres, 1.0f);
    EXPECT_FALSE(r.has_unit);
    if (c.sixteen) {
      EXPECT_EQ(r.pixels, px);
    } else {
      // 8-bit files keep each sample's high byte, so the expected pixels are the inputs shifted
      // right by 8.
      std::vector<std::uint16_t> high(px.size());
      for (std::size_t i = 0; i < px.size(); ++i) high[i] = px[i] >> 8;
      EXPECT_EQ(r.pixels, high);
    }

    // With -D, tiffinfo also reads the image data, so problems in the strips show up in its
    // output.
    const auto info = encode_testing::run_command("tiffinfo -D " + encode_testing::quoted(path));
    EXPECT_EQ(info.status, 0) << info.output;
    if (c.compression == TiffCompression::deflate) {
      EXPECT_THAT(info.output, ::testing::Not(::testing::HasSubstr("Warning")));
    }
    EXPECT_THAT(info.output, ::testing::Not(::testing::HasSubstr("Error")));
  }
}

TEST(TiffWriter, RefusesAWrongSampleCount) {
  // 49 samples, where a 4 x 4 RGB image needs 48.
  const std::vector<std::uint16_t> px(4 * 4 * 3 + 1);
  auto r = encode_tiff(px, 4, 4, true, TiffCompression::deflate);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("4 x 4"));
  // A zero width with no samples matches the 0 x 5 x 3 = 0 sample count, so this refusal comes
  // from the empty size itself.
  EXPECT_FALSE(encode_tiff({}, 0, 5, true, TiffCompression::deflate).has_value());
}

}  // namespace
}  // namespace halvorn::formats
