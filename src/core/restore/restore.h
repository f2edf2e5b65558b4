#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/frame/frame_info.h"
#include "core/frame/frame_source.h"
#include "core/restore/gaps.h"
#include "core/restore/sky_field.h"
#include "core/restore/sky_measure.h"

namespace halvorn::core {

enum class RefusalCode : std::uint8_t {
  no_capture_times = 0,
  no_gaps = 1,
  unreliable_motion = 2,
};

// Why nothing was restored. Hands the plain series back so the run can stack it.
struct RestoreRefusal {
  RefusalCode code = RefusalCode::no_capture_times;
  std::unique_ptr<FrameSource> plain;
};

// One position of the restored series: a real frame of the plain series or a gap.
struct SeriesEntry {
  bool synthetic = false;
  std::uint64_t index = 0;  // frame index when real, gap index when synthetic
  bool operator==(const SeriesEntry&) const = default;
};

// Real frames in order, each followed directly by the gaps of the hole after it.
std::vector<SeriesEntry> build_index_map(std::uint64_t frame_count, std::span<const Gap> gaps);

// Byte budget for cached synthetic frames: a quarter of physical memory (1 GiB when the
// system does not say).
std::uint64_t default_synthetic_cache_budget();

// The plain series with synthetic frames standing in the holes. Synthetic frames are built
// on first load and cached within a byte budget; a frame pushed out is rebuilt on demand,
// identically, since synthesis is deterministic.
class RestoredSeries final : public FrameSource {
 public:
  RestoredSeries(std::unique_ptr<FrameSource> plain, std::vector<Gap> gaps, SkyField field,
                 std::uint64_t cache_budget_bytes = default_synthetic_cache_budget());

  std::size_t count() const override { return map_.size(); }
  FrameSize probed_size(std::size_t index) const override;
  [[nodiscard]] std::expected<Frame, std::string> load(std::size_t index) const override;
  // Passes the hint on when both positions are real frames that no gap draws on: those are
  // the plain series' next two loads. A gap or a donor in between loads other files first.
  [[nodiscard]] std::expected<Frame, std::string> load_before(std::size_t index,
                                                              std::size_t next) const override;
  void end_loading() const override { plain_->end_loading(); }

  // Number of synthetic frames.
  std::size_t gaps_filled() const { return gaps_.size(); }
  // Sky motion in pixels per capture step at a pixel position.
  std::pair<float, float> motion_at(float x, float y) const { return field_.motion_at(x, y); }

  const SkyField& sky_field() const { return field_; }
  const std::vector<Gap>& gaps() const { return gaps_; }
  const std::vector<SeriesEntry>& index_map() const { return map_; }
  const FrameSource& plain() const { return *plain_; }
  // Bytes of synthetic frames held right now.
  std::uint64_t cached_bytes() const;
  // Changes the byte budget of the cache, dropping the least recently used frames beyond it.
  // A stack that reads every position once gains nothing from the cache: 0 turns it off.
  void set_cache_budget(std::uint64_t bytes);

 private:
  [[nodiscard]] std::expected<Frame, std::string> load_synthetic(std::size_t gap) const;
  // Drops least recently used frames until `bytes` more fit the budget; under the cache lock.
  void make_room(std::uint64_t bytes) const;

  std::unique_ptr<FrameSource> plain_;
  std::vector<Gap> gaps_;
  SkyField field_;
  std::vector<SeriesEntry> map_;
  std::uint64_t budget_;

  mutable std::mutex cache_mutex_;
  mutable std::vector<std::optional<Frame>> cache_;
  mutable std::list<std::size_t> recent_;  // cached gaps, most recently used first
  mutable std::vector<std::list<std::size_t>::iterator> recent_pos_;
  mutable std::uint64_t cached_bytes_ = 0;

  // The last few donor frames, shared by the gaps of a hole, which all draw on the same
  // real frames around it: each is decoded once per hole instead of once per gap.
  std::expected<std::shared_ptr<const Frame>, std::string> donor(std::uint64_t index) const;
  mutable std::mutex donor_mutex_;
  mutable std::list<std::pair<std::uint64_t, std::shared_ptr<const Frame>>> donors_;
  // 1 for the real frames some gap draws on: a real load of one keeps it for the gap, and a
  // gap that decoded it first hands it to the real load, so that each is decoded once.
  std::vector<std::uint8_t> lends_;
};

// Outlier fraction above which the measured motion is not trusted.
inline constexpr double kMaxOutlierFraction = 0.4;

// The sky field of the measurements, or none when it cannot be built or too many of its nodes
// disagree with their neighbours.
std::optional<SkyField> trusted_sky_field(const MotionSamples& samples);

// Measures the sky at the longest lag whose pairs match the capture times and builds its field.
// When that lag loses too many textured nodes to the border of the search (the sky moves too
// far between its frames), or its field is refused while nodes were lost to the border, the
// next shorter lag is measured instead; lags are never mixed. None when no lag gives a field
// to trust.
std::optional<SkyField> measure_sky_field(const FrameSource& plain,
                                          std::span<const std::optional<double>> times, double step,
                                          const MeasureProgress& progress);

using RestoreOutcome = std::variant<RestoreRefusal, std::unique_ptr<RestoredSeries>>;

// Finds the holes of the series from its capture times, measures the sky motion and returns
// the series with the missing frames, or the reason it cannot. `progress` receives the
// measuring progress (done, total), possibly from several threads but one at a time.
RestoreOutcome restore(std::unique_ptr<FrameSource> plain, std::vector<FrameInfo> infos,
                       MeasureProgress progress);

}  // namespace halvorn::core
