/*
 * Checks how read_picture_meta turns a picture's EXIF tags into a PictureMeta, and how
 * accept_capture_time judges a raw date text. The parameterised JpegExif suite writes a flat JPEG,
 * has exiftool set tags from each case's argument string, then compares capture time, orientation
 * and exposure with the case. Further tests cover a JPEG without EXIF, other input kinds, a
 * missing file, and bytes spoiled inside the EXIF block, where reading must still return normally.
 * The last test calls accept_capture_time directly with white space, letters and malformed UTF-8.
 */
#include "formats/exif/picture_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/decode/fixtures.h"

namespace halvorn::formats {
namespace {

using core::InputKind;
using namespace halvorn::formats::fixtures;

// Writes a 16 × 8 JPEG whose 384 samples (16 * 8 * 3) all hold 60, so it carries no EXIF until
// exiftool adds some; the name parameter lets one test put several files in the same directory.
std::filesystem::path plain_jpeg(const std::filesystem::path& dir, const char* name = "p.jpg") {
  const auto path = dir / name;
  write_jpeg(path, 16, 8, std::vector<unsigned char>(16 * 8 * 3, 60));
  return path;
}

// One exiftool run and the PictureMeta fields it should yield; name becomes the test's suffix, and
// orientation 1 is what every case without a usable Orientation tag expects.
struct ExifCase {
  const char* name;
  std::string exiftool_args;
  std::optional<std::string> capture_time;
  std::uint16_t orientation;
  std::optional<core::ExposureInfo> exposure;
};

class JpegExif : public ::testing::TestWithParam<ExifCase> {};

TEST_P(JpegExif, ReadsTagsWrittenByExiftool) {
  const ExifCase& c = GetParam();
  const auto path = plain_jpeg(fresh_dir());
  // ASSERT stops before reading a file that was never tagged, and the streamed arguments name the
  // case whose exiftool call failed.
  ASSERT_TRUE(exiftool(path, c.exiftool_args)) << c.exiftool_args;
  const PictureMeta meta = read_picture_meta(path, InputKind::jpeg);
  EXPECT_EQ(meta.capture_time, c.capture_time);
  EXPECT_EQ(meta.orientation, c.orientation);
  EXPECT_EQ(meta.exposure, c.exposure);
}

// The trailing # makes exiftool write the value as given, without its conversion, which is how
// cases store blank, letter-only, fractional or out-of-range values.
const std::string kOriginal = "'-DateTimeOriginal#=2024:08:11 23:15:04'";
const std::string kModify = "'-ModifyDate#=2024:08:12 09:00:00'";

// DateTimeOriginal wins over ModifyDate when usable; a blank or "unknown" original falls back,
// e.g. "unknown" plus kModify yields "2024:08:12 09:00:00". ExposureTime 1/250 is expected as
// 0.004f. A 1/0 exposure is absent while FNumber 4 is kept. Orientation 9 and 0 both read as 1.
INSTANTIATE_TEST_SUITE_P(
    All, JpegExif,
    ::testing::Values(
        ExifCase{"original_before_modify", kOriginal + " " + kModify, "2024:08:11 23:15:04", 1,
                 std::nullopt},
        ExifCase{"blank_original_falls_back", "'-DateTimeOriginal#=   ' " + kModify,
                 "2024:08:12 09:00:00", 1, std::nullopt},
        ExifCase{"spaces_trimmed", "'-ModifyDate#= 2024:08:11 23:15:04 '", "2024:08:11 23:15:04", 1,
                 std::nullopt},
        ExifCase{"letters_are_no_date", "'-DateTimeOriginal#=unknown'", std::nullopt, 1,
                 std::nullopt},
        ExifCase{"letters_fall_back", "'-DateTimeOriginal#=unknown' " + kModify,
                 "2024:08:12 09:00:00", 1, std::nullopt},
        ExifCase{"fraction_kept", "'-DateTimeOriginal#=2024:08:11 23:15:04.25'",
                 "2024:08:11 23:15:04.25", 1, std::nullopt},
        ExifCase{"exposure_block", "-ISO=1600 -ExposureTime=1/250 -FNumber=2.8", std::nullopt, 1,
                 core::ExposureInfo{1600u, 0.004f, 2.8f}},
        ExifCase{"iso_alone", "-ISO=800", std::nullopt, 1,
                 core::ExposureInfo{800u, std::nullopt, std::nullopt}},
        ExifCase{"zero_denominator_is_absent", "'-ExposureTime#=1/0' -FNumber=4", std::nullopt, 1,
                 core::ExposureInfo{std::nullopt, std::nullopt, 4.0f}},
        ExifCase{"orientation_six", "-n -Orientation=6", std::nullopt, 6, std::nullopt},
        ExifCase{"orientation_nine_is_one", "'-Orientation#=9'", std::nullopt, 1, std::nullopt},
        ExifCase{"orientation_zero_is_one", "'-Orientation#=0'", std::nullopt, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The ASSERT_NE shows the tagged file does give something as jpeg, so the empty results for png
// and bmp come from the kind, not from a failed tagging.
TEST(PictureMeta, EmptyWithoutExifOrForOtherKinds) {
  const auto dir = fresh_dir();
  const auto bare = plain_jpeg(dir, "bare.jpg");
  EXPECT_EQ(read_picture_meta(bare, InputKind::jpeg), PictureMeta{});

  const auto tagged = plain_jpeg(dir, "tagged.jpg");
  ASSERT_TRUE(exiftool(tagged, kOriginal + " -ISO=100 -n -Orientation=8"));
  ASSERT_NE(read_picture_meta(tagged, InputKind::jpeg), PictureMeta{});
  EXPECT_EQ(read_picture_meta(tagged, InputKind::png), PictureMeta{});
  EXPECT_EQ(read_picture_meta(tagged, InputKind::bmp), PictureMeta{});
  EXPECT_EQ(read_picture_meta(dir / "missing.jpg", InputKind::jpeg), PictureMeta{});
}

TEST(PictureMeta, DamagedExifBlockGivesNothingAndDoesNotThrow) {
  const auto dir = fresh_dir();
  const auto tagged = plain_jpeg(dir, "tagged.jpg");
  ASSERT_TRUE(exiftool(tagged, kOriginal + " -ISO=100 -ExposureTime=1/30"));
  const auto bytes = read_file(tagged);
  // Find the EXIF block and spoil its TIFF structure in several ways.
  const std::string marker = "Exif";
  // The first "Exif" in the file is taken as the identifier of the EXIF segment.
  const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  // The TIFF bytes start six bytes past the match: "Exif" followed by two zero bytes.
  const std::size_t tiff = static_cast<std::size_t>(at - bytes.begin()) + 6;
  // 64 offsets × 3 values give 192 spoiled files, each differing from the tagged one in a single
  // byte of the TIFF header or the first directory; any result is accepted as long as it comes
  // back and orientation stays within 1..8.
  for (std::size_t offset = 0; offset < 64; ++offset) {
    for (unsigned char value : {0x00, 0xFF, 0x7F}) {
      auto copy = bytes;
      copy[tiff + offset] = value;
      const auto path = dir / "spoiled.jpg";
      write_bytes(path, copy);
      // Whatever comes out, it comes out as a value.
      const PictureMeta meta = read_picture_meta(path, InputKind::jpeg);
      EXPECT_GE(meta.orientation, 1);
      EXPECT_LE(meta.orientation, 8);
    }
  }
  // Cut inside the EXIF block.
  const auto path = dir / "cut.jpg";
  // Keeping only 20 TIFF bytes ends the file inside the first directory entry (8 header + 2 count
  // + 12 per entry), so no date can be reached.
  write_bytes(path, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(tiff + 20)});
  EXPECT_EQ(read_picture_meta(path, InputKind::jpeg).capture_time, std::nullopt);
}

// Text is trimmed of white space at both ends and kept only if what remains begins with a digit;
// bad bytes are replaced before that test, which is why "\xFF" then "2024" is refused while
// "-2024" fails on its sign.
TEST(CaptureTimeRule, KeepsTrimmedTextStartingWithADigit) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024:08:11 23:15:04", "2024:08:11 23:15:04"},
      {" \t2024:08:11 23:15:04\r\n", "2024:08:11 23:15:04"},
      // No-break space, ideographic space and next-line are white space too.
      {"\xC2\xA0"
       "2024:01:02 03:04:05"
       "\xE3\x80\x80\xC2\x85",
       "2024:01:02 03:04:05"},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"unknown", std::nullopt},
      {"-2024", std::nullopt},
      {"\xEF\xBB\xBF"
       "2024",
       std::nullopt},  // a byte-order mark is not white space
      // Bad bytes become U+FFFD, one per maximal bad sequence.
      {"2024\xFF:01", "2024\xEF\xBF\xBD:01"},
      {"2024\xE2\x82", "2024\xEF\xBF\xBD"},
      {"2024\xF0\x80\x80", "2024\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF"
       "2024",
       std::nullopt},
      {"1\xE2\x82\xAC", "1\xE2\x82\xAC"},
  };
  // PrintToString shows control and non-ASCII bytes escaped, so a failing case stays readable.
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(accept_capture_time(raw), want) << ::testing::PrintToString(raw);
  }
}

}  // namespace
}  // namespace halvorn::formats
