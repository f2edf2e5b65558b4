// Whole runs of the stacker on generated nights: the console lines byte for
// byte where they are fixed, the exit status, and the file written.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/nights.h"
#include "support/files.h"
#include "support/run_program.h"

namespace halvorn {
namespace {

using namespace halvorn::e2e;
using halvorn::testing::read_file;
using halvorn::testing::run_program;

fs::path small_night() {
  return night("small", {"--count", "8", "--size", "160x120", "--format", "jpeg"});
}

// No mode flag is given, so the header names lighten. The night folder yields 8 frames plus one
// input that is not recognised. Every line goes to standard error and nothing to standard output.
// The summary's elapsed time is matched as digits with one decimal, and the output path is escaped
// so that its dots and separators match literally.
TEST(Run, LightenToJpegPrintsTheFixedLines) {
  const auto dir = small_night();
  const auto out = out_path("lighten.jpg");
  const auto r = run_program(kHalvorn, {dir.string(), "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::regex want("кадров: 8 \\(не опознано: 1\\), режим: lighten\n" + progress_pattern(8) +
                        "\nсложено 8 из 8, пропущено 0, за \\d+\\.\\d с → " +
                        escape_regex(out.string()) + "\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  const auto bytes = read_file(out);
  ASSERT_GT(bytes.size(), 4u);
  // FF D8 is the JPEG start-of-image marker, so the file is a JPEG by its content and not only by
  // its name.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
}

// --quiet silences standard error completely, not just the progress lines, yet the status and the
// written file are those of a normal run.
TEST(Run, QuietPrintsNothingAndStillWrites) {
  const auto out = out_path("quiet.png");
  const auto r = run_program(kHalvorn, {small_night().string(), "-o", out.string(), "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(out));
}

// In javelin mode each frame reports progress twice, so 8 frames count up to 16/16 while the
// summary still says 8 of 8 were stacked.
TEST(Run, JavelinCountsTwoReportsPerFrame) {
  const auto out = out_path("javelin.tif");
  const auto r = run_program(
      kHalvorn, {small_night().string(), "-o", out.string(), "-m", "javelin", "--horizon", "0.7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("режим: javelin\n"), std::string::npos);
  EXPECT_NE(r.err.find("\rкадр 16/16  осталось ~"), std::string::npos);
  EXPECT_NE(r.err.find("сложено 8 из 8, пропущено 0"), std::string::npos);
}

TEST(Run, SkippedFramesAreReportedInTheirDebugForm) {
  const auto dir = kRoot / "mixed";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto frames = pictures_in(small_night());
  fs::copy_file(frames[0], dir / "a.jpg");
  fs::copy_file(frames[1], dir / "b.jpg");
  // A smaller frame cannot join the stack.
  const auto other = night("other-size", {"--count", "1", "--size", "80x60", "--format", "jpeg"});
  fs::copy_file(pictures_in(other)[0], dir / "c.jpg");
  const auto out = out_path("mixed.jpg");
  // The inputs are given in the order a, c, b, so the odd-sized frame sits between two good ones.
  const auto r = run_program(kHalvorn, {(dir / "a.jpg").string(), (dir / "c.jpg").string(),
                                        (dir / "b.jpg").string(), "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // c.jpg is the second input, so the skip line names frame 1: frame numbers are zero-based
  // positions among the inputs. The expected size is that of the first frame, 160 x 120, and the
  // error is printed in its debug form.
  EXPECT_NE(r.err.find("\rкадр 1 пропущен: DimensionMismatch { expected: (160, 120), got: (80, "
                       "60) }\n"),
            std::string::npos)
      << r.err;
  // Only the mismatched frame is dropped, and the run still ends with status 0.
  EXPECT_NE(r.err.find("сложено 2 из 3, пропущено 1"), std::string::npos);
}

// A text file and a path that does not exist both count as unrecognised, giving 2, and neither is
// named in the output. rfind at 0 tests the first line as a prefix of the error output.
TEST(Run, UnrecognisedInputsAreCountedNotNamed) {
  const auto out = out_path("count.jpg");
  const auto frames = pictures_in(small_night());
  const auto stray = kRoot / "notes.txt";
  std::ofstream(stray) << "not a picture";
  const auto r = run_program(kHalvorn, {frames[0].string(), stray.string(),
                                        (kRoot / "missing.jpg").string(), "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("кадров: 1 (не опознано: 2), режим: lighten\n", 0), 0u) << r.err;
}

// Every case is fatal with status 2 and exactly one line of output. An empty folder gives the
// no-files message. A folder of non-pictures and a missing picture path both give the
// nothing-recognised message.
TEST(Run, FatalInputMessages) {
  const auto empty = kRoot / "empty";
  fs::create_directories(empty);
  const auto junk = kRoot / "junk";
  fs::create_directories(junk);
  std::ofstream(junk / "Thumbs.db") << "x";
  std::ofstream(junk / "readme.txt") << "x";
  struct C {
    std::string input;
    std::string err;
  };
  const C cases[] = {
      {empty.string(), "halvorn: в списке нет ни одного файла\n"},
      {junk.string(), "halvorn: ни одного кадра не опознано\n"},
      {(kRoot / "nothing-here.jpg").string(), "halvorn: ни одного кадра не опознано\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(kHalvorn, {c.input, "-o", out_path("fatal.jpg").string()});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
  }
}

TEST(Run, OutputThatIsAFolderIsRefusedBeforeAnyWork) {
  // A folder where the file should go is refused at the output check, for
  // every format, before a frame is read.
  for (const char* name : {"blocked.png", "blocked.psd", "blocked.jpg", "blocked.tif"}) {
    const auto out = out_path(name);
    fs::create_directories(out);
    const auto r = run_program(kHalvorn, {small_night().string(), "-o", out.string()});
    EXPECT_EQ(r.status, 2) << name;
    // The whole error output must equal this one line, so no header or progress line appears
    // before the refusal.
    EXPECT_EQ(r.err, "halvorn: не пишется " + out.string() + ": это не обычный файл\n");
  }
}

// The damaged PNG still probes, so it counts as a frame with 0 unrecognised, but its decode fails.
// The skip line shows LoadFailed with any quoted text. With every frame skipped, the run ends with
// status 2 and writes no output.
TEST(Run, AFrameThatProbesButCannotBeDecodedIsSkipped) {
  const auto dir = night("one-png", {"--count", "1", "--size", "160x120", "--format", "png"});
  auto bytes = read_file(pictures_in(dir)[0]);
  // Damage the compressed data but keep the header, so probing still works.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 40; ++i) bytes[i] ^= 0x55;
  const auto bad = kRoot / "bad.png";
  std::ofstream(bad, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const auto r = run_program(kHalvorn, {bad.string(), "-o", out_path("bad.jpg").string()});
  EXPECT_EQ(r.status, 2);
  const std::regex want(
      "кадров: 1 \\(не опознано: 0\\), режим: lighten\n"
      "\\rкадр 0 пропущен: LoadFailed\\(\"[^\"]+\"\\)\n"
      "halvorn: сложение не вышло: all 1 frames were skipped, nothing was stacked\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  EXPECT_FALSE(fs::exists(kRoot / "out" / "bad.jpg"));
}

// Reads only the header of a written JPEG through turbojpeg to get its chroma subsampling. The
// width, height and colourspace outputs are required by the call but unused here.
int jpeg_subsampling(const fs::path& p) {
  const auto bytes = read_file(p);
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = -1, cs = 0;
  tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hgt, &sub, &cs);
  tjDestroy(h);
  return sub;
}

// Quality 89 must give 4:2:0 and quality 90 must give 4:4:4, so the switch between them lies
// exactly between those two values.
TEST(Run, JpegQualityChoosesChromaSubsampling) {
  const auto q89 = out_path("q89.jpg");
  const auto q90 = out_path("q90.jpg");
  ASSERT_EQ(run_program(kHalvorn, {small_night().string(), "-o", q89.string(), "-q", "89"}).status,
            0);
  ASSERT_EQ(run_program(kHalvorn, {small_night().string(), "-o", q90.string(), "-q", "90"}).status,
            0);
  EXPECT_EQ(jpeg_subsampling(q89), TJSAMP_420);
  EXPECT_EQ(jpeg_subsampling(q90), TJSAMP_444);
}

// A contrast of -0.5 gives output byte for byte the same as a plain run, so it does not count as
// an active setting. --ev 1 does change the result.
TEST(Run, DevelopmentRunsOnlyWhenASettingIsActive) {
  const auto plain = out_path("plain.tif");
  const auto negative = out_path("negative.tif");
  const auto brighter = out_path("brighter.tif");
  const auto night_dir = small_night().string();
  ASSERT_EQ(run_program(kHalvorn, {night_dir, "-o", plain.string(), "--quiet"}).status, 0);
  ASSERT_EQ(
      run_program(kHalvorn, {night_dir, "-o", negative.string(), "--contrast", "-0.5"}).status, 0);
  ASSERT_EQ(run_program(kHalvorn, {night_dir, "-o", brighter.string(), "--ev", "1"}).status, 0);
  EXPECT_EQ(read_file(plain), read_file(negative));
  EXPECT_NE(read_file(plain), read_file(brighter));
}

// Gaps at positions 5, 6 and 10 of 14 give the 3 restored frames in the report. Measuring the
// sky's motion prints a progress line ending at 100 %, and the drift per capture step is matched
// with two decimals.
TEST(Run, RestoreFillsTheGapsOfANight) {
  const auto dir = night(
      "gappy", {"--count", "14", "--size", "480x320", "--format", "jpeg", "--gaps", "5,6,10"});
  const auto out = out_path("restored.jpg");
  const auto r = run_program(kHalvorn, {dir.string(), "-o", out.string(), "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\rмеряю ход неба: 100 %\n"), std::string::npos) << r.err;
  const std::regex line("восстановлено кадров: 3; небо едет на \\d+\\.\\d\\d px за шаг съёмки\n");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
  EXPECT_NE(r.err.find("сложено 14 из 14, пропущено 0"), std::string::npos) << r.err;
}

// PNG frames carry no capture time, so --restore is declined with a line right after the header.
// The run still stacks all 6 frames and ends with status 0.
TEST(Run, RestoreRefusesASeriesWithoutCaptureTimes) {
  const auto dir = night("png-night", {"--count", "6", "--size", "160x120", "--format", "png"});
  const auto out = out_path("refused.jpg");
  const auto r = run_program(kHalvorn, {dir.string(), "-o", out.string(), "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("режим: lighten\nвосстанавливать не по чему: у кадров нет времени съёмки\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("сложено 6 из 6"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorn
