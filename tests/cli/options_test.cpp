/*
 * Tests the number parsers and parse_command_line: which texts the parsers accept, and what the
 * resulting options hold.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvorn::cli {
namespace {

// Only an optional plus and decimal digits pass, and leading zeros are allowed. The limit is the
// given max: 256 fails at 255, while 4294967295 passes at that max. A very long number fails
// rather than wrapping.
TEST(ParseUnsigned, AcceptsOnlyPlusAndDigitsWithinTheType) {
  struct C {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const C cases[] = {
      {"93", 255, 93},
      {"+93", 255, 93},
      {"0093", 255, 93},
      {"255", 255, 255},
      {"256", 255, {}},
      {"", 255, {}},
      {"+", 255, {}},
      {"-", 255, {}},
      {"-1", 255, {}},
      {"1 ", 255, {}},
      {" 1", 255, {}},
      {"++1", 255, {}},
      {"1e2", 255, {}},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, {}},
      {"99999999999999999999999", 4294967295u, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text;
}

TEST(ParseFloat, NumbersAndWords) {
  struct C {
    const char* text;
    std::optional<float> want;
  };
  // Decimal and exponent forms pass with either sign and with digits on only one side of the
  // point. A comma, hex, spaces, a lone point or an unfinished exponent all fail.
  const C cases[] = {
      {"0.5", 0.5f},   {"-1.5", -1.5f}, {"+2", 2.0f}, {"5.", 5.0f}, {".25", 0.25f}, {"1e3", 1e3f},
      {"1E-2", 1e-2f}, {"2e+1", 20.0f}, {"", {}},     {".", {}},    {"0,5", {}},    {"1e", {}},
      {"e5", {}},      {" 1", {}},      {"1 ", {}},   {"0x10", {}}, {"1.2.3", {}},  {"--1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.want) << c.text;
  // Overflow gives infinity rather than failing. The words inf and nan are accepted in any case,
  // but only as whole words.
  EXPECT_TRUE(std::isinf(*parse_float("1e999")));
  EXPECT_TRUE(std::isinf(*parse_float("-INFINITY")));
  EXPECT_TRUE(std::isinf(*parse_float("Inf")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_FALSE(parse_float("infin").has_value());
}

// Inputs may stand anywhere among the options. --depth 8 turns off sixteen-bit output, and the tif
// extension picks TIFF.
TEST(ParseCommandLine, FillsTheSettingsRecords) {
  auto outcome = parse_command_line({"halvorn", "a", "-o", "x.tif", "-m", "comet", "--reverse",
                                     "--horizon", "0.6", "--contrast", "0.2", "--raw", "--depth",
                                     "8", "--in-process", "b"});
  auto* o = std::get_if<RunOptions>(&outcome);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->format, formats::OutputFormat::tiff);
  EXPECT_EQ(o->stack_settings().mode, core::BlendMode::comet);
  EXPECT_TRUE(o->stack_settings().reverse);
  // With no --tail given, the tail stays at 0.
  EXPECT_EQ(o->stack_settings().tail, 0u);
  EXPECT_EQ(o->calm_settings().horizon, 0.6f);
  EXPECT_TRUE(o->look_settings().raw);
  EXPECT_EQ(o->look_settings().contrast, 0.2f);
  EXPECT_FALSE(o->sixteen_bit());
  EXPECT_FALSE(o->use_helper());
}

TEST(ParseCommandLine, RawIsFoundEvenAsAnOptionValue) {
  auto outcome = parse_command_line({"halvorn", "a", "-o", "x.jpg", "-m", "--raw"});
  // "--raw" became the mode word, so the mode check fails, but only after the raw scan.
  auto* f = std::get_if<Fatal>(&outcome);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, "незнакомый режим --raw");
}

// Without -m the mode is lighten, and stack_settings drops reverse and tail. The tail field itself
// still holds 5.
TEST(ParseCommandLine, ReverseAndTailOnlyReachComet) {
  auto outcome = parse_command_line({"halvorn", "a", "-o", "x.jpg", "--reverse", "--tail", "5"});
  auto* o = std::get_if<RunOptions>(&outcome);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->stack_settings().mode, core::BlendMode::lighten);
  EXPECT_FALSE(o->stack_settings().reverse);
  EXPECT_EQ(o->tail, 5u);
}

}  // namespace
}  // namespace halvorn::cli
