/*
 * Converts the two fixed-layout byte records to and from their parsed structs, formats RAW errors
 * by kind, and answers questions about a parsed layout. Each from_bytes/to_bytes pair reads or
 * writes every field at its struct's offset constant through the byte helpers, so a record
 * round-trips field by field; rectangles go through the local get_rect/put_rect pair. The layout
 * checks only read fields, and those that index the pattern first test that it fits.
 */
#include "raw/records.h"

#include <fmt/format.h>

namespace halvorn::raw {

using bytes::get_f32;
using bytes::get_u32;
using bytes::put_f32;
using bytes::put_u32;

std::string RawError::display() const {
  switch (kind_) {
    case Kind::unavailable:
      return fmt::format("raw decoder library is not available: {}", text_);
    case Kind::raw:
      return fmt::format("raw: {}", text_);
    case Kind::unsupported:
      return "raw: unsupported image structure";
    case Kind::darks:
      return fmt::format("raw darks: {}", text_);
    case Kind::hot_map:
      return fmt::format("raw hot map: {}", text_);
    case Kind::io:
      return fmt::format("io: {}", text_);
  }
  // Reached only for a kind_ outside the six listed enumerators.
  return text_;
}

RawMeta RawMeta::from_bytes(std::span<const std::uint8_t, kRawMetaSize> b) {
  RawMeta m;
  m.width = get_u32(b, kWidth);
  m.height = get_u32(b, kHeight);
  m.orientation = get_u32(b, kOrientation);
  m.iso = get_u32(b, kIso);
  m.exposure_num = get_u32(b, kExposureNum);
  m.exposure_den = get_u32(b, kExposureDen);
  m.fnumber_num = get_u32(b, kFNumberNum);
  m.fnumber_den = get_u32(b, kFNumberDen);
  // The capture time is copied as 32 raw bytes with no terminator added; capture_time_bytes finds
  // where the text ends.
  std::memcpy(m.capture_time.data(), b.data() + kCaptureTime, kCaptureTimeSize);
  return m;
}

void RawMeta::to_bytes(std::span<std::uint8_t, kRawMetaSize> b) const {
  put_u32(b, kWidth, width);
  put_u32(b, kHeight, height);
  put_u32(b, kOrientation, orientation);
  put_u32(b, kIso, iso);
  put_u32(b, kExposureNum, exposure_num);
  put_u32(b, kExposureDen, exposure_den);
  put_u32(b, kFNumberNum, fnumber_num);
  put_u32(b, kFNumberDen, fnumber_den);
  std::memcpy(b.data() + kCaptureTime, capture_time.data(), kCaptureTimeSize);
}

// Scanning stops at the first zero or after 32 bytes, so a full field with no zero yields all 32
// bytes.
std::string_view RawMeta::capture_time_bytes() const {
  const auto* p = reinterpret_cast<const char*>(capture_time.data());
  std::size_t n = 0;
  while (n < kCaptureTimeSize && p[n] != '\0') ++n;
  return {p, n};
}

void RawMeta::set_capture_time(std::string_view text) {
  // Zeroing first makes a shorter text end at a zero, which capture_time_bytes takes as the end.
  capture_time.fill(0);
  // Example: a 40-byte text with a two-byte character at bytes 31 and 32 gives n = 32; text[32] is
  // a continuation byte, so n steps back to 31 and the character is dropped whole.
  std::size_t n = std::min(text.size(), kCaptureTimeSize);
  // Never cut a UTF-8 sequence: step back over continuation bytes.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(capture_time.data(), text.data(), n);
}

namespace {

RawRect get_rect(std::span<const std::uint8_t> b, std::size_t at) {
  RawRect r;
  // Only the exact word 1 marks a rectangle present; any other value reads as absent, and put_rect
  // writes back 1 or 0.
  r.present = get_u32(b, at) == 1;
  r.x = get_u32(b, at + 4);
  r.y = get_u32(b, at + 8);
  r.width = get_u32(b, at + 12);
  r.height = get_u32(b, at + 16);
  return r;
}

void put_rect(std::span<std::uint8_t> b, std::size_t at, const RawRect& r) {
  put_u32(b, at, r.present ? 1u : 0u);
  put_u32(b, at + 4, r.x);
  put_u32(b, at + 8, r.y);
  put_u32(b, at + 12, r.width);
  put_u32(b, at + 16, r.height);
}

}  // namespace

RawLayout RawLayout::preset() {
  RawLayout l;
  // Only the first four of the 16 colour floats are set; the rest stay zero.
  l.colour[0] = l.colour[1] = l.colour[2] = l.colour[3] = 1.0f;
  l.orientation = 1;
  return l;
}

RawLayout RawLayout::from_bytes(std::span<const std::uint8_t, kRawLayoutSize> b) {
  RawLayout l;
  l.width = get_u32(b, kWidth);
  l.height = get_u32(b, kHeight);
  l.mosaic_a = get_u32(b, kMosaicA);
  l.mosaic_b = get_u32(b, kMosaicB);
  l.own_demosaic = get_u32(b, kOwnDemosaic);
  l.first = get_rect(b, kFirstRect);
  l.second = get_rect(b, kSecondRect);
  l.pattern_width = get_u32(b, kPatternWidth);
  l.pattern_height = get_u32(b, kPatternHeight);
  std::memcpy(l.pattern.data(), b.data() + kPattern, kPatternCells);
  for (std::size_t i = 0; i < 4; ++i) {
    l.white[i] = get_f32(b, kWhite + 4 * i);
    l.black[i] = get_f32(b, kBlack + 4 * i);
  }
  l.colour_present = get_u32(b, kColourPresent);
  // All 16 floats are read from the gains offset, so the 64 bytes also cover the matrix at 264
  // without a separate read.
  for (std::size_t i = 0; i < l.colour.size(); ++i) l.colour[i] = get_f32(b, kGains + 4 * i);
  l.orientation = get_u32(b, kOrientation);
  return l;
}

void RawLayout::to_bytes(std::span<std::uint8_t, kRawLayoutSize> b) const {
  put_u32(b, kWidth, width);
  put_u32(b, kHeight, height);
  put_u32(b, kMosaicA, mosaic_a);
  put_u32(b, kMosaicB, mosaic_b);
  put_u32(b, kOwnDemosaic, own_demosaic);
  put_rect(b, kFirstRect, first);
  put_rect(b, kSecondRect, second);
  put_u32(b, kPatternWidth, pattern_width);
  put_u32(b, kPatternHeight, pattern_height);
  std::memcpy(b.data() + kPattern, pattern.data(), kPatternCells);
  for (std::size_t i = 0; i < 4; ++i) {
    put_f32(b, kWhite + 4 * i, white[i]);
    put_f32(b, kBlack + 4 * i, black[i]);
  }
  put_u32(b, kColourPresent, colour_present);
  for (std::size_t i = 0; i < colour.size(); ++i) put_f32(b, kGains + 4 * i, colour[i]);
  put_u32(b, kOrientation, orientation);
}

RawLayoutBytes RawLayout::to_bytes() const {
  RawLayoutBytes b{};
  to_bytes(std::span<std::uint8_t, kRawLayoutSize>(b));
  return b;
}

bool RawLayout::is_colour_mosaic() const {
  // pattern_height is not checked here.
  return mosaic_a == 1 && mosaic_b == 1 && pattern_width != 0;
}

bool RawLayout::is_bayer() const {
  // colour_at wraps by the pattern's size, so a 2 x 2 pattern passes the loop at once; for an
  // 8-row pattern only rows 0..5 are compared.
  if (pattern_width == 0 || pattern_height == 0 || !pattern_fits()) return false;
  for (std::uint32_t r = 0; r < 6; ++r) {
    for (std::uint32_t c = 0; c < 6; ++c) {
      if (colour_at(c, r) != colour_at(c % 2, r % 2)) return false;
    }
  }
  const std::uint8_t a = colour_at(0, 0), b = colour_at(1, 0);
  const std::uint8_t c = colour_at(0, 1), d = colour_at(1, 1);
  // Indices 0, 1 and 2 are red, green and blue. Example: RGGB gives a=0, b=1, c=1, d=2, so
  // greens_anti holds.
  const bool greens_main = a == 1 && d == 1 && ((b == 0 && c == 2) || (b == 2 && c == 0));
  const bool greens_anti = b == 1 && c == 1 && ((a == 0 && d == 2) || (a == 2 && d == 0));
  return greens_main || greens_anti;
}

Rect RawLayout::frame_rect() const {
  // The second rectangle wins whenever present, even if the first is too; with neither, the whole
  // sensor is returned.
  const RawRect& r = second.present ? second : first;
  if (r.present) return {r.x, r.y, r.width, r.height};
  return {0, 0, width, height};
}

bool RawLayout::pattern_is_rgb() const {
  if (!pattern_fits()) return false;
  // Cannot overflow once pattern_fits holds; an empty pattern gives n = 0 and counts as RGB.
  const std::size_t n = std::size_t{pattern_width} * pattern_height;
  for (std::size_t i = 0; i < n; ++i) {
    if (pattern[i] > 2) return false;
  }
  return true;
}

}  // namespace halvorn::raw
