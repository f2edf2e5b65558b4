#include "core/restore/block_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

// True when the patch of `a` at (cx, cy) has texture enough to match.
bool textured(FloatImage a, std::size_t cx, std::size_t cy) {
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
  return sum_sq / n - mean * mean >= kMinPatchVariance;
}

// The half-resolution patch and window in the layout of half_search_sums_vector().
constexpr int kHalfPatchSide = 2 * kHalfPatchRadius + 1;                 // 49
constexpr int kHalfPatchStride = 56;                                     // whole 8-lane chunks
constexpr int kHalfWindowSide = kHalfPatchSide + 2 * kHalfSearchRadius;  // 63
constexpr int kHalfWindowStride = 72;                                    // 48 + 14 + 8 lanes
constexpr std::size_t kHalfShiftCount = std::size_t{kHalfSearchSide} * kHalfSearchSide;

struct HalfScratch {
  std::vector<double> patch =
      std::vector<double>(std::size_t{kHalfPatchSide} * kHalfPatchStride, 0.0);
  std::vector<double> window =
      std::vector<double>(std::size_t{kHalfWindowSide} * kHalfWindowStride, 0.0);
};

// Sums of the half-resolution search around the half-resolution pixel (hx, hy).
std::array<double, kHalfShiftCount> half_sums(FloatImage a, FloatImage b, std::size_t hx,
                                              std::size_t hy) {
  thread_local HalfScratch s;
  const float* a0 = a.data + (hy - kHalfPatchRadius) * a.width + (hx - kHalfPatchRadius);
  const std::size_t reach = kHalfPatchRadius + kHalfSearchRadius;
  const float* b0 = b.data + (hy - reach) * b.width + (hx - reach);
  for (int r = 0; r < kHalfPatchSide; ++r) {
    const float* in = a0 + r * a.width;
    double* out = s.patch.data() + r * kHalfPatchStride;
    for (int c = 0; c < kHalfPatchSide; ++c) out[c] = in[c];
  }
  for (int r = 0; r < kHalfWindowSide; ++r) {
    const float* in = b0 + r * b.width;
    double* out = s.window.data() + r * kHalfWindowStride;
    for (int c = 0; c < kHalfWindowSide; ++c) out[c] = in[c];
  }
  std::array<double, kHalfShiftCount> sums;
  half_search_sums_vector(s.patch.data(), s.window.data(), sums.data());
  return sums;
}

// Coarse shifts (table indices) worth refining: the best and the local minima close to it.
// Empty when the table cannot single them out.
std::vector<std::size_t> coarse_candidates(const std::array<double, kHalfShiftCount>& sums) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < kHalfShiftCount; ++i) {
    if (sums[i] < sums[best]) best = i;
  }
  std::array<double, kHalfShiftCount> sorted = sums;
  const auto mid = sorted.begin() + kHalfShiftCount / 2;
  std::nth_element(sorted.begin(), mid, sorted.end());
  const double contrast = *mid - sums[best];
  if (!(contrast > 0)) return {};
  const double bound = sums[best] + kRivalShare * contrast;
  std::vector<std::size_t> found{best};
  for (int y = 0; y < kHalfSearchSide; ++y) {
    for (int x = 0; x < kHalfSearchSide; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * kHalfSearchSide + x);
      if (i == best || sums[i] > bound) continue;
      bool minimum = true;
      for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, kHalfSearchSide - 1); ++ny) {
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, kHalfSearchSide - 1); ++nx) {
          if (sums[static_cast<std::size_t>(ny * kHalfSearchSide + nx)] < sums[i]) minimum = false;
        }
      }
      if (!minimum) continue;
      if (found.size() > kMaxCoarseRivals) return {};
      found.push_back(i);
    }
  }
  return found;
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
  if (!textured(a, cx, cy)) return {};
  ShiftSums sums;
  block_search_sums(kernel, a, b, cx, cy, sums);
  const auto motion = refine_best_shift(sums);
  if (!motion) return {NodeOutcome::border, {0.0f, 0.0f}};
  return {NodeOutcome::matched, *motion};
}

NodeMatch match_node_coarse_to_fine(FloatImage a, FloatImage b, FloatImage a_half,
                                    FloatImage b_half, std::size_t cx, std::size_t cy) {
  if (!textured(a, cx, cy)) return {};
  const std::vector<std::size_t> coarse =
      coarse_candidates(half_sums(a_half, b_half, cx / 2, cy / 2));
  if (coarse.empty()) {
    NodeMatch m = match_node_outcome(SearchKernel::vector, a, b, cx, cy);
    m.exhaustive = true;
    return m;
  }
  const std::size_t stride = a.width;
  const float* a0 = a.data + (cy - kPatchRadius) * stride + (cx - kPatchRadius);
  const float* b_origin = b.data + (cy - kNodeMargin) * stride + (cx - kNodeMargin);
  const Scratch& s = scratch_for(a0, b_origin, stride);
  ShiftSums sums;
  sums.fill(std::numeric_limits<double>::infinity());
  std::array<bool, kShiftCount> done{};
  // Compares the shifts of the block [x0, x1] x [y0, y1] (table indices, clipped) not yet
  // compared; true when there was one.
  const auto compare = [&](int x0, int x1, int y0, int y1) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, kSearchSide - 1);
    y1 = std::min(y1, kSearchSide - 1);
    bool any = false;
    for (int y = y0; y <= y1; ++y) {
      int x = x0;
      while (x <= x1) {
        if (done[static_cast<std::size_t>(y * kSearchSide + x)]) {
          ++x;
          continue;
        }
        int end = x;
        while (end <= x1 && !done[static_cast<std::size_t>(y * kSearchSide + end)]) ++end;
        block_search_run_vector(s.patch.data(), s.window.data(), y, x, end - x, sums.data());
        for (int k = x; k < end; ++k) done[static_cast<std::size_t>(y * kSearchSide + k)] = true;
        any = true;
        x = end;
      }
    }
    return any;
  };
  // Still texture (the ground, a hot pixel) is the usual rival of the sky's motion, and weighs
  // less at half resolution than at full: no shift is always compared too.
  compare(kSearchRadius - 1, kSearchRadius + 1, kSearchRadius - 1, kSearchRadius + 1);
  // A coarse shift c is the full-resolution shift 2c: table index 2i along each axis.
  for (const std::size_t i : coarse) {
    const int x = 2 * static_cast<int>(i % kHalfSearchSide);
    const int y = 2 * static_cast<int>(i / kHalfSearchSide);
    compare(x - 2, x + 2, y - 2, y + 2);
  }
  // Widened until the best compared shift has every neighbour compared: a local minimum of
  // the whole table.
  for (;;) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < kShiftCount; ++i) {
      if (sums[i] < sums[best]) best = i;
    }
    const int x = static_cast<int>(best % kSearchSide);
    const int y = static_cast<int>(best / kSearchSide);
    if (!compare(x - 1, x + 1, y - 1, y + 1)) break;
  }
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
