// The stacker's helper client against the built helper program, against
// shell scripts placed as the helper (crashing, flooding standard error,
// hanging, answering with broken bytes) and without any helper.
#include "raw/proc/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "raw/decode.h"
#include "raw/proc/protocol.h"
#include "raw/raw_printers.h"
#include "raw/stand_in.h"
#include "support/run_program.h"

namespace halvorn::raw::proc {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kHelper = fs::path(HALVORN_BIN_DIR) / "halvorn-rawproc";

fs::path fresh_dir(const std::string& name) {
  const fs::path d =
      fs::path(HALVORN_TEST_TMP) / "raw-client" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// An executable shell script standing in for the helper program.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The process has ended and been reaped: no zombie is left behind.
bool reaped(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The test program is built beside the helper program, as the stacker is.
TEST(HelperClient, TheProcessWideClientFindsTheHelperBesideItsProgram) {
  const auto found = RawHelperClient::find_helper();
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, kHelper));
  EXPECT_TRUE(RawHelperClient::instance().helper_available());
  EXPECT_EQ(&RawHelperClient::instance(), &RawHelperClient::instance());
}

// The helpers started while it lives load the steerable stand-in library:
// a file name with "status-7" fails, one with "abort" crashes the helper,
// any other decodes as a 4 x 6 frame.
class WithStandIn : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HALVORN_RAWDEC", double_path().c_str(), 1); }
  void TearDown() override { unsetenv("HALVORN_RAWDEC"); }
};

TEST_F(WithStandIn, AFailureFrameKeepsTheHelperForTheNextFile) {
  RawHelperClient client(kHelper);
  ASSERT_TRUE(client.helper_available());
  EXPECT_EQ(client.decode_raw_file("night-status-7.dng").error(),
            RawError::raw("raw: Corrupted data or unexpected EOF"));
  const std::vector<int> first = client.idle_helper_ids();
  ASSERT_EQ(first.size(), 1u);

  EXPECT_EQ(client.probe_raw_file("probe-status-7.dng").error(),
            RawError::raw("raw: Corrupted data or unexpected EOF"));
  auto info = client.probe_raw_file("night.dng");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->path, fs::path("night.dng"));
  EXPECT_EQ(info->width, 4u);
  EXPECT_EQ(info->height, 6u);
  auto frame = client.decode_raw_file("night.dng");
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->width(), 4u);
  EXPECT_EQ(frame->height(), 6u);
  EXPECT_EQ(frame->kind(), core::InputKind::raw);
  EXPECT_EQ(client.idle_helper_ids(), first);
}

// A helper that dies inside a decode costs that file: its last words on
// standard error become the error (the stand-in's abort itself says
// nothing), the dead process is reaped, and the next file gets a fresh one.
TEST_F(WithStandIn, ACrashCostsOneFileAndTheNextStartsAFreshHelper) {
  const fs::path dir = fresh_dir("crash");
  struct Case {
    fs::path helper;
    RawError error;
  };
  const Case cases[] = {
      {script(dir, "talking",
              "echo 'decoder died: segment violation' >&2\nexec " + kHelper.string() + " \"$@\""),
       RawError::raw("decoder died: segment violation")},
      {kHelper, RawError::io("decoder process ended before its answer was complete")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper.filename().string());
    RawHelperClient client(c.helper);
    ASSERT_TRUE(client.decode_raw_file("night.dng"));
    const std::vector<int> before = client.idle_helper_ids();
    ASSERT_EQ(before.size(), 1u);

    EXPECT_EQ(client.decode_raw_file("night-abort.dng").error(), c.error);
    EXPECT_TRUE(client.idle_helper_ids().empty());
    EXPECT_TRUE(reaped(before[0]));

    ASSERT_TRUE(client.decode_raw_file("night.dng"));
    const std::vector<int> after = client.idle_helper_ids();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
  }
}

// Far more than a pipe holds goes to standard error before and while the
// helper serves: reading only its output would block both processes.
TEST_F(WithStandIn, AHelperFloodingStandardErrorStillAnswers) {
  const fs::path dir = fresh_dir("flood");
  const fs::path helper =
      script(dir, "flood",
             "head -c 300000 /dev/zero | tr '\\0' x >&2\necho >&2\necho last words >&2\nexec " +
                 kHelper.string() + " \"$@\"");
  RawHelperClient client(helper);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.decode_raw_file("night.dng"));
  ASSERT_EQ(client.idle_helper_ids().size(), 1u);
  // The kept end of standard error holds the crash report.
  auto crashed = client.decode_raw_file("abort.dng");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind(), RawError::Kind::raw);
  EXPECT_TRUE(crashed.error().text().ends_with("x\nlast words"));
  EXPECT_LE(crashed.error().text().size(), platform::PipedChild::kErrorTailBytes);
}

TEST_F(WithStandIn, FourThreadsDecodeAtOnceWithAtMostFourHelpers) {
  RawHelperClient client(kHelper);
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const bool fails = (i + t) % 3 == 0;
        auto f = client.decode_raw_file(fails ? "t-status-7.dng" : "t.dng");
        if (f.has_value() != fails && (fails || f->width() == 4)) ++decoded;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 24);
  const std::size_t helpers = client.idle_helper_ids().size();
  EXPECT_GE(helpers, 1u);
  EXPECT_LE(helpers, 4u);
}

// A helper that never answers is given up after the time limit, like a
// crashed one. What it was sent is kept by the script: the exact items, with
// a path that is not valid UTF-8 sent with its bad byte replaced.
TEST(HelperClient, AHelperThatNeverAnswersIsEndedAfterTheTimeLimit) {
  const fs::path dir = fresh_dir("hang");
  const fs::path request = dir / "request.bin";
  // Its output stays open on another descriptor: silence, not an end.
  const fs::path helper = script(dir, "hang", "exec 3>&1\nexec cat > " + request.string());
  const fs::path bad_path = std::string("/night/IMG\xff.CR2");
  const std::string shown = "/night/IMG\xef\xbf\xbd.CR2";
  struct Case {
    bool decode;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {false, {"probe", shown}},
      {true, {"decode", shown, "--repair", "clamp", "--demosaic", "mhc-clamped"}},
  };
  for (const Case& c : cases) {
    RawHelperClient client(helper, std::chrono::seconds(1));
    const RawError error = c.decode ? client.decode_raw_file(bad_path).error()
                                    : client.probe_raw_file(bad_path).error();
    EXPECT_EQ(error, RawError::raw("decoder process did not answer within 1 s"));
    EXPECT_TRUE(client.idle_helper_ids().empty());
    EXPECT_EQ(read_file(request), encode_request(c.items));
  }
}

// Answers written by a script, whatever was asked.
struct Scripted {
  const char* name;
  bool decode;
  Bytes answer;
  RawError error;
  bool kept;  // the helper goes back to the pool
};

Bytes frame_of(const Bytes& payload) { return success_frame(payload); }

Bytes decode_answer(std::uint32_t width, std::uint32_t height) {
  return frame_of(encode_decode(width, height, {}));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScriptedAnswer : public ::testing::TestWithParam<Scripted> {};

TEST_P(ScriptedAnswer, IsReadAsTheRulesSay) {
  const Scripted& c = GetParam();
  const fs::path dir = fresh_dir(std::string("scripted-") + c.name);
  write_file(dir / "answer.bin", c.answer);
  const fs::path helper =
      script(dir, "helper", "cat " + (dir / "answer.bin").string() + "\nexec cat > /dev/null");
  RawHelperClient client(helper, std::chrono::seconds(30));
  const RawError error =
      c.decode ? client.decode_raw_file("a.dng").error() : client.probe_raw_file("a.dng").error();
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(client.idle_helper_ids().size(), c.kept ? 1u : 0u);
}

const Bytes kBadMagic = {'Q', 'X', 'Z', '1', 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    HelperClient, ScriptedAnswer,
    ::testing::Values(
        Scripted{"failure_text_trimmed", true, failure_frame("  \n bad file \t\n"),
                 RawError::raw("bad file"), true},
        Scripted{"failure_text_bad_utf8", false, failure_frame("bad \xff byte"),
                 RawError::raw("bad \xef\xbf\xbd byte"), true},
        Scripted{"probe_wrong_magic", false, frame_of(kBadMagic),
                 wrong_magic(Bytes{'Q', 'X', 'Z', '1'}, "QXP1"), true},
        Scripted{"probe_short_payload", false, frame_of({'Q', 'X', 'P', '1', 0}), ended_early(),
                 true},
        Scripted{"decode_wrong_magic", true, frame_of(kBadMagic),
                 wrong_magic(Bytes{'Q', 'X', 'Z', '1'}, "QXD1"), false},
        Scripted{"decode_short_payload", true, frame_of({'Q', 'X', 'D', '1', 2, 0}), ended_early(),
                 false},
        Scripted{"decode_samples_cut_short", true, concat(decode_answer(2, 2), Bytes(10, 7)),
                 RawError::io("decoder process ended before its answer was complete"), false},
        Scripted{"decode_width_zero", true, decode_answer(0, 48),
                 RawError::raw("raw decoder panicked"), false},
        Scripted{"decode_height_zero", true, decode_answer(64, 0),
                 RawError::raw("raw decoder panicked"), false},
        Scripted{"answer_cut_in_header", true, Bytes{21, 0},
                 RawError::io("decoder process ended before its answer was complete"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever its width and height claim, a decode answer's samples fill the
// frame exactly, in order.
TEST(HelperClient, SamplesFromThePipeFillTheFrame) {
  const fs::path dir = fresh_dir("samples");
  Bytes answer = decode_answer(3, 2);
  for (std::uint16_t s = 0; s < 18; ++s) {
    answer.push_back(static_cast<std::uint8_t>(s * 1000));
    answer.push_back(static_cast<std::uint8_t>((s * 1000) >> 8));
  }
  write_file(dir / "answer.bin", answer);
  RawHelperClient client(
      script(dir, "helper", "cat " + (dir / "answer.bin").string() + "\nexec cat > /dev/null"));
  auto frame = client.decode_raw_file("a.dng");
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->width(), 3u);
  EXPECT_EQ(frame->height(), 2u);
  for (std::uint16_t s = 0; s < 18; ++s) EXPECT_EQ(frame->pixels()[s], s * 1000);
  EXPECT_EQ(client.idle_helper_ids().size(), 1u);
}

TEST(HelperClient, AHelperThatCannotStartFailsEachFileAndIsTriedAgain) {
  const fs::path dir = fresh_dir("nostart");
  const fs::path helper = dir / "halvorn-rawproc";
  std::ofstream(helper) << "not a program\n";
  fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write);
  RawHelperClient client(helper);
  for (int i = 0; i < 2; ++i) {
    auto r = client.decode_raw_file("a.dng");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RawError::Kind::unavailable);
    EXPECT_TRUE(r.error().text().starts_with(helper.string() + ": ")) << r.error().text();
  }
}

// A pipe named like a RAW file would block the helper in its open; it is
// refused before any helper sees it, with or without a helper.
TEST(HelperClient, APipeNamedLikeARawFileIsRefusedAtOnce) {
  const fs::path dir = fresh_dir("fifo");
  const fs::path fifo = dir / "f.dng";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::optional<fs::path>& helper :
       {std::optional<fs::path>(kHelper), std::optional<fs::path>()}) {
    RawHelperClient client(helper, std::chrono::seconds(20));
    auto probed = client.probe_raw_file(fifo);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), RawError::io("not a regular file"));
    auto decoded = client.decode_raw_file(fifo);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RawError::io("not a regular file"));
  }
}

// A generated DNG night through the real decoder library.
class SkyNight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fresh_dir("sky");
    const auto r = halvorn::testing::run_program(
        (fs::path(HALVORN_BIN_DIR) / "halvorn-skygen").string(),
        {"--out", dir_.string(), "--count", "1", "--size", "96x64", "-f", "dng", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static fs::path dng() { return dir_ / "IMG_0001.DNG"; }
  static inline fs::path dir_;
};

// The helper's frame is the one this process would decode, to the byte;
// without a helper the client decodes here, silently.
TEST_F(SkyNight, HelperAndInProcessDecodeTheSameFrame) {
  auto here = decode_raw(dng(), DecodeOptions::stacker());
  ASSERT_TRUE(here) << here.error().display();
  auto probed_here = probe_raw(dng());
  ASSERT_TRUE(probed_here) << probed_here.error().display();

  RawHelperClient with_helper(kHelper);
  RawHelperClient without(std::nullopt);
  EXPECT_FALSE(without.helper_available());
  for (RawHelperClient* client : {&with_helper, &without}) {
    SCOPED_TRACE(client->helper_available() ? "helper" : "in process");
    auto frame = client->decode_raw_file(dng());
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->width(), here->frame.width());
    EXPECT_EQ(frame->height(), here->frame.height());
    EXPECT_EQ(frame->kind(), core::InputKind::raw);
    EXPECT_TRUE(frame->pixels() == here->frame.pixels());
    auto info = client->probe_raw_file(dng());
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->path, dng());
    EXPECT_EQ(info->capture_time, probed_here->capture_time);
    EXPECT_EQ(info->exposure, probed_here->exposure);
    EXPECT_EQ(info->width, probed_here->width);
    EXPECT_EQ(info->height, probed_here->height);
    EXPECT_EQ(info->kind, core::InputKind::raw);
  }
  EXPECT_TRUE(without.idle_helper_ids().empty());
}

// Frames larger than the pipe, one helper, files taking turns: each answer's
// samples must be the file's own, never the next decode's, however the helper
// hands them to the pipe.
TEST(HelperClient, OneHelperServesLargeFramesInTurnEachItsOwn) {
  const fs::path dir = fresh_dir("turns");
  const auto r = halvorn::testing::run_program(
      (fs::path(HALVORN_BIN_DIR) / "halvorn-skygen").string(),
      {"--out", dir.string(), "--count", "2", "--size", "1024x768", "-f", "dng", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path files[] = {dir / "IMG_0001.DNG", dir / "IMG_0002.DNG"};
  std::vector<std::vector<std::uint16_t>> here;
  for (const fs::path& f : files) {
    auto d = decode_raw(f, DecodeOptions::stacker());
    ASSERT_TRUE(d) << d.error().display();
    here.push_back(d->frame.pixels());
  }
  ASSERT_NE(here[0], here[1]);
  ASSERT_GT(here[0].size() * 2, std::size_t{2} << 20);  // twice the pipe

  RawHelperClient client(kHelper);
  for (int i : {0, 1, 0, 1}) {
    auto frame = client.decode_raw_file(files[i]);
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_TRUE(frame->pixels() == here[i]) << "turn of file " << i;
    EXPECT_EQ(client.idle_helper_ids().size(), 1u);
  }
}

}  // namespace
}  // namespace halvorn::raw::proc
