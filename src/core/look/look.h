#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/look/look_settings.h"

namespace halvorn::core {

// Development as lookup tables: one 16-bit table per channel, and 8-bit
// tables for previews.
struct Look {
  std::array<std::vector<std::uint16_t>, 3> table;  // 65536 entries each: R, G, B
  std::array<std::array<std::uint8_t, 256>, 3> table8;
};

// The transfer curve of channel c (0 red, 1 green, 2 blue) for x in 0..1.
float look_curve(const LookSettings& settings, int channel, float x);

Look build_look(const LookSettings& settings);

// Develops an RGB sample buffer in place, in parallel chunks of 65536 pixels.
void apply_look(const Look& look, std::span<std::uint16_t> samples);

// Whether cli::run develops the picture at all: ev, warmth or tint set, or contrast
// above 0; a value that is not a number counts as set.
bool look_is_active(const LookSettings& settings);

}  // namespace halvorn::core
