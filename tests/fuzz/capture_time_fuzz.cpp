// Capture-time texts and the gap finder: one text per line, read as the
// restorer reads a series' times, then the step and the holes it plans to fill.
#include <optional>
#include <string_view>
#include <vector>

#include "core/restore/gaps.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = halvorn::core;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<double>> times;
  for (;;) {
    const auto end = rest.find('\n');
    times.push_back(core::capture_time_seconds(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto step = core::capture_step(times);
  if (!step) return 0;
  halvorn::fuzz::require(*step > 0, "a capture step that is not positive");
  // What the restorer and the driver ask for: the holes a night of this many frames can
  // fill, and the ones it leaves.
  const core::HolePlan plan = core::plan_holes(times, *step);
  const std::uint64_t longest = core::longest_fillable_hole(times.size());
  for (const core::Hole& h : plan.left_unfilled) {
    halvorn::fuzz::require(h.missing > longest, "a fillable hole left unfilled");
  }
  const std::vector<core::Gap>& gaps = plan.gaps;
  for (std::size_t i = 1; i < gaps.size(); ++i) {
    const bool ordered =
        gaps[i - 1].after < gaps[i].after ||
        (gaps[i - 1].after == gaps[i].after && gaps[i - 1].position < gaps[i].position);
    halvorn::fuzz::require(ordered, "holes out of order");
  }
  return 0;
}
