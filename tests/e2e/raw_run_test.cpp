// Whole runs of the stacker on generated DNG nights: where RAW files are
// decoded, what the frame-count line says about it, and what a damaged file
// or a dying helper costs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/nights.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/run_program.h"

namespace halvorn {
namespace {

using namespace halvorn::e2e;
using halvorn::testing::fresh_test_dir;
using halvorn::testing::read_file;
using halvorn::testing::run_program;
using halvorn::testing::write_file;

const std::string kHelperNote = ", RAW отдельным процессом";
const std::string kInProcessNote = ", RAW в своём процессе";

fs::path dng_night() {
  return night("dng", {"--count", "8", "--size", "320x240", "--format", "dng"});
}

// A folder holding a copy of the stacker and the decoder library, without
// the helper program: what a user gets who copied only those two (on
// Windows with the runtime DLLs every program there needs).
fs::path stacker_copy(const fs::path& dir) {
  const fs::path bin(HALVORN_BIN_DIR);
  const fs::path program = platform::program_file_name("halvorn");
  std::vector<fs::path> names = {program, "halvorn_rawdec" HALVORN_LIBRARY_SUFFIX};
  for (const auto& e : fs::directory_iterator(bin)) {
    if (e.path().extension() == ".dll" && e.path().filename() != names[1]) {
      names.push_back(e.path().filename());
    }
  }
  for (const auto& name : names) {
    fs::copy_file(bin / name, dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  return dir / program;
}

// Reads a little-endian number out of a file's bytes.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A DNG whose first picture's samples are said to start 64 bytes before the
// end of the file: everything a probe reads is intact, the decode runs out
// of data.
std::vector<std::uint8_t> samples_past_the_end(std::vector<std::uint8_t> dng) {
  const std::uint32_t ifd = le32(dng, 4);
  const std::uint16_t entries = le16(dng, ifd);
  for (std::uint16_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * std::size_t{i};
    if (le16(dng, e) != 273) continue;  // StripOffsets
    const auto at = static_cast<std::uint32_t>(dng.size() - 64);
    for (int k = 0; k < 4; ++k) dng[e + 8 + k] = static_cast<std::uint8_t>(at >> (8 * k));
    return dng;
  }
  ADD_FAILURE() << "no StripOffsets in the first IFD";
  return dng;
}

std::string frame_count_line(int recognised, int unrecognised, const std::string& note) {
  return "кадров: " + std::to_string(recognised) +
         " (не опознано: " + std::to_string(unrecognised) + "), режим: lighten" + note + "\n";
}

// Every route writes the same picture; the note names the route taken.
TEST(RawRun, EveryRouteStacksTheSameNightAndSaysWhereItDecoded) {
  const auto dir = dng_night().string();
  const auto copy = stacker_copy(fresh_test_dir("e2e"));
  struct Case {
    std::string program;
    std::vector<std::string> extra;
    std::string note;
  };
  const Case cases[] = {
      {kHalvorn, {}, kHelperNote},
      {kHalvorn, {"--in-process"}, kInProcessNote},
      {copy.string(), {}, kInProcessNote},
  };
  std::vector<std::uint8_t> first;
  for (const auto& c : cases) {
    const auto out = out_path("raw-route.tif");
    std::vector<std::string> args = {dir, "-o", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_program(c.program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The generator's notes file is the one unrecognised input.
    const std::regex want(escape_regex(frame_count_line(8, 1, c.note)) + progress_pattern(8) +
                          "\nсложено 8 из 8, пропущено 0, за \\d+\\.\\d с → " +
                          escape_regex(out.string()) + "\n");
    EXPECT_TRUE(std::regex_match(r.err, want)) << c.program << "\n" << r.err;
    const auto bytes = read_file(out);
    ASSERT_FALSE(bytes.empty());
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first) << c.program << " wrote a different picture";
    }
  }
}

// The raw-series switch picks another contrast curve and touches nothing
// else: without a contrast setting the picture is the same.
TEST(RawRun, RawSeriesChangesOnlyTheContrastCurve) {
  const auto dir = dng_night().string();
  auto picture = [&dir](std::vector<std::string> extra) {
    const auto out = out_path("raw-series.tif");
    std::vector<std::string> args = {dir, "-o", out.string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run_program(kHalvorn, args).status, 0);
    return read_file(out);
  };
  EXPECT_TRUE(picture({}) == picture({"--raw"}));
  EXPECT_TRUE(picture({"--ev", "0.5"}) == picture({"--ev", "0.5", "--raw"}));
  EXPECT_FALSE(picture({"--contrast", "0.5"}) == picture({"--contrast", "0.5", "--raw"}));
}

TEST(RawRun, DngAndJpegFramesOfOneSizeStackTogether) {
  const auto dir = fresh_test_dir("e2e");
  const auto jpegs = pictures_in(night("jpeg-320", {"--count", "2", "--size", "320x240"}));
  const auto dngs = pictures_in(dng_night());
  fs::copy_file(jpegs[0], dir / "a.jpg");
  fs::copy_file(dngs[1], dir / "b.dng");
  fs::copy_file(jpegs[1], dir / "c.jpg");
  fs::copy_file(dngs[3], dir / "d.dng");
  const auto r = run_program(kHalvorn, {dir.string(), "-o", out_path("mixed-raw.jpg").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(frame_count_line(4, 0, kHelperNote), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("сложено 4 из 4, пропущено 0"), std::string::npos) << r.err;
}

// A file cut short fails its probe and is only counted; one whose probe
// works but whose samples are missing is skipped with the decoder's reason.
TEST(RawRun, DamagedRawFilesAreCountedOrSkipped) {
  const auto dir = fresh_test_dir("e2e");
  const auto dngs = pictures_in(dng_night());
  ASSERT_TRUE(write_file(dir / "a-moved.dng", samples_past_the_end(read_file(dngs[0]))));
  auto cut = read_file(dngs[1]);
  cut.resize(cut.size() / 2);
  ASSERT_TRUE(write_file(dir / "b-cut.dng", cut));
  fs::copy_file(dngs[2], dir / "c.dng");
  fs::copy_file(dngs[3], dir / "d.dng");
  struct Case {
    std::vector<std::string> extra;
    std::string note;
  };
  const Case cases[] = {{{}, kHelperNote}, {{"--in-process"}, kInProcessNote}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {dir.string(), "-o", out_path("damaged.tif").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_program(kHalvorn, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind(frame_count_line(3, 1, c.note), 0), 0u) << r.err;
    const std::regex skipped("\\rкадр 0 пропущен: LoadFailed\\(\"raw: [^\"]+\"\\)\n");
    EXPECT_TRUE(std::regex_search(r.err, skipped)) << r.err;
    EXPECT_NE(r.err.find("сложено 2 из 3, пропущено 1"), std::string::npos) << r.err;
  }
}

TEST(RawRun, RestoreFillsTheGapsOfADngNight) {
  const auto dir = night(
      "dng-gappy", {"--count", "14", "--size", "480x320", "--format", "dng", "--gaps", "5,6,10"});
  const auto r = run_program(
      kHalvorn, {dir.string(), "-o", out_path("dng-restored.jpg").string(), "--restore"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line("восстановлено кадров: 3; небо едет на \\d+\\.\\d\\d px за шаг съёмки\n");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
  EXPECT_NE(r.err.find("сложено 14 из 14, пропущено 0"), std::string::npos) << r.err;
}

#ifndef _WIN32
// A stand-in for the helper that passes every request on to the real one,
// except the decode of one file: there it says something on standard error
// and dies the way a crashing decoder does.
std::string dying_helper(const std::string& fatal_name) {
  return "#!/usr/bin/python3\n"
         "import os, signal, struct, subprocess, sys\n"
         "real = subprocess.Popen(['" HALVORN_BIN_DIR
         "/halvorn-rawproc'] + sys.argv[1:],\n"
         "                        stdin=subprocess.PIPE)\n"
         "src = sys.stdin.buffer\n"
         "def exact(n):\n"
         "    b = src.read(n)\n"
         "    if len(b) < n: raise EOFError\n"
         "    return b\n"
         "try:\n"
         "    while True:\n"
         "        request = exact(4)\n"
         "        items = []\n"
         "        for _ in range(struct.unpack('<I', request)[0]):\n"
         "            size = exact(4)\n"
         "            item = exact(struct.unpack('<I', size)[0])\n"
         "            request += size + item\n"
         "            items.append(item)\n"
         "        if items[:1] == [b'decode'] and items[1].endswith(b'" +
         fatal_name +
         "'):\n"
         "            sys.stderr.write('decoder fell over on " +
         fatal_name +
         "\\n')\n"
         "            sys.stderr.flush()\n"
         "            real.kill()\n"
         "            os.kill(os.getpid(), signal.SIGKILL)\n"
         "        real.stdin.write(request)\n"
         "        real.stdin.flush()\n"
         "except EOFError:\n"
         "    pass\n"
         "real.stdin.close()\n"
         "real.wait()\n";
}
#endif

TEST(RawRun, AHelperThatDiesCostsOneFrameWithItsLastWords) {
  const auto bin = fresh_test_dir("e2e", "-bin");
  const auto program = stacker_copy(bin);
#ifdef _WIN32
  // Windows starts only programs as helpers: the stand-in is one, told its
  // fatal file by a note beside it.
  fs::copy_file(fs::path(HALVORN_BIN_DIR) / "halvorn_test_dying_helper.exe",
                bin / "halvorn-rawproc.exe");
  std::ofstream(bin / "fatal-name.txt") << "c.dng";
#else
  std::ofstream(bin / "halvorn-rawproc") << dying_helper("c.dng");
  fs::permissions(bin / "halvorn-rawproc", fs::perms::owner_all);
#endif
  const auto dir = fresh_test_dir("e2e");
  const auto dngs = pictures_in(dng_night());
  for (const char* name : {"a.dng", "b.dng", "c.dng", "d.dng", "e.dng"}) {
    fs::copy_file(dngs[static_cast<std::size_t>(name[0] - 'a')], dir / name);
  }
  const auto r =
      run_program(program.string(), {dir.string(), "-o", out_path("dying.tif").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(frame_count_line(5, 0, kHelperNote), 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\rкадр 2 пропущен: LoadFailed(\"raw: decoder fell over on c.dng\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("сложено 4 из 5, пропущено 1"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorn
