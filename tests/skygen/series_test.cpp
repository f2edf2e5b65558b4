// The series as files: names, formats, capture tags, gaps, reproducibility,
// the DNG mosaic, and the command line's refusals.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <set>

#include "skygen/skygen_support.h"

namespace halvorn::skygen_test {
namespace {

// base is taken by value, so the caller's list is unchanged and the extended copy is returned.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// One output format: the -f name, the file extension the program must use, and the leading bytes
// every file must begin with.
struct FormatCase {
  std::string format;
  std::string ext;
  std::vector<std::uint8_t> magic;
};

class SeriesFormat : public ::testing::TestWithParam<FormatCase> {};

// The prefix and first number shape the names: three frames from 98 are padded to four digits as
// 0098, 0099 and 0100, and skygen.txt is written beside them.
TEST_P(SeriesFormat, NamesLikeACameraAndWritesTheFormat) {
  const auto& c = GetParam();
  auto dir = fresh_dir();
  auto r = run_skygen({"-o", dir.string(), "-n", "3", "-s", "64x48", "-f", c.format, "--prefix",
                       "DSC_", "--first-number", "98", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want = {"DSC_0098" + c.ext, "DSC_0099" + c.ext, "DSC_0100" + c.ext,
                                   "skygen.txt"};
  EXPECT_EQ(list_dir(dir), want);
  for (int i = 0; i < 3; ++i) {
    auto bytes = read_file(dir / want[i]);
    // Guards std::equal against reading past the end of a file shorter than the signature.
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << want[i];
  }
}

// The last argument names each instance after its format. TIFF and DNG share their leading bytes,
// so here only the extension tells them apart.
INSTANTIATE_TEST_SUITE_P(Formats, SeriesFormat,
                         ::testing::Values(FormatCase{"jpeg", ".JPG", {0xFF, 0xD8, 0xFF}},
                                           FormatCase{"png", ".PNG", {0x89, 'P', 'N', 'G'}},
                                           FormatCase{"tiff", ".TIF", {'I', 'I', 42, 0}},
                                           FormatCase{"bmp", ".BMP", {'B', 'M'}},
                                           FormatCase{"dng", ".DNG", {'I', 'I', 42, 0}}),
                         [](const auto& info) { return info.param.format; });

// exiftool's view of one file: tab-separated values of the asked tags.
std::vector<std::string> exif_values(const fs::path& file, const std::string& tags) {
  // exiftool's -n gives raw numbers instead of formatted values, and -T prints one tab-separated
  // line; only the first line of output is used.
  auto r = run_command("exiftool -n -T " + tags + " " + quote(file.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::string line = r.out.substr(0, r.out.find('\n'));
  std::size_t from = 0;
  // Splits on tabs and keeps empty fields. The last field runs to the end of the line, so k tabs
  // give k+1 values.
  while (true) {
    auto tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return out;
}

// The eight tags, in the order the expected lists in ReadBackByExiftool use.
const char* kCaptureTags =
    "-DateTimeOriginal -ModifyDate -ExposureTime -FNumber -ISO -Make -Model -Orientation";

class CaptureTags : public ::testing::TestWithParam<std::string> {};

// With a 45 s interval the three captures fall 0, 45 and 90 s after the start, so the third
// crosses midnight into the next day and year. ModifyDate must equal DateTimeOriginal, and the
// other tags read back as given.
TEST_P(CaptureTags, ReadBackByExiftool) {
  auto dir = fresh_dir();
  // The third capture lands in the next year: the date must roll over.
  auto r = run_skygen({"-o",
                       dir.string(),
                       "-n",
                       "3",
                       "-s",
                       "64x48",
                       "-f",
                       GetParam(),
                       "--interval",
                       "45",
                       "--exposure",
                       "30",
                       "--start",
                       "2026-12-31 23:59:00",
                       "--fnumber",
                       "4",
                       "--iso",
                       "1600",
                       "--make",
                       "Acme",
                       "--model",
                       "Night 1",
                       "--orientation",
                       "6",
                       "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // PNG is left out because it carries no capture tags, as the next test shows.
  const std::string ext = GetParam() == "jpeg" ? ".JPG" : GetParam() == "tiff" ? ".TIF" : ".DNG";
  const std::vector<std::string> times = {"2026:12:31 23:59:00", "2026:12:31 23:59:45",
                                          "2027:01:01 00:00:30"};
  for (int i = 0; i < 3; ++i) {
    auto v = exif_values(dir / ("IMG_000" + std::to_string(i + 1) + ext), kCaptureTags);
    std::vector<std::string> want = {times[i], times[i], "30", "4", "1600", "Acme", "Night 1", "6"};
    EXPECT_EQ(v, want) << "frame " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureTags, ::testing::Values("jpeg", "tiff", "dng"));

// With a 0.25 s exposure, exiftool's formatted ExposureTime reads 1/4. A PNG gives "-" for each
// asked tag, exiftool's mark for a value it did not find.
TEST(CaptureTags, ShortExposuresAreFractionsAndPngCarriesNone) {
  auto dir = fresh_dir();
  ASSERT_EQ(run_skygen({"-o", (dir / "j").string(), "-n", "1", "-s", "64x48", "--interval", "1",
                        "--exposure", "0.25", "--quiet"})
                .status,
            0);
  auto r = run_command("exiftool -s3 -ExposureTime " + quote((dir / "j/IMG_0001.JPG").string()));
  EXPECT_EQ(r.out, "1/4\n");
  ASSERT_EQ(
      run_skygen({"-o", (dir / "p").string(), "-n", "1", "-s", "64x48", "-f", "png", "--quiet"})
          .status,
      0);
  auto v = exif_values(dir / "p/IMG_0001.PNG", "-DateTimeOriginal -Make");
  EXPECT_EQ(v, (std::vector<std::string>{"-", "-"}));
}

struct GapCase {
  std::string name;
  std::vector<std::string> args;
  std::set<int> left_out;
};

class Gaps : public ::testing::TestWithParam<GapCase> {};

// count comes from the series' skygen.txt. Each frame from 1 to count is written either in the
// series or, when it is left out, only in the truth folder. The gaps field lists the left-out
// numbers separated by spaces, or "none".
TEST_P(Gaps, LeaveExactlyTheAskedFramesOutAndTruthHoldsThem) {
  const auto& c = GetParam();
  auto dir = fresh_dir();
  auto truth = dir / "truth";
  auto out = dir / "night";
  auto r = run_skygen(
      with({"-o", out.string(), "--truth", truth.string(), "-s", "64x48", "--quiet"}, c.args));
  ASSERT_EQ(r.status, 0) << r.err;
  int count = static_cast<int>(numbers(read_truth(out).at("count"))[0]);
  std::vector<std::string> kept = {}, missing = {};
  std::string gaps;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    // %04d pads to four digits, so frame 3 becomes IMG_0003.JPG.
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
    if (c.left_out.contains(i)) {
      missing.push_back(name);
      if (!gaps.empty()) gaps += ' ';
      gaps += std::to_string(i);
    } else {
      kept.push_back(name);
    }
  }
  kept.push_back("skygen.txt");
  EXPECT_EQ(list_dir(out), kept);
  EXPECT_EQ(list_dir(truth), missing);
  EXPECT_EQ(read_truth(out).at("gaps"), gaps.empty() ? "none" : gaps);
}

// Worked patterns: "4:1" on 12 frames leaves out 4 and 8 but keeps 12, the last capture. "5:2" on
// 11 frames leaves out 4, 5, 9 and 10.
INSTANTIATE_TEST_SUITE_P(
    Lists, Gaps,
    ::testing::Values(GapCase{"list", {"-n", "10", "--gaps", "3,7-8"}, {3, 7, 8}},
                      GapCase{"list_at_the_ends", {"-n", "5", "--gaps", "1,5"}, {1, 5}},
                      // Patterns never drop the first or the last capture.
                      GapCase{"drop_one_in_four", {"-n", "12", "--drop", "4:1"}, {4, 8}},
                      GapCase{"drop_two_in_five", {"-n", "11", "--drop", "5:2"}, {4, 5, 9, 10}},
                      GapCase{"none", {"-n", "4"}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Gaps, LeftOutFramesAreTheOnesTheCameraWouldHaveTaken) {
  // A gap must not shift the scene: kept frames and the truth are the same
  // bytes as in the series without gaps.
  auto dir = fresh_dir();
  // The same arguments are used for both runs, so the two series differ only by the gaps.
  std::vector<std::string> base = {"-n", "6", "-s", "96x64", "--satellite", "4", "--quiet"};
  ASSERT_EQ(run_skygen(with(base, {"-o", (dir / "full").string()})).status, 0);
  ASSERT_EQ(run_skygen(with(base, {"-o", (dir / "gappy").string(), "--gaps", "3-4", "--truth",
                                   (dir / "truth").string()}))
                .status,
            0);
  for (std::string n : {"IMG_0003.JPG", "IMG_0004.JPG"}) {
    EXPECT_EQ(read_file(dir / "truth" / n), read_file(dir / "full" / n)) << n;
  }
  for (std::string n : {"IMG_0001.JPG", "IMG_0005.JPG", "IMG_0006.JPG"}) {
    EXPECT_EQ(read_file(dir / "gappy" / n), read_file(dir / "full" / n)) << n;
  }
  // The truth copy of frame 4 must carry frame 4's own capture time, not a time shifted by the
  // gap.
  auto t = exif_values(dir / "truth/IMG_0004.JPG", "-DateTimeOriginal");
  EXPECT_EQ(t, (std::vector<std::string>{"2026:08:12 22:31:30"}));
}

TEST(Reproducible, SameArgumentsSameBytesOtherSeedOtherSky) {
  // Runs "a" and "b" repeat each other; "one" renders on a single thread, so
  // the split of work between threads must not show in the files either.
  auto dir = fresh_dir();
  std::vector<std::string> base = {"-n",       "4",   "-s",          "120x80",
                                   "--plane",  "2",   "--satellite", "3",
                                   "--clouds", "1-4", "--flicker",   "--quiet"};
  for (const char* run : {"a", "b"}) {
    ASSERT_EQ(run_skygen(with(base, {"-o", (dir / run).string()})).status, 0);
  }
  ASSERT_EQ(run_skygen(with(base, {"-o", (dir / "one").string(), "--threads", "1"})).status, 0);
  // Only the seed changes in "c", so every image must differ from "a"; skygen.txt is compared only
  // among "a", "b" and "one".
  ASSERT_EQ(run_skygen(with(base, {"-o", (dir / "c").string(), "--seed", "2"})).status, 0);
  auto names = list_dir(dir / "a");
  // Four images plus skygen.txt.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(list_dir(dir / "b"), names);
  for (const auto& n : names) {
    EXPECT_EQ(read_file(dir / "a" / n), read_file(dir / "b" / n)) << n;
    EXPECT_EQ(read_file(dir / "a" / n), read_file(dir / "one" / n)) << n;
    if (n != "skygen.txt") {
      EXPECT_NE(read_file(dir / "a" / n), read_file(dir / "c" / n)) << n;
    }
  }
}

// Reads a DNG's mosaic with libtiff, cropped to its active area, and returns the cropped width and
// height through the reference parameters. For example, an ActiveArea of 0, 0, 96, 128 gives width
// 128 and height 96.
std::vector<std::uint16_t> read_mosaic(const fs::path& path, int& width, int& height) {
  std::vector<std::uint16_t> out;
  TIFF* t = TIFFOpen(path.string().c_str(), "r");
  if (!t) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return out;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // The picture is the sensor's active area (top, left, bottom, right).
  std::uint32_t* area = nullptr;  // libtiff knows the tag holds four values
  std::uint32_t top = 0, left = 0, bottom = h, right = w;
  // Without an ActiveArea tag the whole image is used.
  if (TIFFGetField(t, TIFFTAG_ACTIVEAREA, &area) && area) {
    top = area[0];
    left = area[1];
    bottom = area[2];
    right = area[3];
  }
  width = static_cast<int>(right - left);
  height = static_cast<int>(bottom - top);
  std::vector<std::uint16_t> row(w);
  out.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = top; y < bottom; ++y) {
    TIFFReadScanline(t, row.data(), y, 0);
    // Row y lands at (y - top) * width in out, so the cropped rows are packed with no gaps between
    // them.
    std::copy(row.begin() + left, row.begin() + right, out.begin() + (y - top) * width);
  }
  TIFFClose(t);
  return out;
}

// raw-identify must report the size, the RGGB filter pattern and a 25 s shutter for a run that
// sets no exposure. dcraw_emu -T then develops the file into a .tiff next to it, and identify
// checks that image's size.
TEST(Dng, RawToolsAcceptTheMosaic) {
  auto dir = fresh_dir();
  ASSERT_EQ(
      run_skygen({"-o", dir.string(), "-n", "2", "-s", "320x240", "-f", "dng", "--quiet"}).status,
      0);
  auto file = (dir / "IMG_0001.DNG").string();
  auto id = run_command("raw-identify -v " + quote(file));
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_NE(id.out.find("Image size:   320 x 240"), std::string::npos) << id.out;
  EXPECT_NE(id.out.find("Filter pattern: RGGBRGGB"), std::string::npos) << id.out;
  EXPECT_NE(id.out.find("Shutter: 25.0 sec"), std::string::npos) << id.out;
  auto dev = run_command("dcraw_emu -T " + quote(file));
  ASSERT_EQ(dev.status, 0) << dev.err;
  auto size = run_command("identify -format '%w %h' " + quote(file + ".tiff"));
  EXPECT_EQ(size.out, "320 240");
}

// --hot 8 puts eight hot photosites in the truth as x, y pairs, so 16 numbers. Each one must keep
// its value in every frame while the noise changes. Each must also sit at least halfway between
// black 512 and white 16383: 512 + 15871 / 2 = 8447.
TEST(Dng, MosaicKeepsLevelsAndHotPhotosites) {
  auto dir = fresh_dir();
  ASSERT_EQ(run_skygen({"-o", dir.string(), "-n", "3", "-s", "128x96", "-f", "dng", "--hot", "8",
                        "--quiet"})
                .status,
            0);
  auto hot = numbers(read_truth(dir).at("hot_pixels"));
  ASSERT_EQ(hot.size(), 16u);
  int w = 0, h = 0;
  auto first = read_mosaic(dir / "IMG_0001.DNG", w, h);
  ASSERT_EQ(w, 128);
  ASSERT_EQ(h, 96);
  for (const char* other : {"IMG_0002.DNG", "IMG_0003.DNG"}) {
    int w2 = 0, h2 = 0;
    auto m = read_mosaic(dir / other, w2, h2);
    ASSERT_EQ(m.size(), first.size());
    EXPECT_NE(m, first) << "noise must differ between frames";
    for (std::size_t i = 0; i < hot.size(); i += 2) {
      // Pairs are x first, so the index is y * w + x.
      std::size_t at = static_cast<std::size_t>(hot[i + 1]) * w + static_cast<std::size_t>(hot[i]);
      EXPECT_EQ(m[at], first[at]) << "hot photosite " << hot[i] << "," << hot[i + 1];
      EXPECT_GE(first[at], 512 + (16383 - 512) / 2);
    }
  }
  // Every sample lies between the black and white levels the file declares
  // (the lowest of its four cell blacks is 510).
  auto [lo, hi] = std::minmax_element(first.begin(), first.end());
  EXPECT_GE(*lo, 510);
  EXPECT_LE(*hi, 16383);
}

struct BadArgs {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

class Refusals : public ::testing::TestWithParam<BadArgs> {};

// A refused run exits with status 2, says why on standard error, and must not create the output
// folder.
TEST_P(Refusals, EndWithStatusTwoAndSayWhy) {
  auto dir = fresh_dir();
  auto r = run_skygen(with({"-o", (dir / "out").string()}, GetParam().args));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Messages are matched as substrings, so some cases check only that the option is named. The
// odd_dng case, for instance, looks only for the word "even" after a 65-pixel width.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(BadArgs{"unknown", {"--colour", "red"}, "unknown option '--colour'"},
                      BadArgs{"missing_value", {"-n"}, "-n: missing value"},
                      BadArgs{"tiny", {"-s", "8x8"}, "--size"},
                      BadArgs{"format", {"-f", "gif"}, "--format: unknown format 'gif'"},
                      BadArgs{"gap_past_end", {"-n", "5", "--gaps", "6"}, "--gaps"},
                      BadArgs{
                          "long_exposure", {"--interval", "20", "--exposure", "30"}, "--exposure"},
                      BadArgs{"bad_time", {"--start", "2026-02-30 10:00:00"}, "--start"},
                      BadArgs{"odd_dng", {"-f", "dng", "-s", "65x48"}, "even"},
                      BadArgs{"dark_jpeg", {"--dark"}, "--dark: dark frames are DNG only"},
                      BadArgs{"cfa", {"-f", "dng", "--cfa", "rgbg"}, "--cfa: unknown pattern"},
                      BadArgs{"drop", {"--drop", "3:3"}, "--drop"},
                      BadArgs{"count", {"-n", "0"}, "--count"}),
    [](const auto& info) { return info.param.name; });

// The truth path x/../n resolves to the series folder n itself, so left-out frames written there
// would fill the gaps. It is refused even though its text differs from the -o path.
TEST(Refusals, TruthMustNotFillTheGapsOfTheSeries) {
  auto dir = fresh_dir();
  auto r = run_skygen({"-o", (dir / "n").string(), "--truth", (dir / "x/../n").string(), "--gaps",
                       "2", "-n", "3", "-s", "32x32"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--truth"), std::string::npos) << r.err;
}

// A regular file stands where the folder should be created. The run ends with status 1, not the 2
// of the argument refusals, and names the folder it cannot create.
TEST(Refusals, UnwritableFolderIsAnError) {
  auto dir = fresh_dir();
  std::ofstream(dir / "file") << "x";
  auto r = run_skygen({"-o", (dir / "file").string(), "-n", "1", "-s", "32x32"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("halvorn-skygen: cannot create"), std::string::npos) << r.err;
}

// --help exits 0 with its usage on standard output and nothing on standard error.
TEST(Help, GoesToStandardOutput) {
  auto r = run_skygen({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Usage: halvorn-skygen"), std::string::npos);
  EXPECT_NE(r.out.find("--truth DIR"), std::string::npos);
}

}  // namespace
}  // namespace halvorn::skygen_test
