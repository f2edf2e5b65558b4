#pragma once

// Probe and full load of one picture format, through the file name the
// stacker would see. Both must fail cleanly on damaged bytes, and when both
// succeed they must agree on the size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/decode/decode.h"
#include "fuzz/fuzz_input.h"

namespace halvorn::fuzz {

inline int probe_and_load(std::span<const std::uint8_t> data, std::string_view extension) {
  static ScratchFile file(extension);
  const auto written = file.write(data);
  const auto& path = written.path();
  const auto info = formats::probe(path);
  const auto frame = formats::load_picture(path);
  if (info && frame) {
    require(info->width == frame->width() && info->height == frame->height(),
            "probe and load disagree on the size");
  }
  if (frame) {
    require(frame->width() > 0 && frame->height() > 0, "an empty picture loaded");
    require(
        frame->pixels().size() == std::size_t{frame->width()} * std::size_t{frame->height()} * 3,
        "pixel count does not match the size");
  }
  return 0;
}

}  // namespace halvorn::fuzz
