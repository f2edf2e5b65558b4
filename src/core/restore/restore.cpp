#include "core/restore/restore.h"

#include <algorithm>
#include <exception>

#include "core/frame/buffer.h"
#include "core/restore/synthesis.h"
#include "platform/platform.h"

namespace halvorn::core {
namespace {

// Three donors and the extra one of a gap.
constexpr std::size_t kDonorFramesKept = 4;

// A copy of `frame` in a spent frame's buffer where one is kept: the stacker hands back every
// frame it has folded, and fresh memory the size of a frame costs its page faults.
Frame copy_of(const Frame& frame) {
  std::vector<std::uint16_t> pixels = overwritable_buffer16(frame.pixels().size());
  std::copy(frame.pixels().begin(), frame.pixels().end(), pixels.begin());
  return Frame::make(std::move(pixels), frame.width(), frame.height(), frame.kind());
}

}  // namespace

std::vector<SeriesEntry> build_index_map(std::uint64_t frame_count, std::span<const Gap> gaps) {
  std::vector<SeriesEntry> map;
  map.reserve(frame_count + gaps.size());
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < frame_count; ++i) {
    map.push_back({false, i});
    while (next < gaps.size() && gaps[next].after == i) map.push_back({true, next++});
  }
  return map;
}

std::uint64_t default_synthetic_cache_budget() {
  const unsigned long long physical = platform::physical_memory_bytes();
  if (physical == 0) return 1ull << 30;
  return physical / 4;
}

RestoredSeries::RestoredSeries(std::unique_ptr<FrameSource> plain, std::vector<Gap> gaps,
                               SkyField field, std::uint64_t cache_budget_bytes)
    : plain_(std::move(plain)),
      gaps_(std::move(gaps)),
      field_(std::move(field)),
      map_(build_index_map(plain_->count(), gaps_)),
      budget_(cache_budget_bytes),
      cache_(gaps_.size()),
      recent_pos_(gaps_.size()),
      lends_(plain_->count(), 0) {
  const std::uint64_t count = plain_->count();
  for (std::size_t g = 0; g < gaps_.size(); ++g) {
    const std::vector<Donor> chosen = choose_donors(gaps_, g, count);
    for (const Donor& d : chosen) lends_[d.frame] = 1;
    if (const auto e = extra_donor(gaps_, g, chosen, count)) lends_[e->frame] = 1;
  }
}

FrameSize RestoredSeries::probed_size(std::size_t index) const {
  if (index >= map_.size()) return {};
  const SeriesEntry& e = map_[index];
  return plain_->probed_size(e.synthetic ? gaps_[e.index].after : e.index);
}

[[nodiscard]] std::expected<Frame, std::string> RestoredSeries::load(std::size_t index) const {
  if (index >= map_.size()) return std::unexpected(std::string("frame index out of range"));
  const SeriesEntry& e = map_[index];
  if (e.synthetic) return load_synthetic(e.index);
  if (!lends_[e.index]) return plain_->load(e.index);
  auto shared = donor(e.index);
  if (!shared) return std::unexpected(shared.error());
  return copy_of(**shared);
}

[[nodiscard]] std::expected<Frame, std::string> RestoredSeries::load_before(
    std::size_t index, std::size_t next) const {
  const auto plain_only = [this](std::size_t i) {
    return i < map_.size() && !map_[i].synthetic && !lends_[map_[i].index];
  };
  if (plain_only(index) && plain_only(next)) {
    return plain_->load_before(map_[index].index, map_[next].index);
  }
  return load(index);
}

void RestoredSeries::set_cache_budget(std::uint64_t bytes) {
  std::lock_guard lock(cache_mutex_);
  budget_ = bytes;
  make_room(0);
}

void RestoredSeries::make_room(std::uint64_t bytes) const {
  while (cached_bytes_ + bytes > budget_ && !recent_.empty()) {
    const std::size_t victim = recent_.back();
    recent_.pop_back();
    cached_bytes_ -= cache_[victim]->pixels().size() * sizeof(std::uint16_t);
    cache_[victim].reset();
  }
}

std::uint64_t RestoredSeries::cached_bytes() const {
  std::lock_guard lock(cache_mutex_);
  return cached_bytes_;
}

[[nodiscard]] std::expected<Frame, std::string> RestoredSeries::load_synthetic(
    std::size_t gap) const {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_[gap]) {
      recent_.splice(recent_.begin(), recent_, recent_pos_[gap]);
      return cache_[gap]->clone();
    }
  }
  std::expected<Frame, std::string> built = std::unexpected(std::string());
  try {
    const DonorLoader load = [this](std::uint64_t i) { return donor(i); };
    built = synthesize(load, plain_->count(), gaps_, field_, gap);
  } catch (const std::exception& e) {
    // An internal fault (the pool or an allocation) costs this frame, not the run.
    return std::unexpected(std::string("frame synthesis failed: ") + e.what());
  }
  if (!built) return built;
  const std::uint64_t bytes = built->pixels().size() * sizeof(std::uint16_t);
  std::lock_guard lock(cache_mutex_);
  if (cache_[gap]) {
    // Built concurrently by another loader: the frames are equal, keep the stored one.
    recent_.splice(recent_.begin(), recent_, recent_pos_[gap]);
    return built;
  }
  if (bytes > budget_) return built;
  make_room(bytes);
  cache_[gap] = built->clone();
  cached_bytes_ += bytes;
  recent_.push_front(gap);
  recent_pos_[gap] = recent_.begin();
  return built;
}

std::expected<std::shared_ptr<const Frame>, std::string> RestoredSeries::donor(
    std::uint64_t index) const {
  {
    std::lock_guard lock(donor_mutex_);
    for (auto it = donors_.begin(); it != donors_.end(); ++it) {
      if (it->first == index) {
        donors_.splice(donors_.begin(), donors_, it);
        return donors_.front().second;
      }
    }
  }
  // Decoded outside the lock; two loaders asking at once both decode, and one copy is kept.
  auto frame = plain_->load(index);
  if (!frame) return std::unexpected(frame.error());
  auto shared = std::make_shared<const Frame>(std::move(*frame));
  std::lock_guard lock(donor_mutex_);
  donors_.emplace_front(index, shared);
  if (donors_.size() > kDonorFramesKept) donors_.pop_back();
  return shared;
}

std::optional<SkyField> trusted_sky_field(const MotionSamples& samples) {
  auto field = SkyField::build(samples);
  if (!field || field->outlier_fraction() > kMaxOutlierFraction) return std::nullopt;
  return std::move(*field);
}

namespace {

// Border share beyond which a field refused for its outliers is blamed on the lag, not on clouds
// or hot pixels, and a shorter lag is tried.
constexpr double kBorderHintShare = 0.05;

// Progress of several measurements in a row as one count that never goes back: each new
// measurement's total is added on top of what the earlier ones had done.
class ChainedProgress {
 public:
  explicit ChainedProgress(const MeasureProgress& progress) : progress_(progress) {}
  MeasureProgress next() {
    base_ = reached_;
    return [this](std::uint64_t done, std::uint64_t total) {
      reached_ = base_ + done;
      if (progress_) progress_(base_ + done, base_ + total);
    };
  }

 private:
  const MeasureProgress& progress_;
  std::uint64_t base_ = 0;
  std::uint64_t reached_ = 0;  // written under the measurement's progress lock
};

}  // namespace

std::optional<SkyField> measure_sky_field(const FrameSource& plain,
                                          std::span<const std::optional<double>> times, double step,
                                          const MeasureProgress& progress) {
  const std::vector<std::uint64_t> lags = lags_with_pairs(times, step);
  ChainedProgress chain(progress);
  // Lags share most of their frames: a lag given up leaves its filtered frames to the next.
  HighPassImages images;
  for (std::size_t i = 0; i < lags.size(); ++i) {
    const bool last = i + 1 == lags.size();
    const auto pairs = frame_pairs_at_lag(times, step, lags[i]);
    const auto samples = measure_sky_pairs(plain, pairs, chain.next(), !last, &images);
    if (!samples) return std::nullopt;
    // A field rebuilt from the few nodes the border left is wrong, not merely rough.
    if (samples->stopped_early || too_fast_for_lag(*samples)) continue;
    // The frames do not all share one view of the sky: a field from them would move the
    // donors of some holes by the wrong amount.
    if (camera_moved(*samples)) return std::nullopt;
    if (auto field = trusted_sky_field(*samples)) return field;
    if (border_share(*samples) <= kBorderHintShare) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

RestoreOutcome restore_steps(std::unique_ptr<FrameSource>& plain,
                             const std::vector<FrameInfo>& infos, const MeasureProgress& progress) {
  const std::vector<std::optional<double>> times = capture_times(infos);
  const auto step = capture_step(times);
  if (!step) return RestoreRefusal{RefusalCode::no_capture_times, std::move(plain)};
  // Holes longer than the night stay as they are; the driver names them.
  std::vector<Gap> gaps = plan_holes(times, *step).gaps;
  if (gaps.empty()) return RestoreRefusal{RefusalCode::no_gaps, std::move(plain)};
  auto field = measure_sky_field(*plain, times, *step, progress);
  if (!field) return RestoreRefusal{RefusalCode::unreliable_motion, std::move(plain)};
  return std::make_unique<RestoredSeries>(std::move(plain), std::move(gaps), std::move(*field));
}

}  // namespace

RestoreOutcome restore(std::unique_ptr<FrameSource> plain, std::vector<FrameInfo> infos,
                       MeasureProgress progress) {
  try {
    return restore_steps(plain, infos, progress);
  } catch (const std::exception&) {
    // A fault while measuring (out of memory on a huge series) leaves the plain series to be
    // stacked as it is, like any measurement that cannot be trusted.
    return RestoreRefusal{RefusalCode::unreliable_motion, std::move(plain)};
  }
}

}  // namespace halvorn::core
