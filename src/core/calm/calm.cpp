/*
 * Builds and applies the calm regions of a stack: a byte weight mask drawn from a horizon band and
 * brushed strokes, stored as a sparse list of marked pixels with running RGB sums over the added
 * frames. The rounded averages of those sums are later blended into the stacked picture by weight.
 * calm_mask draws the mask, CalmState::build turns it into raster-ordered entries, add accumulates
 * each frame in parallel, and blend16 or blend8 mixes the averages in place. entries_in_rows finds
 * the run of entries in a row band by binary search. build must come first, and blending does
 * nothing until a frame has been added.
 */
#include "core/calm/calm.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace halvorn::core {
namespace {

// Entries per task when a pass over the entries is split across the pool.
constexpr std::size_t kEntryGrain = 16384;

// Rounds to nearest: 0.5 gives 128.
std::uint8_t weight_byte(float fraction) {
  // fraction is already clamped to 0..1, so the product is 0..255.
  return static_cast<std::uint8_t>(std::round(fraction * 255.0f));
}

// Draws a vertical ramp centred on the horizon row, with full weight below it. For height 4000 and
// horizon 0.75 the band is 60 and the offset −2970, so weight rises from 2 at row 2970 to 253 at
// row 3029 and is 255 from row 3030 down. It overwrites rows with fill instead of taking the
// maximum, which is only correct because it runs before any stroke.
void draw_horizon(std::vector<std::uint8_t>& mask, float horizon, std::uint32_t width,
                  std::uint32_t height) {
  // A NaN horizon draws nothing, and out-of-range fractions are clamped to the frame.
  if (std::isnan(horizon)) return;
  const float rows = static_cast<float>(height);
  // The ramp spans 1.5% of the height, but never fewer than 4 rows.
  const float band = std::max(0.015f * rows, 4.0f);
  const float offset = 0.5f * band - std::clamp(horizon, 0.0f, 1.0f) * rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float c = std::clamp((static_cast<float>(y) + 0.5f + offset) / band, 0.0f, 1.0f);
    const std::uint8_t a = weight_byte(c);
    if (a != 0) {
      auto row = mask.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width);
      std::fill(row, row + width, a);
    }
  }
}

// The projection is clamped to the segment ends; a zero-length segment measures from a.
float distance_to_segment(float px, float py, CalmStroke::Point a, CalmStroke::Point b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  const float length2 = dx * dx + dy * dy;
  float t = 0.0f;
  if (length2 > 0.0f) t = std::clamp(((px - a.x) * dx + (py - a.y) * dy) / length2, 0.0f, 1.0f);
  const float ex = px - (a.x + t * dx);
  const float ey = py - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Pixel bound of a float coordinate, clipped to 0..limit-1; the float is
// clamped first so that huge values never overflow the conversion.
std::int64_t clip_coord(double v, std::uint32_t limit) {
  // Clamping to −1..limit before the cast keeps the int64 conversion in range, then the result is
  // clipped to a valid pixel index.
  v = std::clamp(v, -1.0, static_cast<double>(limit));
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0,
                                  static_cast<std::int64_t>(limit) - 1);
}

// Marks the pixels within distance r of the segment a-b (of the point a when
// a = b), keeping the larger weight where the mask has one already. The
// weight only falls as the distance grows, so the largest weight over the
// segments of a stroke is the weight of its nearest segment: each segment
// can be drawn on its own, scanning only its own box.
void draw_segment(std::vector<std::uint8_t>& mask, CalmStroke::Point a, CalmStroke::Point b,
                  bool single_point, float r, float edge, std::uint32_t width,
                  std::uint32_t height) {
  // The segment's box, grown by the radius and rounded outward.
  const double x0 = std::floor(static_cast<double>(std::min(a.x, b.x) - r));
  const double y0 = std::floor(static_cast<double>(std::min(a.y, b.y) - r));
  const double x1 = std::ceil(static_cast<double>(std::max(a.x, b.x) + r));
  const double y1 = std::ceil(static_cast<double>(std::max(a.y, b.y) + r));
  // A box wholly outside the frame marks nothing.
  if (x1 < 0 || y1 < 0 || x0 >= width || y0 >= height) return;
  const std::int64_t cx0 = clip_coord(x0, width), cx1 = clip_coord(x1, width);
  const std::int64_t cy0 = clip_coord(y0, height), cy1 = clip_coord(y1, height);
  for (std::int64_t y = cy0; y <= cy1; ++y) {
    for (std::int64_t x = cx0; x <= cx1; ++x) {
      const float px = static_cast<float>(x);
      const float py = static_cast<float>(y);
      float t;
      if (single_point) {
        const float ex = px - a.x;
        const float ey = py - a.y;
        t = std::sqrt(ex * ex + ey * ey);
      } else {
        t = distance_to_segment(px, py, a, b);
      }
      // Weight is full up to r − edge from the line and falls to 0 at r. With r = 20 and softness
      // 0.3, edge is 6: distance 10 gives 255, 17 gives 128, and 20 gives 0.
      if (t <= r) {
        const std::uint8_t w = weight_byte(std::clamp((r - t) / edge, 0.0f, 1.0f));
        auto& cell = mask[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
        cell = std::max(cell, w);
      }
    }
  }
}

void draw_stroke(std::vector<std::uint8_t>& mask, const CalmStroke& stroke, float softness,
                 std::uint32_t width, std::uint32_t height) {
  const float r = stroke.radius;
  // A radius that is not positive and finite, or any non-finite point, skips the whole stroke.
  if (stroke.points.empty() || !(r > 0.0f) || !std::isfinite(r)) return;
  for (const auto& p : stroke.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  }
  // The 0.5 floor on edge keeps the division in draw_segment defined and gives softness 0 a
  // half-pixel hard edge.
  const float s = std::isnan(softness) ? 0.3f : softness;
  const float edge = std::max(std::clamp(s, 0.0f, 1.0f) * r, 0.5f);
  // A single point is drawn as a disc.
  if (stroke.points.size() == 1) {
    draw_segment(mask, stroke.points[0], stroke.points[0], true, r, edge, width, height);
    return;
  }
  for (std::size_t k = 1; k < stroke.points.size(); ++k) {
    draw_segment(mask, stroke.points[k - 1], stroke.points[k], false, r, edge, width, height);
  }
}

}  // namespace

std::vector<std::uint8_t> calm_mask(const CalmSettings& settings, std::uint32_t width,
                                    std::uint32_t height) {
  std::vector<std::uint8_t> mask(std::size_t{width} * height, 0);
  // A zero dimension gives an empty mask.
  if (width == 0 || height == 0) return mask;
  if (settings.horizon) draw_horizon(mask, *settings.horizon, width, height);
  for (std::size_t i = 0; i < settings.strokes.size(); ++i) {
    // Softness is matched to strokes by index; strokes past the end of the list use 0.3.
    const float softness = i < settings.softness.size() ? settings.softness[i] : 0.3f;
    draw_stroke(mask, settings.strokes[i], softness, width, height);
  }
  return mask;
}

std::optional<CalmState> CalmState::build(const CalmSettings& settings, std::uint32_t width,
                                          std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (!settings.horizon && settings.strokes.empty()) return std::nullopt;
  const std::vector<std::uint8_t> mask = calm_mask(settings, width, height);
  CalmState state;
  state.width = width;
  state.height = height;
  // Scanning in raster order leaves pixels sorted, which entries_in_rows relies on.
  for (std::size_t p = 0; p < mask.size(); ++p) {
    if (mask[p] != 0) {
      state.pixels.push_back(static_cast<std::uint32_t>(p));
      state.weights.push_back(mask[p]);
    }
  }
  // For example, strokes that lie wholly outside the frame mark nothing, and no state is built.
  if (state.pixels.empty()) return std::nullopt;
  state.sums.assign(state.pixels.size() * 3, 0);
  return state;
}

void CalmState::add(const Frame& frame) { add(frame.pixels(), frame.width(), frame.height()); }

void CalmState::add(std::span<const std::uint16_t> samples, std::uint32_t w, std::uint32_t h) {
  // A mismatched frame leaves the sums and the frame count unchanged.
  if (w != width || h != height || samples.size() != Frame::sample_count(w, h)) return;
  // Each entry writes only its own three sums, so the tasks never touch the same memory.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels.size(), kEntryGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t j = r.begin(); j != r.end(); ++j) {
                        const std::size_t p = std::size_t{pixels[j]} * 3;
                        sums[3 * j] += samples[p];
                        sums[3 * j + 1] += samples[p + 1];
                        sums[3 * j + 2] += samples[p + 2];
                      }
                    });
  frames += 1;
}

std::array<std::uint16_t, 3> CalmState::average(std::size_t j) const {
  // The floor of 1 avoids dividing by zero, and adding n/2 rounds: a sum of 5 over 2 frames gives
  // 3.
  const std::uint64_t n = std::max<std::uint32_t>(frames, 1);
  std::array<std::uint16_t, 3> m{};
  for (std::size_t c = 0; c < 3; ++c) {
    m[c] = static_cast<std::uint16_t>(
        std::min<std::uint64_t>((std::uint64_t{sums[3 * j + c]} + n / 2) / n, 65535));
  }
  return m;
}

void CalmState::blend16(std::span<std::uint16_t> samples) const {
  if (frames == 0 || samples.size() != Frame::sample_count(width, height)) return;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, pixels.size(), kEntryGrain),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t j = r.begin(); j != r.end(); ++j) {
          const std::uint32_t a = weights[j];
          const auto m = average(j);
          std::uint16_t* px = samples.data() + std::size_t{pixels[j]} * 3;
          for (std::size_t c = 0; c < 3; ++c) {
            // A weighted mix rounded to nearest: px 40000, average 10000 and weight 128 give
            // 24941; weight 255 gives the average alone.
            px[c] = static_cast<std::uint16_t>(((255 - a) * px[c] + a * m[c] + 127) / 255);
          }
        }
      });
}

void CalmState::blend8(std::span<std::uint8_t> bytes) const {
  if (frames == 0 || bytes.size() != Frame::sample_count(width, height)) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels.size(), kEntryGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t j = r.begin(); j != r.end(); ++j) {
                        const std::uint32_t a = weights[j];
                        const auto m = average(j);
                        std::uint8_t* px = bytes.data() + std::size_t{pixels[j]} * 3;
                        for (std::size_t c = 0; c < 3; ++c) {
                          // The 8-bit picture takes the high byte of the 16-bit average: 10000
                          // becomes 39.
                          const std::uint32_t m8 = m[c] >> 8;
                          px[c] =
                              static_cast<std::uint8_t>((px[c] * (255 - a) + a * m8 + 127) / 255);
                        }
                      }
                    });
}

std::pair<std::size_t, std::size_t> CalmState::entries_in_rows(std::uint32_t row_begin,
                                                               std::uint32_t row_end) const {
  // Row bounds become pixel indices in 64 bits, so row × width cannot overflow. Width 6000 and
  // rows 10..20 search for [60000, 120000).
  const std::uint64_t lo = std::uint64_t{row_begin} * width;
  const std::uint64_t hi = std::uint64_t{row_end} * width;
  const auto first = std::lower_bound(pixels.begin(), pixels.end(), lo,
                                      [](std::uint32_t p, std::uint64_t v) { return p < v; });
  const auto last = std::lower_bound(first, pixels.end(), hi,
                                     [](std::uint32_t p, std::uint64_t v) { return p < v; });
  return {static_cast<std::size_t>(first - pixels.begin()),
          static_cast<std::size_t>(last - pixels.begin())};
}

}  // namespace halvorn::core
