// Decoding generated DNG nights through the real decoder library: sizes and
// orientation, our own demosaicing against the library's development, darks
// that remove hot photosites, sparks on a cropped sensor, and several threads
// at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/frame/buffer.h"
#include "raw/decode.h"
#include "raw/decode_orient.h"
#include "raw/raw_printers.h"
#include "raw/stand_in.h"
#include "support/run_program.h"

namespace halvorn::raw {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

const fs::path kDir = fs::path(HALVORN_TEST_TMP) / "decode";
constexpr std::uint32_t kW = 320, kH = 240;  // the picture skygen renders

// Generates one series into kDir/name, once: test processes may run side by
// side, so each renders into a folder of its own and the first to finish
// renames it into place.
fs::path night(const std::string& name, std::vector<std::string> args) {
  const fs::path dir = kDir / name;
  if (fs::exists(dir / "skygen.txt")) return dir;
  const fs::path mine = kDir / (name + ".tmp-" + std::to_string(getpid()));
  fs::remove_all(mine);
  std::vector<std::string> all = {"-o",      mine.string(), "-f", "dng",        "-s", "320x240",
                                  "--quiet", "--interval",  "1",  "--exposure", "0.5"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = run_program(std::string(HALVORN_BIN_DIR) + "/halvorn-skygen", all);
  EXPECT_EQ(r.status, 0) << r.err;
  std::error_code ec;
  fs::rename(mine, dir, ec);
  if (ec) fs::remove_all(mine);
  return dir;
}

// One frame turned a quarter (orientation 6); shared by the tests that need it.
fs::path turned_night() {
  return night("turned", {"-n", "1", "--orientation", "6", "--milky-way", "0.03"});
}

double mean_of(const std::vector<std::uint16_t>& v) {
  double s = 0;
  for (auto x : v) s += x;
  return s / static_cast<double>(v.size());
}

// How far pixel (x, y) stands out from the ring of pixels two away from it,
// in its most different channel. A hot photosite may come out of the colour
// conversion far too bright or, for a lone red or blue one, black.
int standing_out(const core::Frame& f, std::uint32_t x, std::uint32_t y) {
  const auto& px = f.pixels();
  int most = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<int> ring;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) != 2) continue;
        const std::int64_t rx = std::int64_t{x} + dx, ry = std::int64_t{y} + dy;
        if (rx < 0 || ry < 0 || rx >= f.width() || ry >= f.height()) continue;
        ring.push_back(px[static_cast<std::size_t>(rx + ry * f.width()) * 3 + c]);
      }
    }
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    most = std::max(most,
                    std::abs(px[(x + std::size_t{y} * f.width()) * 3 + c] - ring[ring.size() / 2]));
  }
  return most;
}

TEST(DecodeDng, OwnDemosaicingAndTheLibrarysAgreeOnSizeTurnAndLevel) {
  const fs::path file = turned_night() / "IMG_0001.DNG";
  auto ours = decode_raw(file, {});
  DecodeOptions by_library;
  by_library.demosaic = DemosaicChoice::bydll;
  auto theirs = decode_raw(file, by_library);
  ASSERT_TRUE(ours) << ours.error().display();
  ASSERT_TRUE(theirs) << theirs.error().display();
  for (const core::Frame* f : {&ours->frame, &theirs->frame}) {
    EXPECT_EQ(f->width(), kH);  // a quarter turn
    EXPECT_EQ(f->height(), kW);
    EXPECT_EQ(f->kind(), core::InputKind::raw);
  }
  const auto& a = ours->frame.pixels();
  const auto& b = theirs->frame.pixels();
  ASSERT_EQ(a.size(), b.size());
  const double ma = mean_of(a), mb = mean_of(b);
  EXPECT_GT(ma, 1000.0);  // a night sky: neither black nor white
  EXPECT_LT(ma, 40000.0);
  EXPECT_NEAR(ma / mb, 1.0, 0.15);
  // Pixel by pixel the two differ only by interpolation detail.
  double diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff += std::abs(int{a[i]} - int{b[i]});
  EXPECT_LT(diff / static_cast<double>(a.size()), 0.1 * ma);

  // The probe describes the same picture.
  auto info = probe_raw(file);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, kH);
  EXPECT_EQ(info->height, kW);
  EXPECT_EQ(raw_orientation(file), 6u);
}

TEST(DecodeDng, SparksAreTheHotPhotositesWhereTheTurnedFrameShowsThem) {
  const fs::path dir = night("sparks", {"-n", "1", "--orientation", "8", "--hot", "6", "--seed",
                                        "3", "--stars", "0", "--warm", "0"});
  auto r = decode_raw(dir / "IMG_0001.DNG", [] {
    DecodeOptions o;
    o.sparks = SparkSearch{};
    return o;
  }());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->frame.width(), kH);
  const auto hot = skygen_hot_pixels(dir);
  ASSERT_EQ(hot.size(), 6u);
  for (auto [x, y] : hot) {
    auto [px, py] = detail::oriented_position(x, y, kW, kH, 8);
    const std::uint32_t at = px + py * kH;
    EXPECT_NE(std::find(r->sparks.begin(), r->sparks.end(), at), r->sparks.end()) << x << "," << y;
    EXPECT_GT(standing_out(r->frame, px, py), 5000) << x << "," << y;
  }
}

TEST(DecodeDng, AMasterDarkOrAHotMapRemovesTheHotPhotosites) {
  const fs::path lights = night("lights", {"-n", "1", "--hot", "8", "--seed", "7"});
  const fs::path darks = night("darks", {"-n", "2", "--hot", "8", "--seed", "7", "--dark"});
  // A master dark made here: the mean of the dark frames, and as hot every
  // photosite far above its black level.
  MasterDark master;
  std::vector<double> sum;
  for (const char* name : {"IMG_0001.DNG", "IMG_0002.DNG"}) {
    auto m = raw_mosaic(darks / name);
    ASSERT_TRUE(m) << m.error().display();
    master.width = m->width;
    master.height = m->height;
    sum.resize(m->samples.size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += m->samples[i];
  }
  master.dark.resize(sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    master.dark[i] = static_cast<std::uint16_t>(std::lround(sum[i] / 2));
    if (master.dark[i] > 4000) master.hot.push_back(static_cast<std::uint32_t>(i));
  }
  ASSERT_GE(master.hot.size(), 8u);

  // The same photosites as a hot map: each with its dark excess above the
  // black pedestal of about 512 that skygen writes.
  HotMap map{master.width, master.height, master.hot, {}};
  for (std::uint32_t i : master.hot) {
    map.values.push_back(static_cast<std::uint16_t>(master.dark[i] - 512));
  }

  const fs::path file = lights / "IMG_0001.DNG";
  auto plain = decode_raw(file, {});
  ASSERT_TRUE(plain) << plain.error().display();
  DecodeOptions with_dark, with_map;
  with_dark.calibration = &master;
  with_dark.repair = RepairMode::replace;
  with_map.calibration = &map;
  for (const DecodeOptions* o : {&with_dark, &with_map}) {
    auto calibrated = decode_raw(file, *o);
    ASSERT_TRUE(calibrated) << calibrated.error().display();
    ASSERT_EQ(calibrated->frame.width(), kW);
    ASSERT_EQ(calibrated->frame.height(), kH);
    for (auto [x, y] : skygen_hot_pixels(lights)) {
      // Noise and the stars near some of them set the floor.
      EXPECT_GT(standing_out(plain->frame, x, y), 4000) << x << "," << y;
      EXPECT_LT(standing_out(calibrated->frame, x, y), 2500)
          << x << "," << y << (o == &with_map ? " map" : " dark");
    }
  }
}

TEST(DecodeDng, FourThreadsAtOnceGiveWhatOneGives) {
  const fs::path dir = night("four", {"-n", "4", "--orientation", "3", "--hot", "4"});
  std::vector<fs::path> files;
  for (int i = 1; i <= 4; ++i) files.push_back(dir / ("IMG_000" + std::to_string(i) + ".DNG"));
  DecodeOptions o;
  o.sparks = SparkSearch{};
  auto run = [&](const fs::path& f) {
    auto r = decode_raw(f, o);
    return r ? std::make_pair(r->frame.pixels(), r->sparks)
             : std::make_pair(std::vector<std::uint16_t>{}, std::vector<std::uint32_t>{});
  };
  std::vector<std::pair<std::vector<std::uint16_t>, std::vector<std::uint32_t>>> alone, together(4);
  for (const auto& f : files) alone.push_back(run(f));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
      threads.emplace_back([&, i] { together[i] = run(files[i]); });
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(alone[i].first.size(), std::size_t{kW} * kH * 3) << i;
    EXPECT_TRUE(together[i] == alone[i]) << i;
  }
}

// A series decoded in order with each next file opened ahead gives the
// frames decoded one by one, to the byte, turned or not, also when the
// buffers they are written into are spent frames full of other values.
TEST(DecodeDng, OpeningAheadAndSpentBuffersLeaveTheFramesAsTheyAre) {
  // Frames past the size below which spent buffers are not kept.
  const std::vector<std::string> large = {"-n", "3", "-s", "1700x1000", "--milky-way", "0.03"};
  for (const char* orientation : {"1", "6"}) {
    SCOPED_TRACE(orientation);
    std::vector<std::string> args = large;
    args.insert(args.end(), {"--orientation", orientation});
    const fs::path dir = night(std::string("ahead-") + orientation, args);
    std::vector<fs::path> files;
    std::vector<std::vector<std::uint16_t>> alone;
    for (int i = 1; i <= 3; ++i) {
      files.push_back(dir / ("IMG_000" + std::to_string(i) + ".DNG"));
      core::release_recycled_buffers();
      auto r = decode_raw(files.back(), DecodeOptions::stacker());
      ASSERT_TRUE(r) << r.error().display();
      alone.push_back(r->frame.pixels());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A spent frame of this size, as the stacker hands back after a fold.
      core::recycle_frame_buffer(std::vector<std::uint16_t>(alone[i].size(), 0xBEEF));
      const auto next = i + 1 < files.size() ? std::optional(files[i + 1]) : std::nullopt;
      auto f = decode_raw_for_stacker(files[i], next);
      ASSERT_TRUE(f) << f.error().display();
      EXPECT_TRUE(f->pixels() == alone[i]) << i;
    }
    core::release_recycled_buffers();
  }
}

#ifndef _WIN32
// A pipe named like the next RAW file is never opened ahead: the opening
// would wait for a writer for good, and so would whoever lets it go.
// (Windows has no named pipes among files.)
TEST(DecodeDng, APipeIsNotOpenedAhead) {
  const fs::path file =
      night("four", {"-n", "4", "--orientation", "3", "--hot", "4"}) / "IMG_0001.DNG";
  const fs::path fifo = kDir / ("ahead-" + std::to_string(getpid()) + ".dng");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = decode_raw_for_stacker(file, fifo);
  ASSERT_TRUE(f) << f.error().display();
  drop_raw_opened_ahead();
  fs::remove(fifo);
}
#endif

TEST(DecodeDng, PreviewIsUpright) {
  const fs::path file = turned_night() / "IMG_0001.DNG";
  auto p = raw_preview(file);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(*p);
  // Whatever its size, it is turned as the picture is: taller than wide.
  EXPECT_LT((*p)->width, (*p)->height);
  EXPECT_EQ((*p)->rgb.size(), std::size_t{(*p)->width} * (*p)->height * 3);
}

}  // namespace
}  // namespace halvorn::raw
