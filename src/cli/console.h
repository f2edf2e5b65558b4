#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/restore/restore.h"
#include "core/stack/progress.h"

namespace halvorn::cli {

// Writes text to standard error under the process's standard-error lock, so
// lines from different threads never interleave within a line.
void write_stderr(std::string_view text);

// texts::seconds_left, minutes_left or hours_left, by the size of the wait.
std::string time_left_text(std::uint64_t seconds);

// The skip reason as the console shows it: LoadFailed("…") or
// DimensionMismatch { expected: (W, H), got: (W, H) }.
std::string debug_form(const core::SkipReason& reason);

// The text as a quoted literal with backslash escapes.
std::string quoted_literal(std::string_view text);

// A path as the console shows it: as it is, but with control and invisible
// characters escaped as in quoted_literal, so a name cannot move the cursor,
// ring the bell or send the terminal an escape sequence.
std::string shown_path(std::string_view path);

std::string frame_count_line(std::size_t recognised, std::uint64_t unrecognised,
                             std::string_view mode, std::string_view raw_note);

std::string summary_line(std::uint64_t stacked, std::size_t in_source, std::size_t skipped,
                         float seconds, std::string_view output_path);

std::string restored_line(std::size_t frames, float speed);

// A hole of the series left as it is, being longer than the night.
std::string hole_left_line(std::uint64_t after, std::uint64_t missing);

// Why restoring was refused, as the console says it.
std::string_view refusal_text(core::RefusalCode code);

// Seconds since an instant as a 32-bit float; 0 if the clock went back.
float seconds_since(std::chrono::steady_clock::time_point start);

// The stacker's progress sink: the in-place progress line and the
// skipped-frame lines.
class ConsoleProgress final : public core::ProgressSink {
 public:
  ConsoleProgress(std::chrono::steady_clock::time_point start, std::uint64_t expected, bool quiet)
      : start_(start), expected_(expected), quiet_(quiet) {}

  void progress(std::size_t frame_index, std::size_t total_positions,
                std::uint32_t millis) override;
  void pass(unsigned, unsigned) override {}
  void preview(const core::Preview&) override {}
  void skipped(std::size_t frame_index, const core::SkipReason& reason) override;

  // The line for `done` reports after `elapsed` seconds.
  static std::string progress_line(std::uint64_t done, std::uint64_t expected, float elapsed);

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t expected_;
  bool quiet_;
};

// Measuring progress of the sky motion, called from several threads: each
// new percentage is printed once.
class MeasuringProgress {
 public:
  explicit MeasuringProgress(bool quiet) : quiet_(quiet) {}
  void operator()(std::uint64_t done, std::uint64_t total);
  bool printed() const { return last_.load() >= 0; }

 private:
  bool quiet_;
  std::atomic<int> last_{-1};
};

}  // namespace halvorn::cli
