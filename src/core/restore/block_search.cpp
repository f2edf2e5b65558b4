#include "core/restore/block_search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/restore/block_search_rows.h"

namespace halvorn::core {
namespace {

// The vector kernel first gets the patch of A and the search window of B copied into
// double-precision scratch rows padded with zeros, so that its inner loop is one unaligned
// load, one subtraction and one fused multiply-add per lane.
constexpr int kPatchStride = 104;  // 97 columns rounded up to whole 8-lane chunks
constexpr int kWindowSide = kPatchSide + 2 * kSearchRadius;  // 125
constexpr int kWindowStride = 136;  // covers the widest read: 96 + 28 + 8 lanes

struct Scratch {
  std::vector<double> patch = std::vector<double>(std::size_t{kPatchSide} * kPatchStride, 0.0);
  std::vector<double> window = std::vector<double>(std::size_t{kWindowSide} * kWindowStride, 0.0);
};

Scratch& scratch_for(const float* a0, const float* b_origin, std::size_t stride) {
  thread_local Scratch s;
  for (int r = 0; r < kPatchSide; ++r) {
    const float* in = a0 + r * stride;
    double* out = s.patch.data() + r * kPatchStride;
    for (int c = 0; c < kPatchSide; ++c) out[c] = in[c];
  }
  for (int r = 0; r < kWindowSide; ++r) {
    const float* in = b_origin + r * stride;
    double* out = s.window.data() + r * kWindowStride;
    for (int c = 0; c < kWindowSide; ++c) out[c] = in[c];
  }
  return s;
}

// Portable fallback: four interleaved running totals per shift keep the adder busy.
void sums_plain(const float* a0, const float* b_origin, std::size_t stride, double* out) {
  for (int dy = 0; dy < kSearchSide; ++dy) {
    for (int dx = 0; dx < kSearchSide; ++dx) {
      const float* b0 = b_origin + dy * stride + dx;
      double s[4] = {0, 0, 0, 0};
      for (int r = 0; r < kPatchSide; ++r) {
        const float* ar = a0 + r * stride;
        const float* br = b0 + r * stride;
        int c = 0;
        for (; c + 4 <= kPatchSide; c += 4) {
          for (int l = 0; l < 4; ++l) {
            const double d = double{ar[c + l]} - double{br[c + l]};
            s[l] += d * d;
          }
        }
        for (; c < kPatchSide; ++c) {
          const double d = double{ar[c]} - double{br[c]};
          s[0] += d * d;
        }
      }
      out[dy * kSearchSide + dx] = (s[0] + s[1]) + (s[2] + s[3]);
    }
  }
}

}  // namespace

SearchKernel best_search_kernel() {
  // The vector kernel picks the widest unit of the processor itself, down to plain code.
  return SearchKernel::vector;
}

const char* search_kernel_name(SearchKernel kernel) {
  switch (kernel) {
    case SearchKernel::vector:
      return "vector";
    case SearchKernel::plain:
      break;
  }
  return "plain";
}

void block_search_sums(SearchKernel kernel, FloatImage a, FloatImage b, std::size_t cx,
                       std::size_t cy, ShiftSums& out) {
  const std::size_t stride = a.width;
  const float* a0 = a.data + (cy - kPatchRadius) * stride + (cx - kPatchRadius);
  const float* b_origin = b.data + (cy - kNodeMargin) * stride + (cx - kNodeMargin);
  switch (kernel) {
    case SearchKernel::vector: {
      const Scratch& s = scratch_for(a0, b_origin, stride);
      block_search_sums_vector(s.patch.data(), s.window.data(), out.data());
      return;
    }
    case SearchKernel::plain:
      break;
  }
  sums_plain(a0, b_origin, stride, out.data());
}

void block_search_sums_reference(FloatImage a, FloatImage b, std::size_t cx, std::size_t cy,
                                 ShiftSums& out) {
  for (int dy = -kSearchRadius; dy <= kSearchRadius; ++dy) {
    for (int dx = -kSearchRadius; dx <= kSearchRadius; ++dx) {
      double s = 0;
      for (int py = -kPatchRadius; py <= kPatchRadius; ++py) {
        for (int px = -kPatchRadius; px <= kPatchRadius; ++px) {
          const std::size_t ax = cx + px;
          const std::size_t ay = cy + py;
          const double d = double{a.at(ax, ay)} - double{b.at(ax + dx, ay + dy)};
          s += d * d;
        }
      }
      out[(dy + kSearchRadius) * kSearchSide + (dx + kSearchRadius)] = s;
    }
  }
}

std::optional<std::pair<float, float>> refine_best_shift(const ShiftSums& sums) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < kShiftCount; ++i) {
    if (sums[i] < sums[best]) best = i;  // strictly smaller: ties keep the earlier shift
  }
  const int by = static_cast<int>(best / kSearchSide) - kSearchRadius;
  const int bx = static_cast<int>(best % kSearchSide) - kSearchRadius;
  if (std::abs(bx) == kSearchRadius || std::abs(by) == kSearchRadius) return std::nullopt;
  const auto at = [&](int dx, int dy) {
    return sums[(dy + kSearchRadius) * kSearchSide + (dx + kSearchRadius)];
  };
  const auto offset = [](double minus, double centre, double plus) {
    const double den = minus - 2.0 * centre + plus;
    if (std::abs(den) < 1e-9) return 0.0;
    return std::clamp((minus - plus) * 0.5 / den, -1.0, 1.0);
  };
  const double s0 = at(bx, by);
  const double ox = offset(at(bx - 1, by), s0, at(bx + 1, by));
  const double oy = offset(at(bx, by - 1), s0, at(bx, by + 1));
  return std::pair{static_cast<float>(bx + ox), static_cast<float>(by + oy)};
}

NodeMatch match_node_outcome(SearchKernel kernel, FloatImage a, FloatImage b, std::size_t cx,
                             std::size_t cy) {
  double sum = 0;
  double sum_sq = 0;
  for (std::size_t y = cy - kPatchRadius; y <= cy + kPatchRadius; ++y) {
    const float* row = a.data + y * a.width;
    for (std::size_t x = cx - kPatchRadius; x <= cx + kPatchRadius; ++x) {
      const double v = row[x];
      sum += v;
      sum_sq += v * v;
    }
  }
  constexpr double n = double{kPatchSide} * kPatchSide;
  const double mean = sum / n;
  if (sum_sq / n - mean * mean < kMinPatchVariance) return {};
  ShiftSums sums;
  block_search_sums(kernel, a, b, cx, cy, sums);
  const auto motion = refine_best_shift(sums);
  if (!motion) return {NodeOutcome::border, {0.0f, 0.0f}};
  return {NodeOutcome::matched, *motion};
}

std::optional<std::pair<float, float>> match_node(SearchKernel kernel, FloatImage a, FloatImage b,
                                                  std::size_t cx, std::size_t cy) {
  const NodeMatch m = match_node_outcome(kernel, a, b, cx, cy);
  if (m.outcome != NodeOutcome::matched) return std::nullopt;
  return m.motion;
}

}  // namespace halvorn::core
