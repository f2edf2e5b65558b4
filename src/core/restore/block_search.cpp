#include "core/restore/block_search.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace halvorn::core {
namespace {

// The vector kernels first copy the patch of A and the search window of B into
// double-precision scratch rows padded with zeros, so that the inner loop is one unaligned
// load, one subtraction and one fused multiply-add per lane. They walk dy, then a group of
// shifts along x, keeping one accumulator register per shift of the group so that every
// loaded patch chunk serves the whole group. The last chunk of a row holds the patch's last
// column in lane 0 only; the other lanes of its difference are masked to zero.
constexpr int kPatchStride = 104;  // 97 columns rounded up to whole 8-lane chunks
constexpr int kChunks8 = kPatchStride / 8;
constexpr int kChunks4 = (kPatchSide + 3) / 4;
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

// GCC 12 flags the deliberately undefined upper halves inside its own AVX-512 intrinsics as
// uninitialised; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <int G>
[[gnu::target("avx512f")]] inline void avx512_group(const double* a, const double* b, double* out) {
  __m512d acc[G];
  for (int k = 0; k < G; ++k) acc[k] = _mm512_setzero_pd();
  for (int r = 0; r < kPatchSide; ++r) {
    const double* ar = a + r * kPatchStride;
    const double* br = b + r * kWindowStride;
    for (int c = 0; c < (kChunks8 - 1) * 8; c += 8) {
      const __m512d av = _mm512_loadu_pd(ar + c);
      for (int k = 0; k < G; ++k) {
        const __m512d d = _mm512_sub_pd(av, _mm512_loadu_pd(br + c + k));
        acc[k] = _mm512_fmadd_pd(d, d, acc[k]);
      }
    }
    const int c = (kChunks8 - 1) * 8;
    const __m512d av = _mm512_loadu_pd(ar + c);
    for (int k = 0; k < G; ++k) {
      const __m512d d = _mm512_maskz_sub_pd(0x01, av, _mm512_loadu_pd(br + c + k));
      acc[k] = _mm512_fmadd_pd(d, d, acc[k]);
    }
  }
  for (int k = 0; k < G; ++k) out[k] = _mm512_reduce_add_pd(acc[k]);
}

[[gnu::target("avx512f")]] void sums_avx512(const Scratch& s, double* out) {
  for (int dy = 0; dy < kSearchSide; ++dy) {
    const double* b = s.window.data() + dy * kWindowStride;
    double* o = out + dy * kSearchSide;
    avx512_group<15>(s.patch.data(), b, o);
    avx512_group<14>(s.patch.data(), b + 15, o + 15);
  }
}

#pragma GCC diagnostic pop

[[gnu::target("avx2,fma")]] inline double hsum256(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

template <int G>
[[gnu::target("avx2,fma")]] inline void avx2_group(const double* a, const double* b, double* out) {
  __m256d acc[G];
  for (int k = 0; k < G; ++k) acc[k] = _mm256_setzero_pd();
  const __m256d last_lane = _mm256_castsi256_pd(_mm256_set_epi64x(0, 0, 0, -1));
  for (int r = 0; r < kPatchSide; ++r) {
    const double* ar = a + r * kPatchStride;
    const double* br = b + r * kWindowStride;
    for (int c = 0; c < (kChunks4 - 1) * 4; c += 4) {
      const __m256d av = _mm256_loadu_pd(ar + c);
      for (int k = 0; k < G; ++k) {
        const __m256d d = _mm256_sub_pd(av, _mm256_loadu_pd(br + c + k));
        acc[k] = _mm256_fmadd_pd(d, d, acc[k]);
      }
    }
    const int c = (kChunks4 - 1) * 4;
    const __m256d av = _mm256_loadu_pd(ar + c);
    for (int k = 0; k < G; ++k) {
      const __m256d d = _mm256_and_pd(_mm256_sub_pd(av, _mm256_loadu_pd(br + c + k)), last_lane);
      acc[k] = _mm256_fmadd_pd(d, d, acc[k]);
    }
  }
  for (int k = 0; k < G; ++k) out[k] = hsum256(acc[k]);
}

[[gnu::target("avx2,fma")]] void sums_avx2(const Scratch& s, double* out) {
  for (int dy = 0; dy < kSearchSide; ++dy) {
    const double* b = s.window.data() + dy * kWindowStride;
    double* o = out + dy * kSearchSide;
    avx2_group<10>(s.patch.data(), b, o);
    avx2_group<10>(s.patch.data(), b + 10, o + 10);
    avx2_group<9>(s.patch.data(), b + 20, o + 20);
  }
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

SearchKernel detect_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return SearchKernel::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SearchKernel::avx2;
  return SearchKernel::plain;
}

}  // namespace

SearchKernel best_search_kernel() {
  static const SearchKernel kernel = detect_kernel();
  return kernel;
}

const char* search_kernel_name(SearchKernel kernel) {
  switch (kernel) {
    case SearchKernel::avx512:
      return "avx512";
    case SearchKernel::avx2:
      return "avx2";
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
    case SearchKernel::avx512:
      sums_avx512(scratch_for(a0, b_origin, stride), out.data());
      return;
    case SearchKernel::avx2:
      sums_avx2(scratch_for(a0, b_origin, stride), out.data());
      return;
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
