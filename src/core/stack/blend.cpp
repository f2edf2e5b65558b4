/*
 * Folds 16-bit RGB frames, three samples per pixel, into a running picture under one of four blend
 * modes, and converts that picture back to 16-bit levels. Accumulator keeps a variant with one
 * state per mode; create starts it empty and resume continues it from a saved FinalPicture. Each
 * fold hands the rows to a per-mode kernel in parallel, and levels, value and into_final read the
 * result out. Javelin needs every frame twice: one pass, then begin_second_pass, then the same
 * frames again with their indices.
 */
#include "core/stack/blend.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "core/frame/buffer.h"

// Products and sums are rounded separately, as the mode formulas state.
#pragma GCC optimize("fp-contract=off")

namespace halvorn::core {

namespace {

// Merges several lambdas into one visitor for std::visit. Each lambda handles one alternative of
// the variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide, so Overloaded{...} can be built from lambdas without naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs fn(first_sample, sample_count) over blocks of whole rows in parallel.
template <class Fn>
void for_rows(std::uint32_t width, std::uint32_t height, Fn&& fn) {
  // Samples per row: width 100 gives 300.
  const std::size_t row = std::size_t{width} * 3;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Blocks are split on whole rows, so a block of rows [4,8) at width 100
                      // becomes first 1200 and count 1200.
                      fn(r.begin() * row, (r.end() - r.begin()) * row);
                    });
}

// Takes the picture by value so a float vector can be moved out rather than copied. Integer
// pictures, including average sums, are first rounded to 16-bit samples.
std::vector<float> to_floats(FinalPicture picture) {
  if (auto* f = std::get_if<std::vector<float>>(&picture)) return std::move(*f);
  const std::vector<std::uint16_t> s = to_samples16(picture);
  return std::vector<float>(s.begin(), s.end());
}

}  // namespace

std::uint16_t round_to_u16(float v) {
  std::uint16_t out;
  // Single-sample call, so one value rounds exactly as whole buffers do.
  kernels::levels_from_floats(&v, &out, 1);
  return out;
}

std::vector<std::uint16_t> to_samples16(const FinalPicture& picture) {
  return std::visit(
      Overloaded{
          [](const std::vector<std::uint16_t>& s) { return s; },
          [](const std::vector<float>& f) {
            std::vector<std::uint16_t> out = overwritable_buffer16(f.size());
            // A grain of 65536 samples per task keeps small parallel blocks from swamping the
            // per-sample work.
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, f.size(), 1 << 16),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                kernels::levels_from_floats(f.data() + r.begin(),
                                                            out.data() + r.begin(), r.size());
                              });
            return out;
          },
          [](const AverageSums& a) {
            // (sum + n/2) / n in integers.
            const std::uint64_t n = std::max<std::uint64_t>(a.count, 1);
            // Count 0 is treated as 1, so empty sums give zeros. With sums 7 and count 2 the
            // result is (7+1)/2 = 4, and results clamp at 65535.
            std::vector<std::uint16_t> out = overwritable_buffer16(a.sums.size());
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, a.sums.size(), 1 << 16),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t k = r.begin(); k != r.end(); ++k) {
                                  out[k] = static_cast<std::uint16_t>(
                                      std::min<std::uint64_t>((a.sums[k] + n / 2) / n, 65535));
                                }
                              });
            return out;
          },
      },
      picture);
}

// Per-frame factor whose tail-th power is 0.1: tail 10 gives 0.1^(1/10) ≈ 0.794. A tail of 0 is
// treated as 1, giving 0.1.
float comet_decay(std::uint32_t tail) {
  return std::pow(0.1f, 1.0f / static_cast<float>(std::max<std::uint32_t>(tail, 1)));
}

float javelin_centre(std::size_t frame_count) {
  // Middle frame index: 5 frames give 2.0, and 0 or 1 frames give 0.
  return (static_cast<float>(std::max<std::size_t>(frame_count, 1)) - 1.0f) * 0.5f;
}

float javelin_weight(std::size_t frame_index, float centre) {
  // Weight 1 at the centre, falling tenfold at the distance of the centre. With centre 2, frame 0
  // gets 0.1 and frame 2 gets 1. A centre below 1 divides by 1 instead.
  return std::pow(0.1f,
                  std::fabs(static_cast<float>(frame_index) - centre) / std::max(centre, 1.0f));
}

Accumulator Accumulator::create(const StackSettings& settings, std::size_t frame_count,
                                std::uint32_t width, std::uint32_t height) {
  // Three samples per pixel, computed in size_t so large frames do not overflow 32 bits.
  const std::size_t n = std::size_t{width} * height * 3;
  switch (settings.mode) {
    case BlendMode::comet:
      return Accumulator(Comet{large_filled(n, 0.0f), comet_decay(settings.tail)}, width, height);
    case BlendMode::javelin:
      return Accumulator(Javelin{large_filled<std::uint16_t>(n, 65535), large_filled(n, 0.0f),
                                 javelin_centre(frame_count), false},
                         width, height);
    case BlendMode::average:
      return Accumulator(Average{large_filled<std::uint64_t>(n, 0), 0}, width, height);
    case BlendMode::lighten:
    default:
      return Accumulator(Lighten{large_filled<std::uint16_t>(n, 0)}, width, height);
  }
}

Accumulator Accumulator::resume(const StackSettings& settings, std::size_t frame_count,
                                FinalPicture picture, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height * 3;
  // Average sums and plain vectors both report their element count, so any picture kind can be
  // checked against the frame size.
  const std::size_t held = std::visit(Overloaded{[](const AverageSums& a) { return a.sums.size(); },
                                                 [](const auto& v) { return v.size(); }},
                                      picture);
  // A picture of another size cannot be continued; start from scratch.
  if (held != n) return create(settings, frame_count, width, height);
  switch (settings.mode) {
    case BlendMode::comet:
      return Accumulator(Comet{to_floats(std::move(picture)), comet_decay(settings.tail)}, width,
                         height);
    case BlendMode::javelin:
      // Only the trail is restored, while the minimum restarts at 65535 and the first pass begins
      // again.
      return Accumulator(Javelin{large_filled<std::uint16_t>(n, 65535),
                                 to_floats(std::move(picture)), javelin_centre(frame_count), false},
                         width, height);
    case BlendMode::average: {
      if (auto* a = std::get_if<AverageSums>(&picture)) {
        return Accumulator(Average{std::move(a->sums), a->count}, width, height);
      }
      const std::vector<std::uint16_t> s = to_samples16(picture);
      // A rounded picture carries no count, so its samples become sums of a single frame.
      return Accumulator(Average{std::vector<std::uint64_t>(s.begin(), s.end()), 1}, width, height);
    }
    case BlendMode::lighten:
    default:
      if (auto* s = std::get_if<std::vector<std::uint16_t>>(&picture)) {
        return Accumulator(Lighten{std::move(*s)}, width, height);
      }
      return Accumulator(Lighten{to_samples16(picture)}, width, height);
  }
}

BlendMode Accumulator::mode() const {
  static constexpr BlendMode kModes[] = {BlendMode::lighten, BlendMode::comet, BlendMode::javelin,
                                         BlendMode::average};
  // state_.index() picks the mode, so this table must list modes in the alternative order of
  // state_.
  return kModes[state_.index()];
}

void Accumulator::fold(std::span<const std::uint16_t> frame, std::size_t frame_index) {
  // A frame of another size is silently skipped and does not count toward the average.
  if (frame.size() != sample_count()) return;
  const std::uint16_t* f = frame.data();
  std::visit(Overloaded{
                 [&](Lighten& s) {
                   for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
                     kernels::lighten(s.acc.data() + first, f + first, n);
                   });
                 },
                 [&](Comet& s) {
                   for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
                     kernels::comet(s.acc.data() + first, f + first, n, s.decay);
                   });
                 },
                 [&](Javelin& s) {
                   if (!s.second_pass) {
                     for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
                       kernels::javelin_first(s.min.data() + first, s.trail.data() + first,
                                              f + first, n);
                     });
                     return;
                   }
                   // One weight per frame from its index and the centre set at creation, so
                   // second-pass indices must match the frame order used for frame_count.
                   const float w = javelin_weight(frame_index, s.centre);
                   for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
                     kernels::javelin_second(s.min.data() + first, s.trail.data() + first,
                                             f + first, n, w);
                   });
                 },
                 [&](Average& s) {
                   for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
                     kernels::average(s.sums.data() + first, f + first, n);
                   });
                   // Counted after the sums are added; value and levels divide by this count.
                   s.count += 1;
                 },
             },
             state_);
}

bool Accumulator::in_second_pass() const {
  const auto* j = std::get_if<Javelin>(&state_);
  return j != nullptr && j->second_pass;
}

void Accumulator::begin_second_pass() {
  auto* j = std::get_if<Javelin>(&state_);
  // Does nothing outside Javelin or when already switched, so a second call cannot overwrite a
  // trail built in the second pass.
  if (j == nullptr || j->second_pass) return;
  for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
    // The second pass starts from the first-pass minimum as floats, replacing the first-pass
    // trail.
    for (std::size_t k = first; k < first + n; ++k) j->trail[k] = static_cast<float>(j->min[k]);
  });
  // Set only after the copy, so fold sees the seeded trail.
  j->second_pass = true;
}

float Accumulator::value(std::size_t k) const {
  return std::visit(
      Overloaded{
          [&](const Lighten& s) { return static_cast<float>(s.acc[k]); },
          [&](const Comet& s) { return s.acc[k]; },
          [&](const Javelin& s) { return s.trail[k]; },
          [&](const Average& s) {
            const std::uint64_t m = std::max<std::uint64_t>(s.count, 1);
            // The m/2 offset matches to_samples16, but the division is in double: sums 7 with
            // count 4 give 9/4 = 2.25, not 2.
            const std::uint64_t numerator = s.sums[k] + m / 2;
            return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(m));
          },
      },
      state_);
}

void Accumulator::levels(std::size_t first, std::size_t count, std::uint16_t* out) const {
  std::visit(
      Overloaded{
          [&](const Lighten& s) { std::copy_n(s.acc.data() + first, count, out); },
          [&](const Comet& s) { kernels::levels_from_floats(s.acc.data() + first, out, count); },
          [&](const Javelin& s) {
            kernels::levels_from_floats(s.trail.data() + first, out, count);
          },
          [&](const Average& s) {
            // The raw count is passed here, without the clamp to 1 used in value.
            kernels::levels_from_sums(s.sums.data() + first, out, count, s.count);
          },
      },
      state_);
}

// Callable only on an rvalue, since buffers are moved out. Javelin yields its trail alone, and
// average keeps its sums and count so resume can continue them.
FinalPicture Accumulator::into_final() && {
  return std::visit(Overloaded{
                        [](Lighten& s) -> FinalPicture { return std::move(s.acc); },
                        [](Comet& s) -> FinalPicture { return std::move(s.acc); },
                        [](Javelin& s) -> FinalPicture { return std::move(s.trail); },
                        [](Average& s) -> FinalPicture {
                          return AverageSums{std::move(s.sums), s.count};
                        },
                    },
                    state_);
}

}  // namespace halvorn::core
