// The real decoder library on generated DNG nights, checked against what
// LibRaw's own tools (raw-identify, dcraw_emu) report for the same files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "raw/library.h"
#include "raw/raw_printers.h"
#include "raw/stand_in.h"
#include "support/run_program.h"

namespace halvorn::raw {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// Generated series live under the test scratch folder, one subfolder per series name.
const fs::path kDir = fs::path(HALVORN_TEST_TMP) / "rawdec";
// The size passed to skygen; every generated DNG has this picture area.
constexpr std::uint32_t kW = 320, kH = 240;        // the picture
// The masked border sits left of and above the picture, so the full sensor is (320 + 24) × (240 +
// 12) = 344 × 252.
constexpr std::uint32_t kLeft = 24, kTop = 12;     // the masked border
// Black levels of the four 2 × 2 cells, indexed by cell(); for example, photosite (25, 13) is cell
// 3, with black 513.
constexpr float kBlack[4] = {512, 510, 515, 513};  // per cell, row by row
constexpr float kWhite = 16383;

// Generates one series with skygen into kDir/name, once: test processes may
// run side by side, so each renders into its own folder and the first to
// finish renames it into place.
fs::path night(const std::string& name, std::vector<std::string> args) {
  // skygen.txt marks a finished series; a folder without it is generated again.
  const fs::path dir = kDir / name;
  if (fs::exists(dir / "skygen.txt")) return dir;
  // The process id keeps concurrent test processes out of each other's temporary folder, and
  // removing it first clears leftovers from an earlier run with the same id.
  const fs::path mine = kDir / (name + ".tmp-" + std::to_string(getpid()));
  fs::remove_all(mine);
  // Every series shares these settings: 320 × 240 DNGs, frames one second apart from a fixed
  // start, and 0.004 s exposures. The caller's args come after them.
  std::vector<std::string> all = {
      "-o",      mine.string(),         "-f",         "dng", "-s",         "320x240", "--quiet",
      "--start", "2026-08-12 22:30:00", "--interval", "1",   "--exposure", "0.004"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run_program(std::string(HALVORN_BIN_DIR) + "/halvorn-skygen", all);
  EXPECT_EQ(r.status, 0) << r.err;
  std::error_code ec;
  // The rename fails when another process has already moved its folder into place; that folder is
  // then used and this copy discarded.
  fs::rename(mine, dir, ec);
  if (ec) fs::remove_all(mine);  // another process was first
  return dir;
}

// Three frames, one second apart, turned a quarter clockwise.
fs::path probe_night() {
  // The 0.004 s exposure is 1/250, which the probe test expects back.
  return night("probe", {"-n", "3", "--orientation", "6", "--iso", "1600", "--fnumber", "4"});
}

// One frame with some structure in it for the development.
fs::path develop_frame() {
  return night("develop", {"-n", "1", "--orientation", "6", "--milky-way", "0.03"}) /
         "IMG_0001.DNG";
}

// One frame behind the colour filter pattern `cfa`, orientation 3.
fs::path cfa_frame(const std::string& cfa) {
  return night("cfa-" + cfa, {"-n", "1", "--cfa", cfa, "--orientation", "3"}) / "IMG_0001.DNG";
}

const DecoderLibrary& lib() {
  // Loaded once per test process, on first use; the static's initialisation runs once even when
  // threads call lib() at the same time.
  static auto loaded = [] {
    const std::vector<fs::path> c = {fs::path(HALVORN_BIN_DIR) / kDecoderFileName};
    return DecoderLibrary::load(c);
  }();
  // A failed load throws on every call, so each test using the decoder fails rather than working
  // on an empty result.
  if (!loaded) throw std::runtime_error(loaded.error());
  return **loaded;
}

// raw-identify -v for one file, as its lines.
std::string identify(const fs::path& file) {
  // Runs LibRaw's raw-identify through the shell, with the path quoted.
  auto r = testing::run_shell("/usr/bin/raw-identify -v " +
                              testing::shell_quote(testing::host_path(file)));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The numbers on the line of `text` that starts with `label`.
std::vector<double> numbers_after(const std::string& text, const std::string& label,
                                  int line_offset = 0) {
  std::istringstream in(text);
  std::string line;
  // Only the first line containing label is used. With line_offset > 0, the line that many below
  // it is parsed whole; otherwise only the text after the label is parsed.
  while (std::getline(in, line)) {
    if (line.find(label) == std::string::npos) continue;
    for (int i = 0; i < line_offset; ++i) std::getline(in, line);
    if (line_offset == 0) line = line.substr(line.find(label) + label.size());
    std::vector<double> out;
    std::istringstream nums(line);
    std::string word;
    // Each whitespace-separated word that std::stod can read from its start is kept and the rest
    // are skipped: "320 x 240" gives {320, 240}, and "1/250.0" would give 1.
    while (nums >> word) {
      try {
        std::size_t used = 0;
        out.push_back(std::stod(word, &used));
      } catch (...) {
      }
    }
    return out;
  }
  // No matching line is a test failure, with the whole text shown.
  ADD_FAILURE() << "no line " << label << " in\n" << text;
  return {};
}

TEST(RawDecoderProbe, AgreesWithRawIdentify) {
  const fs::path dir = probe_night();
  // The second frame, taken one second after the series start, so its timestamp ends in :01.
  const fs::path file = dir / "IMG_0002.DNG";
  auto meta = lib().probe(file);
  ASSERT_TRUE(meta) << meta.error().display();
  const std::string id = identify(file);
  EXPECT_EQ(numbers_after(id, "Image size:"), (std::vector<double>{kW, kH}));
  EXPECT_EQ(meta->width, kW);
  EXPECT_EQ(meta->height, kH);
  EXPECT_EQ(meta->orientation, 6u);
  EXPECT_EQ(meta->iso, 1600u);
  EXPECT_NE(id.find("ISO speed: 1600"), std::string::npos);
  // 1/250 stays 1/250, as the file holds it.
  EXPECT_EQ(meta->exposure_num, 1u);
  EXPECT_EQ(meta->exposure_den, 250u);
  EXPECT_NE(id.find("Shutter: 1/250.0"), std::string::npos);
  EXPECT_FLOAT_EQ(static_cast<float>(meta->fnumber_num) / static_cast<float>(meta->fnumber_den),
                  4.0f);
  EXPECT_NE(id.find("Aperture: f/4.0"), std::string::npos);
  // capture_time_bytes gives the EXIF text form with colons in the date, while raw-identify prints
  // the same moment in another form.
  EXPECT_EQ(meta->capture_time_bytes(), "2026:08:12 22:30:01");
  EXPECT_NE(id.find("Timestamp: Wed Aug 12 22:30:01 2026"), std::string::npos);
}

// An EXIF orientation and the flip number raw-identify prints for it; they differ for 8, which
// LibRaw reports as 5.
struct OrientationCase {
  int exif;
  int libraw_flip;
};

class RawDecoderOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(RawDecoderOrientation, EveryCallReportsTheExifValue) {
  const auto [exif, flip] = GetParam();
  const std::string o = std::to_string(exif);
  // Small 64 × 48 frames keep the four generated series cheap.
  const fs::path file =
      night("orientation" + o, {"-n", "1", "-s", "64x48", "--orientation", o}) / "IMG_0001.DNG";
  EXPECT_NE(identify(file).find("Image flip: " + std::to_string(flip)), std::string::npos);
  // probe, orientation, layout and preview are separate calls into the library, and each must give
  // the EXIF value, not LibRaw's flip.
  EXPECT_EQ(lib().probe(file)->orientation, static_cast<std::uint32_t>(exif));
  EXPECT_EQ(*lib().orientation(file), static_cast<std::uint32_t>(exif));
  EXPECT_EQ(lib().layout(file)->orientation, static_cast<std::uint32_t>(exif));
  auto preview = lib().preview(file);
  ASSERT_TRUE(preview && preview->has_value());
  EXPECT_EQ((*preview)->orientation, static_cast<std::uint32_t>(exif));
}

INSTANTIATE_TEST_SUITE_P(Turns, RawDecoderOrientation,
                         ::testing::Values(OrientationCase{1, 0}, OrientationCase{3, 3},
                                           OrientationCase{6, 6}, OrientationCase{8, 5}),
                         [](const auto& info) { return std::to_string(info.param.exif); });

struct PatternCase {
  std::string cfa;
  std::string libraw_pattern;  // raw-identify's "Filter pattern", 2 x 8 cells
  std::vector<int> cells;      // row by row from the sensor's corner
  bool bayer;
};

class RawDecoderLayout : public ::testing::TestWithParam<PatternCase> {};

TEST_P(RawDecoderLayout, SizesPatternLevelsAndColourAgreeWithRawIdentify) {
  const PatternCase& c = GetParam();
  const fs::path file = cfa_frame(c.cfa);
  const std::string id = identify(file);
  auto header = lib().layout(file);
  ASSERT_TRUE(header) << header.error().display();
  auto opened = lib().open(file);
  ASSERT_TRUE(opened) << opened.error().display();
  // The header-only layout and the layout of a fully opened file must both match raw-identify.
  for (const RawLayout* l : std::vector<const RawLayout*>{&*header, &opened->layout()}) {
    EXPECT_EQ(numbers_after(id, "Full size:"),
              (std::vector<double>{double(l->width), double(l->height)}));
    // Full size includes the masked border: 320 + 24 by 240 + 12.
    EXPECT_EQ(l->width, kW + kLeft);
    EXPECT_EQ(l->height, kH + kTop);
    EXPECT_TRUE(l->is_colour_mosaic());
    EXPECT_EQ(l->own_demosaic, 1u);
    // Both picture rectangles start after the border and span exactly the generated picture.
    EXPECT_EQ(l->first, (RawRect{true, kLeft, kTop, kW, kH}));
    EXPECT_EQ(l->second, (RawRect{true, kLeft, kTop, kW, kH}));
    EXPECT_EQ(l->frame_rect(), (Rect{kLeft, kTop, kW, kH}));
    // The pattern is 2 × 2 for the Bayer cases and 6 × 6 = 36 cells for X-Trans.
    ASSERT_EQ(l->pattern_width * l->pattern_height, c.cells.size());
    EXPECT_EQ(std::vector<int>(l->pattern.begin(), l->pattern.begin() + c.cells.size()), c.cells);
    EXPECT_EQ(l->is_bayer(), c.bayer);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(l->black[p], kBlack[p]) << p;
      EXPECT_EQ(l->white[p], kWhite) << p;
    }
    EXPECT_EQ(l->orientation, 3u);
    // White balance and camera-to-sRGB matrix as LibRaw derives them.
    const auto wb = numbers_after(id, "As shot");
    ASSERT_GE(wb.size(), 3u);
    EXPECT_EQ(l->colour_present, 1u);
    // raw-identify's as-shot multipliers are divided by the green one before being compared with
    // gain(k).
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(l->gain(k), wb[k] / wb[1], 1e-4) << k;
    for (int r = 0; r < 3; ++r) {
      // The matrix rows are on the three lines below the "Camera2RGB matrix" label, hence the
      // offset r + 1.
      const auto row = numbers_after(id, "Camera2RGB matrix", r + 1);
      ASSERT_EQ(row.size(), 3u);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(l->matrix(r, k), row[k], 1e-4) << r << k;
    }
  }
  // X-Trans has no 16-character pattern string to compare, so its entry leaves it empty.
  if (!c.libraw_pattern.empty()) {
    EXPECT_NE(id.find("Filter pattern: " + c.libraw_pattern), std::string::npos) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RawDecoderLayout,
    ::testing::Values(PatternCase{"rggb", "RGGBRGGBRGGBRGGB", {0, 1, 1, 2}, true},
                      PatternCase{"bggr", "BGGRBGGRBGGRBGGR", {2, 1, 1, 0}, true},
                      PatternCase{"grbg", "GRBGGRBGGRBGGRBG", {1, 0, 2, 1}, true},
                      PatternCase{"gbrg", "GBRGGBRGGBRGGBRG", {1, 2, 0, 1}, true},
                      PatternCase{"xtrans",
                                  "",
                                  {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                   1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1},
                                  false}),
    [](const auto& info) { return info.param.cfa; });

// The hot photosites skygen put in, in sensor coordinates.
std::vector<std::pair<std::uint32_t, std::uint32_t>> hot_photosites(const fs::path& dir) {
  // skygen reports hot pixels in picture coordinates; adding the border turns them into mosaic
  // coordinates.
  auto out = skygen_hot_pixels(dir);
  for (auto& [x, y] : out) {
    x += kLeft;
    y += kTop;
  }
  return out;
}

// Which cell of the repeating 2 × 2 block a photosite falls in, row by row: an even row gives 0 or
// 1, an odd row 2 or 3.
std::uint32_t cell(std::uint32_t x, std::uint32_t y) { return (y & 1) * 2 + (x & 1); }

TEST(RawDecoderMosaic, ScaleFollowsTheSamplesAndTheirCellLevels) {
  const fs::path dir = night("mosaic", {"-n", "1", "--hot", "6"});
  auto h = lib().open(dir / "IMG_0001.DNG");
  ASSERT_TRUE(h) << h.error().display();
  auto mosaic = h->mosaic();
  ASSERT_TRUE(mosaic);
  const std::uint32_t w = h->layout().width;
  // The mosaic covers the whole sensor, border included, row by row with stride w.
  ASSERT_EQ(mosaic->size(), std::size_t{w} * h->layout().height);
  const auto hot = hot_photosites(dir);
  ASSERT_EQ(hot.size(), 6u);
  for (auto [x, y] : hot) {
    // Each hot photosite must lie at least halfway from its cell's black level to white; for cell
    // 0 that is 512 + 15871 / 2 = 8447.5.
    EXPECT_GE((*mosaic)[x + y * w], kBlack[cell(x, y)] + (kWhite - kBlack[cell(x, y)]) / 2);
  }
  // The masked corner holds only noise around each cell's black level.
  double masked = 0;
  for (std::uint32_t y = 0; y < kTop; ++y) {
    for (std::uint32_t x = 0; x < kLeft; ++x) masked += (*mosaic)[x + y * w] - kBlack[cell(x, y)];
  }
  // Averaged over the 24 × 12 border, the deviations from black must stay within 5.
  EXPECT_NEAR(masked / (kTop * kLeft), 0.0, 5.0);

  // What is written into the samples is what the scale sees.
  const std::uint32_t x = kLeft + 101, y = kTop + 51;
  (*mosaic)[x + y * w] = 9000;
  auto scaled = h->scale();
  ASSERT_TRUE(scaled);
  ASSERT_EQ(scaled->size(), mosaic->size());
  for (std::size_t i = 0; i < mosaic->size(); ++i) {
    const std::uint32_t px = static_cast<std::uint32_t>(i % w),
                        py = static_cast<std::uint32_t>(i / w);
    const float b = kBlack[cell(px, py)];
    // Every sample, border included, is scaled as (raw − black) / (white − black) with its own
    // cell's black, and compared exactly.
    ASSERT_EQ((*scaled)[i], ((*mosaic)[i] - b) / (kWhite - b)) << i;
  }
  EXPECT_EQ((*scaled)[x + y * w], (9000 - kBlack[cell(x, y)]) / (kWhite - kBlack[cell(x, y)]));
}

// Reads a 3-sample-per-pixel 16-bit TIFF into one interleaved buffer and sets w and h. A file that
// cannot be opened gives an empty buffer and leaves w and h alone.
std::vector<std::uint16_t> read_tiff16(const fs::path& file, std::uint32_t& w, std::uint32_t& h) {
  std::vector<std::uint16_t> out;
  TIFF* t = TIFFOpen(file.string().c_str(), "r");
  if (!t) return out;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  out.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    TIFFReadScanline(t, out.data() + std::size_t{y} * w * 3, y, 0);
  TIFFClose(t);
  return out;
}

TEST(RawDecoderDevelop, MatchesDcrawEmuWithTheSameSettings) {
  const fs::path file = develop_frame();
  const fs::path tiff = kDir / "develop" / "dcraw_emu.tiff";
  // dcraw_emu writes a 16-bit TIFF with an sRGB-style gamma, and -t 0 leaves it unturned, so it
  // stays 320 × 240 although the file says 6. develop() must match it sample for sample.
  auto r = testing::run_shell("/usr/bin/dcraw_emu -6 -g 2.4 12.92 -w -W -t 0 -q 2 -o 1 -T -Z " +
                              testing::shell_quote(testing::host_path(tiff)) + " " +
                              testing::shell_quote(testing::host_path(file)));
  ASSERT_EQ(r.status, 0) << r.err;
  std::uint32_t w = 0, h = 0;
  const auto want = read_tiff16(tiff, w, h);
  ASSERT_EQ(w, kW);  // not turned, though the file says 6
  ASSERT_EQ(h, kH);
  auto handle = lib().open(file);
  ASSERT_TRUE(handle);
  auto got = handle->develop();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->width(), kW);
  EXPECT_EQ(got->height(), kH);
  ASSERT_EQ(got->samples().size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got->samples().begin()));
}

TEST(RawDecoderDevelop, SeesWhatWasWrittenIntoTheMosaic) {
  const fs::path file = develop_frame();
  auto h = lib().open(file);
  ASSERT_TRUE(h);
  // Index of picture pixel (154, 104) in the interleaved RGB output, three samples per pixel; the
  // +1 below picks its green.
  const std::size_t centre = (std::size_t{104} * kW + 154) * 3;
  std::uint16_t before = 0;
  {
    // The first developed image lives only in this block; only its green sample at the centre is
    // kept.
    auto first = h->develop();
    ASSERT_TRUE(first);
    before = first->samples()[centre + 1];
  }
  EXPECT_LT(before, 40000);
  auto mosaic = h->mosaic();
  ASSERT_TRUE(mosaic);
  const std::uint32_t w = h->layout().width;
  // A saturated 8 x 8 patch in the middle of the picture, developed again.
  for (std::uint32_t y = kTop + 100; y < kTop + 108; ++y) {
    for (std::uint32_t x = kLeft + 150; x < kLeft + 158; ++x) (*mosaic)[x + y * w] = 16383;
  }
  auto dev = h->develop();
  ASSERT_TRUE(dev);
  // After the change, all three channels at the centre must be near the top of the 16-bit range.
  for (int c = 0; c < 3; ++c) EXPECT_GT(dev->samples()[centre + c], 60000) << c;
}

TEST(RawDecoderPreview, IsTheEmbeddedJpegAsRgb) {
  const fs::path file = probe_night() / "IMG_0001.DNG";
  const auto size = numbers_after(identify(file), "Thumb size:");
  auto p = lib().preview(file);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(size, (std::vector<double>{double((*p)->width), double((*p)->height)}));
  // The embedded preview is half the picture size in each direction and carries the same
  // orientation, 6.
  EXPECT_EQ((*p)->width, kW / 2);
  EXPECT_EQ((*p)->orientation, 6u);
  // rgb holds 3 values per pixel: 160 × 120 × 3 = 57600.
  ASSERT_EQ((*p)->rgb.size(), std::size_t{kW / 2} * (kH / 2) * 3);
  const double mean = std::accumulate((*p)->rgb.begin(), (*p)->rgb.end(), 0.0) /
                      static_cast<double>((*p)->rgb.size());
  EXPECT_GT(mean, 5.0);  // a night sky, not a black or empty picture
  EXPECT_LT(mean, 200.0);
}

TEST(RawDecoderDarks, KeepTheHotPhotositesAndNoSky) {
  // Lights and darks use the same seed and hot count so that the hot photosites fall at the same
  // places in both.
  const fs::path lights = night("lights", {"-n", "1", "--hot", "8", "--seed", "7"});
  const fs::path darks = night("darks", {"-n", "2", "--hot", "8", "--seed", "7", "--dark"});
  auto light = lib().open(lights / "IMG_0001.DNG");
  auto dark = lib().open(darks / "IMG_0002.DNG");
  ASSERT_TRUE(light && dark);
  auto lm = light->mosaic();
  auto dm = dark->mosaic();
  ASSERT_TRUE(lm && dm);
  const std::uint32_t w = light->layout().width;
  // Hot photosites read the same in a dark frame as in the light frame.
  for (auto [x, y] : hot_photosites(darks)) {
    EXPECT_EQ((*dm)[x + y * w], (*lm)[x + y * w]) << x << "," << y;
  }
  // Away from the hot ones, a dark frame sits at the black level.
  double dark_sum = 0, light_sum = 0;
  std::size_t n = 0;
  // Samples every third photosite in each direction of the picture area, with black subtracted per
  // cell.
  for (std::uint32_t y = kTop; y < kTop + kH; y += 3) {
    for (std::uint32_t x = kLeft; x < kLeft + kW; x += 3) {
      dark_sum += (*dm)[x + y * w] - kBlack[cell(x, y)];
      light_sum += (*lm)[x + y * w] - kBlack[cell(x, y)];
      ++n;
    }
  }
  EXPECT_LT(dark_sum / static_cast<double>(n), 10.0);
  EXPECT_GT(light_sum / static_cast<double>(n), 50.0);
  auto meta = lib().probe(darks / "IMG_0002.DNG");
  ASSERT_TRUE(meta);
  // The second dark frame is one second after the start.
  EXPECT_EQ(meta->capture_time_bytes(), "2026:08:12 22:30:01");
}

TEST(RawDecoderThreads, FourFilesAtOnceDecodeAsOneAtATime) {
  std::vector<fs::path> files;
  for (const char* cfa : {"rggb", "bggr", "grbg", "xtrans"}) {
    files.push_back(cfa_frame(cfa));
  }
  // Opens, scales and develops a file, then folds every developed sample and every scaled value
  // (times 1e6, truncated) into one xor-then-multiply hash. A digest of 0 stands for any failure.
  auto digest = [](const fs::path& f) -> std::uint64_t {
    auto h = lib().open(f);
    if (!h) return 0;
    auto scaled = h->scale();
    auto dev = h->develop();
    if (!scaled || !dev) return 0;
    std::uint64_t d = 1469598103934665603ull;
    for (std::uint16_t s : dev->samples()) d = (d ^ s) * 1099511628211ull;
    for (float v : *scaled) d = (d ^ static_cast<std::uint64_t>(v * 1e6f)) * 1099511628211ull;
    return d;
  };
  std::vector<std::uint64_t> alone;
  // Sequential digests come first, as the reference.
  for (const auto& f : files) alone.push_back(digest(f));
  std::vector<std::uint64_t> together(files.size());
  {
    // The jthreads join when the block ends, so together is complete before the comparison; each
    // thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
      threads.emplace_back([&, i] { together[i] = digest(files[i]); });
    }
  }
  EXPECT_EQ(together, alone);
  // A zero digest means a decode failed, which would make equal vectors prove nothing.
  for (auto d : alone) EXPECT_NE(d, 0u);
}

TEST(RawDecoderErrors, MissingForeignAndBadCallsSayWhy) {
  // File system failures come back as raw errors carrying the system's message.
  EXPECT_EQ(lib().probe(kDir / "no-such-file.DNG").error(),
            RawError::raw("No such file or directory"));
  EXPECT_EQ(lib().open(kDir).error(), RawError::raw("Is a directory"));
  fs::create_directories(kDir);
  {
    std::ofstream text(kDir / "not-raw.DNG");
    for (int i = 0; i < 2000; ++i) text << "this is a text file, not a photograph\n";
  }
  EXPECT_EQ(lib().open(kDir / "not-raw.DNG").error(),
            RawError::raw("Unsupported file format or not RAW file"));

  // exports() gives the library's raw entry points, and status_error turns their status codes into
  // RawError values.
  const auto& x = lib().exports();
  std::uint16_t* samples = nullptr;
  std::uint64_t count = 0;
  // A handle that no open call returned is refused as unavailable, not as a raw error.
  EXPECT_EQ(lib().status_error(x.mosaic(0xdead, &samples, &count)),
            RawError::unavailable("bad call into the raw decoder: unknown handle"));
  const std::string path = (kDir / "not-raw.DNG").string();
  // A null output record for probe is refused with its own message.
  EXPECT_EQ(lib().status_error(
                x.probe(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), nullptr)),
            RawError::unavailable("bad call into the raw decoder: null meta record"));
}

struct ClipCase {
  std::string name;
  std::array<float, 3> in;
};

class RawDecoderClip : public ::testing::TestWithParam<ClipCase> {};

// Rec. 709 luminance weights, which sRGB shares; they sum to 1.
float luminance(const std::array<float, 3>& p) {
  return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}

// Out-of-range pixels keep their hue (the direction away from their grey)
// and, where it fits in range, their luminance.
TEST_P(RawDecoderClip, KeepsHueAndLuminance) {
  const auto in = GetParam().in;
  // 19 pixels: full vectors and a tail, the pixel under test last.
  std::vector<float> row(19 * 3, 0.25f);
  std::copy(in.begin(), in.end(), row.end() - 3);
  lib().clip_srgb(row);
  std::array<float, 3> out = {row[54], row[55], row[56]};
  for (float v : out) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  for (std::size_t i = 0; i < 54; ++i) EXPECT_EQ(row[i], 0.25f);
  // Expected luminance is the input's, clamped to [0, 1]. above_white has about 2.18, so its
  // output must be 1, 1, 1, the only in-range colour with luminance 1.
  const float l_in = std::clamp(luminance(in), 0.0f, 1.0f);
  EXPECT_NEAR(luminance(out), l_in, 1e-5);
  // Every channel moved towards the grey by the same factor.
  std::optional<float> t;
  for (int c = 0; c < 3; ++c) {
    // A channel already at the grey value would give 0 / 0, so it is skipped.
    if (std::abs(in[c] - l_in) < 1e-6f) continue;
    // out = grey + t × (in − grey) for one common t. For bright_red, luminance is about 0.797, so
    // bringing red from 2.0 to at most 1 needs t ≤ about 0.169.
    const float tc = (out[c] - l_in) / (in[c] - l_in);
    if (!t) t = tc;
    EXPECT_NEAR(tc, *t, 1e-5) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Pixels, RawDecoderClip,
                         ::testing::Values(ClipCase{"inside", {0.2f, 0.5f, 0.9f}},
                                           ClipCase{"bright_red", {2.0f, 0.5f, 0.2f}},
                                           ClipCase{"negative_blue", {0.3f, 0.6f, -0.4f}},
                                           ClipCase{"both_ends", {1.6f, 0.1f, -0.5f}},
                                           ClipCase{"above_white", {3.0f, 2.0f, 1.5f}},
                                           ClipCase{"below_black", {-0.2f, -0.1f, 0.3f}}),
                         [](const auto& info) { return info.param.name; });

// A pixel in range comes out the same, to the bit, whether or not pixels
// beside it needed clipping (they share its vector, so both ways through the
// kernel are compared).
TEST(RawDecoderClipRow, InRangePixelsDoNotDependOnTheirNeighbours) {
  // A fixed seed makes the in-range values the same on every run.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> inside(0.0f, 1.0f);
  constexpr std::size_t kPixels = 67;
  std::vector<float> alone(kPixels * 3);
  for (float& v : alone) v = inside(rng);
  std::vector<float> mixed = alone;
  for (std::size_t p = 0; p < kPixels; p += 2) {
    // Even pixels are pushed out of range, so they take the clipping path while their odd
    // neighbours in the same vector do not.
    mixed[3 * p] = 1.7f;  // every even pixel too bright in red
  }
  const std::vector<float> before = alone;
  lib().clip_srgb(alone);
  lib().clip_srgb(mixed);
  // Only odd pixels are compared: they must be bit-identical between the two runs and within 1e-6
  // of their inputs.
  for (std::size_t p = 1; p < kPixels; p += 2) {
    for (std::size_t c = 0; c < 3; ++c) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(alone[3 * p + c]),
                std::bit_cast<std::uint32_t>(mixed[3 * p + c]))
          << "pixel " << p << " channel " << c;
      EXPECT_NEAR(alone[3 * p + c], before[3 * p + c], 1e-6f);
    }
  }
}

}  // namespace
}  // namespace halvorn::raw
