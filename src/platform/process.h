#pragma once

// A child program whose standard input, output and error are pipes held by
// this process: how the stacker runs its RAW helpers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace halvorn::platform {

// A broken pipe must be an error code on write, not a signal that ends the
// process; call once at start in every program that writes to pipes.
void ignore_broken_pipe_signal();

class PipedChild {
 public:
  // How a read from the child's standard output ended.
  enum class ReadEnd : std::uint8_t {
    ok,         // every byte asked for arrived
    ended,      // the child closed its output (usually: it died)
    failed,     // the system refused the read (error() says why)
    timed_out,  // the deadline passed first
  };

  // The most of the child's standard error that is kept: the end of it,
  // which holds the crash report.
  static constexpr std::size_t kErrorTailBytes = 64 * 1024;

  // Starts `program` with `args` (not including the program itself). Our ends
  // of the pipes are close-on-exec, so no other child inherits them.
  [[nodiscard]] static std::expected<PipedChild, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& args);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // Closes our ends; a child still running sees its input end and leaves on
  // its own. Never blocks.
  ~PipedChild();

  // Writes every byte to the child's standard input; false on failure
  // (a dead child included), with error() set.
  [[nodiscard]] bool write_all(std::span<const std::uint8_t> bytes);

  // Fills `out` from the child's standard output. While it waits it keeps
  // reading the child's standard error, so a child that writes a lot there
  // cannot block on it.
  [[nodiscard]] ReadEnd read_exact(std::span<std::uint8_t> out,
                                   std::chrono::steady_clock::time_point deadline);

  // Closes the child's standard input: a serving child sees the end and leaves.
  void close_input();

  // Ends the child at once, waits for it and returns the end of what it wrote
  // to standard error. The object holds no process afterwards.
  std::string terminate();

  // The system's text for the last failed write or read.
  int error() const { return error_; }
  bool running() const { return pid_ > 0; }
  // The child's process id while it runs, else -1.
  int pid() const { return pid_; }

 private:
  PipedChild() = default;
  void keep_error_bytes(const char* data, std::size_t n);
  void drain_error_output(bool until_end);
  void close_all();

  // What a system keeps beyond the numbers below (Windows: its handles and
  // the thread that drains standard error); unused on POSIX.
  struct Native;
  struct NativeDeleter {
    void operator()(Native* n) const;
  };
  std::unique_ptr<Native, NativeDeleter> native_;

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int error_ = 0;
  std::string error_tail_;
};

}  // namespace halvorn::platform
