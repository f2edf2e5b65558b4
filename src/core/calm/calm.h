#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/calm/calm_settings.h"
#include "core/frame/frame.h"

namespace halvorn::core {

// The calm regions of a stack: the pixels in which the stacked picture is
// replaced (fully or partly, by weight) by the plain average of every frame
// that was added. Only pixels with a non-zero weight are stored.
struct CalmState {
  std::vector<std::uint32_t> pixels;  // row * width + column, raster order
  std::vector<std::uint8_t> weights;  // 1..255, one per pixel
  std::vector<std::uint32_t> sums;    // R, G, B running sums, three per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 0;

  // None when the size is zero or the settings mark no pixel.
  static std::optional<CalmState> build(const CalmSettings& settings, std::uint32_t width,
                                        std::uint32_t height);

  std::size_t size() const { return pixels.size(); }

  // Adds one frame; a frame of another size is ignored.
  void add(const Frame& frame);
  void add(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height);

  // Rounded 16-bit average of entry j per channel. Needs frames > 0.
  std::array<std::uint16_t, 3> average(std::size_t j) const;

  // Blend the averages into a picture of the state's size, in place. Nothing
  // happens before the first frame or when the sample count does not match.
  void blend16(std::span<std::uint16_t> samples) const;
  void blend8(std::span<std::uint8_t> bytes) const;

  // Entries whose pixels lie in rows [row_begin, row_end): a contiguous run,
  // since entries are in raster order.
  std::pair<std::size_t, std::size_t> entries_in_rows(std::uint32_t row_begin,
                                                      std::uint32_t row_end) const;
};

// The weight mask the calm state is built from (width * height bytes, 0 =
// untouched, 255 = fully calmed). Exposed for tests and for drawing the mask.
std::vector<std::uint8_t> calm_mask(const CalmSettings& settings, std::uint32_t width,
                                    std::uint32_t height);

}  // namespace halvorn::core
