#pragma once

// sRGB encoding of linear samples into 16-bit codes. The encoding is defined
// by the single-precision formula in srgb_code(); encode_srgb_row() gives the
// same code for every input, vectorised.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn::raw {

// 12.92 s for s <= 0.00304, else 1.055 s^0.41666666 - 0.055, all in f32;
// then times 65535, rounded half away from zero and clamped to 0..65535.
// NaN encodes as 0.
std::uint16_t srgb_code(float s);

// out[i] = srgb_code(in[i]) for i < n.
void encode_srgb_row(const float* in, std::uint16_t* out, std::size_t n);

// srgb_thresholds()[k], 1 <= k <= 65535: the smallest float whose code is at
// least k; [0] is -inf and [65536] is NaN (no float reaches that code).
const float* srgb_thresholds();

namespace detail {
// The codes above the linear part, for targets without wide permutes, by
// the high bits of the float: a float with bit pattern p > 0.00304 and
// p <= 1.0 lies in bucket p >> kShift; the bucket's entry holds the code of
// the bucket's first such float (high 16 bits) and the low bits from which
// the code is one higher (low 16 bits; 1 << kShift when it does not rise).
// Buckets are narrow enough that the code rises at most once in each.
struct SrgbBuckets {
  static constexpr std::uint32_t kShift = 8;
  std::uint32_t first = 0;  // bucket of entries[0]
  std::vector<std::uint32_t> entries;
};
const SrgbBuckets& srgb_buckets();

// The curve as a polynomial in the low mantissa bits, per segment of an
// octave, times a factor per octave. With b = 23 - log2(kSegments) low bits,
// for a float s in (0.00304, 1] with bit pattern p: q = sum of
// coef[k][(p >> b) % kSegments] * (p % 2^b)^k, and
// u = scale[(p >> 23) & 15] * q + offset (one fused step) is the formula's
// scaled value (65535 times the encoded value) plus 0.5 + kMargin, to within
// 0.012 for every such float with either form below (the single-precision
// roundings of the formula and of this form together; the encoding tests
// sweep every float on every instruction set). So floor(u) is the code
// wherever u lies at least 2 kMargin above a whole number; the few lanes
// closer to one are settled against srgb_thresholds().
template <int kSegmentCount, int kDegree>
struct SrgbCurve {
  static constexpr int kSegments = kSegmentCount;
  static constexpr int kLowBits = 23 - std::countr_zero(static_cast<unsigned>(kSegments));
  static constexpr float kMargin = 0.0125f;
  float coef[kDegree + 1][kSegments] = {};
  float scale[16] = {};
  float offset = 0.0f;
};
// For 16-lane permutes (32 and 16 entries).
using SrgbQuadratic = SrgbCurve<32, 2>;
const SrgbQuadratic& srgb_quadratic();
// For 8-lane permutes: fewer, wider segments need a cubic.
using SrgbCubic = SrgbCurve<8, 3>;
const SrgbCubic& srgb_cubic();
}  // namespace detail

}  // namespace halvorn::raw
