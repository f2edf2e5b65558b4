/*
 * These tests check the byte layout of the RawLayout and RawMeta records: where each field lands,
 * how the bytes round-trip, and how the capture time is cut. They also check what the layout
 * derives from its fields: the colour-mosaic and Bayer checks, colour lookups past the stored
 * pattern, and which rectangle frames the picture. A last test pins the display text of each
 * RawError kind. Every pattern test builds its layout through with_pattern on a fixed 100 by 80
 * sensor, so any expectation about the whole sensor uses those numbers.
 */
#include "raw/records.h"

#include <gtest/gtest.h>

#include "support/raw_layout.h"

namespace halvorn::raw {
namespace {

// The sensor is always 100 by 80 here, which is why frame_rect falls back to {0, 0, 100, 80} in
// FrameRectangle.
RawLayout with_pattern(std::uint32_t pw, std::uint32_t ph, std::initializer_list<int> cells) {
  return halvorn::testing::mosaic_layout(100, 80, pw, ph, cells);
}

TEST(RawRecords, LayoutOffsetsAreFixed) {
  RawLayout l = RawLayout::preset();
  // Four distinct bytes make the byte order visible: b[0] being 0x04 shows the lowest byte is
  // stored first.
  l.width = 0x01020304;
  l.height = 7;
  l.mosaic_a = 1;
  l.mosaic_b = 1;
  l.own_demosaic = 1;
  l.first = {true, 1, 2, 3, 4};
  l.second = {true, 5, 6, 7, 8};
  l.pattern_width = 2;
  l.pattern_height = 2;
  l.pattern[0] = 0;
  l.pattern[1] = 1;
  l.pattern[2] = 1;
  l.pattern[3] = 2;
  l.white = {16383, 16383, 16383, 16000};
  l.black = {512, 511, 510, 509};
  l.colour_present = 1;
  l.colour[0] = 2.0f;
  l.colour[4] = 1.5f;     // matrix[0][0]
  l.colour[14] = -0.25f;  // matrix[2][2]
  l.orientation = 6;
  const RawLayoutBytes b = l.to_bytes();
  EXPECT_EQ(bytes::get_u32(b, 0), 0x01020304u);
  EXPECT_EQ(b[0], 0x04);  // little-endian
  EXPECT_EQ(bytes::get_u32(b, 4), 7u);
  EXPECT_EQ(bytes::get_u32(b, 16), 1u);
  EXPECT_EQ(bytes::get_u32(b, 20), 1u);
  EXPECT_EQ(bytes::get_u32(b, 24), 1u);
  // The first rectangle's last value (4) sits at 36 and the second's (8) at 56. They are 20 bytes
  // apart, one flag and four u32 values each.
  EXPECT_EQ(bytes::get_u32(b, 36), 4u);
  EXPECT_EQ(bytes::get_u32(b, 40), 1u);
  EXPECT_EQ(bytes::get_u32(b, 56), 8u);
  EXPECT_EQ(bytes::get_u32(b, 60), 2u);
  // Pattern cells take one byte each from offset 68, so cell 3 is the byte at 71.
  EXPECT_EQ(b[68 + 3], 2);
  // White and black levels are stored as floats even though they are given as integers. The fourth
  // white value at 224 is followed directly by the first black value at 228.
  EXPECT_EQ(bytes::get_f32(b, 224), 16000.0f);
  EXPECT_EQ(bytes::get_f32(b, 228), 512.0f);
  EXPECT_EQ(bytes::get_u32(b, 244), 1u);
  // The colour array is floats from 248, with element i at 248 + 4i. Elements 0 to 3 are gains and
  // the matrix follows, so colour[4] lands at 264 and colour[14] at 304. Orientation comes right
  // after the sixteen floats, at 312.
  EXPECT_EQ(bytes::get_f32(b, 248), 2.0f);
  EXPECT_EQ(bytes::get_f32(b, 260), 1.0f);  // preset fourth gain, never read
  EXPECT_EQ(bytes::get_f32(b, 264), 1.5f);
  EXPECT_EQ(bytes::get_f32(b, 304), -0.25f);
  EXPECT_EQ(bytes::get_u32(b, 312), 6u);

  const RawLayout back = RawLayout::from_bytes(b);
  // Reading the bytes back and writing them again must give the same bytes. That includes the
  // preset fourth gain, which no setter touched.
  EXPECT_EQ(back.to_bytes(), b);
  // matrix(2, 2) reads colour[14], which fits rows four floats wide starting at colour[4].
  EXPECT_EQ(back.matrix(0, 0), 1.5f);
  EXPECT_EQ(back.matrix(2, 2), -0.25f);
  EXPECT_EQ(back.gain(0), 2.0f);
}

TEST(RawRecords, PresetLayout) {
  const RawLayoutBytes b = RawLayout::preset().to_bytes();
  // The preset sets all four gains to 1.0, orientation to 1 and width to 0.
  for (std::size_t at : {248u, 252u, 256u, 260u}) EXPECT_EQ(bytes::get_f32(b, at), 1.0f);
  EXPECT_EQ(bytes::get_u32(b, 312), 1u);
  EXPECT_EQ(bytes::get_u32(b, 0), 0u);
}

TEST(RawRecords, MetaOffsetsAndCaptureTime) {
  RawMeta m;
  m.width = 6000;
  m.height = 4000;
  m.orientation = 8;
  m.iso = 1600;
  m.exposure_num = 1;
  m.exposure_den = 250;
  m.fnumber_num = 28;
  m.fnumber_den = 10;
  m.set_capture_time("2026:08:12 23:14:05");
  RawMetaBytes b{};
  m.to_bytes(b);
  EXPECT_EQ(bytes::get_u32(b, 8), 8u);
  EXPECT_EQ(bytes::get_u32(b, 20), 250u);
  EXPECT_EQ(bytes::get_u32(b, 28), 10u);
  // The 19-byte capture time starts at offset 32 of the meta record.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.data() + 32), 19),
            "2026:08:12 23:14:05");
  const RawMeta back = RawMeta::from_bytes(b);
  EXPECT_EQ(back.capture_time_bytes(), "2026:08:12 23:14:05");

  // A field filled to its end has no terminator; a cut never splits UTF-8.
  RawMeta full;
  // The field holds 32 bytes, so 40 characters are cut to 32 with no terminator left.
  full.set_capture_time(std::string(40, 'x'));
  EXPECT_EQ(full.capture_time_bytes().size(), 32u);
  RawMeta cut;
  // Thirty-one bytes plus a two-byte UTF-8 character make 33 bytes. The character would straddle
  // the 32-byte limit, so it is dropped whole and 31 bytes remain.
  cut.set_capture_time(std::string(31, 'a') + "\xd0\xb6");
  EXPECT_EQ(cut.capture_time_bytes(), std::string(31, 'a'));
}

// A colour mosaic needs a nonzero pattern width and a nonzero mosaic_b. Clearing either one is
// enough to fail.
TEST(RawRecords, ColourMosaicNeedsPatternWidth) {
  RawLayout l = with_pattern(2, 2, {0, 1, 1, 2});
  EXPECT_TRUE(l.is_colour_mosaic());
  l.pattern_width = 0;
  EXPECT_FALSE(l.is_colour_mosaic());
  l = with_pattern(2, 2, {0, 1, 1, 2});
  l.mosaic_b = 0;
  EXPECT_FALSE(l.is_colour_mosaic());
}

// Accepted cells hold one red (0), one blue (2) and two greens (1) on a diagonal of a 2 by 2 cell.
// Larger patterns pass only if they repeat that cell with period 2. Colour 3 fails, and so do
// greens side by side.
TEST(RawRecords, BayerTest) {
  struct Case {
    const char* name;
    std::uint32_t pw, ph;
    std::initializer_list<int> cells;
    bool bayer;
  };
  const Case cases[] = {
      {"rggb", 2, 2, {0, 1, 1, 2}, true},
      {"bggr", 2, 2, {2, 1, 1, 0}, true},
      {"grbg", 2, 2, {1, 0, 2, 1}, true},
      {"gbrg", 2, 2, {1, 2, 0, 1}, true},
      {"two reds", 2, 2, {0, 1, 1, 0}, false},
      {"greens in a row", 2, 2, {1, 1, 0, 2}, false},
      {"empty", 0, 0, {}, false},
      {"4x2 repeating rggb", 4, 2, {0, 1, 0, 1, 1, 2, 1, 2}, true},
      {"fourth colour", 2, 2, {0, 1, 3, 2}, false},
      // An X-Trans-like 6 x 6 cell does not repeat with period 2.
      {"6x6 xtrans",
       6,
       6,
       {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
        1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_pattern(c.pw, c.ph, c.cells).is_bayer(), c.bayer) << c.name;
  }
  // A 13 by 12 pattern is 156 cells. is_bayer rejects it, and colour_at answers 0 rather than
  // reading past the stored cells.
  RawLayout huge = with_pattern(2, 2, {0, 1, 1, 2});
  huge.pattern_width = 13;
  huge.pattern_height = 12;  // 156 cells: more than the record holds
  EXPECT_FALSE(huge.is_bayer());
  EXPECT_EQ(huge.colour_at(5, 5), 0);
}

// The second rectangle wins when present, then the first, then the whole sensor.
TEST(RawRecords, FrameRectangle) {
  RawLayout l = with_pattern(2, 2, {0, 1, 1, 2});
  EXPECT_EQ(l.frame_rect(), (Rect{0, 0, 100, 80}));
  l.first = {true, 4, 2, 90, 70};
  EXPECT_EQ(l.frame_rect(), (Rect{4, 2, 90, 70}));
  l.second = {true, 6, 4, 80, 60};
  EXPECT_EQ(l.frame_rect(), (Rect{6, 4, 80, 60}));
  l.first.present = false;
  EXPECT_EQ(l.frame_rect(), (Rect{6, 4, 80, 60}));
}

TEST(RawRecords, ErrorTexts) {
  // Each kind adds its own prefix; unsupported has a fixed text of its own.
  EXPECT_EQ(RawError::unavailable("no candidates").display(),
            "raw decoder library is not available: no candidates");
  EXPECT_EQ(RawError::raw("damaged").display(), "raw: damaged");
  EXPECT_EQ(RawError::unsupported().display(), "raw: unsupported image structure");
  EXPECT_EQ(RawError::darks("x").display(), "raw darks: x");
  EXPECT_EQ(RawError::hot_map("y").display(), "raw hot map: y");
  EXPECT_EQ(RawError::io("No such file or directory").display(), "io: No such file or directory");
}

}  // namespace
}  // namespace halvorn::raw
