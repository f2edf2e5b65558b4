#pragma once

// Calibration of the raw sensor mosaic before development: master-dark
// subtraction (with the dark signal of hot photosites scaled to the frame),
// repair of listed hot photosites, hot-pixel maps, and the search for sparks.
//
// Every operation works in place on the W x H 16-bit mosaic (row-major,
// photosite (x, y) at x + y * W) and takes the mosaic first, then W and H.
// The parity of a photosite, p = (y % 2) * 2 + x % 2, selects its white and
// black level. Parallel parts run on the TBB pool; results never depend on
// the number of threads.
//
// Lists read from calibration files are checked before anything is written:
// an entry outside the mosaic, or a master dark or map made for another
// sensor size, is refused with a RawError and the mosaic is left untouched.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "raw/records.h"

namespace halvorn::raw {

// Four levels, one per position of the 2 x 2 cell, row by row.
using Levels = std::array<float, 4>;

// A photosite whose dark signal above `base` is scaled (or measured).
struct DarkEntry {
  std::uint32_t index = 0;
  std::uint16_t base = 0;
  friend bool operator==(const DarkEntry&, const DarkEntry&) = default;
};

// What a master-dark file carries.
struct MasterDark {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint16_t> dark;             // width * height, black pedestal included
  std::vector<std::uint32_t> hot;              // ascending; repaired after subtraction
  std::vector<DarkEntry> scaled;               // ascending by index; scaled by the gain curve
  float scaling_floor = 0.0f;                  // excesses below half of it are never scaled
  std::vector<std::vector<DarkEntry>> groups;  // gain-curve samples, one group per level
  std::vector<float> group_levels;             // ascending, one per group
};

// What a hot-map file carries (its third header number is not used).
struct HotMap {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint32_t> positions;  // ascending
  std::vector<std::uint16_t> values;     // dark excess of each position
};

struct GainPoint {
  float level = 0.0f;
  float gain = 0.0f;
  friend bool operator==(const GainPoint&, const GainPoint&) = default;
};
// Points in ascending level order.
using GainCurve = std::vector<GainPoint>;

enum class RepairMode : std::uint8_t { replace = 0, clamp = 1, star_aware = 2 };

struct Median8 {
  std::uint16_t value = 0;
  // 0: usable; 1: one of the eight is at or above the clip level;
  // 2: the position is within two photosites of the edge (value meaningless).
  std::uint8_t status = 2;
  friend bool operator==(const Median8&, const Median8&) = default;
};

// Median (mean of the middle two, rounded up) of the eight photosites at
// distance 2 around (x, y).
Median8 median8(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                std::uint32_t x, std::uint32_t y, float clip);

// Robust noise level from every 97th photosite: 1.4826 x the upper median of
// |value - median8|; 0 when no sample is usable.
float mosaic_noise(std::span<const std::uint16_t> samples, std::uint32_t width,
                   std::uint32_t height, const Levels& white);

// How much brighter than the master's hot-photosite dark signal this frame's
// is, per dark level; none when no group gives a plausible gain. Only
// meaningful for Bayer sensors.
[[nodiscard]] std::expected<std::optional<GainCurve>, RawError> dark_gain_curve(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    const MasterDark& master, const Levels& white);

// Gain applied to a dark excess, interpolated in log(excess) between the
// curve's points; 1 below half the scaling floor.
float gain_of_excess(const GainCurve& curve, float scaling_floor, float excess);

// Subtracts the master dark, keeping the black pedestal; clipped photosites
// keep their value. With a curve, the listed scaled photosites have their
// dark excess multiplied by its gain first.
[[nodiscard]] std::expected<void, RawError> subtract_dark(std::span<std::uint16_t> samples,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const MasterDark& master,
                                                          const Levels& black, const Levels& white,
                                                          const std::optional<GainCurve>& curve);

// Repairs the listed photosites from unlisted neighbours of their colour.
// `scaled` tells whether a gain curve was used; `structure_factor` and
// `outlier_factor` (in noise levels) steer the star-aware mode, which falls
// back to replace on a non-Bayer pattern. A pattern with a fourth colour is
// refused.
[[nodiscard]] std::expected<void, RawError> repair_photosites(
    std::span<std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint32_t> positions, const RawLayout& layout, const Levels& white,
    bool scaled, float structure_factor, float outlier_factor, RepairMode mode);

// Removes the map's recorded dark excess from each listed photosite, scaled
// by the factor this frame shows for that excess; photosites that stay far
// too bright are then repaired from their neighbours.
[[nodiscard]] std::expected<void, RawError> apply_hot_map(std::span<std::uint16_t> samples,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const HotMap& map, const Levels& white);

// Small clusters (column and row span both below `size_limit`) of photosites
// more than `factor` noise levels above their median8; ascending indices.
std::vector<std::uint32_t> find_sparks(std::span<const std::uint16_t> samples, std::uint32_t width,
                                       std::uint32_t height, const Levels& white,
                                       std::uint32_t size_limit, float factor);

// The bin of a map value: 0 up to 127, then four per doubling above 128, at
// most 39.
std::size_t hot_map_bin(std::uint16_t value);

}  // namespace halvorn::raw
