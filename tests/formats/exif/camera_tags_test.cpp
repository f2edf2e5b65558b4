/*
 * Tests the reading of camera metadata. It covers how tag_text cleans up raw text values, and how
 * read_camera_tags reads JPEG, bare TIFF and PNG files built from hand-made EXIF entries.
 * jpeg_file writes a JPEG whose APP1 segment holds a TIFF structure with the given IFD0 and EXIF
 * directory entries. Each test then checks which CameraTags fields come out, how odd types and
 * values are handled, and that unreadable files leave every field empty.
 */
#include "formats/exif/camera_tags.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "formats/encode/png.h"
#include "formats/exif/exif_fixture.h"

namespace halvorn::formats {
namespace {

using namespace encode_testing;

// tag_text keeps only the text before the first NUL, so a leading NUL leaves nothing. It trims
// ASCII and Unicode spaces at both ends and replaces invalid UTF-8 with U+FFFD. When nothing is
// left it gives nullopt.
TEST(TagText, FirstStringDecodedAndTrimmed) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;
  } cases[] = {
      {"Canon", "Canon"},
      {"Canon ", "Canon"},
      {"  \t Nikon\n", "Nikon"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string("\0Sony", 5), std::nullopt},
      {std::string("Sony\0Leica", 10), "Sony"},
      {"\xe3\x80\x80"
       "Fuji"
       "\xc2\xa0",
       "Fuji"},  // ideographic and no-break spaces
      {"Ca\xffnon", "Ca\xef\xbf\xbdnon"},
      {"\xe2\x82 x", "\xef\xbf\xbd x"},  // a cut sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // no surrogates
      {"Иван", "Иван"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_text(c.raw), c.text) << c.raw;
}

// Builds the EXIF TIFF from the main and exif entries, wraps it in an Exif APP1 segment right
// after the SOI of a small real JPEG, and writes it to a scratch path.
std::filesystem::path jpeg_file(const std::string& name, const std::vector<RawEntry>& main,
                                const std::vector<RawEntry>& exif) {
  const auto path = scratch_path(name);
  write_file(path, jpeg_with({app1_segment(exif_payload(build_tiff(main, exif)))}));
  return path;
}

// Exposure time comes back as a double (1 / 250 = 0.004), while focal length and f-number keep
// their raw numerator and denominator. Capture time comes from tag 0x9003 even though tag 0x0132
// is also present.
TEST(ReadCameraTags, ReadsEveryCarriedTag) {
  const auto path = jpeg_file(
      "rich.jpg",
      {ascii(0x010f, "Canon"), ascii(0x0110, "Canon EOS R6"), ascii(0x0132, "2024:01:01 00:00:00"),
       ascii(0x013b, " Jane Doe "), ascii(0x8298, "(c) Jane")},
      {rational(0x829a, 1, 250), rational(0x829d, 28, 10), short_value(0x8827, 3200),
       ascii(0x9003, "2024:08:12 23:15:04"), rational(0x920a, 14, 1), ascii(0xa433, "Samyang"),
       ascii(0xa434, "14mm F2.8")});
  const CameraTags t = read_camera_tags(path);
  ASSERT_TRUE(t.exposure_time.has_value());
  EXPECT_DOUBLE_EQ(*t.exposure_time, 0.004);
  EXPECT_EQ(t.capture_time, "2024:08:12 23:15:04");
  EXPECT_EQ(t.make, "Canon");
  EXPECT_EQ(t.model, "Canon EOS R6");
  EXPECT_EQ(t.lens_make, "Samyang");
  EXPECT_EQ(t.lens_model, "14mm F2.8");
  EXPECT_EQ(t.focal_length, (ExifRational{14, 1}));
  EXPECT_EQ(t.f_number, (ExifRational{28, 10}));
  EXPECT_EQ(t.iso, 3200);
  EXPECT_EQ(t.artist, "Jane Doe");
  EXPECT_EQ(t.copyright, "(c) Jane");
}

TEST(ReadCameraTags, OddValues) {
  const auto path =
      jpeg_file("odd.jpg",
                {undefined_text(0x010f, "Canon"), ascii(0x0110, "   "),
                 ascii(0x0132, "2020:02:02 02:02:02"), ascii(0x013b, "Ann ")},
                {rational(0x829a, 30, 0), rational(0x829d, 0, 0), long_value(0x8827, 102400),
                 ascii(0x9003, " "), rational(0x920a, 24, 0)});
  const CameraTags t = read_camera_tags(path);
  EXPECT_FALSE(t.exposure_time.has_value());  // zero denominator
  EXPECT_FALSE(t.capture_time.has_value());   // present but blank: no fallback to DateTime
  EXPECT_FALSE(t.make.has_value());           // not ASCII
  EXPECT_FALSE(t.model.has_value());          // only spaces
  EXPECT_EQ(t.artist, "Ann");
  EXPECT_EQ(t.iso, 65535);  // LONG, clamped
  // A zero denominator drops only the exposure time. Focal length and f-number are passed on as
  // read, including 24/0 and 0/0.
  EXPECT_EQ(t.focal_length, (ExifRational{24, 0}));
  EXPECT_EQ(t.f_number, (ExifRational{0, 0}));
}

// Only SHORT and LONG values are accepted for tag 0x8827; BYTE and ASCII leave iso absent. Every
// case has tag 0x0132 but no 0x9003, so capture time falls back to 0x0132.
TEST(ReadCameraTags, IsoTypesAndCaptureTimeFallback) {
  struct Case {
    RawEntry iso;
    std::optional<std::uint16_t> want;
  } cases[] = {{short_value(0x8827, 800), 800},
               {long_value(0x8827, 6400), 6400},
               {byte_value(0x8827, 100), std::nullopt},
               {ascii(0x8827, "800"), std::nullopt}};
  int i = 0;
  for (const auto& c : cases) {
    const auto path = jpeg_file("iso" + std::to_string(i++) + ".jpg",
                                {ascii(0x0132, "2021:03:04 05:06:07")}, {c.iso});
    const CameraTags t = read_camera_tags(path);
    EXPECT_EQ(t.iso, c.want) << c.iso.type;
    EXPECT_EQ(t.capture_time, "2021:03:04 05:06:07");  // no DateTimeOriginal at all
  }
}

TEST(ReadCameraTags, TiffStructuredFilesAreRead) {
  // A bare TIFF structure, as many RAW files are.
  const auto path = scratch_path("tags.tif");
  // The TIFF bytes are written directly, with no JPEG or PNG container around them.
  write_file(path, build_tiff({short_value(0x0100, 1), short_value(0x0101, 1),
                               ascii(0x010f, "NIKON CORPORATION"), ascii(0x0110, "NIKON Z 6")},
                              {rational(0x829a, 15, 1)}));
  const CameraTags t = read_camera_tags(path);
  EXPECT_EQ(t.make, "NIKON CORPORATION");
  EXPECT_EQ(t.model, "NIKON Z 6");
  // 15/1 becomes 15.0 seconds.
  EXPECT_EQ(t.exposure_time, 15.0);
}

TEST(ReadCameraTags, PngWithAnExifChunkIsRead) {
  MemoryWriter png;
  ASSERT_TRUE(write_png(png, std::vector<std::uint16_t>(3 * 4 * 4, 1000), 4, 4, false));
  Bytes bytes = png.bytes();
  // An eXIf chunk between IHDR and IDAT (after 8 + 25 bytes).
  const Bytes tiff = build_tiff({ascii(0x010f, "Pentax")}, {rational(0x829a, 1, 60)});
  // (Filled by index: GCC 12 warns wrongly about small inserts here.)
  Bytes chunk(tiff.size() + 12);
  // Writes v big-endian at offset at, which is how PNG stores chunk lengths and CRCs.
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) chunk[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // A chunk is a 4-byte length, the 4-byte type, the data and a 4-byte CRC, which is why it is
  // tiff.size() + 12 bytes long.
  put_be32(0, static_cast<std::uint32_t>(tiff.size()));
  std::memcpy(chunk.data() + 4, "eXIf", 4);
  std::copy(tiff.begin(), tiff.end(), chunk.begin() + 8);
  // The CRC covers the type and the data but not the length field.
  put_be32(chunk.size() - 4, static_cast<std::uint32_t>(
                                 crc32(0, chunk.data() + 4, static_cast<uInt>(tiff.size() + 4))));
  // 33 is the 8-byte PNG signature plus the IHDR chunk (4 length + 4 type + 13 data + 4 CRC).
  bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end());
  const auto path = scratch_path("tagged.png");
  write_file(path, bytes);
  const CameraTags t = read_camera_tags(path);
  EXPECT_EQ(t.make, "Pentax");
  ASSERT_TRUE(t.exposure_time.has_value());
  EXPECT_DOUBLE_EQ(*t.exposure_time, 1.0 / 60);
}

// The inputs are a missing file, a text file, a JPEG with no EXIF, a JPEG cut to 30 bytes, and an
// empty path.
TEST(ReadCameraTags, FailuresLeaveEverythingAbsent) {
  const auto text = scratch_path("notes.txt");
  write_file(text, Bytes{'h', 'e', 'l', 'l', 'o'});
  const auto bare = scratch_path("bare.jpg");
  write_file(bare, plain_jpeg());
  const auto broken = scratch_path("broken.jpg");
  Bytes cut = jpeg_with({app1_segment(
      exif_payload(build_tiff({ascii(0x010f, "Canon")}, {rational(0x829a, 1, 30)})))});
  // 30 bytes keeps the SOI and the start of the APP1 segment but cuts the TIFF data short of the
  // segment's declared length.
  cut.resize(30);
  write_file(broken, cut);
  for (const auto& p : {scratch_path("missing.jpg"), text, bare, broken, scratch_path("")}) {
    const CameraTags t = read_camera_tags(p);
    EXPECT_FALSE(t.exposure_time || t.capture_time || t.make || t.model || t.lens_make ||
                 t.lens_model || t.focal_length || t.f_number || t.iso || t.artist || t.copyright)
        << p;
  }
}

}  // namespace
}  // namespace halvorn::formats
