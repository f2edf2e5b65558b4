// Keys of a decode request and the calibration files they name.
#include "rawproc/keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "raw/proc/protocol.h"

namespace halvorn::rawproc {
namespace {

namespace fs = std::filesystem;
using Items = std::vector<std::string>;
using raw::DemosaicChoice;
using raw::RepairMode;

// Each case runs parse_decode_keys and then decode_options with an empty Calibration, so the
// expected values show both the defaults and the precedence: with no keys at all the result is
// mhc_clamped, star_aware and no spark settings.
TEST(DecodeKeys, ParsedAsTheStackerAndUsersGiveThem) {
  struct Case {
    Items keys;
    DemosaicChoice demosaic;
    RepairMode repair;
    // Whether decode_options fills its optional spark settings, not whether the key was seen.
    bool sparks;
  };
  const Case cases[] = {
      {{}, DemosaicChoice::mhc_clamped, RepairMode::star_aware, false},
      {{"--repair", "clamp", "--demosaic", "mhc-clamped"},
       DemosaicChoice::mhc_clamped,
       RepairMode::clamp,
       false},
      {{"--demosaic", "bydll"}, DemosaicChoice::bydll, RepairMode::star_aware, false},
      {{"--demosaic", "bilinear", "--repair", "replace"},
       DemosaicChoice::bilinear,
       RepairMode::replace,
       false},
      // The last value wins.
      {{"--demosaic", "bilinear", "--demosaic", "mhc"},
       DemosaicChoice::mhc,
       RepairMode::star_aware,
       false},
      // Sparks force mhc-clamped and star-aware, before or after the other keys.
      {{"--repair", "clamp", "--sparks"},
       DemosaicChoice::mhc_clamped,
       RepairMode::star_aware,
       true},
      {{"--sparks", "--demosaic", "bydll", "--repair", "replace"},
       DemosaicChoice::mhc_clamped,
       RepairMode::star_aware,
       true},
  };
  for (const Case& c : cases) {
    auto keys = parse_decode_keys(c.keys);
    ASSERT_TRUE(keys) << keys.error();
    // The empty Calibration is why the calibration variant must still hold std::monostate, which
    // the last check of the loop confirms.
    const raw::DecodeOptions o = decode_options(*keys, {});
    EXPECT_EQ(o.demosaic, c.demosaic) << c.keys.size();
    EXPECT_EQ(o.repair, c.repair) << c.keys.size();
    EXPECT_EQ(o.sparks.has_value(), c.sparks);
    // Spark settings come only from decode_options, since no key sets them: a size limit of 4 and
    // a factor of 8.0 whenever --sparks is given.
    if (o.sparks) {
      EXPECT_EQ(o.sparks->size_limit, 4u);
      EXPECT_EQ(o.sparks->factor, 8.0f);
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(o.calibration));
  }
}

// Parsing stops at the first bad item and reports its exact message. The cases cover a value key
// with nothing after it, unknown names, unknown keys and two errors in one list.
TEST(DecodeKeys, FirstErrorEndsParsing) {
  struct Case {
    Items keys;
    std::string error;
  };
  // "--demosaic --sparks" shows that the value is taken before it is looked at: "--sparks" becomes
  // the demosaic name and is refused. "MHC" fails because names are matched case by case, and an
  // empty item is an unknown key with an empty name.
  const Case cases[] = {
      {{"--demosaic"}, "--demosaic без имени"},
      {{"--demosaic", "--sparks"}, "незнакомый демозаик --sparks"},
      {{"--demosaic", "MHC"}, "незнакомый демозаик MHC"},
      {{"--repair"}, "--repair без имени"},
      {{"--repair", "fix"}, "незнакомая починка fix"},
      {{"--master"}, "--master без файла"},
      {{"--hot"}, "--hot без файла"},
      {{"--spark"}, "незнакомый ключ --spark"},
      {{"-sparks"}, "незнакомый ключ -sparks"},
      {{""}, "незнакомый ключ "},
      // The first of two errors is the one reported.
      {{"--x", "--demosaic"}, "незнакомый ключ --x"},
      {{"--repair", "bad", "--demosaic", "bad"}, "незнакомая починка bad"},
  };
  for (const Case& c : cases) {
    auto keys = parse_decode_keys(c.keys);
    // The expected message is streamed so that a case which parses after all shows which one it
    // was.
    ASSERT_FALSE(keys) << c.error;
    EXPECT_EQ(keys.error(), c.error);
  }
  // A value key takes the next item whatever it is.
  auto taken = parse_decode_keys(Items{"--master", "--hot"});
  // "--master" swallows "--hot" as its file name, so hot stays unset and no missing-file error for
  // --hot arises.
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->master, "--hot");
  EXPECT_FALSE(taken->hot);
}

// Each test gets a folder under the test temporary root named after the test, emptied in SetUp so
// files from an earlier run cannot change the result.
class CalibrationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(HALVORN_TEST_TMP) / "rawproc-keys" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The stream is a temporary, so it is closed and flushed at the end of the statement, before the
  // path is returned and read.
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.string();
  }
  // A 3 x 2 master has six dark values, one for each photosite; the reader checks the count
  // against width times height.
  static raw::MasterDark master() {
    raw::MasterDark m;
    m.width = 3;
    m.height = 2;
    m.dark = {1, 2, 3, 4, 5, 6};
    return m;
  }
  // positions and values are parallel lists with one entry each; the reader refuses them when
  // their lengths differ.
  static raw::HotMap hot_map() {
    raw::HotMap h;
    h.width = 3;
    h.height = 2;
    h.positions = {1};
    h.values = {300};
    return h;
  }
  // read_calibration opens every file the keys name, so a parse failure is recorded here before
  // the read.
  std::expected<Calibration, std::string> read(Items keys) {
    auto k = parse_decode_keys(keys);
    EXPECT_TRUE(k);
    return read_calibration(*k);
  }
  fs::path dir_;
};

// When both files are given, both are read and kept, but decode_options points the calibration at
// the master alone. With only a hot map it points at the map. A broken hot map fails the whole
// read even beside a valid master.
TEST_F(CalibrationFiles, MasterWinsButTheHotMapIsStillChecked) {
  const std::string m = file("m.qxm", raw::proc::encode_master_dark(master()));
  const std::string h = file("h.qxh", raw::proc::encode_hot_map(hot_map()));
  auto both = read({"--hot", h, "--master", m});
  ASSERT_TRUE(both) << both.error();
  ASSERT_TRUE(both->master && both->hot);
  EXPECT_EQ(both->master->dark, master().dark);
  const raw::DecodeOptions o = decode_options(*parse_decode_keys(Items{}), *both);
  ASSERT_TRUE(std::holds_alternative<const raw::MasterDark*>(o.calibration));
  // Addresses are compared because the options hold a pointer into the Calibration, so the
  // Calibration must outlive any options made from it.
  EXPECT_EQ(std::get<const raw::MasterDark*>(o.calibration), &*both->master);

  auto hot_only = read({"--hot", h});
  ASSERT_TRUE(hot_only);
  const raw::DecodeOptions oh = decode_options(*parse_decode_keys(Items{}), *hot_only);
  ASSERT_TRUE(std::holds_alternative<const raw::HotMap*>(oh.calibration));
  EXPECT_EQ(std::get<const raw::HotMap*>(oh.calibration)->values, hot_map().values);

  raw::HotMap apart = hot_map();
  // A second value with no second position makes the lists 1 and 2 long, which is what the decoder
  // refuses.
  apart.values.push_back(7);
  const std::string bad = file("apart.qxh", raw::proc::encode_hot_map(apart));
  auto refused = read({"--master", m, "--hot", bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "raw hot map: hot map lists disagree in length");
}

// The reader's own texts reach the caller: system errors come after the path, truncated or empty
// files end early, a master whose size disagrees with its data is refused, and a hot-map file
// given to --master fails on its leading tag.
TEST_F(CalibrationFiles, UnreadableAndBrokenFilesGiveTheirTexts) {
  auto whole = raw::proc::encode_master_dark(master());
  auto short_file = whole;
  // Dropping the last byte makes the master end before its data.
  short_file.resize(whole.size() - 1);
  raw::MasterDark wrong = master();
  // A width of 2 with the same height of 2 claims 4 photosites while six dark values are still
  // encoded.
  wrong.width = 2;
  auto stray = raw::proc::encode_hot_map(hot_map());
  // Eight zero bytes after a valid hot map. The --hot case below expects these bytes to be
  // accepted, so trailing bytes do not fail a hot-map read.
  stray.insert(stray.end(), 8, 0);

  struct Case {
    Items keys;
    std::string error;  // empty: accepted
  };
  // This file is never created, so opening it gives the system's no-such-file text after the path.
  const std::string missing = (dir_ / "missing.qxm").string();
  const Case cases[] = {
      {{"--master", missing}, missing + ": No such file or directory"},
      {{"--hot", dir_.string()}, dir_.string() + ": Is a directory"},
      {{"--master", file("short.qxm", short_file)}, "raw: decoder process answer ended early"},
      {{"--master", file("wrong.qxm", raw::proc::encode_master_dark(wrong))},
       "raw darks: master 2x2 does not match its 6 photosites"},
      {{"--master", file("hot.qxm", stray)},
       "raw: decoder process answered with [81, 88, 72, 49], expected [81, 88, 77, 49]"},
      {{"--hot", file("stray.qxh", stray)}, ""},
      {{"--master", file("empty.qxm", {})}, "raw: decoder process answer ended early"},
  };
  for (const Case& c : cases) {
    auto r = read(c.keys);
    // An empty expected text marks a case whose read must succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvorn::rawproc
