#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_source.h"
#include "platform/platform.h"

namespace halvorn::core {

// Two real frames a known number of capture steps apart.
struct FramePair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  float steps = 0;
  bool operator==(const FramePair&) const = default;
};

// Receives (done, total) while the sky is measured; may be called from several threads, but
// never from two at once, and `done` never goes back.
using MeasureProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Raw motion evidence handed to the sky field.
struct MotionSamples {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint64_t> x_positions;
  std::vector<std::uint64_t> y_positions;
  bool x_irregular = false;
  bool y_irregular = false;
  // Per node (row-major), one (vx, vy) per pair that measured it, in pair order; pixels per
  // capture step.
  std::vector<std::vector<std::pair<float, float>>> estimates;
  // Per half-resolution pixel: 1 where a bright point did not move.
  std::vector<std::uint8_t> static_mask;
  float noise = 0;
  // Capture steps between the frames of every pair (pairs of different lags are never mixed).
  std::uint64_t lag = 0;
  // Over the pairs used: node matches that found a shift of half a pixel or more, and textured
  // nodes whose best shift lay on the border of the search (the sky moved too far for the lag
  // there). Still matches (the ground, hot pixels) count in neither.
  std::uint64_t moving_matches = 0;
  std::uint64_t border_losses = 0;
  // Node matches whose coarse search was ambiguous, so that every shift was compared.
  std::uint64_t exhaustive_searches = 0;
  // The measurement gave up after its first batch because the lag is too long for the sky.
  bool stopped_early = false;
  // Largest shift, in pixels between its two frames, by which one pair as a whole disagrees
  // with the other pairs (the median over nodes of how far its estimates lie from the nodes'
  // medians), less kCameraShiftShare of the sky's median shift between the frames of a pair.
  // A camera knocked between the frames of a pair shifts every node of it alike.
  float pair_disagreement = 0;
};

// Disagreement of a pair, in pixels, beyond which the camera is taken to have moved, and the
// share of the sky's own shift allowed on top for capture times rounded to whole seconds.
inline constexpr float kCameraShiftPixels = 1.0f;
inline constexpr float kCameraShiftShare = 0.1f;

// True when some pair disagrees with the others by more than a camera could be trusted to have
// stayed still.
bool camera_moved(const MotionSamples& samples);

// Share of moving node matches lost to the search border beyond which a lag is too long for the
// sky: the survivors are too few, sit where the sky is slowest, or matched the wrong stars.
inline constexpr double kTooFastShare = 0.25;

// Shift, in pixels between the two frames of a pair, below which a match counts as still.
inline constexpr float kStillShift = 0.5f;

// Border losses over border losses plus moving matches; 0 when there are neither.
double border_share(const MotionSamples& samples);

// True when the border share is above kTooFastShare.
bool too_fast_for_lag(const MotionSamples& samples);

// The pairs to measure: the longest lag of 4..1 steps that any pair matches, at most six of
// its pairs spread over the series.
std::vector<FramePair> frame_pairs(std::span<const std::optional<double>> times, double step);

// The pairs of one lag (at most six, spread over the series); empty when none matches.
std::vector<FramePair> frame_pairs_at_lag(std::span<const std::optional<double>> times, double step,
                                          std::uint64_t lag);

// The lags of 4..1 steps, longest first, that at least one pair matches.
std::vector<std::uint64_t> lags_with_pairs(std::span<const std::optional<double>> times,
                                           double step);

// Node centres along an axis of `length` pixels (length > 125).
std::vector<std::uint64_t> node_positions(std::uint64_t length);
// True when the last node was appended closer than the grid pitch.
bool axis_irregular(std::span<const std::uint64_t> positions);

// Luminance minus its edge-normalised 9 x 9 box mean, one float per pixel.
std::vector<float> high_pass_luminance(const Frame& frame);

// Half-resolution size of a full-resolution length (rounded up).
inline std::uint64_t half_size(std::uint64_t length) { return length - length / 2; }

// The means of the up to four pixels (2x .. 2x + 1, 2y .. 2y + 1) of a w x h image into `half`
// (half_size() of each side): the coarse image of the block search.
void half_resolution_means(const float* full, std::size_t w, std::size_t h, float* half);

// 1.4826 x the median of |v| over every 17th value; 0 for none.
float sample_noise(std::span<const float> image);

// Median of the values (mean of the two middle ones for an even count); reorders `values`.
double median_of(std::span<float> values);

// Size from which a buffer asks for huge pages.
inline constexpr std::size_t kHugePageBytes = std::size_t{8} << 20;

// Allocator whose elements grown by resize() are left unset rather than zeroed: every sample of
// a high-pass image is written before it is read, and a frame-sized zero fill on one thread
// costs about as much as the filter itself.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT: converting like std::allocator
  // Frame-sized buffers ask for huge pages before their first touch, as frames do.
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>::allocate(n);
    if (n * sizeof(T) >= kHugePageBytes) platform::advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};
using FloatBuffer = std::vector<float, UninitAllocator<float>>;

// The high-pass luminance of `frame` into `out`, with `scratch` for the row means; both are
// resized to the frame and reused as they are when they already fit it.
void high_pass_luminance_into(const Frame& frame, FloatBuffer& out, FloatBuffer& scratch);

// High-pass images of the frames measured last, kept across the pairs and lags of one
// measurement so that a frame several pairs share is decoded and filtered once, and a lag given
// up after its first batch leaves its images to the next. Buffers of images dropped from it are
// reused for new ones. Safe to use from several threads.
class HighPassImages {
 public:
  using Image = std::shared_ptr<const FloatBuffer>;
  struct Kept {
    Image image;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
  };
  explicit HighPassImages(std::size_t kept = 4) : kept_(kept) {}

  // The image of frame `index` if it is kept (it becomes the most recently used).
  std::optional<Kept> find(std::uint64_t index);
  // Keeps the image of frame `index` as the most recently used, dropping the least recently
  // used beyond the limit.
  void put(std::uint64_t index, Kept kept);
  // A buffer for a new image: one whose image nobody holds any more, or an empty one.
  FloatBuffer take_buffer();
  // Hands back a buffer that is no longer needed, to be reused.
  void give_back(FloatBuffer buffer);
  // `buffer` as an image whose buffer comes back here for reuse when its last holder lets it
  // go, which may be long after it was dropped from the kept ones (a pair being matched still
  // holds it): fresh frame-sized buffers cost their pages zero-filled by the system.
  Image share(FloatBuffer buffer);

 private:
  struct Spares {
    std::mutex mutex;
    std::vector<FloatBuffer> buffers;
    void keep(FloatBuffer buffer);
  };
  std::mutex mutex_;
  std::size_t kept_;
  std::list<std::pair<std::uint64_t, Kept>> images_;
  // Shared with the images' deleters, which may outlive this object.
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
};

// Measures the sky motion on the node grid over the chosen frame pairs. Fails when no pair
// matches the capture times, when the first frame cannot be loaded or a side is 125 pixels
// or less.
[[nodiscard]] std::expected<MotionSamples, std::string> measure_sky(
    const FrameSource& series, std::span<const std::optional<double>> times, double step,
    const MeasureProgress& progress);

// Measures over the given pairs, all of one lag. With `stop_when_too_fast` the measurement
// gives up after its first batch when its border share is already above kTooFastShare,
// so that a shorter lag can be tried at the cost of one batch.
// `images`, when given, serves and keeps the high-pass images across calls. With `every_shift`
// each node compares every shift of its search instead of searching coarse to fine (the
// reference the faster search is checked against).
std::expected<MotionSamples, std::string> measure_sky_pairs(
    const FrameSource& series, std::span<const FramePair> pairs, const MeasureProgress& progress,
    bool stop_when_too_fast, HighPassImages* images = nullptr, bool every_shift = false);

}  // namespace halvorn::core
