/*
 * Turns LookSettings into per-channel lookup tables and applies them to 16-bit RGB buffers.
 * look_curve maps one normalized value in three steps: it decodes sRGB to linear light, applies
 * the exposure and white-balance gains, re-encodes, and then applies a contrast S-curve pivoting
 * at 0.085. build_look evaluates that curve for all 65536 inputs of each channel in parallel and
 * derives the 8-bit tables from the 16-bit ones. apply_look then replaces every sample in place by
 * its channel's table entry.
 */
#include "core/look/look.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace halvorn::core {
namespace {

// 196608 is 65536*3, a multiple of 3, so each chunk starts on a red sample and the three-sample
// loop stays in R, G, B order.
constexpr std::size_t kChunkSamples = 196608;  // 65536 pixels, starts on a red sample

float clampf(float v, float lo, float hi) {
  // NaN passes through unchanged, as it does for the arithmetic that follows.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

std::uint16_t to_sample(float v) {
  const float r = std::round(v * 65535.0f);
  if (!(r > 0.0f)) return 0;  // negative or NaN
  if (r >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(r);
}

}  // namespace

float look_curve(const LookSettings& s, int channel, float x) {
  const float w = clampf(s.warmth, -1.0f, 1.0f);
  const float t = clampf(s.tint, -1.0f, 1.0f);
  // Tint moves green against red and blue together. For tint 1, d is -0.5, so green's gain is
  // 2^-0.5 (about 0.707), while red and blue each get an extra 2^0.25.
  const float d = -0.5f * t;
  float gain;
  switch (channel) {
    case 0:
      gain = std::exp2(w - 0.5f * d);
      break;
    case 1:
      gain = std::exp2(d);
      break;
    default:
      gain = std::exp2(-w - 0.5f * d);
      break;
  }
  const float exposure = std::exp2(s.ev);

  x = clampf(x, 0.0f, 1.0f);
  const float l = x <= 0.0392768f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
  // fmin ignores a NaN operand: a NaN gain saturates like a huge one.
  const float m = std::fmin(exposure * gain * l, 1.0f);
  float y = m <= 0.00304f ? m * 12.92f : 1.055f * std::pow(m, 0.41666666f) - 0.055f;
  if (y <= 0.0f) y = 0.0f;
  if (y >= 1.0f) y = 1.0f;

  const float strength = s.raw ? 0.35000002f : 1.0999999f;
  const float p = strength * clampf(s.contrast, 0.0f, 1.0f) + 1.0f;
  // At contrast 0, p is 1 and both branches return y unchanged; a larger p steepens the curve
  // around the 0.085 pivot.
  if (y < 0.085f) return std::pow(y / 0.085f, p) * 0.085f;
  return 1.0f - std::pow((1.0f - y) / 0.915f, p) * 0.915f;
}

Look build_look(const LookSettings& settings) {
  Look look;
  tbb::parallel_for(0, 3, [&](int c) {
    auto& table = look.table[static_cast<std::size_t>(c)];
    table.resize(65536);
    for (std::uint32_t v = 0; v < 65536; ++v) {
      const float x = static_cast<float>(v) / 65535.0f;
      table[v] = to_sample(look_curve(settings, c, x));
    }
    auto& t8 = look.table8[static_cast<std::size_t>(c)];
    for (std::uint32_t j = 0; j < 256; ++j) {
      // The 8-bit entry j reads the 16-bit table at j*256+128, the middle of the inputs whose top
      // byte is j, and keeps the top byte of the result.
      t8[j] = static_cast<std::uint8_t>(table[j * 256 + 128] >> 8);
    }
  });
  return look;
}

void apply_look(const Look& look, std::span<std::uint16_t> samples) {
  const std::size_t chunks = (samples.size() + kChunkSamples - 1) / kChunkSamples;
  const std::uint16_t* r = look.table[0].data();
  const std::uint16_t* g = look.table[1].data();
  const std::uint16_t* b = look.table[2].data();
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t begin = c * kChunkSamples;
    const std::size_t end = std::min(samples.size(), begin + kChunkSamples);
    std::uint16_t* p = samples.data();
    std::size_t k = begin;
    for (; k + 3 <= end; k += 3) {
      p[k] = r[p[k]];
      p[k + 1] = g[p[k + 1]];
      p[k + 2] = b[p[k + 2]];
    }
    // A buffer that is not whole pixels still maps each sample by its channel.
    for (; k < end; ++k) p[k] = look.table[k % 3][p[k]];
  });
}

bool look_is_active(const LookSettings& s) {
  auto set = [](float v) { return v != 0.0f || std::isnan(v); };
  return set(s.ev) || s.contrast > 0.0f || std::isnan(s.contrast) || set(s.warmth) || set(s.tint);
}

}  // namespace halvorn::core
