#include "core/restore/block_search.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace halvorn::core {
namespace {

constexpr int kFullChunks8 = kPatchSide / 8;  // 12 chunks of 8, then one column
constexpr int kFullChunks4 = kPatchSide / 4;  // 24 chunks of 4, then one column

// Each kernel walks dy, then groups of shifts along x, keeping one vector accumulator per
// shift of the group so that every loaded patch chunk serves the whole group. The last
// column of the patch is folded in as a one-lane vector with zero upper lanes, so no
// scalar tail is needed and the summation order is fixed per kernel.

// GCC 12 flags the deliberately undefined upper halves inside its own AVX-512 conversion
// intrinsics as uninitialised; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

template <int G>
[[gnu::target("avx512f")]] inline void avx512_group(const float* a0, const float* b0,
                                                    std::size_t stride, double* out) {
  __m512d acc[G];
  for (int k = 0; k < G; ++k) acc[k] = _mm512_setzero_pd();
  for (int r = 0; r < kPatchSide; ++r) {
    const float* ar = a0 + r * stride;
    const float* br = b0 + r * stride;
    for (int c = 0; c < kFullChunks8 * 8; c += 8) {
      const __m512d av = _mm512_cvtps_pd(_mm256_loadu_ps(ar + c));
      for (int k = 0; k < G; ++k) {
        const __m512d d = _mm512_sub_pd(av, _mm512_cvtps_pd(_mm256_loadu_ps(br + c + k)));
        acc[k] = _mm512_fmadd_pd(d, d, acc[k]);
      }
    }
    const int c = kFullChunks8 * 8;
    const __m512d av =
        _mm512_cvtps_pd(_mm256_insertf128_ps(_mm256_setzero_ps(), _mm_load_ss(ar + c), 0));
    for (int k = 0; k < G; ++k) {
      const __m512d bv =
          _mm512_cvtps_pd(_mm256_insertf128_ps(_mm256_setzero_ps(), _mm_load_ss(br + c + k), 0));
      const __m512d d = _mm512_sub_pd(av, bv);
      acc[k] = _mm512_fmadd_pd(d, d, acc[k]);
    }
  }
  for (int k = 0; k < G; ++k) out[k] = _mm512_reduce_add_pd(acc[k]);
}

[[gnu::target("avx512f")]] void sums_avx512(const float* a0, const float* b_origin,
                                            std::size_t stride, double* out) {
  for (int dy = 0; dy < kSearchSide; ++dy) {
    const float* brow = b_origin + dy * stride;
    double* o = out + dy * kSearchSide;
    avx512_group<8>(a0, brow + 0, stride, o + 0);
    avx512_group<8>(a0, brow + 8, stride, o + 8);
    avx512_group<8>(a0, brow + 16, stride, o + 16);
    avx512_group<5>(a0, brow + 24, stride, o + 24);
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
[[gnu::target("avx2,fma")]] inline void avx2_group(const float* a0, const float* b0,
                                                   std::size_t stride, double* out) {
  __m256d acc[G];
  for (int k = 0; k < G; ++k) acc[k] = _mm256_setzero_pd();
  for (int r = 0; r < kPatchSide; ++r) {
    const float* ar = a0 + r * stride;
    const float* br = b0 + r * stride;
    for (int c = 0; c < kFullChunks4 * 4; c += 4) {
      const __m256d av = _mm256_cvtps_pd(_mm_loadu_ps(ar + c));
      for (int k = 0; k < G; ++k) {
        const __m256d d = _mm256_sub_pd(av, _mm256_cvtps_pd(_mm_loadu_ps(br + c + k)));
        acc[k] = _mm256_fmadd_pd(d, d, acc[k]);
      }
    }
    const int c = kFullChunks4 * 4;
    const __m256d av = _mm256_cvtps_pd(_mm_load_ss(ar + c));
    for (int k = 0; k < G; ++k) {
      const __m256d d = _mm256_sub_pd(av, _mm256_cvtps_pd(_mm_load_ss(br + c + k)));
      acc[k] = _mm256_fmadd_pd(d, d, acc[k]);
    }
  }
  for (int k = 0; k < G; ++k) out[k] = hsum256(acc[k]);
}

[[gnu::target("avx2,fma")]] void sums_avx2(const float* a0, const float* b_origin,
                                           std::size_t stride, double* out) {
  for (int dy = 0; dy < kSearchSide; ++dy) {
    const float* brow = b_origin + dy * stride;
    double* o = out + dy * kSearchSide;
    avx2_group<8>(a0, brow + 0, stride, o + 0);
    avx2_group<8>(a0, brow + 8, stride, o + 8);
    avx2_group<8>(a0, brow + 16, stride, o + 16);
    avx2_group<5>(a0, brow + 24, stride, o + 24);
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
      sums_avx512(a0, b_origin, stride, out.data());
      return;
    case SearchKernel::avx2:
      sums_avx2(a0, b_origin, stride, out.data());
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

std::optional<std::pair<float, float>> match_node(SearchKernel kernel, FloatImage a, FloatImage b,
                                                  std::size_t cx, std::size_t cy) {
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
  if (sum_sq / n - mean * mean < kMinPatchVariance) return std::nullopt;
  ShiftSums sums;
  block_search_sums(kernel, a, b, cx, cy, sums);
  return refine_best_shift(sums);
}

}  // namespace halvorn::core
