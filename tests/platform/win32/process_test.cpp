/*
 * Tests that a helper program started with piped standard input, output and error passes bytes and
 * arguments through unchanged, keeps its pipes apart from other children, cannot stall its output
 * by flooding standard error, and reports death, timeouts and start failures. Each test starts the
 * helper through `child`, drives it with write_all and read_exact against a deadline from `soon`,
 * and ends it with terminate. The tests compare terminate's returned text with what the child
 * wrote to standard error, cut to at most kErrorTailBytes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace halvorn::platform {
namespace {

using namespace std::chrono_literals;

// The 20 s default is far longer than any normal answer needs, so only a hung child reaches it;
// the timeout test passes its own short deadline.
auto soon(std::chrono::milliseconds d = 20s) { return std::chrono::steady_clock::now() + d; }

const std::filesystem::path kChild =
    std::filesystem::path(HALVORN_BIN_DIR) / "halvorn_test_child.exe";

PipedChild child(const std::vector<std::string>& args) {
  // This runs on every start, so each test that goes through this helper has it done before its
  // first write.
  ignore_broken_pipe_signal();
  auto c = PipedChild::start(kChild, args);
  // A failed start arrives as error text in the result; throwing it fails whichever test called.
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// The span views the string's own bytes without copying, so it is valid only while `s` is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_text(PipedChild& c, std::size_t n) {
  // The buffer starts as n zero bytes; if read_exact reports anything but ok, the EXPECT fails and
  // the caller's comparison fails too.
  std::string got(n, '\0');
  EXPECT_EQ(c.read_exact({reinterpret_cast<std::uint8_t*>(got.data()), n}, soon()),
            PipedChild::ReadEnd::ok);
  return got;
}

TEST(PipedChild, EchoesBinaryBytesThroughItsPipes) {
  PipedChild cat = child({"cat"});
  // Line ends and Ctrl-Z pass unchanged.
  const std::string bytes("a\nb\r\n\x1a\0z", 8);
  // The length 8 given to the string keeps the embedded NUL and the byte after it.
  ASSERT_TRUE(cat.write_all(as_bytes(bytes)));
  EXPECT_EQ(read_text(cat, bytes.size()), bytes);
  EXPECT_GT(cat.pid(), 0);
  // cat writes nothing to standard error, so terminate hands back an empty tail.
  EXPECT_EQ(cat.terminate(), "");
  EXPECT_FALSE(cat.running());
}

TEST(PipedChild, ArgumentsArriveAsGiven) {
  // Spaces, quotes, trailing backslashes and Cyrillic survive the command line.
  PipedChild c = child({"args", "a b", "say \"hi\"", "dir\\", "ночь", ""});
  // The child prints each argument followed by a newline, so the empty last argument gives the
  // final lone "\n".
  const std::string expected = "a b\nsay \"hi\"\ndir\\\nночь\n\n";
  EXPECT_EQ(read_text(c, expected.size()), expected);
  c.terminate();
}

TEST(PipedChild, ChildrenDoNotInheritEachOthersPipes) {
  // If the second child held the first one's input, the first would never
  // see the end of it and this read would time out.
  PipedChild first = child({"cat"});
  PipedChild second = child({"cat"});
  first.close_input();
  std::uint8_t byte;
  // `ended` means end of output was reached well inside the 20 s deadline.
  EXPECT_EQ(first.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
  second.close_input();
  EXPECT_EQ(second.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
}

TEST(PipedChild, ChildrenStartedTogetherKeepTheirPipesApart) {
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      PipedChild c = child({"cat"});
      c.close_input();
      std::uint8_t byte;
      if (c.read_exact({&byte, 1}, soon()) == PipedChild::ReadEnd::ended) ++ended;
    });
  }
  for (auto& t : threads) t.join();
  // If a pipe end were inherited by a sibling started at the same moment, that child's output
  // would stay open, its read would time out, and the count would fall below four.
  EXPECT_EQ(ended.load(), 4);
}

TEST(PipedChild, AFloodOnStandardErrorDoesNotBlockTheAnswer) {
  // 1 MB on standard error is far more than a pipe holds.
  PipedChild noisy = child({"flood", "1000000"});
  // The answer can only arrive if standard error is drained while waiting, since the flood exceeds
  // what the pipe holds.
  EXPECT_EQ(read_text(noisy, 3), "abc");
  const std::string tail = noisy.terminate();
  EXPECT_EQ(tail.size(), PipedChild::kErrorTailBytes);
  // A full-sized tail made only of 'e' shows that terminate keeps just the last kErrorTailBytes
  // bytes.
  EXPECT_EQ(tail.find_first_not_of('e'), std::string::npos);
}

TEST(PipedChild, DeathIsAnEndWithItsLastWords) {
  PipedChild dying = child({"die", "decoder crashed at 0x42", "3"});
  std::uint8_t byte;
  EXPECT_EQ(dying.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
  EXPECT_EQ(dying.terminate(), "decoder crashed at 0x42\n");
  // Writing to a dead child is an error.
  PipedChild gone = child({"die", "", "0"});
  EXPECT_EQ(gone.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
  // A 1 MiB write cannot be absorbed by the pipe alone, so it must run into the closed read end.
  std::vector<std::uint8_t> big(1 << 20, 1);
  EXPECT_FALSE(gone.write_all(big));
  // Both errors are compared as text, so the platform's own broken-pipe code is matched through
  // system_error_text.
  EXPECT_EQ(system_error_text(gone.error()), system_error_text(EPIPE));
}

TEST(PipedChild, ASilentChildTimesOutAndIsEnded) {
  PipedChild silent = child({"sleep", "30000"});
  std::uint8_t byte;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_exact({&byte, 1}, soon(300ms)), PipedChild::ReadEnd::timed_out);
  EXPECT_EQ(silent.terminate(), "");
  // This bounds the whole run, showing that terminate ended the sleeping child instead of waiting
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(PipedChild, AMissingProgramIsAStartErrorInTheSystemsWords) {
  auto c = PipedChild::start("C:\\nonexistent\\halvorn-rawproc.exe", {"serve"});
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
  // The system's message must come back as a single line.
  EXPECT_EQ(c.error().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace halvorn::platform
