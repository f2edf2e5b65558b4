#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_source.h"
#include "core/restore/gaps.h"
#include "core/restore/sky_field.h"

namespace halvorn::core {

// A real frame lending its pixels to a synthetic one, `distance` capture steps before the
// missing moment (negative: after it).
struct Donor {
  std::uint64_t frame = 0;
  float distance = 0;
  bool operator==(const Donor&) const = default;
};

// 1 + the largest position among the gaps of the hole that holds gap `index`.
std::uint64_t hole_length(std::span<const Gap> gaps, std::size_t index);

// Up to three donors for gap `index`, nearest first; ties go to the earlier side.
std::vector<Donor> choose_donors(std::span<const Gap> gaps, std::size_t index,
                                 std::uint64_t frame_count);

// The frame that completes the other side of the donors for the star mask, if any.
std::optional<Donor> extra_donor(std::span<const Gap> gaps, std::size_t index,
                                 std::span<const Donor> donors, std::uint64_t frame_count);

// Catmull-Rom sample of `frame` at (fx, fy); black outside the frame.
std::array<std::uint16_t, 3> sample_bicubic(const Frame& frame, float fx, float fy);

// Builds the missing frame of gap `index` from its donors moved along the sky field. Fails
// with the load error of a donor that cannot be loaded.
[[nodiscard]] std::expected<Frame, std::string> synthesize(const FrameSource& plain,
                                                           std::span<const Gap> gaps,
                                                           const SkyField& field,
                                                           std::size_t index);

// Loads a real frame for synthesis; frames may be shared between the gaps of one hole.
using DonorLoader =
    std::function<std::expected<std::shared_ptr<const Frame>, std::string>(std::uint64_t)>;

// The same with donors from `load`, over a plain series of `count` frames.
[[nodiscard]] std::expected<Frame, std::string> synthesize(const DonorLoader& load,
                                                           std::uint64_t count,
                                                           std::span<const Gap> gaps,
                                                           const SkyField& field,
                                                           std::size_t index);

}  // namespace halvorn::core
