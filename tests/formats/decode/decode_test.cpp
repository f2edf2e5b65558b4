/*
 * Exercises how pictures are probed and loaded in JPEG, PNG, TIFF and BMP: the format comes from
 * the extension alone, the orientation is turned upright, samples are widened to interleaved
 * 16-bit RGB, and damaged or lying files are refused. Fixture writers put small files of chosen
 * layouts into fresh_dir(). Each test then calls probe() for header facts (size after orientation,
 * kind, capture metadata) and load_picture() for the decoded Frame, and reads pixels back through
 * px(). Both calls return an expected-like result whose error is text, matched exactly or by
 * substring. Several tests also edit fixture bytes by hand, patching header fields and recomputing
 * checksums, so that only the field under test lies.
 */
#include "formats/decode/decode.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "formats/decode/fixtures.h"

namespace halvorn::formats {
namespace {

using core::InputKind;
using ::testing::HasSubstr;
using namespace halvorn::formats::fixtures;
using Px = std::array<std::uint16_t, 3>;

// Frames hold interleaved 16-bit RGB stored row by row, so pixel (x, y) starts at (y * width + x)
// * 3. The index is widened to size_t before multiplying so that it cannot wrap in 32 bits.
Px px(const core::Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * f.width() + x) * 3;
  return {f.pixels()[i], f.pixels()[i + 1], f.pixels()[i + 2]};
}

// Appends the value in the machine's own byte order via memcpy; store_f32 does the same for
// floats. The resulting bytes are handed to the fixture writers as raw samples.
void store16(std::vector<unsigned char>& v, std::uint16_t s) {
  unsigned char b[2];
  std::memcpy(b, &s, 2);
  v.insert(v.end(), b, b + 2);
}

void store_f32(std::vector<unsigned char>& v, float s) {
  unsigned char b[4];
  std::memcpy(b, &s, 4);
  v.insert(v.end(), b, b + 4);
}

// --- format from the name -------------------------------------------------

TEST(PictureKind, ComesFromTheExtensionAlone) {
  // Only the last extension counts, and case is ignored. jpg, jpeg, tif, tiff, png and bmp are
  // known. A name that is only an extension (".jpg"), ends in a dot, or has a known extension
  // followed by another such as .bak gives no kind, and neither does .jpe.
  const std::vector<std::pair<std::string, std::optional<InputKind>>> cases = {
      {"IMG_0001.JPG", InputKind::jpeg},
      {"a.Jpeg", InputKind::jpeg},
      {"x.TIF", InputKind::tiff},
      {"dir/y.tiff", InputKind::tiff},
      {"p.PnG", InputKind::png},
      {"b.bmp", InputKind::bmp},
      {"a.b.c.jpg", InputKind::jpeg},
      {"z.webp", std::nullopt},
      {"z.gif", std::nullopt},
      {"noextension", std::nullopt},
      {".jpg", std::nullopt},
      {"photo.jpg.bak", std::nullopt},
      {"photo.", std::nullopt},
      {"x.jpe", std::nullopt},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(picture_kind(name), kind) << name;
  }
}

TEST(PictureProbe, RefusesNamesWithoutPictureExtension) {
  const auto dir = fresh_dir();
  write_jpeg(dir / "a.jpg", 8, 8, std::vector<unsigned char>(8 * 8 * 3, 90));
  // Each copy holds a valid JPEG, so the refusal comes from the name alone. The message says
  // "unsupported format", and for webp it also names the extension.
  for (const char* name : {"z.webp", "z.gif", "noextension"}) {
    std::filesystem::copy_file(dir / "a.jpg", dir / name);
    const auto info = probe(dir / name);
    ASSERT_FALSE(info.has_value()) << name;
    EXPECT_THAT(info.error(), HasSubstr("unsupported format")) << name;
    EXPECT_FALSE(load_picture(dir / name).has_value()) << name;
  }
  EXPECT_THAT(probe(dir / "z.webp").error(), HasSubstr("webp"));
}

// Each file holds one format under another format's extension. With no content sniffing, the
// decoder picked by the extension fails, and its name (JPEG, PNG, TIFF or BMP) appears in both the
// probe error and the load error.
TEST(PictureProbe, ContentIsNotSniffed) {
  const auto dir = fresh_dir();
  write_png(dir / "png.jpg", 4, 4, 0, 8, std::vector<unsigned char>(16, 128));
  write_jpeg(dir / "jpeg.png", 8, 8, std::vector<unsigned char>(8 * 8 * 3, 90));
  write_jpeg(dir / "jpeg.tif", 8, 8, std::vector<unsigned char>(8 * 8 * 3, 90));
  write_jpeg(dir / "jpeg.bmp", 8, 8, std::vector<unsigned char>(8 * 8 * 3, 90));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png.jpg", "JPEG"}, {"jpeg.png", "PNG"}, {"jpeg.tif", "TIFF"}, {"jpeg.bmp", "BMP"}};
  for (const auto& [name, decoder] : cases) {
    const auto info = probe(dir / name);
    ASSERT_FALSE(info.has_value()) << name;
    EXPECT_THAT(info.error(), HasSubstr(decoder)) << name;
    const auto frame = load_picture(dir / name);
    ASSERT_FALSE(frame.has_value()) << name;
    EXPECT_THAT(frame.error(), HasSubstr(decoder)) << name;
  }
}

// A missing file gives the system's own error text, checked here by its "No such file" wording,
// for every format and for both calls.
TEST(PictureProbe, MissingFileGivesTheSystemText) {
  const auto dir = fresh_dir();
  for (const char* name : {"gone.jpg", "gone.png", "gone.tif", "gone.bmp"}) {
    const auto info = probe(dir / name);
    ASSERT_FALSE(info.has_value());
    EXPECT_THAT(info.error(), HasSubstr("No such file")) << name;
    const auto frame = load_picture(dir / name);
    ASSERT_FALSE(frame.has_value());
    EXPECT_THAT(frame.error(), HasSubstr("No such file")) << name;
  }
}

// --- orientation ------------------------------------------------------------

// Sets the value of the Orientation entry of a TIFF written by libtiff, which
// itself refuses values outside 1..8.
void patch_orientation(const std::filesystem::path& path, std::uint16_t value) {
  auto b = read_file(path);
  ASSERT_GE(b.size(), 8u);
  // A TIFF starts with "II" for little-endian or "MM" for big-endian. u16 reads a 16-bit value at
  // a byte offset in the file's own order.
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(le ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1]);
  };
  // The first directory's offset is the 32-bit value at byte 4, assembled from its two 16-bit
  // halves in the file's byte order.
  const std::size_t ifd =
      le ? (std::size_t{u16(6)} << 16) | u16(4) : (std::size_t{u16(4)} << 16) | u16(6);
  // A directory is a 16-bit entry count followed by 12-byte entries. Tag 274 is Orientation in the
  // TIFF standard.
  const std::size_t n = u16(ifd);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = ifd + 2 + i * 12;
    if (u16(e) == 274) {
      // A SHORT value occupies the first two bytes of the entry's 4-byte value field at e + 8, in
      // file order, so a big-endian file takes the high byte first.
      b[e + 8] = static_cast<unsigned char>(le ? value : value >> 8);
      b[e + 9] = static_cast<unsigned char>(le ? value >> 8 : value);
      write_bytes(path, b);
      return;
    }
  }
  FAIL() << "no orientation entry";
}

// width and height are the expected upright size. Orientations 5 to 8 swap the sides of the 3 x 2
// original to 2 x 3.
struct OrientationCase {
  int value;
  std::uint32_t width, height;
  // Source pixel index (y * 3 + x of the 3 x 2 original) at each place of the
  // result, row by row.
  std::vector<int> grid;
};

// Parameterised by orientation case and by whether the TIFF is written big-endian.
class PictureOrientation : public ::testing::TestWithParam<std::tuple<OrientationCase, bool>> {};

TEST_P(PictureOrientation, TurnsTheDecodedPictureUpright) {
  const auto& [c, big_endian] = GetParam();
  const auto dir = fresh_dir();
  const auto path = dir / "o.tif";
  // 3 x 2, every pixel distinct: pixel i has samples 1000 i + 1, + 2, + 3.
  std::vector<unsigned char> samples;
  for (int i = 0; i < 6; ++i)
    for (int k = 1; k <= 3; ++k) store16(samples, static_cast<std::uint16_t>(1000 * i + k));
  TiffLayout layout{.width = 3, .height = 2, .bits = 16, .big_endian = big_endian};
  // Out-of-range values cannot be written through libtiff, so those files are written upright and
  // the value is patched into the bytes afterwards.
  layout.orientation = c.value >= 1 && c.value <= 8 ? c.value : 1;
  write_tiff(path, layout, samples);
  if (c.value < 1 || c.value > 8) {
    patch_orientation(path, static_cast<std::uint16_t>(c.value));
  }

  // probe must already report the upright size, for example 2 x 3 for orientation 6, matching what
  // the load returns.
  const auto info = probe(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->width, c.width);
  EXPECT_EQ(info->height, c.height);
  EXPECT_EQ(info->kind, InputKind::tiff);

  const auto frame = load_picture(path);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width(), c.width);
  ASSERT_EQ(frame->height(), c.height);
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      // grid gives the source index for each place in the result, and the expected samples are
      // 1000 * src + 1, + 2, + 3. For orientation 2, which mirrors each row, place (0, 0) holds
      // source pixel 2, with samples 2001, 2002 and 2003.
      const int src = c.grid[y * c.width + x];
      const Px want{static_cast<std::uint16_t>(1000 * src + 1),
                    static_cast<std::uint16_t>(1000 * src + 2),
                    static_cast<std::uint16_t>(1000 * src + 3)};
      EXPECT_EQ(px(*frame, x, y), want) << "orientation " << c.value << " at " << x << "," << y;
    }
  }
}

// Values 1 to 8 cover every orientation in the standard. 0 and 9 lie outside it and must leave the
// picture as stored. Each value is tested with both little-endian (II) and big-endian (MM) files.
INSTANTIATE_TEST_SUITE_P(
    AllValues, PictureOrientation,
    ::testing::Combine(::testing::Values(OrientationCase{1, 3, 2, {0, 1, 2, 3, 4, 5}},
                                         OrientationCase{2, 3, 2, {2, 1, 0, 5, 4, 3}},
                                         OrientationCase{3, 3, 2, {5, 4, 3, 2, 1, 0}},
                                         OrientationCase{4, 3, 2, {3, 4, 5, 0, 1, 2}},
                                         OrientationCase{5, 2, 3, {0, 3, 1, 4, 2, 5}},
                                         OrientationCase{6, 2, 3, {3, 0, 4, 1, 5, 2}},
                                         OrientationCase{7, 2, 3, {5, 2, 4, 1, 3, 0}},
                                         OrientationCase{8, 2, 3, {2, 5, 1, 4, 0, 3}},
                                         OrientationCase{0, 3, 2, {0, 1, 2, 3, 4, 5}},
                                         OrientationCase{9, 3, 2, {0, 1, 2, 3, 4, 5}}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Names read like v6_MM: the orientation value and the byte order.
      return fmt::format("v{}_{}", std::get<0>(info.param).value,
                         std::get<1>(info.param) ? "MM" : "II");
    });

// A JPEG 60 x 40: left half red, right half blue.
void write_halves_jpeg(const std::filesystem::path& path) {
  std::vector<unsigned char> rgb(60 * 40 * 3);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      unsigned char* p = &rgb[(y * 60 + x) * 3];
      // The split at x = 30 puts red at x 0..29 and blue at x 30..59. Green stays low in both
      // halves.
      p[0] = x < 30 ? 230 : 10;
      p[1] = 10;
      p[2] = x < 30 ? 10 : 230;
    }
  write_jpeg(path, 60, 40, rgb);
}

// These thresholds on the 16-bit scale leave room for JPEG compression error: red means red above
// 200 * 257 and blue below 40 * 257, and blue means the reverse.
bool is_red(const Px& p) { return p[0] > 200 * 257 && p[2] < 40 * 257; }
bool is_blue(const Px& p) { return p[2] > 200 * 257 && p[0] < 40 * 257; }

TEST(PictureOrientation, JpegWithExifOrientationSixTurnsClockwise) {
  const auto dir = fresh_dir();
  const auto path = dir / "six.jpg";
  write_halves_jpeg(path);
  // -n makes exiftool write the number 6 itself rather than parse a text label.
  ASSERT_TRUE(exiftool(path, "-n -Orientation=6"));
  const auto info = probe(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->width, 40u);
  EXPECT_EQ(info->height, 60u);
  const auto frame = load_picture(path);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width(), 40u);
  ASSERT_EQ(frame->height(), 60u);
  // Turned clockwise, the left (red) half is on top.
  EXPECT_TRUE(is_red(px(*frame, 20, 5)));
  EXPECT_TRUE(is_blue(px(*frame, 20, 55)));
}

// A half turn keeps the 60 x 40 size but swaps left and right, so blue is now at x = 5 and red at
// x = 55.
TEST(PictureOrientation, JpegWithExifOrientationThreeIsUpsideDown) {
  const auto dir = fresh_dir();
  const auto path = dir / "three.jpg";
  write_halves_jpeg(path);
  ASSERT_TRUE(exiftool(path, "-n -Orientation=3"));
  const auto info = probe(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->width, 60u);
  EXPECT_EQ(info->height, 40u);
  const auto frame = load_picture(path);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_TRUE(is_blue(px(*frame, 5, 20)));
  EXPECT_TRUE(is_red(px(*frame, 55, 20)));
}

// --- sample conversion ------------------------------------------------------

TEST(PictureConversion, GrayPng128BecomesThree32896) {
  // An 8-bit gray sample goes into all three channels and is multiplied by 257, so 128 becomes
  // 32896. The 3 x 2 pixels give 18 samples.
  const auto dir = fresh_dir();
  write_png(dir / "g.png", 3, 2, 0, 8, std::vector<unsigned char>(6, 128));
  const auto frame = load_picture(dir / "g.png");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->kind(), InputKind::png);
  EXPECT_THAT(frame->pixels(), ::testing::Each(32896));
  EXPECT_EQ(frame->pixels().size(), 18u);
}

// colour_type follows PNG: 0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6 RGBA.
struct PngCase {
  const char* name;
  int colour_type;
  int depth;
  unsigned channels;  // in the file
};

class PngLayouts : public ::testing::TestWithParam<PngCase> {};

// Samples of pixel (x, y), channel c; alpha (the last channel of 2 and 4) is 0.
unsigned png_sample(const PngCase& c, unsigned x, unsigned y, unsigned ch) {
  // Alpha is 0 in every pixel, so the expected colours hold only if alpha leaves colour untouched.
  if ((c.channels == 2 || c.channels == 4) && ch == c.channels - 1) return 0;
  // Gives a distinct sample for each position and channel, masked to the depth. For example, at 8
  // bits, pixel (1, 2) channel 0 gives 40 + 140 + 3 = 183.
  return c.depth == 16 ? (x * 4000 + y * 9000 + ch * 300 + 7) & 0xFFFF
                       : (x * 40 + y * 70 + ch * 15 + 3) & 0xFF;
}

TEST_P(PngLayouts, ConvertToSixteenBitRgb) {
  const PngCase& c = GetParam();
  const unsigned w = 7, h = 5;
  std::vector<unsigned char> samples;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned ch = 0; ch < c.channels; ++ch) {
        const unsigned s = png_sample(c, x, y, ch);
        if (c.depth == 16) {
          store16(samples, static_cast<std::uint16_t>(s));
        } else {
          samples.push_back(static_cast<unsigned char>(s));
        }
      }
  const auto dir = fresh_dir();
  write_png(dir / "p.png", w, h, c.colour_type, c.depth, samples);
  const auto frame = load_picture(dir / "p.png");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  // 8-bit samples widen by 257, so 255 becomes 65535. 16-bit samples are kept as they are.
  const unsigned scale = c.depth == 16 ? 1 : 257;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      Px want;
      for (unsigned k = 0; k < 3; ++k)
        want[k] = static_cast<std::uint16_t>(png_sample(c, x, y, c.channels >= 3 ? k : 0) * scale);
      ASSERT_EQ(px(*frame, x, y), want) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(All, PngLayouts,
                         ::testing::Values(PngCase{"gray8", 0, 8, 1}, PngCase{"gray16", 0, 16, 1},
                                           PngCase{"grayalpha8", 4, 8, 2},
                                           PngCase{"grayalpha16", 4, 16, 2},
                                           PngCase{"rgb8", 2, 8, 3}, PngCase{"rgb16", 2, 16, 3},
                                           PngCase{"rgba8", 6, 8, 4}, PngCase{"rgba16", 6, 16, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureConversion, PalettedAndOneBitPngs) {
  const auto dir = fresh_dir();
  // 2 x 1 palette picture using entries 1 and 0.
  write_png(dir / "pal.png", 2, 1, 3, 8, {1, 0}, {0, 0, 0, 10, 20, 30});
  auto frame = load_picture(dir / "pal.png");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(px(*frame, 0, 0), (Px{2570, 5140, 7710}));
  EXPECT_EQ(px(*frame, 1, 0), (Px{0, 0, 0}));
  // 1-bit gray: white, black, white.
  write_png(dir / "bit.png", 3, 1, 0, 1, {0b10100000});
  frame = load_picture(dir / "bit.png");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(px(*frame, 0, 0), (Px{65535, 65535, 65535}));
  EXPECT_EQ(px(*frame, 1, 0), (Px{0, 0, 0}));
  EXPECT_EQ(px(*frame, 2, 0), (Px{65535, 65535, 65535}));
}

// TIFF layouts: bits x samples per pixel x strips/tiles x planar layout.
using TiffStorage = std::tuple<int /*bits*/, int /*spp*/, bool /*tiled*/, bool /*separate*/>;
class TiffLayouts : public ::testing::TestWithParam<TiffStorage> {};

TEST_P(TiffLayouts, ConvertToSixteenBitRgb) {
  // spp 1 and 2 are gray, and 2 adds one extra sample. spp 3 and 4 are colour. separate stores
  // each channel in its own plane.
  const auto [bits, spp, tiled, separate] = GetParam();
  // Crosses tile edges (16) and leaves a short last strip.
  const unsigned w = 37, h = 21;
  auto value8 = [](unsigned x, unsigned y, unsigned c) { return (x * 5 + y * 11 + c * 50) & 255u; };
  auto value16 = [](unsigned x, unsigned y, unsigned c) {
    return (x * 1500 + y * 2900 + c * 7000 + 13) & 0xFFFFu;
  };
  // Floats span -0.1 to 1.096 (299 / 250 - 0.1), so clamping is exercised at both ends.
  auto value_f = [](unsigned x, unsigned y, unsigned c) {
    return static_cast<float>((x * 5 + y * 11 + c * 50) % 300) / 250.0f - 0.1f;
  };
  std::vector<unsigned char> samples;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned c = 0; c < static_cast<unsigned>(spp); ++c) {
        if (bits == 8) samples.push_back(static_cast<unsigned char>(value8(x, y, c)));
        if (bits == 16) store16(samples, static_cast<std::uint16_t>(value16(x, y, c)));
        if (bits == 32) store_f32(samples, value_f(x, y, c));
      }
  TiffLayout layout{.width = w,
                    .height = h,
                    .samples_per_pixel = static_cast<std::uint16_t>(spp),
                    .bits = static_cast<std::uint16_t>(bits),
                    .floating = bits == 32,
                    .separate = separate,
                    .tiled = tiled,
                    .rows_per_strip = 4};
  const auto dir = fresh_dir();
  write_tiff(dir / "t.tiff", layout, samples);
  const auto frame = load_picture(dir / "t.tiff");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width(), w);
  ASSERT_EQ(frame->height(), h);
  EXPECT_EQ(frame->kind(), InputKind::tiff);
  // Only the first three samples set the colour: the second sample of a 2-sample file and the
  // fourth of a 4-sample file are nonzero here, yet they must not change the result.
  const bool gray = spp < 3;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      Px want;
      for (unsigned k = 0; k < 3; ++k) {
        const unsigned c = gray ? 0 : k;
        if (bits == 8) want[k] = static_cast<std::uint16_t>(value8(x, y, c) * 257);
        if (bits == 16) want[k] = static_cast<std::uint16_t>(value16(x, y, c));
        if (bits == 32) {
          // Floats are clamped to 0..1, then scaled by 65535 and rounded.
          const float v = std::clamp(value_f(x, y, c), 0.0f, 1.0f);
          want[k] = static_cast<std::uint16_t>(std::round(v * 65535.0f));
        }
      }
      ASSERT_EQ(px(*frame, x, y), want) << x << "," << y;
    }
}

// 3 bit depths x 4 sample counts x strips or tiles x contiguous or planar gives 48 combinations,
// with names like b16_s3_tiles_planar.
INSTANTIATE_TEST_SUITE_P(All, TiffLayouts,
                         ::testing::Combine(::testing::Values(8, 16, 32),
                                            ::testing::Values(1, 2, 3, 4), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return fmt::format("b{}_s{}_{}_{}", std::get<0>(info.param),
                                              std::get<1>(info.param),
                                              std::get<2>(info.param) ? "tiles" : "strips",
                                              std::get<3>(info.param) ? "planar" : "contig");
                         });

TEST(PictureConversion, FloatSamplesAreClampedAndRoundedHalfAway) {
  // Worked values: 0.5 * 65535 = 32767.5 rounds away from zero to 32768; 0.25 gives 16383.75,
  // which rounds to 16384; 0.75 gives 49151.25, which rounds to 49151. Negatives clamp to 0,
  // values above 1 clamp to 65535, and NaN gives 0.
  const std::vector<std::pair<float, std::uint16_t>> cases = {
      {0.5f, 32768}, {0.25f, 16384}, {-0.2f, 0}, {1.7f, 65535}, {1.0f / 65535.0f, 1},
      {0.0f, 0},     {1.0f, 65535},  {NAN, 0},   {0.75f, 49151}};
  std::vector<unsigned char> samples;
  for (const auto& c : cases) store_f32(samples, c.first);
  const auto dir = fresh_dir();
  write_tiff(dir / "f.tif",
             TiffLayout{.width = static_cast<std::uint32_t>(cases.size()),
                        .height = 1,
                        .samples_per_pixel = 1,
                        .bits = 32,
                        .floating = true},
             samples);
  const auto frame = load_picture(dir / "f.tif");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto want = cases[i].second;
    EXPECT_EQ(px(*frame, static_cast<std::uint32_t>(i), 0), (Px{want, want, want}))
        << cases[i].first;
  }
}

TEST(PictureConversion, RgbaKeepsColourWhereAlphaIsZero) {
  const auto dir = fresh_dir();
  // The first pixel has alpha 0, yet its colour 200, 100, 50 must survive, widened by 257, just as
  // the opaque second pixel's does.
  write_png(dir / "a.png", 2, 1, 6, 8, {200, 100, 50, 0, 7, 8, 9, 255});
  const auto frame = load_picture(dir / "a.png");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(px(*frame, 0, 0), (Px{200 * 257, 100 * 257, 50 * 257}));
  EXPECT_EQ(px(*frame, 1, 0), (Px{7 * 257, 8 * 257, 9 * 257}));
}

TEST(PictureConversion, JpegSamplesAreTheDecoderBytesTimes257) {
  // Odd sizes so the widening has a tail that is not a whole block.
  const int w = 37, h = 23;
  std::vector<unsigned char> rgb(w * h * 3);
  // i * 7 % 251 gives bytes that vary from sample to sample, so the comparison is not trivially
  // satisfied by a flat picture.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7 % 251);
  const auto dir = fresh_dir();
  write_jpeg(dir / "j.jpg", w, h, rgb);
  const auto file = read_file(dir / "j.jpg");
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> bare(w * h * 3);
  // A reference decode of the same file by turbojpeg, tightly packed (pitch 0) as RGB with no
  // flags.
  ASSERT_EQ(tjDecompress2(tj, file.data(), file.size(), bare.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);

  const auto frame = load_picture(dir / "j.jpg");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->kind(), InputKind::jpeg);
  ASSERT_EQ(frame->pixels().size(), bare.size());
  for (std::size_t i = 0; i < bare.size(); ++i) {
    // Exact equality: the loader adds nothing to the decoder's bytes beyond multiplying each by
    // 257.
    ASSERT_EQ(frame->pixels()[i], bare[i] * 257) << i;
  }
}

TEST(PictureConversion, GrayAndCmykJpegsDecode) {
  const auto dir = fresh_dir();
  write_jpeg(dir / "g.jpg", 16, 8, std::vector<unsigned char>(16 * 8, 128), JpegColour::gray);
  auto frame = load_picture(dir / "g.jpg");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Px p = px(*frame, x, y);
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      // A gray JPEG gives three equal channels, each within two 8-bit steps of 128 * 257.
      EXPECT_NEAR(p[0], 128 * 257, 2 * 257);
    }
  // Inverted (Adobe) CMYK bytes: full cyan-less, magenta-free... i.e. stored
  // values 255, 0, 255 with key 255 give red 255, green 0, blue 255.
  std::vector<unsigned char> cmyk;
  for (int i = 0; i < 16 * 8; ++i) cmyk.insert(cmyk.end(), {255, 0, 255, 255});
  write_jpeg(dir / "c.jpg", 16, 8, cmyk, JpegColour::cmyk);
  frame = load_picture(dir / "c.jpg");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Px p = px(*frame, 4, 4);
  EXPECT_NEAR(p[0], 65535, 4 * 257);
  EXPECT_NEAR(p[1], 0, 4 * 257);
  EXPECT_NEAR(p[2], 65535, 4 * 257);
}

TEST(PictureProbe, FindsTheJpegSizeBehindLargeHeaderSegments) {
  const auto dir = fresh_dir();
  write_jpeg(dir / "small.jpg", 24, 16, std::vector<unsigned char>(24 * 16 * 3, 70));
  auto bytes = read_file(dir / "small.jpg");
  // Two 60000-byte application segments push the frame header past 64 KiB.
  std::vector<unsigned char> segment = {0xFF, 0xE9, 0xEA, 0x60};
  // The marker is FF E9 with length 0xEA60 = 60000, which counts its own two length bytes. So 2
  // marker bytes plus 60000 make the 60002-byte segment. Inserting two of them right after the
  // start-of-image marker moves the frame header past 120000 bytes.
  segment.resize(60000 + 2, 'x');
  bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
  bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
  write_bytes(dir / "big.jpg", bytes);
  const auto info = probe(dir / "big.jpg");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->width, 24u);
  EXPECT_EQ(info->height, 16u);
  EXPECT_TRUE(load_picture(dir / "big.jpg").has_value());
}

// Written with JPEG compression and YCbCr photometric. JPEGCOLORMODE_RGB lets libtiff take RGB
// scanlines and convert them itself. The loader must give back RGB within 3 steps of (200, 40,
// 90).
TEST(PictureConversion, JpegCompressedYCbCrTiffDecodesAsRgb) {
  const auto dir = fresh_dir();
  const auto path = dir / "ycc.tif";
  TIFF* t = TIFFOpen(path.string().c_str(), "w");
  ASSERT_NE(t, nullptr);
  const std::uint32_t w = 32, h = 16;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<unsigned char> row(w * 3);
  for (std::uint32_t x = 0; x < w; ++x) {
    row[x * 3] = 200;
    row[x * 3 + 1] = 40;
    row[x * 3 + 2] = 90;
  }
  // TIFFWriteScanline returns 1 on success. With 16 rows per strip, the 16 rows form a single
  // strip.
  for (std::uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  TIFFClose(t);
  const auto frame = load_picture(path);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  const Px p = px(*frame, 10, 8);
  EXPECT_NEAR(p[0], 200 * 257, 3 * 257);
  EXPECT_NEAR(p[1], 40 * 257, 3 * 257);
  EXPECT_NEAR(p[2], 90 * 257, 3 * 257);
}

TEST(PictureLoad, SeveralThreadsAtOnceGiveTheSameFrames) {
  const auto dir = fresh_dir();
  std::vector<std::filesystem::path> files;
  // The six files carry orientations 1 to 6, so the concurrent loads also go through rotation and
  // mirroring.
  for (int i = 0; i < 6; ++i) {
    std::vector<unsigned char> rgb(40 * 30 * 3);
    for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<unsigned char>(k * (i + 3));
    files.push_back(dir / fmt::format("f{}.jpg", i));
    write_jpeg(files.back(), 40, 30, rgb);
    ASSERT_TRUE(exiftool(files.back(), fmt::format("-n -Orientation={}", i + 1)));
  }
  std::vector<std::vector<std::uint16_t>> alone;
  for (const auto& f : files) {
    auto frame = load_picture(f);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    alone.push_back(std::move(*frame).take_pixels());
  }
  // Each thread writes slot t * 6 + i, so no two threads ever touch the same element.
  std::vector<std::vector<std::uint16_t>> together(files.size() * 4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (auto frame = load_picture(files[i])) {
            together[t * files.size() + i] = std::move(*frame).take_pixels();
          }
        }
      });
    }
  }
  for (std::size_t k = 0; k < together.size(); ++k) {
    EXPECT_EQ(together[k], alone[k % files.size()]) << k;
  }
}

// --- BMP --------------------------------------------------------------------

struct BmpCase {
  const char* name;
  BmpLayout layout;
  // Files with a positive height are stored bottom-up, so their first row in the file is the
  // bottom row of the picture.
  std::vector<std::vector<unsigned char>> rows;  // file order
  std::vector<Px> want;                          // top to bottom, 2 x 2
};

class BmpLayouts : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpLayouts, DecodeToSixteenBitRgb) {
  const BmpCase& c = GetParam();
  const auto dir = fresh_dir();
  write_bytes(dir / "b.bmp", bmp_bytes(c.layout, c.rows));
  const auto info = probe(dir / "b.bmp");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->width, 2u);
  EXPECT_EQ(info->height, 2u);
  EXPECT_EQ(info->kind, InputKind::bmp);
  const auto frame = load_picture(dir / "b.bmp");
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width(), 2u);
  ASSERT_EQ(frame->height(), 2u);
  // want lists the 2 x 2 pixels top to bottom, left to right: i % 2 is the column and i / 2 the
  // row.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(px(*frame, i % 2, i / 2), c.want[i]) << i;
}

// Widens an 8-bit value to 16 bits, so k(255) = 65535.
constexpr std::uint16_t k(unsigned v) { return static_cast<std::uint16_t>(v * 257); }

// kFour is the top row (1, 2, 3), (4, 5, 6) over the bottom row (7, 8, 9), (10, 11, 12). Files
// store it as BGR, which is why the rows read reversed.
const std::vector<Px> kFour = {
    {k(1), k(2), k(3)}, {k(4), k(5), k(6)}, {k(7), k(8), k(9)}, {k(10), k(11), k(12)}};

// Cases decode to kFour unless they give their own list. 16-bit pixels are little-endian: in
// rgb555, 0x7C00 is red 31, giving 255, and 0x0200 is green 16, giving 132 (16 * 255 / 31 =
// 131.6). In rgb565, 0x0400 is green 32 of 63, giving 130 (129.5 rounded). In v5, the bytes 0, 1,
// 2, 3 read as 0x03020100, so the masks pick 1, 2 and 3. Palette pixels are packed from the high
// bits, so 0x23 holds indices 2 and 3. An index of 200, past the single palette colour, gives
// black.
INSTANTIATE_TEST_SUITE_P(
    All, BmpLayouts,
    ::testing::Values(
        BmpCase{"bgr24_bottom_up",
                {.width = 2, .height = 2, .bpp = 24},
                {{9, 8, 7, 12, 11, 10}, {3, 2, 1, 6, 5, 4}},
                kFour},
        BmpCase{"bgr24_top_down",
                {.width = 2, .height = -2, .bpp = 24},
                {{3, 2, 1, 6, 5, 4}, {9, 8, 7, 12, 11, 10}},
                kFour},
        BmpCase{"bgrx32_alpha_ignored",
                {.width = 2, .height = 2, .bpp = 32},
                {{9, 8, 7, 0, 12, 11, 10, 0}, {3, 2, 1, 0, 6, 5, 4, 0}},
                kFour},
        BmpCase{"rgba32_bit_fields",
                {.width = 2,
                 .height = -2,
                 .bpp = 32,
                 .compression = 3,
                 .masks = {0x000000FF, 0x0000FF00, 0x00FF0000}},
                {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 10, 11, 12, 0}},
                kFour},
        BmpCase{"v5_header_bit_fields",
                {.width = 2,
                 .height = -2,
                 .bpp = 32,
                 .info_size = 124,
                 .compression = 3,
                 .masks = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}},
                {{0, 1, 2, 3, 0, 4, 5, 6}, {0, 7, 8, 9, 0, 10, 11, 12}},
                kFour},
        // 5-5-5: 31 -> 255, 16 -> 132 (rounded), 0 -> 0.
        BmpCase{"rgb555",
                {.width = 2, .height = -2, .bpp = 16},
                {{0x00, 0x7C, 0x00, 0x02}, {0x1F, 0x00, 0x00, 0x00}},
                {{k(255), 0, 0}, {0, k(132), 0}, {0, 0, k(255)}, {0, 0, 0}}},
        BmpCase{"rgb565_bit_fields",
                {.width = 2,
                 .height = -2,
                 .bpp = 16,
                 .compression = 3,
                 .masks = {0xF800, 0x07E0, 0x001F}},
                {{0x00, 0xF8, 0xE0, 0x07}, {0x1F, 0x00, 0x00, 0x04}},
                {{k(255), 0, 0}, {0, k(255), 0}, {0, 0, k(255)}, {0, k(130), 0}}},
        BmpCase{"palette8",
                {.width = 2,
                 .height = 2,
                 .bpp = 8,
                 .palette_bgr = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10},
                 .colours_used = 4},
                {{2, 3}, {0, 1}},
                kFour},
        BmpCase{"palette4",
                {.width = 2,
                 .height = 2,
                 .bpp = 4,
                 .palette_bgr = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10},
                 .colours_used = 4},
                {{0x23}, {0x01}},
                kFour},
        BmpCase{"palette1",
                {.width = 2, .height = 2, .bpp = 1, .palette_bgr = {3, 2, 1, 6, 5, 4}},
                {{0x40}, {0x80}},
                {{k(4), k(5), k(6)}, {k(1), k(2), k(3)}, {k(1), k(2), k(3)}, {k(4), k(5), k(6)}}},
        BmpCase{"palette_index_past_the_end_is_black",
                {.width = 2, .height = -2, .bpp = 8, .palette_bgr = {3, 2, 1}, .colours_used = 1},
                {{0, 200}, {0, 0}},
                {{k(1), k(2), k(3)}, {0, 0, 0}, {k(1), k(2), k(3)}, {k(1), k(2), k(3)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureBmp, RefusesRleWithAClearError) {
  const auto dir = fresh_dir();
  BmpLayout layout{.width = 2,
                   .height = 2,
                   .bpp = 8,
                   .compression = 1,
                   .palette_bgr = {0, 0, 0, 255, 255, 255},
                   .colours_used = 2};
  // Compression 1 is 8-bit run-length encoding. It is refused with an error that names RLE, rather
  // than decoded.
  write_bytes(dir / "rle.bmp", bmp_bytes(layout, {{0x02, 0x01, 0x00, 0x00, 0x00, 0x01}}));
  const auto frame = load_picture(dir / "rle.bmp");
  ASSERT_FALSE(frame.has_value());
  EXPECT_THAT(frame.error(), HasSubstr("RLE"));
}

// --- limits -----------------------------------------------------------------

TEST(PictureLimits, FortyThousandWideProbesButDoesNotLoad) {
  const auto dir = fresh_dir();
  // 40000 is above the 30000-pixel limit on a side. probe still succeeds and reports 40000 as the
  // longer side, while load refuses with a message naming 30000. tall.png shows that the limit
  // applies to height as well as width.
  const std::uint32_t w = 40000;
  write_png(dir / "wide.png", w, 2, 0, 8, std::vector<unsigned char>(w * 2, 9));
  write_png(dir / "tall.png", 2, w, 0, 8, std::vector<unsigned char>(w * 2, 9));
  write_tiff(dir / "wide.tif", TiffLayout{.width = w, .height = 1, .samples_per_pixel = 1},
             std::vector<unsigned char>(w, 9));
  write_bytes(dir / "wide.bmp", bmp_bytes(BmpLayout{.width = static_cast<std::int32_t>(w),
                                                    .height = 1,
                                                    .bpp = 8,
                                                    .palette_bgr = {0, 0, 0}},
                                          {std::vector<unsigned char>(w, 0)}));
  write_jpeg(dir / "wide.jpg", static_cast<int>(w), 8, std::vector<unsigned char>(w * 8, 9),
             JpegColour::gray);
  for (const char* name : {"wide.png", "tall.png", "wide.tif", "wide.bmp", "wide.jpg"}) {
    const auto info = probe(dir / name);
    ASSERT_TRUE(info.has_value()) << name << ": " << info.error();
    EXPECT_EQ(std::max(info->width, info->height), w) << name;
    const auto frame = load_picture(dir / name);
    ASSERT_FALSE(frame.has_value()) << name;
    EXPECT_THAT(frame.error(), HasSubstr("30000")) << name;
  }
  // Exactly at the limit is fine.
  write_png(dir / "edge.png", 30000, 1, 0, 8, std::vector<unsigned char>(30000, 9));
  EXPECT_TRUE(load_picture(dir / "edge.png").has_value());
}

// --- damaged files ----------------------------------------------------------

// One small valid file of each format.
std::vector<std::filesystem::path> valid_samples(const std::filesystem::path& dir) {
  std::vector<unsigned char> rgb(20 * 20 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 13);
  write_jpeg(dir / "ok.jpg", 20, 20, rgb);
  write_png(dir / "ok.png", 20, 20, 2, 8, rgb);
  write_tiff(dir / "ok.tif", TiffLayout{.width = 20, .height = 20, .rows_per_strip = 5}, rgb);
  // Each BMP row is 20 pixels * 3 bytes = 60 bytes, already a multiple of four, which is the BMP
  // row alignment.
  std::vector<std::vector<unsigned char>> rows(20, std::vector<unsigned char>(60, 77));
  write_bytes(dir / "ok.bmp", bmp_bytes(BmpLayout{.width = 20, .height = 20}, rows));
  return {dir / "ok.jpg", dir / "ok.png", dir / "ok.tif", dir / "ok.bmp"};
}

TEST(PictureDamage, EmptyGarbageAndTruncatedFilesFailToLoad) {
  const auto dir = fresh_dir();
  for (const auto& good : valid_samples(dir)) {
    ASSERT_TRUE(load_picture(good).has_value()) << good;
    const auto bytes = read_file(good);
    const auto ext = good.extension().string();
    // Garbage is the same size as the valid file and is filled with i * 31, so only the content
    // differs.
    std::vector<unsigned char> garbage(bytes.size());
    for (std::size_t i = 0; i < garbage.size(); ++i)
      garbage[i] = static_cast<unsigned char>(i * 31);
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> variants = {
        {"empty", {}},
        {"twenty_bytes", {bytes.begin(), bytes.begin() + 20}},
        {"half", {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)}},
        {"garbage", garbage},
    };
    for (const auto& [what, content] : variants) {
      // Each variant keeps the original extension, so the same decoder meets the damaged bytes.
      // Every variant must fail with a non-empty message.
      const auto path = dir / (what + ext);
      write_bytes(path, content);
      const auto frame = load_picture(path);
      ASSERT_FALSE(frame.has_value()) << path;
      EXPECT_FALSE(frame.error().empty()) << path;
    }
    // A compressed body cut short after intact headers still probes (libtiff
    // puts the directory after the pixels, so the cut TIFF has none; an
    // uncompressed BMP must hold every pixel it claims).
    if (ext != ".tif" && ext != ".bmp") {
      EXPECT_TRUE(probe(dir / ("half" + ext)).has_value()) << ext;
    }
  }
}

// One byte at a time is XORed with each of three masks. When a load succeeds, the sample count
// must match width * height, by sample_count. The probe result is ignored: only a crash would fail
// here.
TEST(PictureDamage, FlippedBytesNeverCrash) {
  const auto dir = fresh_dir();
  for (const auto& good : valid_samples(dir)) {
    const auto bytes = read_file(good);
    const auto path = dir / ("flipped" + good.extension().string());
    // The step is 1 + at / 16, so every byte of the first 16 is flipped, then every second byte up
    // to 32, then every third, which puts the densest coverage on the headers.
    for (std::size_t at = 0; at < bytes.size(); at += 1 + at / 16) {
      for (unsigned char mask : {0xFF, 0x80, 0x01}) {
        auto copy = bytes;
        copy[at] ^= mask;
        write_bytes(path, copy);
        // Either outcome is fine; a frame must be consistent.
        if (auto frame = load_picture(path)) {
          EXPECT_EQ(frame->pixels().size(),
                    core::Frame::sample_count(frame->width(), frame->height()));
        }
        (void)probe(path);
      }
    }
  }
}

TEST(PictureDamage, HostileHeadersAreRefusedBeforeAllocating) {
  const auto dir = fresh_dir();
  // A BMP header claiming 30000 x 30000 on 100 bytes of pixels.
  auto bmp =
      bmp_bytes(BmpLayout{.width = 30000, .height = 30000}, {std::vector<unsigned char>(100)});
  write_bytes(dir / "huge.bmp", bmp);
  auto frame = load_picture(dir / "huge.bmp");
  ASSERT_FALSE(frame.has_value());
  // The header claims far more pixel bytes than the 100 present, and the error names truncation.
  EXPECT_THAT(frame.error(), HasSubstr("truncated"));
  // Unsupported sample layouts are named.
  write_tiff(dir / "twelve.tif",
             TiffLayout{.width = 4,
                        .height = 4,
                        .samples_per_pixel = 3,
                        .bits = 16,
                        .photometric = PHOTOMETRIC_SEPARATED},
             std::vector<unsigned char>(4 * 4 * 3 * 2));
  frame = load_picture(dir / "twelve.tif");
  ASSERT_FALSE(frame.has_value());
  // A three-sample SEPARATED (CMYK) layout is refused with an error saying it is not supported.
  EXPECT_THAT(frame.error(), HasSubstr("not supported"));
  // Garbage after a BMP signature with an absurd header size.
  write_bytes(dir / "odd.bmp",
              {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  // Bytes 14 to 17 hold the info-header size, here 0x7FFFFFFF, on a 22-byte file. probe must
  // refuse it.
  EXPECT_FALSE(probe(dir / "odd.bmp").has_value());
}

// --- what is not a regular file, and headers that lie ---------------------

TEST(PictureDamage, OnlyRegularFilesAreRead) {
  const auto dir = fresh_dir();
  for (const char* ext : {".jpg", ".png", ".tif", ".bmp"}) {
    SCOPED_TRACE(ext);
#ifndef _WIN32
    // A pipe nobody writes to would block the reader for good.
    const auto fifo = dir / (std::string("fifo") + ext);
    // A FIFO given a picture extension.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An endless device would be read without end.
    const auto zero = dir / (std::string("zero") + ext);
    // A symbolic link with a picture extension that leads to /dev/zero. Both this and the FIFO
    // must give exactly "not a regular file" from both calls.
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {fifo, zero}) {
      const auto info = probe(path);
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), "not a regular file");
      const auto frame = load_picture(path);
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error(), "not a regular file");
    }
#endif
    // Folders are checked on every platform. Their error is the system's text for EISDIR rather
    // than the "not a regular file" message.
    const auto folder = dir / (std::string("folder") + ext);
    std::filesystem::create_directory(folder);
    const auto info = probe(folder);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), std::strerror(EISDIR));
  }
}

TEST(PictureDamage, JpegProbeStopsAtTheFirstBrokenMarker) {
  const auto dir = fresh_dir();
  write_jpeg(dir / "ok.jpg", 16, 16, std::vector<unsigned char>(16 * 16 * 3, 40));
  const auto good = read_file(dir / "ok.jpg");
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;
  };
  // 4 MiB of 'x' bytes gives "not a JPEG file", a different message from the three damaged-marker
  // cases.
  std::vector<unsigned char> big(4 << 20, 'x');  // a large file of something else
  auto no_marker = good;
  no_marker[2] = 0x00;  // where the first marker belongs
  // A start-of-image marker, then a scan-start marker with length 2, so a scan arrives before any
  // frame header.
  auto scan_first = std::vector<unsigned char>{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  // Only the first 40 bytes of a valid file, so the file ends long before the pixels.
  auto cut = std::vector<unsigned char>(good.begin(), good.begin() + 40);
  const Case cases[] = {
      {"big.jpg", big, "not a JPEG file"},
      {"no_marker.jpg", no_marker, "JPEG: the markers are damaged"},
      {"scan_first.jpg", scan_first, "JPEG: the markers are damaged"},
      {"cut.jpg", cut, "JPEG: the markers are damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    const auto info = probe(dir / c.name);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), c.error);
    EXPECT_FALSE(load_picture(dir / c.name).has_value());
  }
}

std::uint32_t crc_of(const unsigned char* p, std::size_t n) {
  // zlib's crc32 started from its own initial value, as PNG chunk checksums use.
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

void put_be32(std::vector<unsigned char>& v, std::size_t at, std::uint32_t x) {
  // Writes big-endian, the byte order PNG uses for its integers.
  for (int k = 0; k < 4; ++k) v[at + k] = static_cast<unsigned char>(x >> (24 - 8 * k));
}

struct TiffTag {
  std::uint16_t tag;
  std::uint16_t type;  // 3 short, 4 long
  std::uint32_t value;
};

// Where the data of tiff_with_tags() lands for up to 11 tags.
constexpr std::uint32_t kTiffDataAt = 8 + 2 + 11 * 12 + 4;

// A little-endian TIFF of one directory with single-valued tags (in tag
// order), then a 10-byte deflate stream at kTiffDataAt.
std::vector<unsigned char> tiff_with_tags(const std::vector<TiffTag>& tags) {
  std::vector<unsigned char> tif = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Only the low byte of the 16-bit entry count is written, which covers up to 255 tags.
  tif.push_back(static_cast<unsigned char>(tags.size()));
  tif.push_back(0);
  for (const TiffTag& t : tags) {
    const std::uint32_t v = t.value;
    // Each 12-byte entry is the tag, the type, a count of 1, and the value in its 4-byte field,
    // all little-endian. A SHORT therefore sits in the field's first two bytes.
    const unsigned char e[12] = {static_cast<unsigned char>(t.tag),
                                 static_cast<unsigned char>(t.tag >> 8),
                                 static_cast<unsigned char>(t.type),
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 static_cast<unsigned char>(v),
                                 static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
    tif.insert(tif.end(), e, e + 12);
  }
  // A next-directory offset of 0 ends the chain after this one directory.
  tif.insert(tif.end(), {0, 0, 0, 0});
  // Padding to 146 = 8 + 2 + 11 * 12 + 4 puts the data at the same offset whatever the tag count,
  // up to 11.
  tif.resize(kTiffDataAt, 0);
  tif.insert(tif.end(), {0x78, 0x9C, 0x03, 0x00, 0, 0, 0, 0, 0, 1});
  return tif;
}

// A tiny file of each format whose header claims 30000 x 30000 pixels, its
// own checksums intact: the probe refuses it, so it counts as unrecognised
// instead of setting the size of a series, and loading it allocates nothing.
TEST(PictureDamage, HeadersClaimingMoreThanTheFileHoldsAreRefused) {
  const auto dir = fresh_dir();
  const std::uint32_t side = 30000;

  write_png(dir / "liar.png", 4, 4, 2, 8, std::vector<unsigned char>(4 * 4 * 3, 7));
  auto png = read_file(dir / "liar.png");
  // In IHDR, the width is at byte 16 and the height at byte 20, after the 8-byte signature and the
  // chunk's length and type. The CRC at 29 covers 17 bytes from 12, the type plus 13 data bytes,
  // and is recomputed so that only the size lies.
  put_be32(png, 16, side);
  put_be32(png, 20, side);
  put_be32(png, 29, crc_of(png.data() + 12, 17));
  write_bytes(dir / "liar.png", png);

  write_jpeg(dir / "liar.jpg", 16, 16, std::vector<unsigned char>(16 * 16 * 3, 40));
  auto jpg = read_file(dir / "liar.jpg");
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    // FF C0 is the baseline frame header. After the marker, a 2-byte length and a precision byte,
    // the height sits big-endian at i + 5..6 and the width at i + 7..8.
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
      jpg[i + 5] = jpg[i + 7] = static_cast<unsigned char>(side >> 8);
      jpg[i + 6] = jpg[i + 8] = static_cast<unsigned char>(side & 0xFF);
      break;
    }
  }
  write_bytes(dir / "liar.jpg", jpg);

  // Little-endian TIFFs, deflated: one strip of 10 bytes for the whole
  // picture, and an 8x8 float picture in one 8192x8192 tile of 10 bytes,
  // whose tile buffer alone would take 805 MB.
  write_bytes(dir / "liar.tif", tiff_with_tags({{256, 4, side},
                                                {257, 4, side},
                                                {258, 3, 8},
                                                {259, 3, 8},
                                                {262, 3, 2},
                                                {273, 4, kTiffDataAt},
                                                {277, 3, 3},
                                                {278, 4, side},
                                                {279, 4, 10}}));
  // The tags are TIFF's width 256, length 257, bits 258, compression 259 (8 is deflate),
  // photometric 262 (2 is RGB) and samples 277. liar.tif adds strip offset 273, rows per strip 278
  // and byte count 279. This file adds tile width, length, offsets and byte counts (322 to 325)
  // and sample format 339 (3 is float), so one tile needs 8192 * 8192 * 3 * 4 = 805,306,368 bytes.
  write_bytes(dir / "tile.tif", tiff_with_tags({{256, 4, 8},
                                                {257, 4, 8},
                                                {258, 3, 32},
                                                {259, 3, 8},
                                                {262, 3, 2},
                                                {277, 3, 3},
                                                {322, 4, 8192},
                                                {323, 4, 8192},
                                                {324, 4, kTiffDataAt},
                                                {325, 4, 10},
                                                {339, 3, 3}}));
  for (const char* name : {"liar.tif", "tile.tif"}) {
    // Each file is under 200 bytes, so any refusal has to weigh the claimed size against the
    // file's real size.
    ASSERT_TRUE(std::filesystem::file_size(dir / name) < 200) << name;
  }
  const auto tile = load_picture(dir / "tile.tif");
  ASSERT_FALSE(tile.has_value());
  // The message names the 8x8 picture, not the tile: the refusal comes from the tile's demand
  // against the file, although the picture itself is small.
  EXPECT_EQ(tile.error(), "the file is too small for a 8x8 picture");

  write_bytes(dir / "liar.bmp", bmp_bytes(BmpLayout{.width = static_cast<std::int32_t>(side),
                                                    .height = static_cast<std::int32_t>(side)},
                                          {std::vector<unsigned char>(100)}));

  // All four formats must give exactly the same probe message for the same lie.
  for (const char* name : {"liar.png", "liar.jpg", "liar.tif", "liar.bmp"}) {
    SCOPED_TRACE(name);
    const auto info = probe(dir / name);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), "the file is too small for a 30000x30000 picture");
    const auto frame = load_picture(dir / name);
    ASSERT_FALSE(frame.has_value());
  }
  EXPECT_THAT(load_picture(dir / "liar.png").error(), HasSubstr("too small"));
  EXPECT_THAT(load_picture(dir / "liar.jpg").error(), HasSubstr("too small"));
  EXPECT_THAT(load_picture(dir / "liar.tif").error(), HasSubstr("too small"));
}

// Arithmetic coding, written by libjpeg itself: a picture with noise in it
// loads, and the same file claiming 20000 x 20000 (a flat picture could be
// coded that small, but no photograph is) is refused before anything is
// allocated.
std::vector<unsigned char> arithmetic_jpeg(int width, int height) {
  std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
  std::uint32_t seed = 12345;
  for (auto& v : rgb) {
    // A linear congruential step. seed >> 27 keeps the top five bits (0 to 31), so samples run
    // from 20 to 51: noise that cannot compress to almost nothing.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<unsigned char>(20 + (seed >> 27));
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the output buffer itself. It is copied into the vector and then
  // released with free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // With arith_code set and no progressive mode, libjpeg writes an SOF9 frame header (FF C9)
  // instead of FF C0.
  c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rgb.data() + std::size_t(c.next_scanline) * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> bytes(out, out + size);
  std::free(out);
  return bytes;
}

TEST(PictureDamage, ArithmeticCodedFileClaimingAHugePictureIsRefused) {
  const auto dir = fresh_dir();
  auto jpg = arithmetic_jpeg(64, 48);
  write_bytes(dir / "arith.jpg", jpg);
  const auto good = load_picture(dir / "arith.jpg");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->width(), 64u);

  bool patched = false;
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    // SOF9 uses the same layout as FF C0, so the height and width sit at the same offsets.
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC9) {
      jpg[i + 5] = jpg[i + 7] = 20000 >> 8;
      jpg[i + 6] = jpg[i + 8] = 20000 & 0xFF;
      patched = true;
      break;
    }
  }
  // Requires that the marker was found, so the test cannot pass on an unpatched file.
  ASSERT_TRUE(patched);
  write_bytes(dir / "bomb.jpg", jpg);
  const auto info = probe(dir / "bomb.jpg");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "the file is too small for a 20000x20000 picture");
  EXPECT_FALSE(load_picture(dir / "bomb.jpg").has_value());
}

// An image data chunk's length is a claim too: a 226-byte file whose one
// chunk says 50 MB follow must not pass for 305 MB of rows.
TEST(PictureDamage, PngDataChunkLongerThanTheFileIsRefused) {
  const auto dir = fresh_dir();
  write_png(dir / "base.png", 4, 4, 2, 16, std::vector<unsigned char>(4 * 4 * 6, 7));
  auto png = read_file(dir / "base.png");
  // At 16-bit RGB, a row needs 9472 * 6 + 1 = 56833 bytes including its filter byte, and 5376 rows
  // need 305,534,208 bytes.
  put_be32(png, 16, 9472);
  put_be32(png, 20, 5376);
  put_be32(png, 29, crc_of(png.data() + 12, 17));
  // The first data chunk follows the header chunk directly.
  ASSERT_EQ(std::string(png.begin() + 37, png.begin() + 41), "IDAT");
  // Byte 33 (8 + 25) is the length field of the chunk right after IHDR, now claiming 50,331,803
  // bytes in a 226-byte file.
  put_be32(png, 33, 50'331'803);
  write_bytes(dir / "long.png", png);

  const auto info = probe(dir / "long.png");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "the file is too small for a 9472x5376 picture");
  EXPECT_FALSE(load_picture(dir / "long.png").has_value());
}

// --- probe record -----------------------------------------------------------

TEST(PictureProbe, CarriesCaptureMetadataOfJpeg) {
  const auto dir = fresh_dir();
  const auto path = dir / "m.jpg";
  write_jpeg(path, 30, 20, std::vector<unsigned char>(30 * 20 * 3, 50));
  ASSERT_TRUE(exiftool(path,
                       "-DateTimeOriginal='2024:08:11 23:15:04' -ISO=1600 "
                       "-ExposureTime=1/250 -FNumber=2.8"));
  const auto info = probe(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->path, path);
  // The capture time is kept as the text written into EXIF, in its colon-separated form.
  EXPECT_EQ(info->capture_time, "2024:08:11 23:15:04");
  ASSERT_TRUE(info->exposure.has_value());
  EXPECT_EQ(info->exposure->iso, 1600u);
  // An exposure of 1/250 s is stored and read back as 0.004.
  EXPECT_FLOAT_EQ(info->exposure->exposure_time.value_or(0), 0.004f);
  EXPECT_FLOAT_EQ(info->exposure->f_number.value_or(0), 2.8f);
  EXPECT_EQ(info->width, 30u);
  EXPECT_EQ(info->height, 20u);
  EXPECT_EQ(info->kind, InputKind::jpeg);
}

TEST(PictureProbe, PngAndBmpHaveNoMetadata) {
  const auto dir = fresh_dir();
  write_png(dir / "a.png", 5, 4, 0, 8, std::vector<unsigned char>(20, 1));
  // Rows of 5 pixels * 3 bytes = 15 bytes, written without capture data. Both formats must probe
  // with no capture time and no exposure.
  write_bytes(dir / "a.bmp", bmp_bytes(BmpLayout{.width = 5, .height = 4},
                                       std::vector<std::vector<unsigned char>>(
                                           4, std::vector<unsigned char>(15))));
  for (const char* name : {"a.png", "a.bmp"}) {
    const auto info = probe(dir / name);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_FALSE(info->capture_time.has_value());
    EXPECT_FALSE(info->exposure.has_value());
    EXPECT_EQ(info->width, 5u);
    EXPECT_EQ(info->height, 4u);
  }
}

}  // namespace
}  // namespace halvorn::formats
