#pragma once

// The decoding operations against a given decoder library. The public
// functions of decode.h use the process-wide library; tests hand in a
// stand-in library to steer every failure.

#include "raw/decode.h"
#include "raw/library.h"

namespace halvorn::raw::detail {

[[nodiscard]] std::expected<core::FrameInfo, RawError> probe_with(
    const DecoderLibrary& lib, const std::filesystem::path& path);
[[nodiscard]] std::expected<std::uint32_t, RawError> orientation_with(
    const DecoderLibrary& lib, const std::filesystem::path& path);
[[nodiscard]] std::expected<RawSensorSize, RawError> layout_with(const DecoderLibrary& lib,
                                                                 const std::filesystem::path& path);
[[nodiscard]] std::expected<RawMosaic, RawError> mosaic_with(const DecoderLibrary& lib,
                                                             const std::filesystem::path& path);
[[nodiscard]] std::expected<std::optional<RawPreview>, RawError> preview_with(
    const DecoderLibrary& lib, const std::filesystem::path& path);
[[nodiscard]] std::expected<DecodedRaw, RawError> decode_with(const DecoderLibrary& lib,
                                                              const std::filesystem::path& path,
                                                              const DecodeOptions& options);

// The probe record as a FrameInfo for `path`.
core::FrameInfo frame_info_of(const RawMeta& meta, const std::filesystem::path& path);

}  // namespace halvorn::raw::detail
