/*
 * Parses the UTF-8 argument list into RunOptions or one of the early outcomes: help, version, help
 * for missing inputs, or a fatal message. One pass reads options and inputs; value-taking options
 * are looked up in kValued and their values read by strict hand-written parsers, a help or version
 * flag ends parsing at once, and a bad value or unknown option returns at its position. Checks
 * that need the whole line run after the pass in a fixed order: inputs, output and its format, its
 * folder and kind, the quality, depth and horizon ranges, the --raw flag and last the blend mode.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/texts.h"
#include "formats/names/extension.h"
#include "platform/platform.h"

namespace halvorn::cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only and independent of the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowercased, so b must already be lowercase: "INF" matches "inf", but nothing matches
// "Inf".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Digits with an optional point, at least one digit in all.
std::size_t scan_mantissa(std::string_view s, std::size_t i, bool& ok) {
  // Accepts "5", "5." and ".5"; a lone "." sets ok to false. Returns the index just past what it
  // read.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  ok = digits > 0;
  return i;
}

// A value-taking option and what to do with its text.
enum class Valued { out, quality, depth, mode, tail, horizon, ev, contrast, warmth, tint };

struct OptionWord {
  const char* word;
  // The spelling named in the missing-value message, so a bare "-o" at the end reports --out.
  const char* long_form;
  Valued kind;
};

constexpr OptionWord kValued[] = {
    {"-o", "--out", Valued::out},
    {"--out", "--out", Valued::out},
    {"-q", "--quality", Valued::quality},
    {"--quality", "--quality", Valued::quality},
    {"--depth", "--depth", Valued::depth},
    {"-m", "--mode", Valued::mode},
    {"--mode", "--mode", Valued::mode},
    {"--tail", "--tail", Valued::tail},
    {"--horizon", "--horizon", Valued::horizon},
    {"--ev", "--ev", Valued::ev},
    {"--contrast", "--contrast", Valued::contrast},
    {"--warmth", "--warmth", Valued::warmth},
    {"--tint", "--tint", Valued::tint},
};

// Only the float-valued kinds reach here; tint takes the default branch.
const char* float_parse_message(Valued kind) {
  switch (kind) {
    case Valued::horizon:
      return texts::horizon_parse;
    case Valued::ev:
      return texts::ev_parse;
    case Valued::contrast:
      return texts::contrast_parse;
    case Valued::warmth:
      return texts::warmth_parse;
    default:
      return texts::tint_parse;
  }
}

float& float_target(RunOptions& o, Valued kind) {
  switch (kind) {
    case Valued::horizon:
      // emplace engages the optional with 0.0 and returns a reference that the caller then
      // overwrites.
      return o.horizon.emplace();
    case Valued::ev:
      return o.ev;
    case Valued::contrast:
      return o.contrast;
    case Valued::warmth:
      return o.warmth;
    default:
      return o.tint;
  }
}

}  // namespace

// An optional leading '+', then digits only; an empty text, a lone '+', '-', spaces and any other
// character fail, while leading zeros are fine ("007" gives 7).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Overflow is checked before it can happen: with max 255, value 25 and d 6 gives (255 − 6) /
    // 10 = 24, and 25 > 24 rejects 256, while d 5 gives 25, which passes, so 255 is accepted.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<float> parse_float(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const auto rest = text.substr(i);
  // Infinities and NaN are spelled case-insensitively after an optional sign.
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (iequals(rest, "nan")) return negative ? -NAN : NAN;
  bool ok = false;
  i = scan_mantissa(text, i, ok);
  if (!ok) return std::nullopt;
  // An exponent needs at least one digit: "1e" and "1e+" fail, "1e+5" passes.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return std::nullopt;
  }
  // Trailing text fails, so forms strtof alone would accept, such as hex floats or "1x", are
  // refused.
  if (i != text.size()) return std::nullopt;
  // The text is now known to be a plain number; strtof rounds it correctly
  // and turns magnitudes beyond the float range into infinities.
  const std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

std::optional<formats::OutputFormat> output_format_for_extension(std::string_view ext) {
  using formats::FileType;
  using formats::OutputFormat;
  const auto type = formats::file_type_of_extension(ext);
  if (!type) return std::nullopt;
  switch (*type) {
    case FileType::jpeg:
      return OutputFormat::jpeg;
    case FileType::png:
      return OutputFormat::png;
    case FileType::tiff:
      return OutputFormat::tiff;
    case FileType::psd:
      return OutputFormat::psd;
    // BMP and RAW are recognised as files but are not offered as output formats.
    case FileType::bmp:
    case FileType::raw:
      break;
  }
  return std::nullopt;
}

std::optional<core::BlendMode> blend_mode_for_word(std::string_view word) {
  using core::BlendMode;
  // Exact, case-sensitive words.
  if (word == "lighten") return BlendMode::lighten;
  if (word == "comet") return BlendMode::comet;
  if (word == "javelin") return BlendMode::javelin;
  if (word == "average") return BlendMode::average;
  return std::nullopt;
}

core::StackSettings RunOptions::stack_settings() const {
  // Reverse and tail mean something for comet only.
  if (mode != core::BlendMode::comet) return {mode, false, 0};
  return {mode, reverse, tail.value_or(0)};
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  RunOptions o;
  std::optional<std::string> output;
  // Held wide until after the loop: parsing caps values at 255, so "300" fails with the parse
  // message, while "150" parses and then fails the range check.
  std::uint64_t quality = 93;
  std::uint64_t depth = 16;

  // Index 0 is the program name. A repeated option overwrites the earlier value.
  for (std::size_t a = 1; a < args.size(); ++a) {
    const std::string& arg = args[a];
    const OptionWord* valued = nullptr;
    for (const auto& w : kValued) {
      if (arg == w.word) {
        valued = &w;
        break;
      }
    }
    if (valued != nullptr) {
      if (a + 1 >= args.size()) {
        return Fatal{fmt::format(fmt::runtime(texts::missing_value), valued->long_form)};
      }
      // The next argument is taken as the value whatever it looks like, so "-o -q" sets the output
      // to "-q".
      const std::string& value = args[++a];
      switch (valued->kind) {
        case Valued::out:
          output = value;
          break;
        case Valued::quality: {
          auto v = parse_unsigned(value, 255);
          if (!v) return Fatal{texts::quality_parse};
          quality = *v;
          break;
        }
        case Valued::depth: {
          auto v = parse_unsigned(value, 255);
          if (!v) return Fatal{texts::depth_parse};
          depth = *v;
          break;
        }
        case Valued::mode:
          o.mode_word = value;
          break;
        case Valued::tail: {
          // The cap is the largest 32-bit value, so the narrowing cast below always fits.
          auto v = parse_unsigned(value, 4294967295u);
          if (!v) return Fatal{texts::tail_parse};
          o.tail = static_cast<std::uint32_t>(*v);
          break;
        }
        case Valued::horizon:
        case Valued::ev:
        case Valued::contrast:
        case Valued::warmth:
        case Valued::tint: {
          auto v = parse_float(value);
          if (!v) return Fatal{float_parse_message(valued->kind)};
          float_target(o, valued->kind) = *v;
          break;
        }
      }
      continue;
    }
    if (arg == "--reverse") {
      o.reverse = true;
    } else if (arg == "--restore") {
      o.restore = true;
    } else if (arg == "--raw") {
      // Found by its own scan after the checks.
    } else if (arg == "--in-process") {
      o.in_process = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      return ShowHelp{};
    } else if (arg == "-V" || arg == "--version") {
      return ShowVersion{};
    } else if (!arg.empty() && arg[0] == '-') {
      return Fatal{fmt::format(fmt::runtime(texts::unknown_option), arg)};
    } else {
      o.inputs.push_back(arg);
    }
  }

  // Missing inputs are checked before a missing output, so a bare command shows help instead of an
  // error.
  if (o.inputs.empty()) return HelpForMissingInput{};
  if (!output) return Fatal{texts::no_output};
  o.output = platform::path_from_utf8(*output);

  const auto ext = formats::lowercase_extension(*output);
  // A name with no extension checks as the empty string and is reported as an unknown format.
  const auto format = output_format_for_extension(ext.value_or(""));
  if (!format) {
    return Fatal{fmt::format(fmt::runtime(texts::unknown_format), shown_path(ext.value_or("")))};
  }
  o.format = *format;

  const std::string parent = formats::parent_folder(*output);
  // A bare file name has no folder part and skips this check.
  if (!parent.empty() && path_kind(parent) != PathKind::folder) {
    return Fatal{fmt::format(fmt::runtime(texts::no_folder), shown_path(parent))};
  }
  // A folder, a pipe or a device under the output's name would take the
  // picture nowhere or hang the end of the run.
  if (const PathKind kind = path_kind(*output);
      kind == PathKind::folder || kind == PathKind::other) {
    return Fatal{fmt::format(fmt::runtime(texts::cannot_create), shown_path(*output),
                             texts::not_regular_file)};
  }

  // 0 and anything above 100 are refused, though both parse.
  if (quality < 1 || quality > 100) return Fatal{texts::quality_range};
  o.quality = static_cast<std::uint8_t>(quality);
  if (depth != 8 && depth != 16) return Fatal{texts::depth_range};
  o.depth = static_cast<std::uint8_t>(depth);
  // NaN fails both comparisons and is refused; infinities are out of range too.
  if (o.horizon && !(*o.horizon >= 0.0f && *o.horizon <= 1.0f)) return Fatal{texts::horizon_range};

  // The whole argument list is scanned, values of other options included.
  for (const auto& arg : args) {
    if (arg == "--raw") o.raw_series = true;
  }

  // Checked last, after every path and range check; without --mode, mode_word holds whatever
  // RunOptions starts it with.
  const auto mode = blend_mode_for_word(o.mode_word);
  if (!mode) return Fatal{fmt::format(fmt::runtime(texts::unknown_mode), o.mode_word)};
  o.mode = *mode;
  return o;
}

}  // namespace halvorn::cli
