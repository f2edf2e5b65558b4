// Whole runs given careless commands and hostile files: the job finishes, the
// inputs survive, and what is reported is true.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/nights.h"
#include "support/files.h"
#include "support/run_program.h"

namespace halvorn::e2e {
namespace {

using halvorn::testing::read_file;
using halvorn::testing::run_program;
using halvorn::testing::run_shell;

fs::path jpeg_night() {
  return night("careless", {"--count", "5", "--size", "160x120", "--format", "jpeg"});
}

// The night's frames copied into a folder of the test's own.
fs::path copy_of(const fs::path& source, const std::string& name) {
  const auto dir = halvorn::testing::fresh_test_dir("e2e", "-" + name);
  for (const auto& p : pictures_in(source)) fs::copy_file(p, dir / p.filename());
  return dir;
}

// A POSIX shell pipeline whose reader goes away.
#ifndef _WIN32
TEST(CarelessRun, AClosedErrorPipeStillGetsThePictureWritten) {
  const auto out = out_path("piped.png");
  const auto status = out_path("piped.status");
  // The reader goes away after one byte; every later line meets a broken pipe.
  const auto r = run_shell("(" + kHalvorn + " " + jpeg_night().string() + " -o " + out.string() +
                           " 2>&1; echo $? >" + status.string() + ") | head -c1 >/dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto code = read_file(status);
  EXPECT_EQ(std::string(code.begin(), code.end()), "0\n");
  EXPECT_TRUE(fs::exists(out));
}
#endif

TEST(CarelessRun, TheOutputIsNeverOneOfTheInputs) {
  const auto dir = copy_of(jpeg_night(), "own-output");
  const auto frames = pictures_in(dir);
  ASSERT_EQ(frames.size(), 5u);
  const auto before = read_file(frames[0]);
  const auto named =
      run_program(kHalvorn, {frames[0].string(), frames[1].string(), "-o", frames[0].string()});
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err, "halvorn: не пишу поверх входного файла: " + frames[0].string() + "\n");
  EXPECT_EQ(read_file(frames[0]), before);

  // Written into the folder it stacks, the picture is not a frame of the next run.
  const auto out = (dir / "trails.jpg").string();
  for (int run = 0; run < 2; ++run) {
    const auto r = run_program(kHalvorn, {dir.string(), "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("кадров: 5 (не опознано: 0)", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("сложено 5 из 5, пропущено 0"), std::string::npos) << r.err;
  }
}

// Patches the frame header of a JPEG to claim 30000 x 30000 pixels.
void make_liar(const fs::path& path) {
  auto bytes = read_file(path);
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = bytes[i + 7] = 0x75;
      bytes[i + 6] = bytes[i + 8] = 0x30;
      break;
    }
  }
  ASSERT_TRUE(halvorn::testing::write_file(path, bytes));
}

TEST(CarelessRun, FilesClaimingHugeSizesDoNotSetTheSizeOfTheSeries) {
  const auto dir = copy_of(jpeg_night(), "liars");
  for (const auto& p : pictures_in(dir)) {
    const auto liar = dir / ("zz-" + p.filename().string());
    fs::copy_file(p, liar);
    make_liar(liar);
  }
  const auto r = run_program(kHalvorn, {dir.string(), "-o", out_path("liars.jpg").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("кадров: 5 (не опознано: 5)", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("сложено 5 из 5, пропущено 0"), std::string::npos) << r.err;
}

TEST(CarelessRun, AHoleOfDaysIsLeftAndTheRestIsRestored) {
  const auto gappy = night(
      "gappy", {"--count", "14", "--size", "480x320", "--format", "jpeg", "--gaps", "5,6,10"});
  const auto dir = copy_of(gappy, "days");
  const auto frames = pictures_in(dir);
  ASSERT_EQ(frames.size(), 11u);
  // The last frame is shot eighteen days later.
  const auto shifted =
      run_shell("exiftool -q -overwrite_original '-DateTimeOriginal+=0:0:18 0:0:0' " +
                halvorn::testing::shell_quote(frames.back().string()));
  ASSERT_EQ(shifted.status, 0) << shifted.out << shifted.err;
  const auto r =
      run_program(kHalvorn, {dir.string(), "-o", out_path("days.jpg").string(), "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex left(
      "провал после кадра 9 не заполняю: он дольше самой ночи \\(пропущено кадров: \\d+\\)\n");
  EXPECT_TRUE(std::regex_search(r.err, left)) << r.err;
  EXPECT_NE(r.err.find("восстановлено кадров: 3;"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("сложено 14 из 14, пропущено 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorn::e2e
