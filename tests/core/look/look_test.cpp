#include "core/look/look.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorn::core {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Look, ZeroSettingsAreTheIdentityCurve) {
  const Look look = build_look({});
  for (std::uint32_t v : {0u, 1u, 100u, 2574u, 2575u, 32768u, 65534u, 65535u}) {
    EXPECT_NEAR(look.table[1][v], v, 1) << v;
  }
  EXPECT_EQ(look.table[0][0], 0);
  EXPECT_EQ(look.table[2][65535], 65535);
}

TEST(Look, CurveExamples) {
  struct C {
    LookSettings s;
    int channel;
    float x;
    float want;
    float tol;
  };
  const C cases[] = {
      // ev 1 on mid-grey: linear 0.214 doubled to 0.428, encoded back.
      {{1, 0, 0, 0, false}, 1, 0.5f, 0.686f, 0.002f},
      // Contrast pivot: half the pivot with contrast 1, without and with raw.
      {{0, 1, 0, 0, false}, 1, 0.0425f, 0.085f * std::pow(0.5f, 2.1f), 0.0005f},
      {{0, 1, 0, 0, true}, 1, 0.0425f, 0.085f * std::pow(0.5f, 1.35f), 0.0005f},
      // The pivot itself stays, whatever the contrast.
      {{0, 1, 0, 0, false}, 1, 0.085f, 0.085f, 0.0005f},
      // Saturation after the gain, and black stays black.
      {{4, 0, 0, 0, false}, 0, 0.9f, 1.0f, 1e-6f},
      {{4, 1, 0, 0, false}, 2, 0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(look_curve(c.s, c.channel, c.x), c.want, c.tol) << c.x;
  }
  // Saturated inputs become full scale in the table.
  EXPECT_EQ(build_look({4, 0, 0, 0, false}).table[0][60000], 65535);
}

TEST(Look, WarmthAndTintAreClampedAndSplitAcrossChannels) {
  const float x = 0.2f;
  LookSettings warm2{0, 0, 2, 0, false}, warm1{0, 0, 1, 0, false};
  LookSettings tint_low{0, 0, 0, -3, false}, tint1{0, 0, 0, -1, false};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(look_curve(warm2, c, x), look_curve(warm1, c, x));
    EXPECT_EQ(look_curve(tint_low, c, x), look_curve(tint1, c, x));
  }
  // +1 warmth: red doubled, blue halved, green untouched (in linear light).
  const float lin = std::pow((x + 0.055f) / 1.055f, 2.4f);
  auto enc = [](float m) { return 1.055f * std::pow(m, 0.41666666f) - 0.055f; };
  EXPECT_NEAR(look_curve(warm1, 0, x), enc(2 * lin), 1e-5f);
  EXPECT_NEAR(look_curve(warm1, 1, x), x, 1e-5f);
  EXPECT_NEAR(look_curve(warm1, 2, x), enc(lin / 2), 1e-5f);
  // -1 tint: green up by 2^0.5, red and blue down by 2^-0.25.
  EXPECT_NEAR(look_curve(tint1, 1, x), enc(std::sqrt(2.0f) * lin), 1e-5f);
  EXPECT_NEAR(look_curve(tint1, 0, x), enc(std::pow(2.0f, -0.25f) * lin), 1e-5f);
}

TEST(Look, WhenTheDriverDevelops) {
  struct C {
    LookSettings s;
    bool active;
  };
  const C cases[] = {
      {{0, 0, 0, 0, false}, false},     {{0, 0, 0, 0, true}, false},
      {{0, -0.5f, 0, 0, false}, false}, {{0.1f, -0.5f, 0, 0, false}, true},
      {{0, 0.01f, 0, 0, false}, true},  {{0, 0, -1, 0, false}, true},
      {{0, 0, 0, 0.5f, false}, true},   {{kNaN, 0, 0, 0, false}, true},
      {{0, kNaN, 0, 0, false}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(look_is_active(c.s), c.active);
}

TEST(Look, NegativeContrastChangesNothingAndApplyMapsByChannel) {
  const Look plain = build_look({1, 0, 0, 0, false});
  const Look negative = build_look({1, -0.5f, 0, 0, false});
  EXPECT_EQ(plain.table, negative.table);

  const Look warm = build_look({0, 0, 0.5f, 0, false});
  // More than one chunk, ending mid-chunk.
  std::vector<std::uint16_t> samples(196608 * 2 + 30);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 7);
  auto developed = samples;
  apply_look(warm, developed);
  for (std::size_t i = 0; i < samples.size(); i += 997) {
    EXPECT_EQ(developed[i], warm.table[i % 3][samples[i]]) << i;
  }
  EXPECT_EQ(warm.table8[0][128], warm.table[0][128 * 256 + 128] >> 8);
}

TEST(Look, NanSettingsNeverProduceGarbage) {
  const Look look = build_look({kNaN, kNaN, 0, 0, false});
  // Every entry is a valid sample; NaN contrast gives NaN curves, written as 0.
  EXPECT_EQ(look.table[0][40000], 0);
}

}  // namespace
}  // namespace halvorn::core
