#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/frame/frame_info.h"
#include "core/frame/frame_source.h"

namespace halvorn::cli {

// What a path is, links followed.
enum class PathKind { missing, folder, regular, other };
PathKind path_kind(const std::string& path);

// The input arguments as an ordered list of files: folders expand (one
// level, by byte order of the names), everything else is kept as given,
// duplicates included. The output file (same device and inode) is left out
// of folders, and named as an input it is refused. A fatal message on
// failure.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_input_list(
    const std::vector<std::string>& inputs, const std::string& output = {});

struct ProbedInputs {
  std::vector<core::FrameInfo> frames;  // recognised files, in list order
  std::uint64_t unrecognised = 0;
};

// Where RAW files are probed and decoded: through the pool of helper
// processes (which decodes here itself when the helper program is missing),
// or inside this process.
enum class RawRoute : std::uint8_t { helper, in_process };

// Probes every listed file once, one after another. A fatal message when
// nothing is recognised.
[[nodiscard]] std::expected<ProbedInputs, std::string> probe_all(
    const std::vector<std::string>& list, RawRoute raw_route);

// The recognised inputs as a frame series; read-only while stacking.
class InputSeries final : public core::FrameSource {
 public:
  InputSeries(std::vector<core::FrameInfo> frames, RawRoute raw_route)
      : frames_(std::move(frames)), raw_route_(raw_route) {}

  std::size_t count() const override { return frames_.size(); }
  core::FrameSize probed_size(std::size_t index) const override;
  [[nodiscard]] std::expected<core::Frame, std::string> load(std::size_t index) const override;

  const std::vector<core::FrameInfo>& frames() const { return frames_; }

 private:
  std::vector<core::FrameInfo> frames_;
  RawRoute raw_route_;
};

}  // namespace halvorn::cli
