#pragma once

// Sample conversions into the 16-bit RGB frame layout.

#include <cstddef>
#include <cstdint>

namespace halvorn::formats::picture_detail {

enum class SampleType { u8, u16, f32 };

constexpr std::size_t sample_bytes(SampleType t) {
  return t == SampleType::u8 ? 1 : t == SampleType::u16 ? 2 : 4;
}

// dst[i] = src[i] * 257 for n samples; src and dst do not overlap.
void widen8(const std::uint8_t* src, std::uint16_t* dst, std::size_t n);

// Widens n 8-bit samples held in bytes [2n - n, 2n) of buf, i.e. in the upper
// half of the buffer's own storage, into buf[0..n): a decoder can write its
// 8-bit output straight into the frame buffer and no second buffer is needed.
void widen8_in_place(std::uint16_t* buf, std::size_t n);

// Converts `count` pixels of `step` samples each (type t, host byte order)
// into RGB: with colour == 3 the first three samples are R, G, B; with
// colour == 1 the first sample is gray and fills all three. Extra samples
// (alpha and the like) are dropped unblended.
void pixels_to_rgb16(const unsigned char* src, SampleType t, unsigned step, unsigned colour,
                     std::uint16_t* dst, std::size_t count);

// Converts `count` samples of one plane into channel `channel` (0..2) of the
// RGB pixels at dst; channel < 0 fills all three (a gray plane).
void plane_to_rgb16(const unsigned char* src, SampleType t, int channel, std::uint16_t* dst,
                    std::size_t count);

// 32-bit float sample to 16 bits: clamped to 0..1, scaled, rounded half away
// from zero. NaN counts as 0.
std::uint16_t float_to_u16(float v);

}  // namespace halvorn::formats::picture_detail
