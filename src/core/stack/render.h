#pragma once

#include <cstdint>
#include <vector>

#include "core/calm/calm.h"
#include "core/stack/blend.h"
#include "core/stack/progress.h"

namespace halvorn::core {

// Longer side a preview aims at.
inline constexpr std::uint32_t kPreviewSizeLimit = 1600;

// Block size of a preview: max(ceil(max(width, height) / 1600), 1).
std::uint32_t preview_step(std::uint32_t width, std::uint32_t height);

// Down-scaled 8-bit picture of the accumulator with the calm regions blended
// in (when calm is given and has frames). Blocks are averaged per channel.
Preview make_preview(const Accumulator& acc, const CalmState* calm, std::uint64_t frames_stacked);

// Full-size 8-bit picture of the accumulator into out (resized to fit), with
// the calm regions blended in at 8 bits.
void render_full8(const Accumulator& acc, const CalmState* calm, std::vector<std::uint8_t>& out);

}  // namespace halvorn::core
