#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/stack/stack_settings.h"

namespace halvorn::core {

// Sums of an average stack with the number of frames summed. The sums are
// 64-bit: 32 bits hold only 65537 full-scale frames, and a long night (or a
// restored one) goes past that.
struct AverageSums {
  std::vector<std::uint64_t> sums;
  std::uint64_t count = 0;
  bool operator==(const AverageSums&) const = default;
};

// The contents of an accumulator at the end of a run: 16-bit samples
// (lighten), float samples (comet, javelin) or sums (average).
using FinalPicture = std::variant<std::vector<std::uint16_t>, std::vector<float>, AverageSums>;

// Float to 16 bits: nearest, halves away from zero, clamped to 0..65535.
std::uint16_t round_to_u16(float v);

// 16-bit samples of a final picture, as finish() takes them before calm
// blending: floats rounded and clamped, sums averaged with rounding.
std::vector<std::uint16_t> to_samples16(const FinalPicture& picture);

// Single-precision constants of the modes.
float comet_decay(std::uint32_t tail);                        // 0.1^(1 / max(tail, 1))
float javelin_centre(std::size_t frame_count);                // (max(N, 1) - 1) * 0.5
float javelin_weight(std::size_t frame_index, float centre);  // 0.1^(|i - c| / max(c, 1))

// Elementwise fold kernels over contiguous samples (blend_kernels.cpp), each
// compiled for every processor target and chosen at run time. Call them once
// per block of rows, never per sample: the choice costs an indirect call.
namespace kernels {
void lighten(std::uint16_t* acc, const std::uint16_t* frame, std::size_t n);
void comet(float* acc, const std::uint16_t* frame, std::size_t n, float decay);
void average(std::uint64_t* sums, const std::uint16_t* frame, std::size_t n);
void javelin_first(std::uint16_t* min, float* trail, const std::uint16_t* frame, std::size_t n);
void javelin_second(const std::uint16_t* min, float* trail, const std::uint16_t* frame,
                    std::size_t n, float weight);
// Samples as 16-bit levels: floats rounded half away from zero and clamped;
// sums as (sum + count/2) / count in floating point, rounded likewise.
void levels_from_floats(const float* values, std::uint16_t* out, std::size_t n);
void levels_from_sums(const std::uint64_t* sums, std::uint16_t* out, std::size_t n,
                      std::uint64_t count);
// sums[k] += levels[k]: the per-sample row additions of a preview block.
void add_levels(std::uint32_t* sums, const std::uint16_t* levels, std::size_t n);
}  // namespace kernels

// The running picture of a stack. Folds split the buffers into rows and run
// the rows in parallel on the TBB pool.
class Accumulator {
 public:
  // Initial values of the mode: lighten 0, comet 0.0, javelin minimum 65535
  // and trail 0.0 in its first pass, average sums 0 with count 0.
  // frame_count is the number of frames in the source (javelin's centre).
  static Accumulator create(const StackSettings& settings, std::size_t frame_count,
                            std::uint32_t width, std::uint32_t height);
  // Continue from an earlier final picture of the same size, converted to
  // what the mode keeps.
  static Accumulator resume(const StackSettings& settings, std::size_t frame_count,
                            FinalPicture picture, std::uint32_t width, std::uint32_t height);

  BlendMode mode() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t sample_count() const { return std::size_t{width_} * height_ * 3; }

  // Folds frame `frame_index` of the source; frame holds sample_count() samples.
  void fold(std::span<const std::uint16_t> frame, std::size_t frame_index);

  // Javelin: whether the second pass has begun, and the switch to it (the
  // trail restarts from the minimum). No effect in other modes.
  bool in_second_pass() const;
  void begin_second_pass();

  // Value of sample k as previews show it.
  float value(std::size_t k) const;
  // Values of samples [first, first + count) rounded and clamped to 16 bits.
  void levels(std::size_t first, std::size_t count, std::uint16_t* out) const;

  FinalPicture into_final() &&;

 private:
  struct Lighten {
    std::vector<std::uint16_t> acc;
  };
  struct Comet {
    std::vector<float> acc;
    float decay = 1.0f;
  };
  struct Javelin {
    std::vector<std::uint16_t> min;
    std::vector<float> trail;
    float centre = 0.0f;
    bool second_pass = false;
  };
  struct Average {
    std::vector<std::uint64_t> sums;
    std::uint64_t count = 0;
  };

  Accumulator(std::variant<Lighten, Comet, Javelin, Average> state, std::uint32_t width,
              std::uint32_t height)
      : state_(std::move(state)), width_(width), height_(height) {}

  std::variant<Lighten, Comet, Javelin, Average> state_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace halvorn::core
