/*
 * Turns decoder samples of 8-bit, 16-bit or float type into interleaved 16-bit RGB. sample_at
 * reads sample i of a run and loads the wider types through memcpy, so unaligned input is allowed.
 * Both public converters are built on it, and pixels_to_rgb16 takes shortcuts for packed 3-sample
 * 8- and 16-bit input.
 */
#include "formats/decode/convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace halvorn::formats::picture_detail {
namespace {

template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint16_t sample_at(const unsigned char* src, SampleType t, std::size_t i) {
  switch (t) {
    case SampleType::u8:
      // 8-bit values widen by 257, so 255 maps to 65535.
      return static_cast<std::uint16_t>(src[i] * 257u);
    case SampleType::u16:
      return load<std::uint16_t>(src + i * 2);
    case SampleType::f32:
      return float_to_u16(load<float>(src + i * 4));
  }
  return 0;
}

}  // namespace

std::uint16_t float_to_u16(float v) {
  // Negative values fail this test too. Example: 0.5 gives 32767.5, which rounds to 32768.
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(std::round(v * 65535.0f));
}

void pixels_to_rgb16(const unsigned char* src, SampleType t, unsigned step, unsigned colour,
                     std::uint16_t* dst, std::size_t count) {
  // Fast paths apply only to tightly packed RGB; float data and other layouts go through
  // sample_at.
  if (colour == 3 && step == 3) {
    if (t == SampleType::u8) {
      widen8(src, dst, count * 3);
      return;
    }
    if (t == SampleType::u16) {
      // Six bytes per pixel: three 16-bit samples copied unchanged.
      std::memcpy(dst, src, count * 6);
      return;
    }
  }
  if (colour == 1) {
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t g = sample_at(src, t, p * step);
      dst[p * 3] = g;
      dst[p * 3 + 1] = g;
      dst[p * 3 + 2] = g;
    }
    return;
  }
  for (std::size_t p = 0; p < count; ++p) {
    for (unsigned k = 0; k < 3; ++k) dst[p * 3 + k] = sample_at(src, t, p * step + k);
  }
}

void plane_to_rgb16(const unsigned char* src, SampleType t, int channel, std::uint16_t* dst,
                    std::size_t count) {
  if (channel < 0) {
    pixels_to_rgb16(src, t, 1, 1, dst, count);
    return;
  }
  // Writes only the given channel and leaves the other two as they were, so one call per plane
  // fills each pixel.
  for (std::size_t p = 0; p < count; ++p) dst[p * 3 + channel] = sample_at(src, t, p);
}

}  // namespace halvorn::formats::picture_detail
