#include "raw/demosaic/transfer.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace halvorn::raw {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SrgbCode, KnownValues) {
  struct Case {
    float s;
    std::uint16_t code;
  };
  const Case cases[] = {
      {1.0f, 65535},
      {0.5f, 48192},
      {0.002f, 1693},  // linear part: 12.92 x 0.002 x 65535 = 1693.4
      {0.0f, 0},
      {-0.0f, 0},
      {-0.5f, 0},
      {2.0f, 65535},
      {kInf, 65535},
      {-kInf, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(srgb_code(c.s), c.code) << c.s;
    std::uint16_t vectorised = 1;
    encode_srgb_row(&c.s, &vectorised, 1);
    EXPECT_EQ(vectorised, c.code) << c.s;
  }
}

TEST(SrgbCode, RoundsHalfAwayFromZero) {
  // Floats whose scaled value is exactly k + 0.5 in the linear part must
  // encode as k + 1 (rounding half to even would give k for even k).
  int ties = 0;
  for (int k = 0; k < 2500; ++k) {
    const float guess = static_cast<float>((k + 0.5) / 65535.0 / 12.92);
    std::uint32_t bits = std::bit_cast<std::uint32_t>(guess) - 8;
    for (int step = 0; step < 16; ++step, ++bits) {
      const float s = std::bit_cast<float>(bits);
      if (12.92f * s * 65535.0f != static_cast<float>(k) + 0.5f) continue;
      ++ties;
      EXPECT_EQ(srgb_code(s), k + 1) << s;
      std::uint16_t vectorised = 0;
      encode_srgb_row(&s, &vectorised, 1);
      EXPECT_EQ(vectorised, k + 1) << s;
    }
  }
  EXPECT_GT(ties, 10);
}

// Encodes the floats with bit patterns [first, last] (stepping by `step`)
// both ways and counts the disagreements, in parallel.
std::uint64_t mismatches(std::uint32_t first, std::uint32_t last, std::uint32_t step) {
  std::atomic<std::uint64_t> bad{0};
  const std::uint64_t count = (std::uint64_t{last} - first) / step + 1;
  constexpr std::uint64_t kChunk = 1 << 16;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, (count + kChunk - 1) / kChunk),
      [&](const tbb::blocked_range<std::uint64_t>& chunks) {
        std::vector<float> in(kChunk);
        std::vector<std::uint16_t> out(kChunk);
        for (std::uint64_t c = chunks.begin(); c != chunks.end(); ++c) {
          const std::uint64_t begin = c * kChunk;
          const std::size_t n = std::min(kChunk, count - begin);
          for (std::size_t i = 0; i < n; ++i) {
            in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(first + (begin + i) * step));
          }
          // An odd length exercises the partial last vector too.
          encode_srgb_row(in.data(), out.data(), n);
          std::uint64_t local = 0;
          for (std::size_t i = 0; i < n; ++i) local += out[i] != srgb_code(in[i]);
          bad += local;
        }
      });
  return bad.load();
}

// Every float in optimised builds; unoptimised sanitizer builds would take
// minutes, so they take every 13th (the threshold test below still checks
// each code's boundary there).
#ifdef NDEBUG
constexpr std::uint32_t kSweepStride = 1;
#else
constexpr std::uint32_t kSweepStride = 13;
#endif

TEST(SrgbCode, VectorisedEqualsFormulaForEveryFloatUpTo1_2) {
  EXPECT_EQ(mismatches(0, std::bit_cast<std::uint32_t>(1.2f), kSweepStride), 0u);
}

TEST(SrgbCode, VectorisedEqualsFormulaBeyond) {
  // Everything above 1.2 to infinity, every negative float and every NaN,
  // sampled with an odd stride.
  EXPECT_EQ(mismatches(std::bit_cast<std::uint32_t>(1.2f), 0xFFFFFFFFu, 101), 0u);
}

// Each instruction set has its own encoding kernel (vector length, a table
// gathered or a polynomial settled against the thresholds, the linear part
// exact or settled too): every one this processor can run encodes every
// float from half the first code's threshold (below it all are far from
// rounding to 1) to 1 as the formula does, and a sample of every other
// float (negatives, NaN, infinities, values above 1).
TEST(SrgbCode, EveryInstructionSetEqualsFormulaUpTo1) {
  const std::uint32_t first = std::bit_cast<std::uint32_t>(srgb_thresholds()[1] / 2.0f);
  const auto targets = hwy::SupportedAndGeneratedTargets();
  for (const std::int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    EXPECT_EQ(mismatches(first, std::bit_cast<std::uint32_t>(1.0f), kSweepStride), 0u)
        << hwy::TargetName(target);
    EXPECT_EQ(mismatches(0, 0xFFFFFFFFu, 4099), 0u) << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_GE(targets.size(), 2u);
}

TEST(SrgbCode, VectorisedEqualsFormulaAroundEveryThreshold) {
  const float* t = srgb_thresholds();
  std::vector<float> in;
  for (std::uint32_t k = 1; k < 65536; ++k) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(t[k]);
    for (std::uint32_t d = 0; d < 5; ++d) in.push_back(std::bit_cast<float>(bits - 2 + d));
  }
  std::vector<std::uint16_t> out(in.size());
  encode_srgb_row(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i], srgb_code(in[i])) << in[i];
  }
}

}  // namespace
}  // namespace halvorn::raw
