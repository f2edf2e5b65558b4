#pragma once

// The two fixed-size records exchanged with the RAW decoder library, and the
// error type of the RAW library. The records cross a C boundary as plain
// bytes (little-endian, fixed offsets); RawMeta and RawLayout are their
// parsed forms. Both sides (the library and its callers) read and write the
// bytes through the functions here, so the offsets are written once.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorn::raw {

static_assert(std::endian::native == std::endian::little,
              "the records are little-endian and are read in place");

inline constexpr std::size_t kRawMetaSize = 64;
inline constexpr std::size_t kRawLayoutSize = 316;
inline constexpr std::size_t kPatternCells = 144;

using RawMetaBytes = std::array<std::uint8_t, kRawMetaSize>;
using RawLayoutBytes = std::array<std::uint8_t, kRawLayoutSize>;

// Error of the RAW library: one of six kinds, shown to users by display().
class RawError {
 public:
  enum class Kind : std::uint8_t { unavailable, raw, unsupported, darks, hot_map, io };

  static RawError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static RawError raw(std::string text) { return {Kind::raw, std::move(text)}; }
  static RawError unsupported() { return {Kind::unsupported, {}}; }
  static RawError darks(std::string text) { return {Kind::darks, std::move(text)}; }
  static RawError hot_map(std::string text) { return {Kind::hot_map, std::move(text)}; }
  // `text` is the system's wording of the I/O error.
  static RawError io(std::string text) { return {Kind::io, std::move(text)}; }

  Kind kind() const { return kind_; }
  // What the error carries (empty for unsupported).
  const std::string& text() const { return text_; }
  // "raw decoder library is not available: …", "raw: …", and so on.
  std::string display() const;

  friend bool operator==(const RawError&, const RawError&) = default;

 private:
  RawError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

namespace bytes {
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline float get_f32(std::span<const std::uint8_t> b, std::size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
inline void put_f32(std::span<std::uint8_t> b, std::size_t at, float v) {
  std::memcpy(b.data() + at, &v, 4);
}
}  // namespace bytes

// The 64-byte record filled by rd_probe.
struct RawMeta {
  static constexpr std::size_t kWidth = 0, kHeight = 4, kOrientation = 8, kIso = 12,
                               kExposureNum = 16, kExposureDen = 20, kFNumberNum = 24,
                               kFNumberDen = 28, kCaptureTime = 32, kCaptureTimeSize = 32;

  std::uint32_t width = 0;   // before orientation
  std::uint32_t height = 0;  // before orientation
  std::uint32_t orientation = 0;
  std::uint32_t iso = 0;                             // 0 = unknown
  std::uint32_t exposure_num = 0, exposure_den = 0;  // seconds; den 0 = unknown
  std::uint32_t fnumber_num = 0, fnumber_den = 0;    // den 0 = unknown
  // Raw bytes of the capture-time field; the text ends at the first zero.
  std::array<std::uint8_t, kCaptureTimeSize> capture_time{};

  static RawMeta from_bytes(std::span<const std::uint8_t, kRawMetaSize> b);
  void to_bytes(std::span<std::uint8_t, kRawMetaSize> b) const;

  // The capture-time bytes up to the first zero (or the whole field).
  std::string_view capture_time_bytes() const;
  // Stores `text`, cut to the field (never in the middle of a UTF-8 sequence).
  void set_capture_time(std::string_view text);
};

// An optional rectangle of the layout.
struct RawRect {
  bool present = false;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RawRect&, const RawRect&) = default;
};

// Plain rectangle (always present).
struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The 316-byte record filled by rd_layout and rd_open.
struct RawLayout {
  static constexpr std::size_t kWidth = 0, kHeight = 4, kMosaicA = 8, kMosaicB = 12,
                               kOwnDemosaic = 16, kFirstRect = 20, kSecondRect = 40,
                               kPatternWidth = 60, kPatternHeight = 64, kPattern = 68, kWhite = 212,
                               kBlack = 228, kColourPresent = 244, kGains = 248, kMatrix = 264,
                               kOrientation = 312;

  std::uint32_t width = 0, height = 0;       // whole sensor, photosites
  std::uint32_t mosaic_a = 0, mosaic_b = 0;  // both 1 (with a pattern) mark a colour mosaic
  std::uint32_t own_demosaic = 0;            // 1: our own demosaicing may run
  RawRect first;                             // visible (active) area
  RawRect second;                            // the camera's default crop
  std::uint32_t pattern_width = 0, pattern_height = 0;
  // Colour of each pattern cell, row by row (cell (r, c) at r * pattern_width + c).
  std::array<std::uint8_t, kPatternCells> pattern{};
  std::array<float, 4> white{};  // per position of the 2 x 2 cell, row by row
  std::array<float, 4> black{};
  std::uint32_t colour_present = 0;
  // The 64 bytes of colour data at 248 as they stand: gains at [0..2], [3]
  // unread, matrix row r at [4 + 4r .. 6 + 4r], [7 + 4r] unread.
  std::array<float, 16> colour{};
  std::uint32_t orientation = 1;

  // The record as the caller presets it: zero, but four gains of 1.0 and
  // orientation 1.
  static RawLayout preset();
  static RawLayout from_bytes(std::span<const std::uint8_t, kRawLayoutSize> b);
  void to_bytes(std::span<std::uint8_t, kRawLayoutSize> b) const;
  RawLayoutBytes to_bytes() const;

  // Words at 8 and 12 both 1 and a nonzero pattern width.
  bool is_colour_mosaic() const;
  // The pattern repeats with period 2 over its first 6 x 6 cells and its
  // 2 x 2 cell holds two greens on one diagonal, red and blue on the other.
  bool is_bayer() const;
  // The second rectangle when present, else the first, else the sensor.
  Rect frame_rect() const;

  // Colour index of photosite (x, y) in absolute sensor coordinates; 0 when
  // the pattern is empty or larger than the record holds.
  std::uint8_t colour_at(std::uint32_t x, std::uint32_t y) const {
    if (pattern_width == 0 || pattern_height == 0 || !pattern_fits()) return 0;
    return pattern[(y % pattern_height) * pattern_width + (x % pattern_width)];
  }
  // pattern_width * pattern_height cells fit in the record.
  bool pattern_fits() const {
    return std::uint64_t{pattern_width} * pattern_height <= kPatternCells;
  }
  // Every cell of the pattern is red, green or blue (no fourth colour).
  bool pattern_is_rgb() const;

  float gain(int channel) const { return colour[static_cast<std::size_t>(channel)]; }
  float matrix(int row, int col) const {
    return colour[static_cast<std::size_t>(4 + 4 * row + col)];
  }
};

}  // namespace halvorn::raw
