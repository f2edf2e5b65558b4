/*
 * Implements Backend by forwarding each call unchanged to the matching raw library function, so
 * results and raw::RawError values pass straight through. library_backend hands out one shared
 * instance.
 */
#include "raw/library.h"
#include "rawproc/backend.h"

namespace halvorn::rawproc {

namespace {

class LibraryBackend final : public Backend {
 public:
  // Alive exactly when raw::decoder_library() yields a value.
  bool alive() override { return raw::decoder_library().has_value(); }
  std::expected<core::FrameInfo, raw::RawError> probe(const std::filesystem::path& f) override {
    return raw::probe_raw(f);
  }
  std::expected<std::uint32_t, raw::RawError> orientation(const std::filesystem::path& f) override {
    return raw::raw_orientation(f);
  }
  std::expected<raw::RawSensorSize, raw::RawError> layout(const std::filesystem::path& f) override {
    return raw::raw_layout(f);
  }
  std::expected<raw::RawMosaic, raw::RawError> mosaic(const std::filesystem::path& f) override {
    return raw::raw_mosaic(f);
  }
  std::expected<std::optional<raw::RawPreview>, raw::RawError> preview(
      const std::filesystem::path& f) override {
    return raw::raw_preview(f);
  }
  std::expected<raw::DecodedRaw, raw::RawError> decode(const std::filesystem::path& f,
                                                       const raw::DecodeOptions& o) override {
    return raw::decode_raw(f, o);
  }
};

}  // namespace

Backend& library_backend() {
  // A function-local static, built once on the first call and shared by every caller.
  static LibraryBackend backend;
  return backend;
}

}  // namespace halvorn::rawproc
