#pragma once

// The decoding operations against a given decoder library. The public
// functions of decode.h use the process-wide library; tests hand in a
// stand-in library to steer every failure.

#include <future>
#include <mutex>
#include <optional>

#include "raw/decode.h"
#include "raw/library.h"

namespace halvorn::raw::detail {

// One file opened (read and unpacked: the serial part of a decode) ahead of
// its decode, on a thread of its own, so that it overlaps the development of
// the file before it, which runs on every core. Holds one file at most.
class OpenedAhead {
 public:
  OpenedAhead() = default;
  OpenedAhead(const OpenedAhead&) = delete;
  OpenedAhead& operator=(const OpenedAhead&) = delete;
  // Waits for an opening still under way.
  ~OpenedAhead() = default;

  // Starts opening `path` with `lib`, which outlives this object, in place
  // of the file held so far. Only a regular file is opened ahead: a pipe
  // named like a RAW file would block the thread for good.
  void start(const DecoderLibrary& lib, const std::filesystem::path& path);
  // The opening of `path` when it is the file held (waiting for it to end),
  // which leaves nothing held; none for any other file.
  [[nodiscard]] std::optional<std::expected<DecoderHandle, RawError>> take(
      const std::filesystem::path& path);
  // Lets the held file go: waits for its opening, then closes it.
  void drop();

 private:
  struct Pending {
    std::filesystem::path path;
    std::future<std::expected<DecoderHandle, RawError>> opened;
  };
  std::mutex lock_;
  std::optional<Pending> pending_;
};

// The stacker's decode against `lib`: the file opened ahead in `ahead` when
// it is `path`, else opened now; `next`, when given, then starts opening in
// `ahead`.
[[nodiscard]] std::expected<core::Frame, RawError> decode_for_stacker_with(
    const DecoderLibrary& lib, OpenedAhead& ahead, const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& next);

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

// decode_with() for a file the library has already opened and unpacked;
// the handle is closed before the picture is turned.
[[nodiscard]] std::expected<DecodedRaw, RawError> decode_opened(const DecoderLibrary& lib,
                                                                DecoderHandle opened,
                                                                const DecodeOptions& options);

// The probe record as a FrameInfo for `path`.
core::FrameInfo frame_info_of(const RawMeta& meta, const std::filesystem::path& path);

}  // namespace halvorn::raw::detail
