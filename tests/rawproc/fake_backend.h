/*
 * Implements Backend with fixed answers. Probe gives 4 by 6, orientation 6, layout 6 by 4, and
 * mosaic a 3 by 2 sample grid. Preview returns no picture, and decode returns six samples from
 * 1000 for a 2 by 1 frame with sparks {1, 0}. A path equal to "fail" makes probe, orientation and
 * decode fail, each with a different RawError kind. Public fields record alive calls and each
 * decode's options, calibration kind and path, so tests can check what the program passed in.
 */
#pragma once

// A RAW library stand-in for driving the program's logic in-process: fixed
// answers, a failure for any file named "fail", and a record of the last
// decode options.

#include <string>

#include "rawproc/backend.h"

namespace halvorn::rawproc::testing {

class FakeBackend final : public Backend {
 public:
  // Sets alive's answer, so a test can pretend the library is missing.
  bool loaded = true;
  // Lets a test prove that no request was handled after a failed write.
  int alive_calls = 0;
  std::optional<raw::DecodeOptions> last_options;
  // What the calibration pointed to when the decode ran.
  enum class Calibrated { none, master, hot } last_calibration = Calibrated::none;
  // Every decoded path in call order, failing ones included.
  std::vector<std::filesystem::path> decoded_files;

  bool alive() override {
    ++alive_calls;
    return loaded;
  }
  std::expected<core::FrameInfo, raw::RawError> probe(const std::filesystem::path& f) override {
    // The whole path must equal "fail", so a file named a/fail would not fail.
    if (f == "fail") return std::unexpected(raw::RawError::raw("Corrupted data"));
    core::FrameInfo info;
    info.path = f;
    info.width = 4;
    info.height = 6;
    info.kind = core::InputKind::raw;
    return info;
  }
  std::expected<std::uint32_t, raw::RawError> orientation(const std::filesystem::path& f) override {
    if (f == "fail") return std::unexpected(raw::RawError::unsupported());
    return 6;
  }
  std::expected<raw::RawSensorSize, raw::RawError> layout(const std::filesystem::path&) override {
    return raw::RawSensorSize{6, 4, true};
  }
  std::expected<raw::RawMosaic, raw::RawError> mosaic(const std::filesystem::path&) override {
    raw::RawMosaic m;
    m.width = 3;
    m.height = 2;
    m.samples = {1, 2, 3, 4, 5, 0xFFFF};
    // A distinct white level that tests look for after the mosaic is encoded and read back.
    m.white_levels[0] = 0xAB;
    return m;
  }
  std::expected<std::optional<raw::RawPreview>, raw::RawError> preview(
      const std::filesystem::path&) override {
    // Success holding an empty optional means there is no preview, which is not the same as an
    // error.
    return std::optional<raw::RawPreview>{};
  }
  std::expected<raw::DecodedRaw, raw::RawError> decode(const std::filesystem::path& f,
                                                       const raw::DecodeOptions& o) override {
    // Recorded before the "fail" check, so a failing decode still leaves its options, path and
    // calibration behind.
    last_options = o;
    decoded_files.push_back(f);
    // The calibration variant may hold a master dark or a hot map pointer; anything else counts as
    // none.
    last_calibration =
        std::holds_alternative<const raw::MasterDark*>(o.calibration) ? Calibrated::master
        : std::holds_alternative<const raw::HotMap*>(o.calibration)   ? Calibrated::hot
                                                                      : Calibrated::none;
    if (f == "fail")
      return std::unexpected(raw::RawError::darks("sensor 6x4 does not match the darks' 3x2"));
    // Six values for the 2 by 1 frame made below, numbered 1000 to 1005.
    std::vector<std::uint16_t> px(2 * 1 * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(1000 + i);
    return raw::DecodedRaw{core::Frame::make(std::move(px), 2, 1, core::InputKind::raw), {1, 0}};
  }
};

}  // namespace halvorn::rawproc::testing
