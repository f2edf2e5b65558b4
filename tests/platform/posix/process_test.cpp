/*
 * Runs real children through /bin/sh and checks the pipe wrapper: echo, pipes not shared between
 * siblings, a standard-error flood that must not block the answer, death and silence read as ends,
 * and a start error.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

namespace halvorn::platform {
namespace {

using namespace std::chrono_literals;

// A steady-clock deadline for read_exact, ten seconds ahead unless a shorter wait is given.
auto soon(std::chrono::milliseconds d = 10s) { return std::chrono::steady_clock::now() + d; }

PipedChild shell(const std::string& script) {
  // Broken-pipe signals are ignored first so that writing to a child that has exited fails with an
  // error instead of ending the test process, as the death test needs.
  ignore_broken_pipe_signal();
  auto child = PipedChild::start("/bin/sh", {"-c", script});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PipedChild, EchoesThroughItsPipes) {
  PipedChild cat = shell("exec cat");
  ASSERT_TRUE(cat.write_all(as_bytes("hello")));
  std::string got(5, '\0');
  EXPECT_EQ(cat.read_exact({reinterpret_cast<std::uint8_t*>(got.data()), 5}, soon()),
            PipedChild::ReadEnd::ok);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(cat.terminate(), "");
  EXPECT_FALSE(cat.running());
}

TEST(PipedChild, ChildrenDoNotInheritEachOthersPipes) {
  // If the second child held the first one's input, the first would never
  // see the end of it and this read would time out.
  PipedChild first = shell("exec cat");
  PipedChild second = shell("exec cat");
  first.close_input();
  std::uint8_t byte;
  EXPECT_EQ(first.read_exact({&byte, 1}, soon(5s)), PipedChild::ReadEnd::ended);
  second.close_input();
  EXPECT_EQ(second.read_exact({&byte, 1}, soon(5s)), PipedChild::ReadEnd::ended);
}

TEST(PipedChild, AFloodOnStandardErrorDoesNotBlockTheAnswer) {
  // 1 MB on standard error is far more than a pipe holds.
  PipedChild noisy = shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; printf abc; exec cat");
  // abc is written only after the megabyte on standard error, so it arrives only if the wrapper
  // keeps draining that stream while reading.
  std::uint8_t got[3];
  ASSERT_EQ(noisy.read_exact(got, soon()), PipedChild::ReadEnd::ok);
  EXPECT_EQ(std::string(got, got + 3), "abc");
  const std::string tail = noisy.terminate();
  // terminate keeps only the last kErrorTailBytes bytes, all of them 'e'.
  EXPECT_EQ(tail.size(), PipedChild::kErrorTailBytes);
  EXPECT_EQ(tail.find_first_not_of('e'), std::string::npos);
}

TEST(PipedChild, DeathIsAnEndWithItsLastWords) {
  PipedChild dying = shell("echo 'decoder crashed at 0x42' >&2; exit 3");
  std::uint8_t byte;
  EXPECT_EQ(dying.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
  EXPECT_EQ(dying.terminate(), "decoder crashed at 0x42\n");
  // Writing to a dead child is an error, not a signal.
  PipedChild gone = shell("exit 0");
  EXPECT_EQ(gone.read_exact({&byte, 1}, soon()), PipedChild::ReadEnd::ended);
  // Too large to fit in the pipe, so the write has to meet the closed end and fail.
  std::vector<std::uint8_t> big(1 << 20, 1);
  EXPECT_FALSE(gone.write_all(big));
  EXPECT_NE(gone.error(), 0);
}

TEST(PipedChild, ASilentChildTimesOutAndIsEnded) {
  PipedChild silent = shell("exec sleep 30");
  std::uint8_t byte;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_exact({&byte, 1}, soon(200ms)), PipedChild::ReadEnd::timed_out);
  EXPECT_EQ(silent.terminate(), "");
  // Well under the 30-second sleep, so terminate ended the child rather than waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(PipedChild, AMissingProgramIsAStartError) {
  auto child = PipedChild::start("/nonexistent/halvorn-rawproc", {"serve"});
  ASSERT_FALSE(child);
  EXPECT_FALSE(child.error().empty());
}

}  // namespace
}  // namespace halvorn::platform
