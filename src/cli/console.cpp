/*
 * Formats everything the command line prints to standard error: progress and time-left lines, skip
 * reasons, summaries, and user-supplied text made harmless for a terminal. Every write goes
 * through write_stderr, which holds one function-local mutex so lines from concurrent threads
 * never split. ConsoleProgress turns each report into a line by bumping the process-wide g_reports
 * counter and projecting the remaining time from the seconds elapsed. MeasuringProgress prints
 * only when the percentage it stores changes. Paths and messages pass through append_escaped,
 * which first repairs invalid UTF-8 and then escapes control and invisible characters.
 */
#include "cli/console.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "cli/texts.h"
#include "formats/text/utf8.h"
#include "platform/platform.h"

namespace halvorn::cli {
namespace {

// A function-local static is built on first use, so it exists whenever any caller first needs it,
// whatever the order of static initialisation across files.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// One job runs per process, so the report counter is never reset.
std::atomic<std::uint64_t> g_reports{0};

// Characters a user cannot see and that would garble the line.
bool is_unprintable(char32_t c) {
  // Covers the C0 and C1 control ranges, a handful of invisible formatting characters, the
  // surrogate range and the private-use areas; anything at or above 0xF0000 counts as unprintable.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF) ||
         (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

}  // namespace

void write_stderr(std::string_view text) {
  // The lock is held for the whole write, so one call's text reaches the stream in one piece.
  std::lock_guard lock(stderr_mutex());
  platform::write_text(stderr, text);
}

// Picks the unit by size: 59 gives seconds_left(59), 125 gives minutes_left(2, 5), and 3725 gives
// hours_left(1, 2), where the leftover seconds are dropped.
std::string time_left_text(std::uint64_t s) {
  if (s < 60) return fmt::format(fmt::runtime(texts::seconds_left), s);
  if (s < 3600) return fmt::format(fmt::runtime(texts::minutes_left), s / 60, s % 60);
  return fmt::format(fmt::runtime(texts::hours_left), s / 3600, (s % 3600) / 60);
}

std::string_view refusal_text(core::RefusalCode code) {
  switch (code) {
    case core::RefusalCode::no_capture_times:
      return texts::refusal_no_capture_times;
    case core::RefusalCode::no_gaps:
      return texts::refusal_no_gaps;
    case core::RefusalCode::unreliable_motion:
      // unreliable_motion falls through to the return after the switch, which also catches any
      // value outside the listed enumerators.
      break;
  }
  return texts::refusal_unreliable_motion;
}

namespace {

// Appends the text with every character that would act on the terminal (or
// hide) written as a backslash escape; with `quoting`, quote marks and
// backslashes are escaped too.
void append_escaped(std::string& out, std::string_view raw, bool quoting) {
  // Invalid UTF-8 is repaired first, so decode_at always meets well-formed characters; it sets len
  // to the byte length of the character at i, and the loop advances by that length.
  const std::string text = formats::lossy_utf8(raw);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t cp = formats::decode_at(text, i, len);
    switch (cp) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(text, i, len);
        }
    }
    i += len;
  }
}

}  // namespace

std::string quoted_literal(std::string_view raw) {
  std::string out = "\"";
  append_escaped(out, raw, true);
  out += '"';
  return out;
}

// Unlike quoted_literal, quote marks and backslashes pass through unchanged, so a path such as
// C:\dir stays readable.
std::string shown_path(std::string_view raw) {
  std::string out;
  append_escaped(out, raw, false);
  return out;
}

std::string debug_form(const core::SkipReason& reason) {
  if (const auto* f = std::get_if<core::LoadFailed>(&reason)) {
    return "LoadFailed(" + quoted_literal(f->message) + ")";
  }
  // Anything that is not LoadFailed is taken to be DimensionMismatch; std::get throws
  // bad_variant_access if the variant holds another alternative.
  const auto& d = std::get<core::DimensionMismatch>(reason);
  return fmt::format("DimensionMismatch {{ expected: ({}, {}), got: ({}, {}) }}", d.expected.width,
                     d.expected.height, d.got.width, d.got.height);
}

std::string frame_count_line(std::size_t recognised, std::uint64_t unrecognised,
                             std::string_view mode, std::string_view raw_note) {
  return fmt::format(fmt::runtime(texts::frame_count), recognised, unrecognised, mode, raw_note);
}

std::string summary_line(std::uint64_t stacked, std::size_t in_source, std::size_t skipped,
                         float seconds, std::string_view output_path) {
  return fmt::format(fmt::runtime(texts::summary), stacked, in_source, skipped,
                     static_cast<double>(seconds), shown_path(output_path));
}

std::string hole_left_line(std::uint64_t after, std::uint64_t missing) {
  return fmt::format(fmt::runtime(texts::hole_left), after, missing);
}

std::string restored_line(std::size_t frames, float speed) {
  return fmt::format(fmt::runtime(texts::restored), frames, static_cast<double>(speed));
}

float seconds_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0.0f;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  // Whole seconds and the leftover nanoseconds are converted separately: 2.5 s gives 2 +
  // 500,000,000 / 1e9 = 2.5.
  return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

std::string ConsoleProgress::progress_line(std::uint64_t done, std::uint64_t expected,
                                           float elapsed) {
  // Clamped at zero, so more reports than expected never wrap the unsigned subtraction.
  const std::uint64_t remaining = done > expected ? 0 : expected - done;
  // Average seconds per report times the reports left: done 10, expected 100, elapsed 20 gives 2 ×
  // 90 = 180, shown as three minutes. With done 0 the quotient is infinite or NaN, which the
  // checks below handle.
  const float left = std::round(elapsed / static_cast<float>(done) * static_cast<float>(remaining));
  std::uint64_t secs;
  // Every comparison with NaN is false, so this branch catches NaN as well as zero and negatives.
  if (!(left > 0.0f)) {
    secs = 0;  // negative or not a number
  } else if (left >= 18446744073709551616.0f) {
    secs = UINT64_MAX;
  } else {
    secs = static_cast<std::uint64_t>(left);
  }
  return fmt::format(fmt::runtime(texts::progress), done, expected, time_left_text(secs));
}

void ConsoleProgress::progress(std::size_t, std::size_t, std::uint32_t) {
  if (quiet_) return;
  // fetch_add returns the old count, so concurrent reports each get a distinct, increasing number.
  const std::uint64_t done = g_reports.fetch_add(1) + 1;
  write_stderr(progress_line(done, expected_, seconds_since(start_)));
}

void ConsoleProgress::skipped(std::size_t frame_index, const core::SkipReason& reason) {
  if (quiet_) return;
  write_stderr(fmt::format(fmt::runtime(texts::frame_skipped), frame_index, debug_form(reason)));
}

void MeasuringProgress::operator()(std::uint64_t done, std::uint64_t total) {
  if (quiet_) return;
  // max(total, 1) keeps a zero total from dividing by zero; done 3 of 7 gives 42, and the cap
  // stops counts above the total from showing more than 100.
  const std::uint64_t pct = done * 100 / std::max<std::uint64_t>(total, 1);
  const int p = static_cast<int>(std::min<std::uint64_t>(pct, 100));
  // exchange stores p and returns the previous value atomically, so of several threads reporting
  // the same new percentage only the first prints it.
  if (last_.exchange(p) != p) write_stderr(fmt::format(fmt::runtime(texts::measuring), p));
}

}  // namespace halvorn::cli
