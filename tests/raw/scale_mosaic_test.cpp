// The row kernel that turns sensor samples into floats, against the
// one-sample expression it replaces, bit for bit, at every row length that
// exercises a different split into vectors and a tail.
#include "rawdec/scale_mosaic.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace halvorn::rawdec {
namespace {

TEST(ScaleMosaicRow, EqualsTheOneSampleExpressionAtEveryLength) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(0, 65535);
  const float black[2] = {512.0f, 509.75f};
  const float range[2] = {16383.0f - black[0], 15000.5f - black[1]};
  for (std::size_t width : {1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 64, 67, 1001}) {
    std::vector<std::uint16_t> in(width);
    for (auto& v : in) v = static_cast<std::uint16_t>(sample(rng));
    in[0] = 0;  // below black: negative values stay
    in[width - 1] = 65535;
    // Room past the row shows that nothing is written beyond it.
    std::vector<float> out(width + 16, -7.0f);
    scale_mosaic_row(in.data(), out.data(), width, black, range);
    for (std::size_t x = 0; x < width; ++x) {
      const float want = (static_cast<float>(in[x]) - black[x & 1]) / range[x & 1];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[x]), std::bit_cast<std::uint32_t>(want))
          << "width " << width << ", x " << x;
    }
    for (std::size_t x = width; x < out.size(); ++x) ASSERT_EQ(out[x], -7.0f);
  }
}

}  // namespace
}  // namespace halvorn::rawdec
