#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/calm/calm.h"
#include "core/calm/calm_settings.h"
#include "core/frame/frame_source.h"
#include "core/frame/picture.h"
#include "core/stack/blend.h"
#include "core/stack/progress.h"
#include "core/stack/stack_settings.h"

namespace halvorn::core {

// Flags the caller raises while a run goes on; the pipeline only reads them.
struct StackControl {
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};
};

// Receives the full-size 8-bit picture after every fold. Answering false
// ends the run (not as a cancellation).
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual bool receive(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                       std::uint64_t frames_stacked) = 0;
};

struct StackResult {
  std::vector<std::size_t> used_indices;                    // in fold order, each frame once
  std::vector<std::pair<std::size_t, SkipReason>> skipped;  // in report order
  std::optional<CalmState> calm;
  FinalPicture final_picture;
  std::uint64_t frames_stacked = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool cancelled = false;
};

struct StackError {
  enum class Kind { empty_source, zero_reference, all_skipped, cancelled };
  Kind kind = Kind::empty_source;
  std::size_t frame_count = 0;  // all_skipped: frames in the source
  bool operator==(const StackError&) const = default;
};

// Display text of an error, as cli::run embeds it in its messages.
std::string to_string(const StackError& error);

// Knobs beyond the pipeline's interface. The timing ones are for tests; the
// product keeps their defaults.
struct PipelineTuning {
  // Loader k starts after k times this, so that loaders do not all open a
  // file or start a helper process at once.
  std::chrono::milliseconds loader_stagger{200};
  // Processors to plan for; none asks the system.
  std::optional<unsigned> processors;
  // A caller whose sink ignores previews can turn them off: each one is a
  // pass over the whole accumulator. preview() is then never called.
  bool previews = true;
};

// Loaders for a run: 3 when the processor count is unknown (0), 1 with one
// processor, else processors - 1 up to 4; never more than frames.
std::size_t loader_count(unsigned processors, std::size_t frames);

// Reference size from the probed sizes: the non-zero size most frames have;
// ties go to the larger area, then width, then height. None when no frame
// reports a non-zero size.
std::optional<FrameSize> reference_size(const FrameSource& source);

// Everything one run of stack() needs. Callers name what they set:
// stack({.source = s, .settings = m, .sink = p, .tuning = t}).
struct StackRequest {
  const FrameSource& source;
  StackSettings settings = {};
  ProgressSink& sink;
  // Pause and cancel flags; none when the caller never raises them.
  const StackControl* control = nullptr;
  // An earlier result to continue: its size, calm state, count and picture
  // carry over.
  std::optional<StackResult> earlier = std::nullopt;
  StateSink* state_sink = nullptr;
  CalmSettings calm = {};
  PipelineTuning tuning = {};
};

// Stacks the source. All sink calls happen on the calling thread.
[[nodiscard]] std::expected<StackResult, StackError> stack(StackRequest request);

// The 16-bit stacked picture of a result, calm regions blended in.
Picture finish(StackResult result);

}  // namespace halvorn::core
