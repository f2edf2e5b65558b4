/*
 * Checks the stacker's console texts character for character: time estimates, refusal reasons, the
 * progress line, debug forms of skip reasons, fixed summary lines, path escaping, and the
 * percentage line that prints only on change. Each case pairs an input with its exact expected
 * string, so any change of wording, spacing or escaping fails.
 */
#include "cli/console.h"

#include <gtest/gtest.h>

namespace halvorn::cli {
namespace {

TEST(Console, TimeLeftTexts) {
  struct C {
    std::uint64_t s;
    const char* text;
  };
  // Below a minute only seconds show, and below an hour minutes and seconds. From an hour on it
  // shows hours and minutes, so 7322 s (2 h 2 min 2 s) loses its seconds.
  const C cases[] = {{0, "0 с"},         {59, "59 с"},          {60, "1 мин 0 с"},
                     {180, "3 мин 0 с"}, {3599, "59 мин 59 с"}, {3600, "1 ч 0 мин"},
                     {7322, "2 ч 2 мин"}};
  for (const auto& c : cases) EXPECT_EQ(time_left_text(c.s), c.text);
}

TEST(Console, RefusalTexts) {
  struct C {
    core::RefusalCode code;
    const char* text;
  };
  const C cases[] = {
      {core::RefusalCode::no_capture_times,
       "восстанавливать не по чему: у кадров нет времени съёмки"},
      {core::RefusalCode::no_gaps, "восстанавливать нечего: провалов по времени съёмки не нашлось"},
      {core::RefusalCode::unreliable_motion,
       "восстанавливать не стал: ход неба не мерится надёжно — горячие пиксели или "
       "облака перебивают звёзды"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.code), c.text);
}

// The estimate is elapsed time per report times the reports still due. For example, 10 of 100 in
// 20 s is 2 s each, times 90.
TEST(Console, ProgressLine) {
  // 10 reports of 100 in 20 s: 180 s left.
  EXPECT_EQ(ConsoleProgress::progress_line(10, 100, 20.0f), "\rкадр 10/100  осталось ~3 мин 0 с");
  // 59.5 s left rounds up to a minute.
  EXPECT_EQ(ConsoleProgress::progress_line(1, 2, 59.5f), "\rкадр 1/2  осталось ~1 мин 0 с");
  // Once every report is in, the estimate is 0 s.
  EXPECT_EQ(ConsoleProgress::progress_line(100, 100, 7.0f), "\rкадр 100/100  осталось ~0 с");
  // More reports than expected leave nothing.
  EXPECT_EQ(ConsoleProgress::progress_line(101, 100, 7.0f), "\rкадр 101/100  осталось ~0 с");
}

TEST(Console, SkipReasonDebugForms) {
  EXPECT_EQ(debug_form(core::DimensionMismatch{{6000, 4000}, {4000, 6000}}),
            "DimensionMismatch { expected: (6000, 4000), got: (4000, 6000) }");
  struct C {
    std::string message;
    const char* form;
  };
  // The explicit length 9 keeps the embedded NUL and the bytes after it in the string.
  const C cases[] = {
      {"frame loader panicked", "LoadFailed(\"frame loader panicked\")"},
      {"a \"q\" \\ b", "LoadFailed(\"a \\\"q\\\" \\\\ b\")"},
      {std::string("t\tr\rn\nz\0e", 9), "LoadFailed(\"t\\tr\\rn\\nz\\0e\")"},
      {"esc\x1b!", "LoadFailed(\"esc\\u{1b}!\")"},
      {"файл 'x' битый", "LoadFailed(\"файл 'x' битый\")"},
      {"bad \xff byte", "LoadFailed(\"bad \xEF\xBF\xBD byte\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(core::LoadFailed{c.message}), c.form);
}

TEST(Console, FixedLines) {
  EXPECT_EQ(frame_count_line(37, 2, "lighten", ""),
            "кадров: 37 (не опознано: 2), режим: lighten\n");
  EXPECT_EQ(frame_count_line(5, 0, "comet", ", RAW отдельным процессом"),
            "кадров: 5 (не опознано: 0), режим: comet, RAW отдельным процессом\n");
  EXPECT_EQ(summary_line(117, 120, 3, 84.26f, "D:\\out\\trails.jpg"),
            "сложено 117 из 120, пропущено 3, за 84.3 с → D:\\out\\trails.jpg\n");
  EXPECT_EQ(restored_line(4, 3.14159f),
            "восстановлено кадров: 4; небо едет на 3.14 px за шаг съёмки\n");
}

// shown_path escapes only control characters, including the two-byte C1 code U+009B. Unlike
// debug_form, it leaves quotes, backslashes and non-ASCII letters as they are.
TEST(Console, PathsCannotActOnTheTerminal) {
  struct C {
    std::string path;
    const char* shown;
  };
  const C cases[] = {
      {"night/out.jpg", "night/out.jpg"},
      // Quote marks and backslashes are shown as they are.
      {"D:\\out\\\"a\".jpg", "D:\\out\\\"a\".jpg"},
      {"a\nb.jpg", "a\\nb.jpg"},
      {"a\rb\tc.jpg", "a\\rb\\tc.jpg"},
      {"\x1b[2J\x1b]0;title\x07.jpg", "\\u{1b}[2J\\u{1b}]0;title\\u{7}.jpg"},
      {"\xc2\x9b"
       "31m.jpg",
       "\\u{9b}31m.jpg"},
      {"звёзды.jpg", "звёзды.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_path(c.path), c.shown);
  EXPECT_EQ(summary_line(2, 2, 0, 1.0f, "x\n\x1b[1m.jpg"),
            "сложено 2 из 2, пропущено 0, за 1.0 с → x\\n\\u{1b}[1m.jpg\n");
  EXPECT_EQ(hole_left_line(11, 51839),
            "провал после кадра 11 не заполняю: он дольше самой ночи (пропущено кадров: 51839)\n");
}

}  // namespace
}  // namespace halvorn::cli

namespace halvorn::cli {
namespace {

// The line is redrawn only when the whole percentage changes. Out of 200, 0 and 1 give 0 %, 2
// gives 1 %, 3 (1.5 %) stays at 1 %, and 200 gives 100 %, so three pieces are printed.
TEST(Console, MeasuringLinePrintsEachNewPercentageOnce) {
  ::testing::internal::CaptureStderr();
  MeasuringProgress m(false);
  EXPECT_FALSE(m.printed());
  for (std::uint64_t done : {0u, 0u, 1u, 2u, 3u, 3u, 200u}) m(done, 200);
  m(5, 0);  // a total of 0 counts as 1 and the percentage stops at 100
  EXPECT_TRUE(m.printed());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\rмеряю ход неба: 0 %\rмеряю ход неба: 1 %\rмеряю ход неба: 100 %");

  ::testing::internal::CaptureStderr();
  // In quiet mode nothing is printed at all.
  MeasuringProgress quiet(true);
  quiet(1, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halvorn::cli
