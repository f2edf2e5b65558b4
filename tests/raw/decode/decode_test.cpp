// RAW files into frames: every failure steered through a stand-in decoder
// library, the crop and orientation rules on a stand-in sensor with sparks,
// and the real library on generated DNG nights.
#include "raw/decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "raw/decode_orient.h"
#include "raw/decode_with.h"
#include "raw/raw_printers.h"
#include "raw/stand_in.h"
#include "support/run_program.h"
#include "support/scoped_env.h"

namespace halvorn::raw {
namespace {

namespace fs = std::filesystem;
using detail::decode_with;

DecodeOptions with_demosaic(DemosaicChoice d) {
  DecodeOptions o;
  o.demosaic = d;
  return o;
}

DecodeOptions with_sparks(DemosaicChoice d = DemosaicChoice::mhc_clamped) {
  DecodeOptions o = with_demosaic(d);
  o.sparks = SparkSearch{};
  return o;
}

// ---- probing ------------------------------------------------------------

struct MetaCase {
  std::string name;
  std::uint32_t orientation, iso, exp_num, exp_den, f_num, f_den;
  std::string time;
  std::optional<std::string> want_time;
  std::optional<core::ExposureInfo> want_exposure;
  std::uint32_t want_width, want_height;
};

class ProbeRecord : public ::testing::TestWithParam<MetaCase> {};

TEST_P(ProbeRecord, BecomesTheFrameInfo) {
  const MetaCase& c = GetParam();
  RawMeta m;
  m.width = 600;
  m.height = 400;
  m.orientation = c.orientation;
  m.iso = c.iso;
  m.exposure_num = c.exp_num;
  m.exposure_den = c.exp_den;
  m.fnumber_num = c.f_num;
  m.fnumber_den = c.f_den;
  m.set_capture_time(c.time);
  const core::FrameInfo info = detail::frame_info_of(m, "n/IMG_1.CR2");
  EXPECT_EQ(info.path, fs::path("n/IMG_1.CR2"));
  EXPECT_EQ(info.capture_time, c.want_time);
  EXPECT_EQ(info.exposure, c.want_exposure);
  EXPECT_EQ(info.width, c.want_width);
  EXPECT_EQ(info.height, c.want_height);
  EXPECT_EQ(info.kind, core::InputKind::raw);
}

INSTANTIATE_TEST_SUITE_P(
    Meta, ProbeRecord,
    ::testing::Values(
        MetaCase{"everything_turned", 6, 1600, 1, 250, 28, 10, "2026:08:12 22:30:00",
                 "2026:08:12 22:30:00", core::ExposureInfo{1600u, 0.004f, 2.8f}, 400, 600},
        // No ISO and no f-number, but an exposure time: the block is there.
        MetaCase{"exposure_only", 1, 0, 1, 30, 5, 0, "", std::nullopt,
                 core::ExposureInfo{std::nullopt, 1.0f / 30.0f, std::nullopt}, 600, 400},
        MetaCase{"nothing_known", 8, 0, 7, 0, 3, 0, "", std::nullopt, std::nullopt, 400, 600},
        MetaCase{"f_number_only", 5, 0, 0, 0, 4, 1, "x", "x",
                 core::ExposureInfo{std::nullopt, std::nullopt, 4.0f}, 400, 600},
        MetaCase{"not_utf8_time", 7, 100, 0, 0, 0, 0, "2026:08\xff 22", std::nullopt,
                 core::ExposureInfo{100u, std::nullopt, std::nullopt}, 400, 600},
        MetaCase{"orientation_out_of_range", 9, 0, 0, 0, 0, 0, "", std::nullopt, std::nullopt, 600,
                 400},
        MetaCase{"orientation_upside_down", 3, 0, 0, 0, 0, 0, "", std::nullopt, std::nullopt, 600,
                 400}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeRaw, AsksTheLibraryForThePathItWasGiven) {
  auto info = detail::probe_with(fake(), "night/IMG_7.DNG");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->path, fs::path("night/IMG_7.DNG"));
  EXPECT_EQ(info->capture_time, "2026:08:12 22:30:00");
  EXPECT_EQ(info->exposure, (core::ExposureInfo{1600u, 1.0f / 30.0f, std::nullopt}));
  // The stand-in's 6 x 4 sensor, turned a quarter.
  EXPECT_EQ(info->width, 4u);
  EXPECT_EQ(info->height, 6u);
}

// ---- every failure ----------------------------------------------------------

struct Failure {
  std::string name;
  std::string file;
  std::function<std::optional<RawError>(const fs::path&)> call;
  RawError want;
};

std::optional<RawError> decode_error(const fs::path& f, const DecodeOptions& o) {
  auto r = decode_with(fake(), f, o);
  if (r) return std::nullopt;
  return r.error();
}

template <class T>
std::optional<RawError> error_of(const std::expected<T, RawError>& r) {
  return r ? std::nullopt : std::optional<RawError>(r.error());
}

auto decoding(DecodeOptions o) {
  return [o](const fs::path& f) { return decode_error(f, o); };
}

MasterDark dark_of(std::uint64_t w, std::uint64_t h) {
  MasterDark d;
  d.width = w;
  d.height = h;
  d.dark.assign(w * h, 64);
  return d;
}

const MasterDark kDark64 = dark_of(6, 4);
const MasterDark kDarkWide = dark_of(8, 4);
const HotMap kMapTall{6, 5, {}, {}};

DecodeOptions with_calibration(const MasterDark* d) {
  DecodeOptions o;
  o.calibration = d;
  return o;
}
DecodeOptions with_calibration(const HotMap* m) {
  DecodeOptions o;
  o.calibration = m;
  return o;
}

const RawError kNotMosaic = RawError::darks(
    "this raw is not a colour mosaic; darks can only be subtracted before demosaicing");

class DecodeFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(DecodeFailure, ReportsItsErrorAndGivesEverythingBack) {
  const Failure& c = GetParam();
#ifdef _WIN32
  if (c.want == RawError::unavailable("path is not utf-8")) {
    GTEST_SKIP() << "Windows names are UTF-16: these bytes are a name in the code page there";
  }
#endif
  auto got = c.call(c.file);
  ASSERT_TRUE(got) << "succeeded";
  EXPECT_EQ(*got, c.want);
  EXPECT_EQ(fake_count("double_open_handles"), 0);
  EXPECT_EQ(fake_count("double_live_images"), 0);
}

const auto kDefault = decoding(DecodeOptions{});
const auto kByLibrary = decoding(with_demosaic(DemosaicChoice::bydll));

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeFailure,
    ::testing::Values(
        Failure{"status_minus_2", "a-status-2.DNG", kDefault,
                RawError::raw("raw decoder panicked: std::bad_alloc")},
        Failure{"status_minus_3", "a-status-3.DNG", kDefault,
                RawError::unavailable("bad call into the raw decoder: null meta record")},
        Failure{"status_minus_4", "a-status-4.DNG", kDefault, RawError::unsupported()},
        Failure{"other_status", "a-status-7.DNG", kDefault,
                RawError::raw("Corrupted data or unexpected EOF")},
        Failure{"path_not_utf8", "bad-\xff-name.DNG", kDefault,
                RawError::unavailable("path is not utf-8")},
        Failure{"probe_path_not_utf8", "bad-\xff-name.DNG",
                [](const fs::path& f) { return error_of(detail::probe_with(fake(), f)); },
                RawError::unavailable("path is not utf-8")},
        Failure{"probe_status", "a-status-7.DNG",
                [](const fs::path& f) { return error_of(detail::probe_with(fake(), f)); },
                RawError::raw("Corrupted data or unexpected EOF")},
        Failure{"handle_zero", "a-zerohandle.DNG", kDefault,
                RawError::unavailable("decoder returned no image")},
        Failure{"develop_short", "a-shortdevelop.DNG", kByLibrary, RawError::unsupported()},
        Failure{"develop_nothing", "a-nodevelop.DNG", kByLibrary, RawError::unsupported()},
        // The file does not allow our own demosaicing: the library develops.
        Failure{"develop_short_when_library_only", "a-libraryonly-shortdevelop.DNG", kDefault,
                RawError::unsupported()},
        Failure{"scale_count_wrong", "a-wrongcount.DNG", kDefault, RawError::unsupported()},
        Failure{"crop_outside_sensor", "a-cropoutside.DNG", kDefault, RawError::unsupported()},
        // An empty frame can never be a picture, whoever develops it.
        Failure{"crop_empty", "a-cropempty.DNG", kDefault, RawError::unsupported()},
        Failure{"frame_empty_by_library", "a-cropempty.DNG", kByLibrary, RawError::unsupported()},
        Failure{"preview_short", "a-shortpreview.DNG",
                [](const fs::path& f) { return error_of(detail::preview_with(fake(), f)); },
                RawError::unsupported()},
        Failure{"sparks_not_mosaic", "a-nomosaic.DNG", decoding(with_sparks()), kNotMosaic},
        Failure{"dark_not_mosaic", "a-nomosaic.DNG", decoding(with_calibration(&kDark64)),
                kNotMosaic},
        Failure{"map_not_mosaic", "a-nomosaic.DNG", decoding(with_calibration(&kMapTall)),
                kNotMosaic},
        Failure{"mosaic_not_mosaic", "a-nomosaic.DNG",
                [](const fs::path& f) { return error_of(detail::mosaic_with(fake(), f)); },
                kNotMosaic},
        Failure{"dark_size", "a.DNG", decoding(with_calibration(&kDarkWide)),
                RawError::darks("sensor 6x4 does not match the darks' 8x4")},
        Failure{"map_size", "a.DNG", decoding(with_calibration(&kMapTall)),
                RawError::hot_map("sensor 6x4 does not match the map's 6x5")}),
    [](const auto& info) { return info.param.name; });

// The process-wide library failed to load: every operation says why, and
// the stacker's entries pass the text on. Runs in a fresh process, since the
// library is loaded once per process.
TEST(DecodeUnavailable, EveryOperationCarriesTheLoadError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  // The system's own words for a missing export, in its language.
  const std::string no_symbol =
      platform::find_symbol(*platform::open_library("kernel32.dll"), "rd_abi").error();
#else
  const std::string no_symbol = "undefined symbol: rd_abi";
#endif
  EXPECT_EXIT(
      {
        setenv("HALVORN_RAWDEC", double_path("no_abi").string().c_str(), 1);
        const RawError want =
            RawError::unavailable(double_path("no_abi").string() + ": rd_abi: " + no_symbol);
        const bool all =
            probe_raw("a.DNG").error() == want && raw_orientation("a.DNG").error() == want &&
            raw_layout("a.DNG").error() == want && raw_mosaic("a.DNG").error() == want &&
            raw_preview("a.DNG").error() == want && decode_raw("a.DNG", {}).error() == want &&
            probe_raw_in_process("a.DNG").error() == want &&
            load_raw_in_process("a.DNG").error() == want.display();
        std::fprintf(stderr, "%s\n", want.display().c_str());
        std::_Exit(all ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "raw decoder library is not available: .*rd_abi");
}

// The stacker's entries contain an internal fault of the RAW library and
// pass every other error on as its text.
TEST(DecodeInProcess, FaultsAreContained) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("HALVORN_RAWDEC", double_path().string().c_str(), 1);
        auto load_fault = load_raw_in_process("a-throw.DNG");
        auto probe_fault = probe_raw_in_process("a-throw.DNG");
        auto load_failed = load_raw_in_process("a-status-7.DNG");
        auto loaded = load_raw_in_process("a.DNG");
        auto probed = probe_raw_in_process("a.DNG");
        const bool ok =
            !load_fault && load_fault.error() == "raw decoder panicked" && !probe_fault &&
            probe_fault.error() == RawError::raw("raw decoder panicked") && !load_failed &&
            load_failed.error() == "raw: Corrupted data or unexpected EOF" && loaded &&
            loaded->width() == 4 && loaded->height() == 6 && probed && probed->width == 4;
        std::_Exit(ok ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// ---- development and orientation on the stand-in -----------------------------

TEST(DecodeByLibrary, CopiesThePictureAndTurnsIt) {
  auto r = decode_with(fake(), "a.DNG", with_demosaic(DemosaicChoice::bydll));
  ASSERT_TRUE(r) << r.error().display();
  const core::Frame& f = r->frame;
  EXPECT_EQ(f.kind(), core::InputKind::raw);
  ASSERT_EQ(f.width(), 4u);  // 6 x 4, turned a quarter clockwise
  ASSERT_EQ(f.height(), 6u);
  // Sample k of source pixel (x, y) was (y * 6 + x) * 3 + k, times 100. The
  // top-left pixel shown is the source's bottom-left, the top-right its
  // top-left.
  EXPECT_EQ(f.pixels()[0], 5400);
  EXPECT_EQ(f.pixels()[2], 5600);
  EXPECT_EQ(f.pixels()[3 * 3], 0);
  EXPECT_TRUE(r->sparks.empty());
  EXPECT_EQ(fake_count("double_live_images"), 0);
  EXPECT_EQ(fake_count("double_open_handles"), 0);
}

TEST(DecodeOrientation, OutsideOneToEightLeavesThePicture) {
  for (const char* file : {"a-orient0.DNG", "a-orient9.DNG"}) {
    EXPECT_EQ(detail::orientation_with(fake(), file), 1u) << file;
    auto r = decode_with(fake(), file, with_demosaic(DemosaicChoice::bydll));
    ASSERT_TRUE(r) << file;
    EXPECT_EQ(r->frame.width(), 6u) << file;
    EXPECT_EQ(r->frame.pixels()[3], 300) << file;
  }
  EXPECT_EQ(detail::orientation_with(fake(), "a-orient8.DNG"), 8u);
}

TEST(DecodeOwnDemosaic, AFirstRectangleOffTheSensorMeansTheWholeSensor) {
  auto r = decode_with(fake(), "a-firstoutside-orient1.DNG", DecodeOptions{});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->frame.width(), 6u);
  EXPECT_EQ(r->frame.height(), 4u);
}

// The stand-in sensor of 40 x 30 shows its crop (5, 3, 28 x 22); one spark
// lies in it at (20, 12), one outside it at (36, 26).
struct Turn {
  std::uint32_t orientation;
  std::uint32_t width, height;
  std::uint32_t spark;  // its pixel index in the finished frame
};

class SparkTurn : public ::testing::TestWithParam<Turn> {};

TEST_P(SparkTurn, LandsOnTheBrightPixelOfTheTurnedCrop) {
  const Turn& t = GetParam();
  const fs::path file = "a-sensor40x30-orient" + std::to_string(t.orientation) + ".DNG";
  auto r = decode_with(fake(), file, with_sparks());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->frame.width(), t.width);
  ASSERT_EQ(r->frame.height(), t.height);
  EXPECT_EQ(r->sparks, std::vector<std::uint32_t>{t.spark});
  // The spark's red photosite is the one reddest pixel of the picture.
  const auto& px = r->frame.pixels();
  std::size_t best = 0;
  for (std::size_t i = 1; i < px.size() / 3; ++i) {
    if (px[i * 3] > px[best * 3]) best = i;
  }
  EXPECT_EQ(best, t.spark);
  for (std::size_t i = 0; i < px.size() / 3; ++i) {
    if (i != best) {
      EXPECT_LT(px[i * 3], px[best * 3]) << i;
    }
  }
}

// Crop position (15, 9) of 28 x 22, turned by hand.
INSTANTIATE_TEST_SUITE_P(
    AllEight, SparkTurn,
    ::testing::Values(Turn{1, 28, 22, 15 + 9 * 28}, Turn{2, 28, 22, 12 + 9 * 28},
                      Turn{3, 28, 22, 12 + 12 * 28}, Turn{4, 28, 22, 15 + 12 * 28},
                      Turn{5, 22, 28, 9 + 15 * 22}, Turn{6, 22, 28, 12 + 15 * 22},
                      Turn{7, 22, 28, 12 + 12 * 22}, Turn{8, 22, 28, 9 + 12 * 22}),
    [](const auto& info) { return std::to_string(info.param.orientation); });

TEST(SensorToFrame, DropsWhatTheFrameDoesNotShow) {
  const Rect rect{5, 3, 28, 22};
  const std::vector<std::uint32_t> sensor = {
      20 + 12 * 40,  // inside
      4 + 12 * 40,   // left of the rectangle
      33 + 12 * 40,  // right of it
      20 + 25 * 40,  // below it
      5 + 3 * 40,    // its first pixel
  };
  EXPECT_EQ(detail::sensor_to_frame(sensor, 40, rect, 1, 28, 22),
            (std::vector<std::uint32_t>{15 + 9 * 28, 0}));
  // A picture smaller than the rectangle (the library developed it) keeps
  // only what lies on it.
  EXPECT_EQ(detail::sensor_to_frame(sensor, 40, rect, 1, 10, 22), (std::vector<std::uint32_t>{0}));
}

// ---- the cheap questions -------------------------------------------------------

TEST(RawLayoutQuestion, SizeAndBayer) {
  auto l = detail::layout_with(fake(), "a.DNG");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->width, 6u);
  EXPECT_EQ(l->height, 4u);
  EXPECT_TRUE(l->bayer);
  auto x = detail::layout_with(fake(), "a-sixbysix.DNG");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->bayer);
}

TEST(RawMosaicQuestion, CopiesTheSamplesAndTheWhiteLevelBytes) {
  auto m = detail::mosaic_with(fake(), "a.DNG");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->width, 6u);
  EXPECT_EQ(m->height, 4u);
  ASSERT_EQ(m->samples.size(), 24u);
  EXPECT_EQ(m->samples[0], 64);
  EXPECT_EQ(m->samples[23], 87);
  std::array<std::uint8_t, 16> white{};
  for (int i = 0; i < 4; ++i) {
    const float v = 4095.0f;
    std::memcpy(white.data() + 4 * i, &v, 4);
  }
  EXPECT_EQ(m->white_levels, white);
  EXPECT_EQ(fake_count("double_open_handles"), 0);
}

TEST(RawPreviewQuestion, TurnedByItsOrientation) {
  auto p = detail::preview_with(fake(), "a.DNG");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(*p);
  // 4 x 2 turned a quarter counter-clockwise: the top-left pixel shown is
  // the stored top-right one.
  EXPECT_EQ((*p)->width, 2u);
  EXPECT_EQ((*p)->height, 4u);
  EXPECT_EQ((*p)->rgb.size(), 24u);
  EXPECT_EQ((*p)->rgb[0], 9);
  EXPECT_EQ((*p)->rgb[3], 21);  // beside it: the stored bottom-right
  auto none = detail::preview_with(fake(), "a-nopreview.DNG");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(fake_count("double_live_images"), 0);
}

// ---- one file opened ahead ----------------------------------------------------

// An empty file named to steer the stand-in: only a regular file is opened
// ahead.
fs::path ahead_file(const std::string& name) {
  const fs::path dir = fs::path(HALVORN_TEST_TMP) / ("decode-ahead-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / name).flush();
  return dir / name;
}

// The stand-in's open handles reach `n` (an opening ahead ends on a thread
// of its own).
bool open_handles_reach(int n) {
  for (int i = 0; i < 500; ++i) {
    if (fake_count("double_open_handles") == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DecodeAhead, EachFileDecodesAsItDoesAloneAndNothingStaysOpen) {
  const fs::path a = ahead_file("a-orient1.DNG"), b = ahead_file("b.DNG"),
                 failing = ahead_file("c-status-7.DNG"), d = ahead_file("d-orient3.DNG");
  struct Step {
    fs::path file;
    std::optional<fs::path> next;
  };
  const Step steps[] = {{a, b}, {b, failing}, {failing, d}, {d, std::nullopt}};
  detail::OpenedAhead ahead;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.file.filename().string());
    auto got = detail::decode_for_stacker_with(fake(), ahead, s.file, s.next);
    auto alone = decode_with(fake(), s.file, DecodeOptions::stacker());
    ASSERT_EQ(got.has_value(), alone.has_value());
    if (got) {
      EXPECT_EQ(got->width(), alone->frame.width());
      EXPECT_TRUE(got->pixels() == alone->frame.pixels());
    } else {
      EXPECT_EQ(got.error(), alone.error());
    }
  }
  EXPECT_EQ(fake_count("double_open_handles"), 0);
  EXPECT_EQ(fake_count("double_live_images"), 0);
}

TEST(DecodeAhead, AFileNeverAskedForIsHeldUntilReplacedOrDropped) {
  const fs::path a = ahead_file("a.DNG"), b = ahead_file("b.DNG"), c = ahead_file("c.DNG"),
                 d = ahead_file("d.DNG");
  detail::OpenedAhead ahead;
  ASSERT_TRUE(detail::decode_for_stacker_with(fake(), ahead, a, b));
  EXPECT_TRUE(open_handles_reach(1));
  // A file decoded out of turn leaves the one ahead alone ...
  ASSERT_TRUE(detail::decode_for_stacker_with(fake(), ahead, c, std::nullopt));
  EXPECT_EQ(fake_count("double_open_handles"), 1);
  // ... a newer one replaces it, closed unread ...
  ASSERT_TRUE(detail::decode_for_stacker_with(fake(), ahead, c, d));
  EXPECT_FALSE(ahead.take(b));
  // ... and a drop closes the last.
  ahead.drop();
  EXPECT_FALSE(ahead.take(d));
  EXPECT_EQ(fake_count("double_open_handles"), 0);
  // A folder named like a RAW file is not opened ahead.
  const fs::path folder = a.parent_path() / "folder.DNG";
  fs::create_directories(folder);
  ASSERT_TRUE(detail::decode_for_stacker_with(fake(), ahead, a, folder));
  EXPECT_FALSE(ahead.take(folder));
}

// A fault inside the library while a file is opened ahead reaches the
// thread that asks for that file, where the stacker's guard stands.
TEST(DecodeAhead, AFaultWhileOpeningAheadComesOutWhereTheFileIsAskedFor) {
  const fs::path a = ahead_file("a.DNG"), faulty = ahead_file("e-throw.DNG");
  detail::OpenedAhead ahead;
  ASSERT_TRUE(detail::decode_for_stacker_with(fake(), ahead, a, faulty));
  EXPECT_ANY_THROW((void)detail::decode_for_stacker_with(fake(), ahead, faulty, std::nullopt));
  EXPECT_EQ(fake_count("double_open_handles"), 0);
}

}  // namespace
}  // namespace halvorn::raw
