// The program's commands, keys, messages and framing, driven in-process
// over a stand-in RAW library.
#include "rawproc/app.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "raw/proc/protocol.h"
#include "rawproc/fake_backend.h"
#include "rawproc/keys.h"

namespace halvorn::rawproc {
namespace {

namespace proto = raw::proc;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<std::string>;
using testing::FakeBackend;

// An in-memory file holding `bytes`, positioned at its start.
int memory_file(const Bytes& bytes = {}) {
  // A memfd gives run a real descriptor without touching the disk. The write moves the file
  // offset, so lseek rewinds it and run reads from the start.
  const int fd = memfd_create("rawproc-test", 0);
  if (!bytes.empty()) {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

Bytes contents(int fd) {
  // The size comes from seeking to the end, and pread reads from offset 0, so the offset run left
  // behind does not matter.
  Bytes out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
  return out;
}

struct Ran {
  int status = -1;
  Bytes out;
  std::string err;
};

// Each run gets three fresh memory files. Output and error are read back before all three are
// closed.
Ran run_with(const Items& args, Backend& backend, const Bytes& input = {}) {
  Streams s{memory_file(input), memory_file(), memory_file()};
  Ran r;
  r.status = run(args, backend, s);
  r.out = contents(s.out);
  const Bytes err = contents(s.err);
  r.err.assign(err.begin(), err.end());
  for (int fd : {s.in, s.out, s.err}) ::close(fd);
  return r;
}

// Encoded requests are joined back to back, as a client would write them to serve.
Bytes requests(std::initializer_list<Items> list) {
  Bytes out;
  for (const Items& items : list) {
    const Bytes one = proto::encode_request(items);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Walks the answer frames of a serve run.
struct Answers {
  Bytes data;
  std::size_t pos = 0;

  // The value is copied in host byte order. On short data the test fails and 0 is returned, but
  // pos still advances, so every later read also reports a failure.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    EXPECT_LE(pos + 4, data.size());
    if (pos + 4 <= data.size()) std::memcpy(&v, data.data() + pos, 4);
    pos += 4;
    return v;
  }
  Bytes bytes(std::size_t n) {
    EXPECT_LE(pos + n, data.size());
    // On short data nothing is consumed and an empty vector is returned.
    if (pos + n > data.size()) return {};
    Bytes out(data.begin() + pos, data.begin() + pos + n);
    pos += n;
    return out;
  }
  // The text of a failure frame ("" with a test failure otherwise).
  std::string failure() {
    EXPECT_EQ(u32(), 0u) << "expected a failure frame";
    const Bytes t = bytes(u32());
    return {t.begin(), t.end()};
  }
  Bytes payload() {
    const std::uint32_t n = u32();
    EXPECT_NE(n, 0u) << "expected a success frame";
    return bytes(n);
  }
  std::vector<std::uint16_t> samples(std::size_t count) {
    const Bytes b = bytes(count * 2);
    // The count comes from the bytes actually returned, so a short read gives an empty vector
    // rather than stale values.
    std::vector<std::uint16_t> out(b.size() / 2);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  }
  bool at_end() const { return pos == data.size(); }
};

// Every one-shot error exits with 1, writes one line to err and nothing to out. With a single
// argument the missing-file message wins, even for unknown commands. Serve-only commands are
// rejected, names are case-sensitive, and an invalid byte turns into the replacement character
// U+FFFD.
TEST(OneShot, MessagesAndExitCodes) {
  struct Case {
    Items args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "usage: halvorn-rawproc probe|orientation|preview|decode <file> [keys]\n"},
      {{"probe"}, "probe: не сказано, какой файл\n"},
      {{"nonsense"}, "nonsense: не сказано, какой файл\n"},
      {{"alive"}, "alive: не сказано, какой файл\n"},
      // Serve-only commands are unknown here.
      {{"layout", "a.dng"}, "незнакомая команда layout\n"},
      {{"mosaic", "a.dng"}, "незнакомая команда mosaic\n"},
      {{"alive", "a.dng"}, "незнакомая команда alive\n"},
      {{"Probe", "a.dng"}, "незнакомая команда Probe\n"},
      {{"bad\xff", "a.dng"}, "незнакомая команда bad\xEF\xBF\xBD\n"},
      {{"probe", "fail"}, "raw: Corrupted data\n"},
      {{"orientation", "fail"}, "raw: unsupported image structure\n"},
      {{"decode", "fail"}, "raw darks: sensor 6x4 does not match the darks' 3x2\n"},
      {{"decode", "a.dng", "--demosaic"}, "--demosaic без имени\n"},
      {{"decode", "a.dng", "--master", "/nonexistent/m.qxm"},
       "/nonexistent/m.qxm: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    const Ran r = run_with(c.args, backend);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty()) << c.err;
  }
}

// One-shot answers are bare payloads with no length frame. Probe gives 37 bytes, and a missing
// preview gives 'Q','X','V','1',0. Decode gives its payload and then six samples, 1000 to 1005,
// low byte first.
TEST(OneShot, AnswersCarryNoFrame) {
  FakeBackend backend;
  Ran probe = run_with({"probe", "a.dng"}, backend);
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err, "");
  core::FrameInfo info;
  info.width = 4;
  info.height = 6;
  EXPECT_EQ(probe.out, proto::encode_probe(info));
  EXPECT_EQ(probe.out.size(), 37u);

  EXPECT_EQ(run_with({"preview", "a.dng"}, backend).out, (Bytes{'Q', 'X', 'V', '1', 0}));
  EXPECT_EQ(run_with({"orientation", "a.dng"}, backend).out, proto::encode_orientation(6));

  // The decode payload, then the samples.
  Ran decode = run_with({"decode", "a.dng"}, backend);
  EXPECT_EQ(decode.status, 0);
  const std::uint32_t sparks[] = {1, 0};
  Bytes want = proto::encode_decode(2, 1, sparks);
  for (std::uint16_t s = 1000; s < 1006; ++s) {
    want.push_back(static_cast<std::uint8_t>(s & 0xFF));
    want.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  EXPECT_EQ(decode.out, want);
}

// Serve answers each request in order: errors become failure frames and the loop still exits 0.
// Extra items such as "ignored" after preview are dropped. The decode keys reach the backend, as
// last_options shows.
TEST(Serve, AnswersEveryRequestInOrderUntilTheInputEnds) {
  FakeBackend backend;
  const Bytes input = requests({
      {},
      {"nonsense", "a.dng"},
      {"probe", "a.dng"},
      {"probe", "fail"},
      {"decode"},
      {"decode", "a.dng", "--repair", "clamp", "--demosaic", "mhc-clamped"},
      {"mosaic", "a.dng"},
      {"layout", "a.dng"},
      {"decode", "a.dng", "--bogus"},
      {"alive"},
      {"preview", "a.dng", "ignored"},
  });
  // Arguments after "serve" are ignored.
  const Ran r = run_with({"serve", "probe", "x"}, backend, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Answers a{r.out};
  EXPECT_EQ(a.failure(), "пустой запрос");
  EXPECT_EQ(a.failure(), "незнакомая команда nonsense");
  EXPECT_EQ(a.payload().size(), 37u);
  EXPECT_EQ(a.failure(), "raw: Corrupted data");
  EXPECT_EQ(a.failure(), "decode: не сказано, какой файл");

  auto d = proto::read_decode(a.payload());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 2u);
  EXPECT_EQ(d->sparks, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(a.samples(6), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003, 1004, 1005}));
  EXPECT_EQ(backend.last_options->repair, raw::RepairMode::clamp);

  // The mosaic payload is 28 bytes and is followed by the 3 by 2 samples, with the 0xAB white
  // level carried through.
  const Bytes mosaic = a.payload();
  EXPECT_EQ(mosaic.size(), 28u);
  auto m = proto::read_mosaic(mosaic);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->white_levels[0], 0xAB);
  EXPECT_EQ(a.samples(6), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 0xFFFF}));

  EXPECT_EQ(a.payload(), proto::encode_layout(6, 4, true));
  EXPECT_EQ(a.failure(), "незнакомый ключ --bogus");
  EXPECT_EQ(a.payload(), proto::encode_alive(true));
  EXPECT_EQ(a.payload(), (Bytes{'Q', 'X', 'V', '1', 0}));
  EXPECT_TRUE(a.at_end());
}

// Without a library, alive still answers with a payload whose four bytes after the tag are zero.
// The extra "x" item is ignored.
TEST(Serve, AliveWithoutALibraryIsAnAnswerNotAFailure) {
  FakeBackend backend;
  backend.loaded = false;
  const Ran r = run_with({"serve"}, backend, requests({{"alive"}, {"alive", "x"}}));
  EXPECT_EQ(r.status, 0);
  Answers a{r.out};
  EXPECT_EQ(a.payload(), (Bytes{'Q', 'X', 'A', '1', 0, 0, 0, 0}));
  EXPECT_EQ(a.payload(), (Bytes{'Q', 'X', 'A', '1', 0, 0, 0, 0}));
  EXPECT_TRUE(a.at_end());
}

TEST(Serve, ARequestCutShortEndsTheLoopQuietly) {
  FakeBackend backend;
  Bytes input = requests({{"probe", "a.dng"}});
  const Bytes second = proto::encode_request(Items{"probe", "b.dng"});
  // The second request loses its last two bytes. Serve answers the first request, writes nothing
  // for the partial one and exits 0.
  input.insert(input.end(), second.begin(), second.end() - 2);
  const Ran r = run_with({"serve"}, backend, input);
  EXPECT_EQ(r.status, 0);
  Answers a{r.out};
  EXPECT_EQ(a.payload().size(), 37u);
  EXPECT_TRUE(a.at_end());
}

// A writer thread and a reader thread run beside serve. Otherwise the 200000-byte request or the
// long answers would fill a pipe and block. Ignoring SIGPIPE makes a write to a closed pipe fail
// instead of ending the test process.
TEST(Serve, LongItemsThroughRealPipes) {
  // A request item longer than the input buffer, and an answer far longer
  // than a pipe holds, read back concurrently through real pipes.
  platform::ignore_broken_pipe_signal();
  FakeBackend backend;
  const std::string long_path(200000, 'p');
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const Bytes input = requests({{"mosaic", long_path}, {"probe", long_path}});
  std::thread writer([&] {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(in[1]);
  });
  Bytes got;
  std::thread reader([&] {
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  });
  const int status = serve(backend, {in[0], out[1], 2});
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(status, 0);
  Answers a{got};
  EXPECT_EQ(a.payload().size(), 28u);
  EXPECT_EQ(a.samples(6).back(), 0xFFFF);
  auto info = proto::read_probe(a.payload(), "");
  ASSERT_TRUE(info);
  EXPECT_TRUE(a.at_end());
}

TEST(Serve, AnswersStillInThePipeWhenTheInputEndsKeepTheirSamples) {
  // The client sends its last requests and closes its end before it reads anything: the loop
  // ends while the answers' samples still lie in the pipe by reference, and they must reach
  // the client as they were sent.
  platform::ignore_broken_pipe_signal();
  FakeBackend backend;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const Bytes input = requests({{"mosaic", "a.dng"}, {"decode", "a.dng", "--repair", "clamp"}});
  // The two small requests fit in the pipe, so they can be written and closed before serve starts,
  // and the output is read only after serve returns.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(in[1]);
  const int status = serve(backend, {in[0], out[1], 2});
  ::close(out[1]);
  ::close(in[0]);
  Bytes got;
  std::uint8_t buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  ::close(out[0]);
  EXPECT_EQ(status, 0);
  Answers a{got};
  EXPECT_EQ(a.payload().size(), 28u);
  EXPECT_EQ(a.samples(6), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 0xFFFF}));
  ASSERT_TRUE(proto::read_decode(a.payload()));
  EXPECT_EQ(a.samples(6), (std::vector<std::uint16_t>{1000, 1001, 1002, 1003, 1004, 1005}));
  EXPECT_TRUE(a.at_end());
}

TEST(Serve, AClosedOutputEndsTheProgramWithThree) {
  platform::ignore_broken_pipe_signal();
  FakeBackend backend;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  ::close(out[0]);
  const int in = memory_file(requests({{"alive"}, {"alive"}}));
  // The reading end is already closed, so the first answer fails. Serve returns 3 and never calls
  // alive for the second request.
  EXPECT_EQ(serve(backend, {in, out[1], 2}), 3);
  EXPECT_EQ(backend.alive_calls, 1);  // nothing after the failed answer
  ::close(in);
  ::close(out[1]);

  ASSERT_EQ(pipe(out), 0);
  ::close(out[0]);
  const int err = memory_file();
  // The one-shot path also returns 3 when its answer cannot be written.
  EXPECT_EQ(run(Items{"decode", "a.dng"}, backend, {0, out[1], err}), 3);
  ::close(out[1]);
  ::close(err);
}

}  // namespace
}  // namespace halvorn::rawproc
