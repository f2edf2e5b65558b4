#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/calm/calm_settings.h"
#include "core/look/look_settings.h"
#include "core/stack/stack_settings.h"
#include "formats/encode/encode.h"

namespace halvorn::cli {

// The command line after the scan and the checks.
struct RunOptions {
  std::vector<std::string> inputs;  // in argument order
  std::filesystem::path output;
  formats::OutputFormat format = formats::OutputFormat::jpeg;
  std::string mode_word = "lighten";
  std::optional<std::uint32_t> tail;
  bool reverse = false;
  std::optional<float> horizon;
  bool restore = false;
  float ev = 0, contrast = 0, warmth = 0, tint = 0;
  bool raw_series = false;
  std::uint8_t quality = 93;
  std::uint8_t depth = 16;
  bool in_process = false;
  bool quiet = false;

  core::BlendMode mode = core::BlendMode::lighten;  // from the mode word, by the checks

  // The settings records of the later stages.
  core::StackSettings stack_settings() const;
  core::CalmSettings calm_settings() const { return {horizon, {}, {}}; }
  core::LookSettings look_settings() const { return {ev, contrast, warmth, tint, raw_series}; }

  bool sixteen_bit() const { return depth != 8; }
  bool use_helper() const { return !in_process; }
};

// What the command line asks for.
struct ShowHelp {};             // help body on standard output, exit 0
struct ShowVersion {};          // version line on standard output, exit 0
struct HelpForMissingInput {};  // help body on standard error, exit 2
struct Fatal {                  // "halvorn: {message}", exit 2
  std::string message;
};
using ParseOutcome = std::variant<RunOptions, ShowHelp, ShowVersion, HelpForMissingInput, Fatal>;

// args[0] is the program name.
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& args);

// Strict number parsers of the option values.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<float> parse_float(std::string_view text);

// The blend mode a mode word names (exact, lower case only).
std::optional<core::BlendMode> blend_mode_for_word(std::string_view word);

std::optional<formats::OutputFormat> output_format_for_extension(std::string_view ext);

}  // namespace halvorn::cli
