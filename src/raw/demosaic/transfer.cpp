#include "raw/demosaic/transfer.h"

// The encoding is defined by unfused single-precision arithmetic.
#pragma GCC optimize("fp-contract=off")

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <type_traits>
#include <utility>

namespace halvorn::raw {

namespace detail {
// Vectorised encoding, in transfer_hwy.cpp.
void encode_srgb_row_dispatch(const float* in, std::uint16_t* out, std::size_t n);
}  // namespace detail

std::uint16_t srgb_code(float s) {
  const float e = s <= 0.00304f ? 12.92f * s : 1.055f * std::pow(s, 0.41666666f) - 0.055f;
  const float scaled = e * 65535.0f;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  if (scaled >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(std::round(scaled));
}

namespace {

constexpr std::uint32_t kCodes = 65536;

// Smallest non-negative float whose code is at least k (k >= 1). Codes are
// non-decreasing in the value (the sweep test checks every float), so a
// binary search over the bit patterns of non-negative floats finds it; the
// search starts from the inverse of the curve and widens only if needed.
float threshold_of(std::uint32_t k) {
  const double target = (k - 0.5) / 65535.0;
  const double guess =
      target <= 12.92 * 0.00304 ? target / 12.92 : std::pow((target + 0.055) / 1.055, 2.4);
  const std::uint32_t g = std::bit_cast<std::uint32_t>(static_cast<float>(guess));
  auto code_at = [](std::uint32_t bits) { return srgb_code(std::bit_cast<float>(bits)); };
  // Invariant: code(lo) < k <= code(hi).
  std::uint32_t lo = g > 256 ? g - 256 : 0;
  std::uint32_t hi = g + 256;
  if (code_at(lo) >= k) lo = 0;
  if (code_at(hi) < k) hi = std::bit_cast<std::uint32_t>(2.0f);
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (code_at(mid) >= k) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return std::bit_cast<float>(hi);
}

std::unique_ptr<float[]> make_thresholds() {
  auto t = std::make_unique<float[]>(kCodes + 1);
  t[0] = -std::numeric_limits<float>::infinity();
  for (std::uint32_t k = 1; k < kCodes; ++k) t[k] = threshold_of(k);
  t[kCodes] = std::numeric_limits<float>::quiet_NaN();
  return t;
}

detail::SrgbBuckets make_buckets() {
  detail::SrgbBuckets b;
  const float* t = srgb_thresholds();
  constexpr std::uint32_t shift = detail::SrgbBuckets::kShift;
  const std::uint32_t knee = std::bit_cast<std::uint32_t>(0.00304f);
  const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
  b.first = (knee + 1) >> shift;
  const std::uint32_t last = one >> shift;
  b.entries.resize(last - b.first + 1);
  std::uint32_t k = 0;  // code of the bucket's first float
  for (std::uint32_t bucket = b.first; bucket <= last; ++bucket) {
    const std::uint32_t start = std::max(bucket << shift, knee + 1);
    const std::uint32_t end = (bucket + 1) << shift;
    while (k + 1 < kCodes && std::bit_cast<std::uint32_t>(t[k + 1]) <= start) ++k;
    std::uint32_t rise = std::uint32_t{1} << shift;  // never
    if (k + 1 < kCodes && std::bit_cast<std::uint32_t>(t[k + 1]) < end) {
      rise = std::bit_cast<std::uint32_t>(t[k + 1]) - (bucket << shift);
      // Buckets are narrow enough for one step at most (the encoding tests
      // would fail otherwise); a second one would be a broken table.
      if (k + 2 < kCodes && std::bit_cast<std::uint32_t>(t[k + 2]) < end) std::abort();
    }
    b.entries[bucket - b.first] = k << 16 | rise;
  }
  return b;
}

// A polynomial through the curve at the Chebyshev nodes of each segment
// (the interpolation error, under 0.006 codes for either form, is below the
// roundings of the formula itself), in powers of the low mantissa bits.
template <class Curve>
Curve make_curve() {
  Curve c;
  constexpr int kNodes = std::extent_v<decltype(c.coef), 0>;  // one per coefficient
  const double a = 0.41666666f;
  const double segments = Curve::kSegments;
  const double low_span = std::ldexp(1.0, Curve::kLowBits);
  const double norm = std::pow(2.0, -a);  // q within [0.75, 1)
  for (int j = 0; j < Curve::kSegments; ++j) {
    // Solve the Vandermonde system in x = low bits / 2^kLowBits in [0, 1).
    double m[kNodes][kNodes + 1];
    for (int i = 0; i < kNodes; ++i) {
      const double x = 0.5 + 0.5 * std::cos(std::numbers::pi * (i + 0.5) / kNodes);
      double power = 1.0;
      for (int k = 0; k < kNodes; ++k, power *= x) m[i][k] = power;
      m[i][kNodes] = std::pow(1.0 + (j + x) / segments, a) * norm;
    }
    for (int k = 0; k < kNodes; ++k) {
      int pivot = k;
      for (int i = k + 1; i < kNodes; ++i) {
        if (std::abs(m[i][k]) > std::abs(m[pivot][k])) pivot = i;
      }
      std::swap(m[k], m[pivot]);
      for (int i = 0; i < kNodes; ++i) {
        if (i == k) continue;
        const double f = m[i][k] / m[k][k];
        for (int q = k; q <= kNodes; ++q) m[i][q] -= f * m[k][q];
      }
    }
    for (int k = 0; k < kNodes; ++k) {
      c.coef[k][j] = static_cast<float>(m[k][kNodes] / m[k][k] / std::pow(low_span, k));
    }
  }
  // Octaves 2^-9 .. 2^0, by the low four bits of the biased exponent.
  const double gain = static_cast<double>(1.055f) * 65535.0;
  for (int exponent = 118; exponent <= 127; ++exponent) {
    c.scale[exponent & 15] = static_cast<float>(gain * std::pow(2.0, a * (exponent - 127)) / norm);
  }
  c.offset = static_cast<float>(-static_cast<double>(0.055f) * 65535.0 + 0.5 + Curve::kMargin);
  return c;
}

}  // namespace

const float* srgb_thresholds() {
  static const std::unique_ptr<float[]> table = make_thresholds();
  return table.get();
}

namespace detail {
const SrgbBuckets& srgb_buckets() {
  static const SrgbBuckets buckets = make_buckets();
  return buckets;
}

const SrgbQuadratic& srgb_quadratic() {
  static const SrgbQuadratic curve = make_curve<SrgbQuadratic>();
  return curve;
}

const SrgbCubic& srgb_cubic() {
  static const SrgbCubic curve = make_curve<SrgbCubic>();
  return curve;
}
}  // namespace detail

void encode_srgb_row(const float* in, std::uint16_t* out, std::size_t n) {
  detail::encode_srgb_row_dispatch(in, out, n);
}

}  // namespace halvorn::raw
