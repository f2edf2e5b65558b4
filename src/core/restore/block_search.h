#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace halvorn::core {

// Geometry of the block search: a 97 x 97 patch compared at every shift of up to 14 pixels.
inline constexpr int kPatchRadius = 48;
inline constexpr int kPatchSide = 2 * kPatchRadius + 1;
inline constexpr int kSearchRadius = 14;
inline constexpr int kSearchSide = 2 * kSearchRadius + 1;
inline constexpr std::size_t kShiftCount = std::size_t{kSearchSide} * kSearchSide;
// A node centre needs this many pixels of frame on each side.
inline constexpr int kNodeMargin = kPatchRadius + kSearchRadius;

// Sum of squared differences per shift, indexed (dy + 14) * 29 + (dx + 14).
using ShiftSums = std::array<double, kShiftCount>;

// `plain`: portable scalar code; `vector`: the widest vector unit of the processor.
enum class SearchKernel { plain, vector };

// The kernel the measurement uses.
SearchKernel best_search_kernel();
const char* search_kernel_name(SearchKernel kernel);

// A view of a row-major float image.
struct FloatImage {
  const float* data = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
  float at(std::size_t x, std::size_t y) const { return data[y * width + x]; }
};

// Fills `out` with the sums for the patch of `a` centred at (cx, cy) against `b` shifted by
// every (dx, dy). The centre must lie at least kNodeMargin pixels inside both images (same
// size). Each sum is accumulated in double precision.
void block_search_sums(SearchKernel kernel, FloatImage a, FloatImage b, std::size_t cx,
                       std::size_t cy, ShiftSums& out);

// The same sums with one running total per shift, pixel after pixel: the reference that the
// kernels are measured and checked against.
void block_search_sums_reference(FloatImage a, FloatImage b, std::size_t cx, std::size_t cy,
                                 ShiftSums& out);

// Variance below which a patch is too flat to match (0..65535 luminance scale).
inline constexpr double kMinPatchVariance = 400000.0;

// What matching one node found.
enum class NodeOutcome : std::uint8_t {
  flat,     // too little texture to match
  border,   // the best match lies on the border of the search: the sky may move too fast
  matched,  // `motion` holds the shift
};

struct NodeMatch {
  NodeOutcome outcome = NodeOutcome::flat;
  std::pair<float, float> motion{0.0f, 0.0f};
  // The coarse search could not single out its best shift, and every shift was compared.
  bool exhaustive = false;
};

// Motion of the patch at (cx, cy) from `a` to `b`: a feature at p in `a` lies at p + (dx, dy)
// in `b`, or why there is none.
NodeMatch match_node_outcome(SearchKernel kernel, FloatImage a, FloatImage b, std::size_t cx,
                             std::size_t cy);

// The motion alone: none when the patch is too flat or the best match lies on the border.
std::optional<std::pair<float, float>> match_node(SearchKernel kernel, FloatImage a, FloatImage b,
                                                  std::size_t cx, std::size_t cy);

// Geometry of the coarse search on the half-resolution images (the 2 x 2 means of the
// full-resolution ones): the patch and the shifts halved, so that it spans the same ground.
inline constexpr int kHalfPatchRadius = kPatchRadius / 2;
inline constexpr int kHalfSearchRadius = kSearchRadius / 2;
inline constexpr int kHalfSearchSide = 2 * kHalfSearchRadius + 1;

// A coarse minimum counts as a rival of the best when it lies within this share of the table's
// contrast (median less best) above it; more rivals than kMaxCoarseRivals, or no contrast, and
// every shift is compared instead.
inline constexpr double kRivalShare = 0.25;
inline constexpr std::size_t kMaxCoarseRivals = 3;

// The same outcome as match_node_outcome() with the vector kernel, at a fraction of the cost:
// every shift of the search at half resolution (`a_half`, `b_half`: half_size() of each side,
// each pixel the mean of its up to four full-resolution pixels), then the full-resolution sums
// only around the best coarse shift and each close rival, widened until the best of them has all
// its neighbours compared. The full-resolution sums are those of the whole search, bit for bit,
// so wherever the whole search's best lies among them the result is the same. Where the coarse
// search is ambiguous it compares every shift.
NodeMatch match_node_coarse_to_fine(FloatImage a, FloatImage b, FloatImage a_half,
                                    FloatImage b_half, std::size_t cx, std::size_t cy);

// Best shift and sub-pixel refinement from a table of sums (exposed for tests).
std::optional<std::pair<float, float>> refine_best_shift(const ShiftSums& sums);

}  // namespace halvorn::core
