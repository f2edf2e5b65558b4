#pragma once

// RAW files into frames: probing, the cheap questions (orientation, layout,
// mosaic, preview) and the full decode with optional calibration, our own
// demosaicing or the library's development, cropping and orientation.
// Every operation loads the decoder library on first use and keeps no state
// between calls, so threads may decode different files at once.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_info.h"
#include "raw/calibrate/calibrate.h"
#include "raw/records.h"

namespace halvorn::raw {

// Who turns the mosaic into a picture; the numbers travel in requests.
enum class DemosaicChoice : std::uint8_t { bydll = 0, bilinear = 1, mhc = 2, mhc_clamped = 3 };

// The spark search and its constants.
struct SparkSearch {
  std::uint32_t size_limit = 4;
  float factor = 8.0f;
};

struct DecodeOptions {
  // None, a master dark or a hot map; the caller owns the data and keeps it
  // alive for the call.
  std::variant<std::monostate, const MasterDark*, const HotMap*> calibration;
  RepairMode repair = RepairMode::star_aware;  // used with a master dark only
  DemosaicChoice demosaic = DemosaicChoice::mhc_clamped;
  std::optional<SparkSearch> sparks;

  // What the stacker always asks for: no calibration, repair clamp,
  // mhc-clamped, no sparks.
  static DecodeOptions stacker() {
    DecodeOptions o;
    o.repair = RepairMode::clamp;
    o.demosaic = DemosaicChoice::mhc_clamped;
    return o;
  }
};

struct DecodedRaw {
  core::Frame frame;                  // kind raw, upright
  std::vector<std::uint32_t> sparks;  // x + y * frame width, in search order
};

struct RawSensorSize {
  std::uint32_t width = 0, height = 0;  // whole sensor
  bool bayer = false;
};

struct RawMosaic {
  std::vector<std::uint16_t> samples;  // as the library gave them
  std::uint32_t width = 0, height = 0;
  std::array<std::uint8_t, 16> white_levels{};  // the layout record's bytes at 212
};

struct RawPreview {
  std::vector<std::uint8_t> rgb;  // width * height * 3, upright
  std::uint32_t width = 0, height = 0;
};

[[nodiscard]] std::expected<core::FrameInfo, RawError> probe_raw(const std::filesystem::path& path);
// 1..8; anything else the library says becomes 1.
[[nodiscard]] std::expected<std::uint32_t, RawError> raw_orientation(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<RawSensorSize, RawError> raw_layout(const std::filesystem::path& path);
[[nodiscard]] std::expected<RawMosaic, RawError> raw_mosaic(const std::filesystem::path& path);
// None when the file holds no preview.
[[nodiscard]] std::expected<std::optional<RawPreview>, RawError> raw_preview(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<DecodedRaw, RawError> decode_raw(const std::filesystem::path& path,
                                                             const DecodeOptions& options);

// The stacker's decode of one file of a series read in order: decode_raw()
// with the stacker's request. `next`, when given, is the file the caller asks
// for right after this one; it is opened (read and unpacked, the serial part
// of a decode) meanwhile on a thread of its own. One file is opened ahead at
// a time in the process; a newer `next` replaces an older one.
[[nodiscard]] std::expected<core::Frame, RawError> decode_raw_for_stacker(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& next = std::nullopt);
// Lets go of a file opened ahead that was never asked for.
void drop_raw_opened_ahead();

// The stacker's in-process entries. An internal fault inside the RAW library
// is contained: a load fails with the plain text "raw decoder panicked", a
// probe with the Raw error "raw decoder panicked". `next` as for
// decode_raw_for_stacker().
[[nodiscard]] std::expected<core::Frame, std::string> load_raw_in_process(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& next = std::nullopt);
[[nodiscard]] std::expected<core::FrameInfo, RawError> probe_raw_in_process(
    const std::filesystem::path& path);

}  // namespace halvorn::raw
