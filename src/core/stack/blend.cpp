#include "core/stack/blend.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

// Products and sums are rounded separately, as the mode formulas state: a
// fused multiply-add in the wide clones would make results depend on the
// processor that ran the fold. Floating-point exception flags are never
// read, so comparisons may be if-converted, which lets the rounding loops
// vectorise.
#pragma GCC optimize("fp-contract=off", "no-trapping-math")

#if defined(__SANITIZE_THREAD__)
// The clones' resolver runs during relocation, before the thread sanitizer's
// runtime is up, and its instrumentation crashes there.
#define HALVORN_CLONES
#else
#define HALVORN_CLONES [[gnu::target_clones("arch=x86-64-v3", "arch=x86-64-v4", "default")]]
#endif

namespace halvorn::core {

namespace kernels {

HALVORN_CLONES void lighten(std::uint16_t* acc, const std::uint16_t* frame, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) acc[k] = acc[k] < frame[k] ? frame[k] : acc[k];
}

HALVORN_CLONES void comet(float* acc, const std::uint16_t* frame, std::size_t n, float decay) {
  for (std::size_t k = 0; k < n; ++k) {
    const float f = static_cast<float>(frame[k]);
    float excess = acc[k] - f;
    excess = excess > 0.0f ? excess : 0.0f;
    acc[k] = f + excess * decay;
  }
}

HALVORN_CLONES void average(std::uint32_t* sums, const std::uint16_t* frame, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) sums[k] += frame[k];
}

HALVORN_CLONES void javelin_first(std::uint16_t* min, float* trail, const std::uint16_t* frame,
                                  std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t f = frame[k];
    min[k] = f < min[k] ? f : min[k];
    const float ff = static_cast<float>(f);
    trail[k] = trail[k] < ff ? ff : trail[k];
  }
}

HALVORN_CLONES void javelin_second(const std::uint16_t* min, float* trail,
                                   const std::uint16_t* frame, std::size_t n, float weight) {
  for (std::size_t k = 0; k < n; ++k) {
    const float m = static_cast<float>(min[k]);
    float excess = static_cast<float>(frame[k]) - m;
    excess = excess > 0.0f ? excess : 0.0f;
    const float v = m + excess * weight;
    trail[k] = trail[k] < v ? v : trail[k];
  }
}

// Clamping first keeps the truncating conversion in range; the fraction
// v - trunc(v) of a float in 0..65535 is exact, so comparing it with one half
// rounds exactly as round() does, without a library call per sample.
HALVORN_CLONES void levels_from_floats(const float* values, std::uint16_t* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    float v = values[k];
    v = v > 0.0f ? v : 0.0f;  // also sends NaN to 0
    v = v < 65535.0f ? v : 65535.0f;
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const float fraction = v - static_cast<float>(whole);
    out[k] = static_cast<std::uint16_t>(whole + static_cast<std::int32_t>(fraction >= 0.5f));
  }
}

HALVORN_CLONES void levels_from_sums(const std::uint32_t* sums, std::uint16_t* out, std::size_t n,
                                     std::uint32_t count) {
  const std::uint32_t m = count > 1 ? count : 1;
  const std::uint32_t half = m / 2;
  const double divisor = static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) {
    // The numerator is formed in 32 bits, as the sums are kept.
    const std::uint32_t numerator = sums[k] + half;
    double v = static_cast<double>(numerator) / divisor;
    v = v < 65535.0 ? v : 65535.0;
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const double fraction = v - static_cast<double>(whole);
    out[k] = static_cast<std::uint16_t>(whole + static_cast<std::int32_t>(fraction >= 0.5));
  }
}

HALVORN_CLONES void add_levels(std::uint32_t* sums, const std::uint16_t* levels, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) sums[k] += levels[k];
}

}  // namespace kernels

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs fn(first_sample, sample_count) over blocks of whole rows in parallel.
template <class Fn>
void for_rows(std::uint32_t width, std::uint32_t height, Fn&& fn) {
  const std::size_t row = std::size_t{width} * 3;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      fn(r.begin() * row, (r.end() - r.begin()) * row);
                    });
}

std::vector<float> to_floats(FinalPicture picture) {
  if (auto* f = std::get_if<std::vector<float>>(&picture)) return std::move(*f);
  const std::vector<std::uint16_t> s = to_samples16(picture);
  return std::vector<float>(s.begin(), s.end());
}

}  // namespace

std::uint16_t round_to_u16(float v) {
  std::uint16_t out;
  kernels::levels_from_floats(&v, &out, 1);
  return out;
}

std::vector<std::uint16_t> to_samples16(const FinalPicture& picture) {
  return std::visit(Overloaded{
                        [](const std::vector<std::uint16_t>& s) { return s; },
                        [](const std::vector<float>& f) {
                          std::vector<std::uint16_t> out(f.size());
                          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, f.size(), 1 << 16),
                                            [&](const tbb::blocked_range<std::size_t>& r) {
                                              for (std::size_t k = r.begin(); k != r.end(); ++k) {
                                                out[k] = round_to_u16(f[k]);
                                              }
                                            });
                          return out;
                        },
                        [](const AverageSums& a) {
                          // (sum + n/2) / n in integers; the sum is widened so the
                          // rounding term cannot wrap.
                          const std::uint64_t n = std::max<std::uint32_t>(a.count, 1);
                          std::vector<std::uint16_t> out(a.sums.size());
                          tbb::parallel_for(
                              tbb::blocked_range<std::size_t>(0, a.sums.size(), 1 << 16),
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

float comet_decay(std::uint32_t tail) {
  return std::pow(0.1f, 1.0f / static_cast<float>(std::max<std::uint32_t>(tail, 1)));
}

float javelin_centre(std::size_t frame_count) {
  return (static_cast<float>(std::max<std::size_t>(frame_count, 1)) - 1.0f) * 0.5f;
}

float javelin_weight(std::size_t frame_index, float centre) {
  return std::pow(0.1f,
                  std::fabs(static_cast<float>(frame_index) - centre) / std::max(centre, 1.0f));
}

Accumulator Accumulator::create(const StackSettings& settings, std::size_t frame_count,
                                std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height * 3;
  switch (settings.mode) {
    case BlendMode::comet:
      return Accumulator(Comet{std::vector<float>(n, 0.0f), comet_decay(settings.tail)}, width,
                         height);
    case BlendMode::javelin:
      return Accumulator(Javelin{std::vector<std::uint16_t>(n, 65535), std::vector<float>(n, 0.0f),
                                 javelin_centre(frame_count), false},
                         width, height);
    case BlendMode::average:
      return Accumulator(Average{std::vector<std::uint32_t>(n, 0), 0}, width, height);
    case BlendMode::lighten:
    default:
      return Accumulator(Lighten{std::vector<std::uint16_t>(n, 0)}, width, height);
  }
}

Accumulator Accumulator::resume(const StackSettings& settings, std::size_t frame_count,
                                FinalPicture picture, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{width} * height * 3;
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
      return Accumulator(Javelin{std::vector<std::uint16_t>(n, 65535),
                                 to_floats(std::move(picture)), javelin_centre(frame_count), false},
                         width, height);
    case BlendMode::average: {
      if (auto* a = std::get_if<AverageSums>(&picture)) {
        return Accumulator(Average{std::move(a->sums), a->count}, width, height);
      }
      const std::vector<std::uint16_t> s = to_samples16(picture);
      return Accumulator(Average{std::vector<std::uint32_t>(s.begin(), s.end()), 1}, width, height);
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
  return kModes[state_.index()];
}

void Accumulator::fold(std::span<const std::uint16_t> frame, std::size_t frame_index) {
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
  if (j == nullptr || j->second_pass) return;
  for_rows(width_, height_, [&](std::size_t first, std::size_t n) {
    for (std::size_t k = first; k < first + n; ++k) j->trail[k] = static_cast<float>(j->min[k]);
  });
  j->second_pass = true;
}

float Accumulator::value(std::size_t k) const {
  return std::visit(Overloaded{
                        [&](const Lighten& s) { return static_cast<float>(s.acc[k]); },
                        [&](const Comet& s) { return s.acc[k]; },
                        [&](const Javelin& s) { return s.trail[k]; },
                        [&](const Average& s) {
                          const std::uint32_t m = std::max<std::uint32_t>(s.count, 1);
                          const std::uint32_t numerator = s.sums[k] + m / 2;
                          return static_cast<float>(static_cast<double>(numerator) / m);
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
            kernels::levels_from_sums(s.sums.data() + first, out, count, s.count);
          },
      },
      state_);
}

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
