#include "formats/decode/convert.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 65535;
  return static_cast<std::uint16_t>(std::round(v * 65535.0f));
}

[[gnu::target_clones("arch=x86-64-v3", "default")]] void widen8(const std::uint8_t* __restrict src,
                                                                std::uint16_t* __restrict dst,
                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint16_t>(src[i] * 257u);
}

namespace {
using Bytes32 = unsigned char __attribute__((vector_size(32)));
using Words32 = std::uint16_t __attribute__((vector_size(64)));

// The frame is far larger than any cache and is not read again here, so its
// stores bypass the cache instead of first reading each line in.
inline void store_streaming(std::uint16_t* dst, const Words32& v) {
#if defined(__SSE2__)
  if (reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    const auto* parts = reinterpret_cast<const __m128i*>(&v);
    auto* out = reinterpret_cast<__m128i*>(dst);
    for (int k = 0; k < 4; ++k) _mm_stream_si128(out + k, _mm_loadu_si128(parts + k));
    return;
  }
#endif
  std::memcpy(dst, &v, sizeof v);
}

inline void finish_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}
}  // namespace

[[gnu::target_clones("arch=x86-64-v3", "default")]] void widen8_in_place(std::uint16_t* buf,
                                                                         std::size_t n) {
  // Input byte i sits at byte n + i; output sample i covers bytes 2i, 2i + 1.
  // Going forward, a block's output never reaches input not yet read: each
  // block is loaded whole before its output is stored.
  const auto* src = reinterpret_cast<const unsigned char*>(buf) + n;
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Bytes32 in;
    std::memcpy(&in, src + i, kBlock);
    const Words32 w = __builtin_convertvector(in, Words32);
    const Words32 out = w | (w << 8);
    store_streaming(buf + i, out);
  }
  finish_streaming();
  for (; i < n; ++i) {
    const unsigned char v = src[i];
    buf[i] = static_cast<std::uint16_t>(v * 257u);
  }
}

void pixels_to_rgb16(const unsigned char* src, SampleType t, unsigned step, unsigned colour,
                     std::uint16_t* dst, std::size_t count) {
  if (colour == 3 && step == 3) {
    if (t == SampleType::u8) {
      widen8(src, dst, count * 3);
      return;
    }
    if (t == SampleType::u16) {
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
  for (std::size_t p = 0; p < count; ++p) dst[p * 3 + channel] = sample_at(src, t, p);
}

}  // namespace halvorn::formats::picture_detail
