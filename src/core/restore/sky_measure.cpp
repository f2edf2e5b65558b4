#include "core/restore/sky_measure.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/frame/buffer.h"
#include "core/restore/block_search.h"
#include "core/restore/gaps.h"
#include "core/restore/high_pass_rows.h"
#include "core/restore/pair_sums_rows.h"

namespace halvorn::core {
namespace {

constexpr int kBoxRadius = 4;
constexpr std::size_t kMaxPairs = 6;
constexpr std::uint64_t kLongestLag = 4;
constexpr std::size_t kNoiseStride = 17;

// Cumulative progress reports through one lock, so `done` only grows.
class ProgressCounter {
 public:
  ProgressCounter(const MeasureProgress& callback, std::uint64_t total)
      : callback_(callback), total_(total) {}
  void start() {
    std::lock_guard lock(mutex_);
    if (callback_) callback_(0, total_);
  }
  void add(std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    done_ += amount;
    if (callback_) callback_(done_, total_);
  }

 private:
  const MeasureProgress& callback_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::mutex mutex_;
};

struct PairMeasurement {
  std::vector<double> sum_x;
  std::vector<double> sum_y;
  std::vector<double> counts;
  FloatBuffer common;
  FloatBuffer change;
  float noise = 0;
  std::uint64_t moving = 0;
  std::uint64_t border = 0;
  std::uint64_t exhaustive = 0;
  bool too_fast = false;  // gave up after the sparse nodes: the sky outruns the lag
};

// Every this many nodes along each axis are matched first when a lag is being tried out, and
// at least this many of them must have matched or hit the border for the share to count.
constexpr std::uint64_t kProbePitch = 4;
constexpr std::uint64_t kMinProbeMatches = 6;

}  // namespace

void half_resolution_means(const float* full, std::size_t w, std::size_t h, float* half) {
  const std::size_t wh = half_size(w);
  const std::size_t hh = half_size(h);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, hh), [&](const auto& range) {
    for (std::size_t hy = range.begin(); hy != range.end(); ++hy) {
      const float* r0 = full + 2 * hy * w;
      const bool two_rows = 2 * hy + 1 < h;
      const float* r1 = two_rows ? r0 + w : r0;
      float* out = half + hy * wh;
      const std::size_t pairs = w / 2;
      for (std::size_t x = 0; x < pairs; ++x) {
        const float sum = (r0[2 * x] + r0[2 * x + 1]) + (r1[2 * x] + r1[2 * x + 1]);
        out[x] = two_rows ? 0.25f * sum : 0.5f * (r0[2 * x] + r0[2 * x + 1]);
      }
      if (pairs < wh) out[pairs] = two_rows ? 0.5f * (r0[w - 1] + r1[w - 1]) : r0[w - 1];
    }
  });
}

namespace {

// The high-pass image of `frame` followed by its half-resolution means, kept in `images` as
// frame `index`.
HighPassImages::Image filter_and_keep(const Frame& frame, std::uint64_t index,
                                      HighPassImages& images) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  FloatBuffer out = images.take_buffer();
  out.reserve(w * h + half_size(w) * half_size(h));
  FloatBuffer scratch = images.take_buffer();
  high_pass_luminance_into(frame, out, scratch);
  images.give_back(std::move(scratch));
  out.resize(w * h + half_size(w) * half_size(h));
  half_resolution_means(out.data(), w, h, out.data() + w * h);
  HighPassImages::Image image = images.share(std::move(out));
  images.put(index, {image, w, h});
  return image;
}

struct Measurement {
  const FrameSource& series;
  std::uint64_t width;
  std::uint64_t height;
  const std::vector<std::uint64_t>& xs;
  const std::vector<std::uint64_t>& ys;
  std::uint64_t row_share;  // progress for each frame obtained
  ProgressCounter& progress;
  HighPassImages& images;
  SearchKernel kernel;
  bool every_shift;  // the whole search at every node, for comparison

  // The high-pass image of frame `index`, kept or made; none when the frame cannot be loaded
  // or differs in size.
  HighPassImages::Image obtain(std::uint64_t index) const {
    if (auto kept = images.find(index)) return kept->image;
    auto frame = series.load(index);
    if (!frame || frame->width() != width || frame->height() != height) return nullptr;
    auto image = filter_and_keep(*frame, index, images);
    // The next decode writes into it: fresh frame-sized memory costs its page faults.
    recycle_frame_buffer(std::move(*frame).take_pixels());
    return image;
  }

  // With `probe`, a sparse subset of the nodes (every fourth along each axis) is matched first,
  // and the pair gives up with `too_fast` set when those already lose more than kTooFastShare
  // of their moving matches to the border of the search. The nodes are the same either way, so
  // a pair that goes on measures exactly what it would have. `ready` holds the images of the
  // batch's frames obtained beforehand (null where a frame failed).
  std::optional<PairMeasurement> measure(const FramePair& pair, bool probe,
                                         const HighPassImages::Image& a,
                                         const HighPassImages::Image& b) const {
    const std::uint64_t nx = xs.size();
    const std::uint64_t ny = ys.size();
    progress.add(row_share);
    progress.add(row_share);
    if (!a || !b) {
      progress.add(ny);
      return std::nullopt;
    }
    const FloatImage ia{a->data(), width, height};
    const FloatImage ib{b->data(), width, height};
    const std::uint64_t wh = half_size(width);
    const std::uint64_t hh = half_size(height);
    const FloatImage ia_half{a->data() + width * height, wh, hh};
    const FloatImage ib_half{b->data() + width * height, wh, hh};

    PairMeasurement m;
    const std::uint64_t nodes = nx * ny;
    m.sum_x.assign(nodes, 0.0);
    m.sum_y.assign(nodes, 0.0);
    m.counts.assign(nodes, 0.0);
    std::vector<std::uint8_t> outcomes(nodes, 0);  // 1 moving match, 2 border loss
    std::atomic<std::uint64_t> matched{0};
    std::atomic<std::uint64_t> exhaustive{0};
    const auto sparse = [&](std::uint64_t n) {
      return (n % nx) % kProbePitch == 0 && (n / nx) % kProbePitch == 0;
    };
    const auto match_nodes = [&](bool sparse_ones) {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, nodes, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& range) {
                          for (std::uint64_t n = range.begin(); n != range.end(); ++n) {
                            if (probe && sparse(n) != sparse_ones) continue;
                            const NodeMatch found =
                                !every_shift
                                    ? match_node_coarse_to_fine(ia, ib, ia_half, ib_half,
                                                                xs[n % nx], ys[n / nx])
                                    : match_node_outcome(kernel, ia, ib, xs[n % nx], ys[n / nx]);
                            if (found.exhaustive) exhaustive.fetch_add(1);
                            const float shift = std::hypot(found.motion.first, found.motion.second);
                            if (found.outcome == NodeOutcome::border) outcomes[n] = 2;
                            if (found.outcome == NodeOutcome::matched) {
                              if (shift >= kStillShift) outcomes[n] = 1;
                              m.sum_x[n] += found.motion.first / double{pair.steps};
                              m.sum_y[n] += found.motion.second / double{pair.steps};
                              m.counts[n] += 1.0;
                            }
                            if ((matched.fetch_add(1) + 1) % nx == 0) progress.add(1);
                          }
                        });
    };
    if (probe) {
      match_nodes(true);
      std::uint64_t moving = 0, border = 0;
      for (const std::uint8_t o : outcomes) {
        moving += o == 1 ? 1 : 0;
        border += o == 2 ? 1 : 0;
      }
      const std::uint64_t seen = moving + border;
      if (seen >= kMinProbeMatches &&
          static_cast<double>(border) > kTooFastShare * static_cast<double>(seen)) {
        progress.add(ny - matched.load() / nx);
        PairMeasurement m;
        m.too_fast = true;
        return m;
      }
    }
    match_nodes(false);
    for (const std::uint8_t o : outcomes) {
      m.moving += o == 1 ? 1 : 0;
      m.border += o == 2 ? 1 : 0;
    }
    m.exhaustive = exhaustive.load();

    m.common.resize(wh * hh);
    m.change.resize(wh * hh);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, hh),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t hy = range.begin(); hy != range.end(); ++hy) {
                          const float* a0 = a->data() + 2 * hy * width;
                          const float* b0 = b->data() + 2 * hy * width;
                          const bool two = 2 * hy + 1 < height;
                          pair_sums_row(a0, two ? a0 + width : nullptr, b0,
                                        two ? b0 + width : nullptr, width,
                                        m.common.data() + hy * wh, m.change.data() + hy * wh);
                        }
                      });
    m.noise = sample_noise(std::span<const float>(a->data(), width * height));
    return m;
  }
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The largest disagreement of one pair with the others in pixels between its frames, beyond
// the allowance for the sky's own speed; 0 with fewer than two pairs.
float pair_disagreement(const std::vector<std::vector<std::pair<float, float>>>& estimates,
                        const std::vector<std::vector<std::pair<float, float>>>& pair_shifts,
                        const std::vector<float>& steps) {
  if (pair_shifts.size() < 2) return 0.0f;
  const std::size_t nodes = estimates.size();
  // Per node, the median of its estimates (pixels per step), where at least two pairs saw it.
  std::vector<std::pair<float, float>> centre(nodes, {kNaN, kNaN});
  std::vector<float> xs, ys;
  for (std::size_t n = 0; n < nodes; ++n) {
    if (estimates[n].size() < 2) continue;
    xs.clear();
    ys.clear();
    for (const auto& e : estimates[n]) {
      xs.push_back(e.first);
      ys.push_back(e.second);
    }
    centre[n] = {static_cast<float>(median_of(xs)), static_cast<float>(median_of(ys))};
  }
  float worst = 0.0f;
  std::vector<float> speeds;
  for (std::size_t p = 0; p < pair_shifts.size(); ++p) {
    xs.clear();
    ys.clear();
    for (std::size_t n = 0; n < nodes; ++n) {
      const auto [sx, sy] = pair_shifts[p][n];
      if (std::isnan(sx) || std::isnan(centre[n].first)) continue;
      xs.push_back(sx - centre[n].first * steps[p]);
      ys.push_back(sy - centre[n].second * steps[p]);
      speeds.push_back(std::hypot(sx, sy));
    }
    if (xs.empty()) continue;
    const double dx = median_of(xs), dy = median_of(ys);
    worst = std::max(worst, static_cast<float>(std::hypot(dx, dy)));
  }
  // Timing rounded to whole seconds moves a fast sky by a fraction of its shift.
  const float allowance = kCameraShiftShare * static_cast<float>(median_of(speeds));
  return std::max(0.0f, worst - allowance);
}

// Tasks run on the pool and waited for. The pool library is not built
// with the thread sanitizer, so the order its wait gives (a task's results
// written before the waiting thread reads them) is invisible there, and a
// report whose other stack the sanitizer can no longer restore escapes the
// suppressions for the pool. A counter that every task releases and the
// waiting thread acquires makes the order visible, for one atomic add per
// task.
class OrderedTasks {
 public:
  template <class Fn>
  void run(Fn&& fn) {
    group_.run([this, fn = std::forward<Fn>(fn)] {
      fn();
      done_.fetch_add(1, std::memory_order_release);
    });
  }
  void wait() {
    group_.wait();
    (void)done_.load(std::memory_order_acquire);
  }

 private:
  tbb::task_group group_;
  std::atomic<unsigned> done_{0};
};

}  // namespace

std::vector<FramePair> frame_pairs_at_lag(std::span<const std::optional<double>> times, double step,
                                          std::uint64_t lag) {
  std::vector<FramePair> pairs;
  const std::size_t n = times.size();
  for (std::size_t k = 0; k + lag < n; ++k) {
    if (!times[k] || !times[k + lag]) continue;
    const double span = *times[k + lag] - *times[k];
    if (std::abs(span - static_cast<double>(lag) * step) <= 0.2 * step) {
      pairs.push_back(FramePair{k, k + lag, static_cast<float>(span / step)});
    }
  }
  if (pairs.size() > kMaxPairs) {
    std::vector<FramePair> kept;
    const std::size_t count = pairs.size();
    for (std::size_t i = 0; i < kMaxPairs; ++i) kept.push_back(pairs[i * (count - 1) / 5]);
    pairs = std::move(kept);
  }
  return pairs;
}

std::vector<std::uint64_t> lags_with_pairs(std::span<const std::optional<double>> times,
                                           double step) {
  std::vector<std::uint64_t> lags;
  for (std::uint64_t lag = kLongestLag; lag >= 1; --lag) {
    if (!frame_pairs_at_lag(times, step, lag).empty()) lags.push_back(lag);
  }
  return lags;
}

std::vector<FramePair> frame_pairs(std::span<const std::optional<double>> times, double step) {
  for (std::uint64_t lag = kLongestLag; lag >= 1; --lag) {
    auto pairs = frame_pairs_at_lag(times, step, lag);
    if (!pairs.empty()) return pairs;
  }
  return {};
}

double border_share(const MotionSamples& samples) {
  const std::uint64_t seen = samples.border_losses + samples.moving_matches;
  return seen == 0 ? 0.0 : static_cast<double>(samples.border_losses) / static_cast<double>(seen);
}

bool camera_moved(const MotionSamples& samples) {
  return samples.pair_disagreement > kCameraShiftPixels;
}

bool too_fast_for_lag(const MotionSamples& samples) {
  return border_share(samples) > kTooFastShare;
}

std::vector<std::uint64_t> node_positions(std::uint64_t length) {
  std::vector<std::uint64_t> positions;
  if (length <= 125) return positions;
  const std::uint64_t count = (length - 125) / 64 + 1;
  for (std::uint64_t i = 0; i < count; ++i) positions.push_back(62 + 64 * i);
  if ((length - 63) - positions.back() > 15) positions.push_back(length - 63);
  return positions;
}

bool axis_irregular(std::span<const std::uint64_t> positions) {
  const std::size_t n = positions.size();
  return n >= 2 && positions[n - 1] - positions[n - 2] < 64;
}

std::vector<float> high_pass_luminance(const Frame& frame) {
  FloatBuffer out, scratch;
  high_pass_luminance_into(frame, out, scratch);
  return std::vector<float>(out.begin(), out.end());
}

void high_pass_luminance_into(const Frame& frame, FloatBuffer& lum, FloatBuffer& row_mean) {
  const std::size_t w = frame.width();
  const std::size_t h = frame.height();
  lum.resize(w * h);
  row_mean.resize(w * h);
  const std::uint16_t* px = frame.pixels().data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h), [&](const auto& range) {
    for (std::size_t y = range.begin(); y != range.end(); ++y) {
      luminance_row_means(px + y * w * 3, w, lum.data() + y * w, row_mean.data() + y * w);
    }
  });
  // Columns in blocks, each block walking down the rows with one running sum per column.
  constexpr std::size_t kBlock = 256;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (w + kBlock - 1) / kBlock),
                    [&](const auto& range) {
                      std::vector<double> sums(kBlock);
                      for (std::size_t blk = range.begin(); blk != range.end(); ++blk) {
                        const std::size_t x0 = blk * kBlock;
                        const std::size_t x1 = std::min(w, x0 + kBlock);
                        std::fill(sums.begin(), sums.end(), 0.0);
                        for (std::size_t y = 0; y < std::min<std::size_t>(kBoxRadius, h); ++y) {
                          for (std::size_t x = x0; x < x1; ++x) sums[x - x0] += row_mean[y * w + x];
                        }
                        for (std::size_t y = 0; y < h; ++y) {
                          if (y + kBoxRadius < h) {
                            const float* in = row_mean.data() + (y + kBoxRadius) * w;
                            for (std::size_t x = x0; x < x1; ++x) sums[x - x0] += in[x];
                          }
                          const std::size_t lo = y >= kBoxRadius ? y - kBoxRadius : 0;
                          const std::size_t hi = std::min(y + kBoxRadius, h - 1);
                          const double count = static_cast<double>(hi - lo + 1);
                          float* l = lum.data() + y * w;
                          for (std::size_t x = x0; x < x1; ++x) {
                            l[x] = l[x] - static_cast<float>(sums[x - x0] / count);
                          }
                          if (y >= kBoxRadius) {
                            const float* out = row_mean.data() + (y - kBoxRadius) * w;
                            for (std::size_t x = x0; x < x1; ++x) sums[x - x0] -= out[x];
                          }
                        }
                      }
                    });
}

std::optional<HighPassImages::Kept> HighPassImages::find(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  for (auto it = images_.begin(); it != images_.end(); ++it) {
    if (it->first != index) continue;
    images_.splice(images_.begin(), images_, it);
    return images_.front().second;
  }
  return std::nullopt;
}

void HighPassImages::put(std::uint64_t index, Kept kept) {
  std::lock_guard lock(mutex_);
  for (auto it = images_.begin(); it != images_.end(); ++it) {
    if (it->first == index) {
      images_.erase(it);
      break;
    }
  }
  images_.emplace_front(index, std::move(kept));
  // A dropped image's buffer comes back through its deleter once nobody holds it.
  while (images_.size() > kept_) images_.pop_back();
}

FloatBuffer HighPassImages::take_buffer() {
  std::lock_guard lock(spares_->mutex);
  if (spares_->buffers.empty()) return {};
  FloatBuffer buffer = std::move(spares_->buffers.back());
  spares_->buffers.pop_back();
  return buffer;
}

void HighPassImages::give_back(FloatBuffer buffer) { spares_->keep(std::move(buffer)); }

void HighPassImages::Spares::keep(FloatBuffer buffer) {
  // As many as one batch of pairs has frames: more would only hold memory.
  constexpr std::size_t kMaxSpares = 4;
  std::lock_guard lock(mutex);
  if (buffers.size() < kMaxSpares) buffers.push_back(std::move(buffer));
  // Otherwise `buffer` is freed when this returns, after the lock is let go.
}

HighPassImages::Image HighPassImages::share(FloatBuffer buffer) {
  return Image(new FloatBuffer(std::move(buffer)), [spares = spares_](const FloatBuffer* image) {
    // Made mutable here; its last holder is letting go of it.
    std::unique_ptr<FloatBuffer> owned(const_cast<FloatBuffer*>(image));
    spares->keep(std::move(*owned));
  });
}

double median_of(std::span<float> values) {
  if (values.empty()) return 0;
  const std::size_t n = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end());
  const double upper = *mid;
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), mid);
  return (lower + upper) / 2.0;
}

float sample_noise(std::span<const float> image) {
  if (image.empty()) return 0.0f;
  std::vector<float> samples;
  samples.reserve(image.size() / kNoiseStride + 1);
  for (std::size_t i = 0; i < image.size(); i += kNoiseStride)
    samples.push_back(std::abs(image[i]));
  return static_cast<float>(1.4826 * median_of(samples));
}

[[nodiscard]] std::expected<MotionSamples, std::string> measure_sky(
    const FrameSource& series, std::span<const std::optional<double>> times, double step,
    const MeasureProgress& progress) {
  const std::vector<FramePair> pairs = frame_pairs(times, step);
  return measure_sky_pairs(series, pairs, progress, false);
}

std::expected<MotionSamples, std::string> measure_sky_pairs(
    const FrameSource& series, std::span<const FramePair> pairs, const MeasureProgress& progress,
    bool stop_when_too_fast, HighPassImages* kept_images, bool every_shift) {
  if (pairs.empty()) return std::unexpected(std::string("no frame pair with matching times"));

  HighPassImages own_images;
  HighPassImages& images = kept_images ? *kept_images : own_images;
  std::uint64_t width = 0, height = 0;
  if (const auto kept = images.find(pairs.front().first)) {
    width = kept->width;
    height = kept->height;
  } else {
    auto first = series.load(pairs.front().first);
    if (!first) return std::unexpected("first measured frame: " + first.error());
    width = first->width();
    height = first->height();
    if (width > 125 && height > 125) (void)filter_and_keep(*first, pairs.front().first, images);
    recycle_frame_buffer(std::move(*first).take_pixels());
  }
  if (width <= 125 || height <= 125) {
    return std::unexpected(std::string("frames too small to measure the sky"));
  }

  MotionSamples samples;
  samples.width = width;
  samples.height = height;
  samples.x_positions = node_positions(width);
  samples.y_positions = node_positions(height);
  samples.x_irregular = axis_irregular(samples.x_positions);
  samples.y_irregular = axis_irregular(samples.y_positions);
  const std::uint64_t nx = samples.x_positions.size();
  const std::uint64_t ny = samples.y_positions.size();
  samples.estimates.resize(nx * ny);
  samples.lag = pairs.front().second - pairs.front().first;

  const std::uint64_t row_share =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(round_half_away(double(ny) * 0.5)));
  ProgressCounter counter(progress, (ny + 2 * row_share) * pairs.size());
  counter.start();

  const Measurement measurement{
      series,    width,   height, samples.x_positions,  samples.y_positions,
      row_share, counter, images, best_search_kernel(), every_shift};
  const std::uint64_t wh = half_size(width);
  const std::uint64_t hh = half_size(height);
  std::vector<float> common_sum = large_filled<float>(wh * hh, 0.0f);
  std::vector<float> change_sum = large_filled<float>(wh * hh, 0.0f);
  std::vector<float> noises;
  // Per used pair: its steps and, per node, its estimate in pixels between its frames (NaN
  // where the node yielded none).
  std::vector<float> used_steps;
  std::vector<std::vector<std::pair<float, float>>> pair_shifts;

  for (std::size_t start = 0; start < pairs.size(); start += 2) {
    const std::size_t batch = std::min<std::size_t>(2, pairs.size() - start);
    std::optional<PairMeasurement> results[2];
    // The frames of the batch first, each once even where both pairs share it.
    std::vector<std::uint64_t> frames;
    for (std::size_t i = 0; i < batch; ++i) {
      for (const std::uint64_t f : {pairs[start + i].first, pairs[start + i].second}) {
        if (std::find(frames.begin(), frames.end(), f) == frames.end()) frames.push_back(f);
      }
    }
    std::vector<HighPassImages::Image> ready(frames.size());
    OrderedTasks loading;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      loading.run([&, f] { ready[f] = measurement.obtain(frames[f]); });
    }
    loading.wait();
    const auto image_of = [&](std::uint64_t frame) {
      return ready[static_cast<std::size_t>(std::find(frames.begin(), frames.end(), frame) -
                                            frames.begin())];
    };
    OrderedTasks group;
    for (std::size_t i = 0; i < batch; ++i) {
      const bool probe = stop_when_too_fast && start == 0 && pairs.size() > 2;
      group.run([&, i, probe] {
        const FramePair& pair = pairs[start + i];
        results[i] = measurement.measure(pair, probe, image_of(pair.first), image_of(pair.second));
      });
    }
    group.wait();
    if (std::any_of(std::begin(results), std::end(results),
                    [](const auto& r) { return r && r->too_fast; })) {
      // Its sparse nodes already show the sky outrunning this lag.
      samples.stopped_early = true;
      break;
    }
    for (std::size_t i = 0; i < batch; ++i) {
      if (!results[i]) break;  // a failed pair also costs the rest of its batch
      const PairMeasurement& m = *results[i];
      const float steps = pairs[start + i].steps;
      auto& shifts = pair_shifts.emplace_back(nx * ny, std::pair{kNaN, kNaN});
      used_steps.push_back(steps);
      for (std::uint64_t n = 0; n < nx * ny; ++n) {
        if (m.counts[n] > 0) {
          const auto& e =
              samples.estimates[n].emplace_back(static_cast<float>(m.sum_x[n] / m.counts[n]),
                                                static_cast<float>(m.sum_y[n] / m.counts[n]));
          shifts[n] = {e.first * steps, e.second * steps};
        }
      }
      for (std::size_t k = 0; k < common_sum.size(); ++k) {
        common_sum[k] += m.common[k];
        change_sum[k] += m.change[k];
      }
      noises.push_back(m.noise);
      samples.moving_matches += m.moving;
      samples.border_losses += m.border;
      samples.exhaustive_searches += m.exhaustive;
      results[i].reset();
    }
    // The first batch already shows the sky outrunning this lag.
    if (stop_when_too_fast && start == 0 && start + batch < pairs.size() &&
        too_fast_for_lag(samples)) {
      samples.stopped_early = true;
      break;
    }
  }

  samples.pair_disagreement = pair_disagreement(samples.estimates, pair_shifts, used_steps);
  const std::size_t used = noises.size();
  std::sort(noises.begin(), noises.end());
  samples.noise = used == 0 ? 0.0f : noises[used / 2];
  const float per_pixel = 4.0f * static_cast<float>(std::max<std::size_t>(used, 1));
  samples.static_mask.assign(wh * hh, 0);
  for (std::size_t k = 0; k < common_sum.size(); ++k) {
    const bool steady = change_sum[k] < 0.5f * common_sum[k];
    const bool bright = common_sum[k] / per_pixel > 4.0f * samples.noise;
    samples.static_mask[k] = steady && bright ? 1 : 0;
  }
  return samples;
}

}  // namespace halvorn::core
