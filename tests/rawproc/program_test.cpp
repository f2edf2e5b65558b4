// The built helper program driven through real pipes, as the stacker
// drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "raw/proc/protocol.h"
#include "support/run_program.h"
#include "support/scoped_env.h"

namespace halvorn::rawproc {
namespace {

namespace fs = std::filesystem;
namespace proto = raw::proc;
using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<std::string>;
using halvorn::testing::ScopedEnv;

// The helper binary built beside the tests; WithoutALoadableLibrary runs a copy of it from another
// folder instead.
const fs::path kProgram = fs::path(HALVORN_BIN_DIR) / "halvorn-rawproc";

// Returns an empty folder under the test temporary root, wiping anything left from an earlier run.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::path(HALVORN_TEST_TMP) / "rawproc-program" / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A serving helper and the reads of its answers.
class Helper {
 public:
  // Starts the program with the single argument "serve" over pipes. The broken-pipe signal is
  // handled first, before any write reaches the child. Throws if the child cannot be started.
  explicit Helper(const fs::path& program = kProgram) {
    platform::ignore_broken_pipe_signal();
    auto c = platform::PipedChild::start(program, {"serve"});
    if (!c) throw std::runtime_error(c.error());
    child_.emplace(std::move(*c));
  }
  // Requests are framed by encode_request, and send never reads, so several requests can be queued
  // before any answer is taken.
  void send(const Items& items) { ASSERT_TRUE(child_->write_all(proto::encode_request(items))); }
  // Reads exactly n bytes within 60 seconds; returns false for any read end other than ok.
  bool read(Bytes& out, std::size_t n) {
    out.resize(n);
    return child_->read_exact(out, std::chrono::steady_clock::now() + std::chrono::seconds(60)) ==
           platform::PipedChild::ReadEnd::ok;
  }
  // Every answer starts with a 32-bit word, copied in host byte order.
  std::uint32_t u32() {
    Bytes b;
    EXPECT_TRUE(read(b, 4));
    std::uint32_t v = 0;
    std::memcpy(&v, b.data(), std::min<std::size_t>(b.size(), 4));
    return v;
  }
  // A successful answer is a nonzero length followed by that many payload bytes.
  Bytes payload() {
    const std::uint32_t n = u32();
    EXPECT_NE(n, 0u);
    Bytes b;
    EXPECT_TRUE(read(b, n));
    return b;
  }
  // A failure answer is a zero word, then the message length and that many bytes of text.
  std::string failure() {
    EXPECT_EQ(u32(), 0u);
    Bytes b;
    EXPECT_TRUE(read(b, u32()));
    return {b.begin(), b.end()};
  }
  platform::PipedChild& child() { return *child_; }

 private:
  std::optional<platform::PipedChild> child_;
};

// Path of the double decoder library when the build defines its folder; an empty path makes the
// tests that need it skip.
fs::path double_library() {
#ifdef HALVORN_DOUBLE_DIR
  return fs::path(HALVORN_DOUBLE_DIR) / "halvorn_rawdec_double_full" HALVORN_LIBRARY_SUFFIX;
#else
  return {};
#endif
}

// All five requests are written before anything is read, and the answers then come in the same
// order. The probe payload comes first, then the library's failure for status-7.dng, then the
// empty-request failure, then a decode header with its samples, and last the alive answer.
TEST(Program, ServesTheStandInLibraryInOrder) {
  if (double_library().empty()) GTEST_SKIP() << "stand-in library not built";
  ScopedEnv env("HALVORN_RAWDEC", double_library().string());
  Helper h;
  // Back to back: every answer comes in request order.
  h.send({"probe", "night.dng"});
  h.send({"probe", "status-7.dng"});
  h.send({});
  h.send({"decode", "night.dng", "--repair", "clamp", "--demosaic", "mhc-clamped"});
  h.send({"alive"});

  // 6 x 4 sensor turned by orientation 6, ISO 1600, 1/30 s, no f-number.
  core::FrameInfo info;
  // The library's sensor is 6 x 4, but orientation 6 turns it, so the expected probe has width 4
  // and height 6.
  info.width = 4;
  info.height = 6;
  info.capture_time = "2026:08:12 22:30:00";
  info.exposure = core::ExposureInfo{1600, 1.0f / 30, std::nullopt};
  EXPECT_EQ(h.payload(), proto::encode_probe(info));
  EXPECT_EQ(h.failure(), "raw: Corrupted data or unexpected EOF");
  EXPECT_EQ(h.failure(), "пустой запрос");
  auto d = proto::read_decode(h.payload());
  ASSERT_TRUE(d);
  Bytes samples;
  // Samples follow the decode header as bare bytes with no length word: three channels of two
  // bytes per pixel, so width times height times 6 bytes.
  ASSERT_TRUE(h.read(samples, std::size_t{d->width} * d->height * 3 * 2));
  EXPECT_EQ(h.payload(), proto::encode_alive(true));
}

// Three decodes are queued. The master of the wrong size is refused against the 6 x 4 sensor, and
// so is the hot map of the wrong size. The third request, which pairs that same hot map with a
// fitting master, decodes.
TEST(Program, CalibrationFilesReachTheDecode) {
  if (double_library().empty()) GTEST_SKIP() << "stand-in library not built";
  ScopedEnv env("HALVORN_RAWDEC", double_library().string());
  const fs::path dir = fresh_dir("calibration");
  const auto write = [&dir](const std::string& name, const Bytes& bytes) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.string();
  };
  // The stand-in's sensor is 6 x 4.
  raw::MasterDark fits;
  fits.width = 6;
  fits.height = 4;
  // 6 x 4 gives 24 photosites, each with a dark value of 64.
  fits.dark.assign(24, 64);
  raw::MasterDark small;
  small.width = 3;
  small.height = 2;
  small.dark.assign(6, 64);
  // other_size lists no hot photosites; only its size differs from the sensor.
  raw::HotMap other_size;
  other_size.width = 3;
  other_size.height = 2;
  const std::string master = write("fits.qxm", proto::encode_master_dark(fits));
  const std::string small_master = write("small.qxm", proto::encode_master_dark(small));
  const std::string hot = write("other.qxh", proto::encode_hot_map(other_size));

  Helper h;
  h.send({"decode", "night.dng", "--master", small_master});
  h.send({"decode", "night.dng", "--hot", hot});
  // The master wins: the hot map of another size is read and checked, not used.
  h.send({"decode", "night.dng", "--hot", hot, "--master", master});
  EXPECT_EQ(h.failure(), "raw darks: sensor 6x4 does not match the darks' 3x2");
  EXPECT_EQ(h.failure(), "raw hot map: sensor 6x4 does not match the map's 3x2");
  auto d = proto::read_decode(h.payload());
  ASSERT_TRUE(d);
  Bytes samples;
  EXPECT_TRUE(h.read(samples, std::size_t{d->width} * d->height * 3 * 2));
}

TEST(Program, WithoutALoadableLibrary) {
  // A copy of the program with no decoder library beside it or above it.
  const fs::path dir = fresh_dir("alone") / "bin";
  fs::create_directories(dir);
  fs::copy_file(kProgram, dir / "halvorn-rawproc");
  // HALVORN_RAWDEC names a path that does not exist, and the copied program finds no library near
  // it, so loading the library fails.
  ScopedEnv env("HALVORN_RAWDEC", "/nonexistent/halvorn_rawdec.so");
  Helper h(dir / "halvorn-rawproc");
  h.send({"alive"});
  h.send({"probe", "night.dng"});
  h.send({"alive"});
  // The same alive answer comes before and after the failed probe: a missing library fails only
  // the requests that need it, and the helper keeps serving.
  EXPECT_EQ(h.payload(), (Bytes{'Q', 'X', 'A', '1', 0, 0, 0, 0}));
  const std::string failure = h.failure();
  EXPECT_TRUE(failure.starts_with("raw decoder library is not available: ")) << failure;
  EXPECT_EQ(h.payload(), (Bytes{'Q', 'X', 'A', '1', 0, 0, 0, 0}));
  // Closing the child's input ends its serve loop. terminate returns the text the child wrote to
  // standard error, which must be empty after a clean end.
  h.child().close_input();
  EXPECT_EQ(h.child().terminate(), "");
}

// In serve mode the request ends the helper before any answer byte, so the 4-byte read fails. As a
// one-shot argument it ends the program by SIGABRT, which run_program reports as 128 plus the
// signal.
TEST(Program, CrashTestEndsTheProcessWithALine) {
  Helper h;
  h.send({"crash-test"});
  Bytes b;
  EXPECT_FALSE(h.read(b, 4));
  EXPECT_EQ(h.child().terminate(), "halvorn-rawproc: crash-test: ending abruptly on request\n");

  const auto r = halvorn::testing::run_program(kProgram.string(), {"crash-test"});
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "halvorn-rawproc: crash-test: ending abruptly on request\n");
}

TEST(Program, OneShotMessagesGoToStandardErrorWithStatusOne) {
  const auto usage = halvorn::testing::run_program(kProgram.string(), {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "usage: halvorn-rawproc probe|orientation|preview|decode <file> [keys]\n");
  const auto layout = halvorn::testing::run_program(kProgram.string(), {"layout", "x.dng"});
  EXPECT_EQ(layout.status, 1);
  EXPECT_EQ(layout.err, "незнакомая команда layout\n");
  EXPECT_EQ(layout.out, "");
}

// Runs the program with its standard output a pipe nobody reads.
int status_with_closed_output(const Items& args) {
  // The read end is closed at once, so the child's first write to standard output finds no reader.
  // Standard error is sent to /dev/null so that the child's message stays out of the test output.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  ::close(p[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // environ passes the test's own environment to the child unchanged.
  EXPECT_EQ(posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  // The exit status when the child exits, otherwise 128 plus the signal number, the same form
  // run_program reports.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class SkyNight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ctest runs each test of the suite in a process of its own, side by
    // side: each makes its own night rather than replacing another's.
    dir_ = fresh_dir("sky-" + std::to_string(::getpid()));
    // Makes one 64 x 48 DNG with halvorn-skygen for all the tests of the suite.
    const auto r = halvorn::testing::run_program(
        (fs::path(HALVORN_BIN_DIR) / "halvorn-skygen").string(),
        {"--out", dir_.string(), "--count", "1", "--size", "64x48", "-f", "dng"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static fs::path dng() { return dir_ / "IMG_0001.DNG"; }
  static inline fs::path dir_;
};

// Four requests are sent in a row: probe, decode, a decode with no file, and a layout request.
// Their answers come in that order, so the file-less decode's failure sits between the decode
// samples and the layout payload.
TEST_F(SkyNight, ProbeAndDecodeThroughThePipe) {
  Helper h;
  h.send({"probe", dng().string()});
  h.send({"decode", dng().string(), "--repair", "clamp", "--demosaic", "mhc-clamped"});
  h.send({"decode"});
  h.send({"layout", dng().string()});
  auto info = proto::read_probe(h.payload(), dng());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 48u);
  EXPECT_TRUE(info->capture_time);

  auto d = proto::read_decode(h.payload());
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->width, 64u);
  EXPECT_EQ(d->height, 48u);
  EXPECT_TRUE(d->sparks.empty());
  Bytes samples;
  ASSERT_TRUE(h.read(samples, 64 * 48 * 3 * 2));
  // At least one sample must be nonzero, so an all-black frame fails.
  EXPECT_NE(std::count(samples.begin(), samples.end(), 0), std::ptrdiff_t(samples.size()));
  EXPECT_EQ(h.failure(), "decode: не сказано, какой файл");
  auto l = proto::read_layout(h.payload());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->bayer);
}

// Requests sent ahead of the reading, frames larger than a pipe: the helper
// decodes the next file while the tail of the answer before it still lies in
// the pipe, handed over by reference. Each answer must still be its own
// file's frame, byte for byte, as a helper asked one file at a time gives it.
TEST(Program, AnswersAskedAheadOfTheReadingKeepTheirSamples) {
  // The folder is named after this process's id so that tests run side by side do not wipe each
  // other's files.
  const fs::path dir = fresh_dir("ahead-" + std::to_string(::getpid()));
  const auto made = halvorn::testing::run_program(
      (fs::path(HALVORN_BIN_DIR) / "halvorn-skygen").string(),
      {"--out", dir.string(), "--count", "2", "--size", "1024x768", "-f", "dng", "--quiet"});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path files[] = {dir / "IMG_0001.DNG", dir / "IMG_0002.DNG"};
  // 1024 x 768 x 3 channels x 2 bytes gives 4,718,592 bytes per frame.
  const std::size_t bytes = std::size_t{1024} * 768 * 3 * 2;

  // Reads one answer: the header, then the samples in two parts. When hold_back is nonzero, a 300
  // ms pause between the parts gives the helper time to start the next decode. Returns the two
  // parts joined.
  auto answer = [&](Helper& h, std::size_t hold_back) {
    auto d = proto::read_decode(h.payload());
    EXPECT_TRUE(d) << (d ? "" : d.error().display());
    Bytes head, tail;
    EXPECT_TRUE(h.read(head, bytes - hold_back));
    // Leave the tail in the pipe while the helper goes on to the next file.
    if (hold_back > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(h.read(tail, hold_back));
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The reference frames: each file is decoded by a helper of its own and read without any pause.
  std::vector<Bytes> alone;
  for (const fs::path& f : files) {
    Helper h;
    h.send({"decode", f.string()});
    alone.push_back(answer(h, 0));
  }
  // The two files must differ, or an answer given for the wrong file could still match.
  ASSERT_NE(alone[0], alone[1]);

  Helper h;
  // The order 0, 1, 0 also checks that decoding file 1 in between leaves the second answer for
  // file 0 unchanged.
  for (int i : {0, 1, 0}) h.send({"decode", files[i].string()});
  for (int i : {0, 1, 0}) EXPECT_TRUE(answer(h, 4096) == alone[i]) << "answer of file " << i;
}

// A one-shot decode writes a 21-byte header and then the samples, with no length word before them.
// With standard output closed, both decode and probe end with status 3.
TEST_F(SkyNight, OneShotDecodeIsBareAndAClosedPipeIsStatusThree) {
  const auto r = halvorn::testing::run_program(
      kProgram.string(), {"decode", dng().string(), "--demosaic", "bilinear"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 21 + 64 x 48 x 6 = 21 + 18432 = 18453 bytes.
  EXPECT_EQ(r.out.size(), 21u + 64 * 48 * 3 * 2);
  EXPECT_EQ(status_with_closed_output({"decode", dng().string()}), 3);
  EXPECT_EQ(status_with_closed_output({"probe", dng().string()}), 3);
}

}  // namespace
}  // namespace halvorn::rawproc
