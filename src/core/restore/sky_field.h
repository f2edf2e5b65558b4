#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/restore/sky_measure.h"

namespace halvorn::core {

// Motion below this many pixels per step counts as no sky motion.
inline constexpr float kStillMotion = 0.05f;

// Clean motion field of the sky on the node grid, with the masks around static bright points.
// Immutable once built; queries may run on any number of threads.
class SkyField {
 public:
  // Fails when no node was measured at all.
  [[nodiscard]] static std::expected<SkyField, std::string> build(const MotionSamples& samples);

  // Motion (vx, vy) in pixels per capture step at a pixel position.
  std::pair<float, float> motion_at(float x, float y) const;
  // True when the grid cell holding (x, y) has no ground node at its corners.
  bool is_pure_sky(float x, float y) const;
  // motion_at and is_pure_sky for the pixels x = 0 .. width - 1 of row y, the same values as
  // asked one at a time, without searching the grid for every pixel.
  void motion_row(float y, std::size_t width, float* vx, float* vy) const;
  void pure_sky_row(float y, std::size_t width, std::uint8_t* pure) const;

  // Mask lookups at the half-resolution pixel (x / 2, y / 2); positions outside read unset.
  bool halo_at(std::int64_t x, std::int64_t y) const { return lookup(halo_mask_, x, y); }
  bool static_at(std::int64_t x, std::int64_t y) const { return lookup(static_mask_, x, y); }
  bool closing_at(std::int64_t x, std::int64_t y) const { return lookup(closing_mask_, x, y); }
  // True when static_at(x + dx, y + dy) holds for some dx, dy in {-2, 0, 2}: a static point
  // within reach of a sampling kernel at (x, y).
  bool static_near(std::int64_t x, std::int64_t y) const;
  // The three masks for the pixels x = 0 .. width - 1 of row y, as bits of one byte per pixel.
  static constexpr std::uint8_t kHaloBit = 1, kStaticBit = 2, kClosingBit = 4;
  void masks_row(std::int64_t y, std::size_t width, std::uint8_t* bits) const;

  float noise() const { return noise_; }
  double outlier_fraction() const { return outlier_fraction_; }
  std::uint64_t nx() const { return nx_; }
  std::uint64_t ny() const { return ny_; }
  std::uint64_t half_width() const { return wh_; }
  // Capture steps between the frames of the pairs the field was measured on.
  std::uint64_t measured_lag() const { return lag_; }

  // Per node, row-major.
  const std::vector<std::pair<float, float>>& node_vectors() const { return vectors_; }
  const std::vector<std::uint8_t>& validity() const { return valid_; }
  const std::vector<std::uint8_t>& ground_flags() const { return ground_; }
  const std::vector<std::uint8_t>& halo_mask() const { return halo_mask_; }
  const std::vector<std::uint8_t>& closing_mask() const { return closing_mask_; }
  int halo_radius() const { return halo_radius_; }
  int closing_radius() const { return closing_radius_; }

 private:
  bool lookup(const std::vector<std::uint8_t>& mask, std::int64_t x, std::int64_t y) const;
  // Lower corner index and fraction of the cell holding `v` along one axis.
  static std::pair<std::size_t, float> locate(const std::vector<float>& positions, float v);
  // The corners of cell (j, i) for the interpolation of the motion.
  struct Cell {
    float x00, x01, x10, x11, y00, y01, y10, y11;
    bool clamp;  // a corner is not valid: no extrapolation beyond the cell
    std::pair<float, float> at(float fx, float fy) const {
      if (clamp) {
        fx = std::clamp(fx, 0.0f, 1.0f);
        fy = std::clamp(fy, 0.0f, 1.0f);
      }
      const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
      const float top_x = lerp(x00, x01, fx);
      const float bottom_x = lerp(x10, x11, fx);
      const float top_y = lerp(y00, y01, fx);
      const float bottom_y = lerp(y10, y11, fx);
      return {lerp(top_x, bottom_x, fy), lerp(top_y, bottom_y, fy)};
    }
  };
  Cell cell(std::size_t j, std::size_t i) const;
  std::pair<float, float> motion_in_cell(std::size_t j, float fx, std::size_t i, float fy) const;
  // Calls run(j, begin, end) for the runs of pixels 0 .. width - 1 of a row that lie in
  // cell column j (past the last node: the last cell), in order.
  template <class Run>
  void for_cell_runs(std::size_t width, Run run) const;
  bool pure_in_cell(std::size_t j, float fx, std::size_t i, float fy) const;

  std::vector<std::pair<float, float>> vectors_;
  std::vector<float> xs_;
  std::vector<float> ys_;
  std::vector<std::uint8_t> valid_;
  std::vector<std::uint8_t> ground_;
  std::vector<std::uint8_t> halo_mask_;
  std::vector<std::uint8_t> static_mask_;
  std::vector<std::uint8_t> closing_mask_;
  // The static mask dilated by one, with a border of one on every side.
  std::vector<std::uint8_t> static_near_mask_;
  std::uint64_t nx_ = 0;
  std::uint64_t ny_ = 0;
  double outlier_fraction_ = 0;
  std::uint64_t wh_ = 0;
  float noise_ = 0;
  std::uint64_t lag_ = 0;
  int halo_radius_ = 0;
  int closing_radius_ = 0;
};

// Square dilation of a w x h byte mask by radius r (outside pixels count as unset).
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t w,
                                      std::size_t h, int r);
// Dilation by r followed by erosion by r (outside pixels count as set for the erosion).
std::vector<std::uint8_t> close_mask(std::span<const std::uint8_t> mask, std::size_t w,
                                     std::size_t h, int r);

}  // namespace halvorn::core
