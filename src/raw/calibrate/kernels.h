#pragma once

// Vectorised row kernels of the calibration, chosen for the processor at
// run time. Each call handles one whole row.

#include <cstddef>
#include <cstdint>

namespace halvorn::raw::detail {

// Levels of one row for the two column parities (even x first).
struct DarkRow {
  // Added after the subtraction; within [-131072, 131072], which gives the
  // same clamped result as any larger magnitude.
  std::int32_t black[2] = {0, 0};
  // A sample at or above this (0..65536) is clipped and kept.
  std::int32_t clip[2] = {65536, 65536};
};

// row[x] = clamp(row[x] - dark[x] + black, 0, 65535) for unclipped samples.
void subtract_dark_row(std::uint16_t* row, const std::uint16_t* dark, std::size_t n,
                       const DarkRow& levels);

struct SparkRow {
  // The largest of the eight neighbours must not exceed this (-1..65535)
  // for the median to count, per column parity (even x first).
  std::int32_t max_ok[2] = {65535, 65535};
  // value - median must reach this (-65535..65536).
  std::int32_t min_excess = 1;
};

// Spark candidates of the row `mid` (with `up` two rows above and `down`
// two rows below) for 2 <= x < width - 2, written to `out` in ascending
// order; returns their number (at most width - 4). When `excess` is not
// null and levels.min_excess > 0, each candidate's value - median goes there.
std::size_t spark_candidates_row(const std::uint16_t* up, const std::uint16_t* mid,
                                 const std::uint16_t* down, std::size_t width,
                                 const SparkRow& levels, std::uint32_t* out,
                                 std::uint16_t* excess = nullptr);

// Rings of eight values gathered for median_sets: value j of ring k at
// rings[j * kRingStride + k]; the arrays are aligned for whole vectors.
inline constexpr std::size_t kRingStride = 64;
struct alignas(64) Rings {
  std::uint16_t values[8 * kRingStride];
  std::uint16_t median[kRingStride];
  std::uint16_t top[kRingStride];
};

// For the first `count` (at most kRingStride) rings: the mean of the middle
// two rounded up, and the largest.
void median_sets(const std::uint16_t* rings, std::size_t count, std::uint16_t* median,
                 std::uint16_t* top);

// The 4th, 5th and 8th smallest of eight values.
struct MiddleAndTop {
  std::uint16_t s3, s4, s7;
};
inline MiddleAndTop middle_and_top(std::uint16_t a0, std::uint16_t a1, std::uint16_t a2,
                                   std::uint16_t a3, std::uint16_t b0, std::uint16_t b1,
                                   std::uint16_t b2, std::uint16_t b3) {
  auto sort2 = [](std::uint16_t& p, std::uint16_t& q) {
    const std::uint16_t lo = p < q ? p : q;
    q = p < q ? q : p;
    p = lo;
  };
  auto mn = [](std::uint16_t p, std::uint16_t q) { return p < q ? p : q; };
  auto mx = [](std::uint16_t p, std::uint16_t q) { return p < q ? q : p; };
  sort2(a0, a1), sort2(a2, a3), sort2(a0, a2), sort2(a1, a3), sort2(a1, a2);
  sort2(b0, b1), sort2(b2, b3), sort2(b0, b2), sort2(b1, b3), sort2(b1, b2);
  // The k-th smallest of two sorted runs is the least, over the ways of
  // taking k from both, of the largest taken.
  const std::uint16_t s3 = mn(mn(mn(b3, mx(a0, b2)), mn(mx(a1, b1), mx(a2, b0))), a3);
  const std::uint16_t s4 = mn(mn(mx(a0, b3), mx(a1, b2)), mn(mx(a2, b1), mx(a3, b0)));
  return {s3, s4, mx(a3, b3)};
}

}  // namespace halvorn::raw::detail
