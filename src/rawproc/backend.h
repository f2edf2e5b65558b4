#pragma once

// What the program asks of the RAW library, behind one seam so the
// program's framing and dispatch can be driven without a decoder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/frame/frame_info.h"
#include "raw/decode.h"

namespace halvorn::rawproc {

class Backend {
 public:
  virtual ~Backend() = default;
  // Loads the decoder library if that was not yet tried; whether it is loaded.
  virtual bool alive() = 0;
  [[nodiscard]] virtual std::expected<core::FrameInfo, raw::RawError> probe(
      const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual std::expected<std::uint32_t, raw::RawError> orientation(
      const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual std::expected<raw::RawSensorSize, raw::RawError> layout(
      const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual std::expected<raw::RawMosaic, raw::RawError> mosaic(
      const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual std::expected<std::optional<raw::RawPreview>, raw::RawError> preview(
      const std::filesystem::path& file) = 0;
  [[nodiscard]] virtual std::expected<raw::DecodedRaw, raw::RawError> decode(
      const std::filesystem::path& file, const raw::DecodeOptions& options) = 0;
};

// The RAW library of this process.
Backend& library_backend();

}  // namespace halvorn::rawproc
