#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "options.h"

namespace halvorn::skygen {

using Rgb = std::array<float, 3>;

// A star on the sky sphere, in polar coordinates about the pole at time 0
// (angle counter-clockwise as seen, i.e. with the image y axis flipped).
struct Star {
  double radius;
  double angle0;
  float flux;  // summed over its point spread, linear units
  Rgb colour;  // luminance 1
};

struct SensorPixel {
  int x;
  int y;
  Rgb level;  // linear; a hot pixel replaces the value, a warm one adds to it
  float raw;  // hot pixels in the mosaic: fraction of the white level
};

struct Window {
  int x0, y0, x1, y1;  // half-open
  Rgb level;
};

// A capture slot of the series: the frame's position, its capture time and
// its file name, and whether it is written to the series or left out.
struct Slot {
  int index;  // 0-based
  std::int64_t start_seconds;
  double start_offset;  // seconds after the first capture
  std::string name;
  bool gap;
};

// Everything that stays the same over the night, built once from the options.
struct Scene {
  Options options;
  int width = 0;
  int height = 0;
  double pole_x = 0;
  double pole_y = 0;
  double rotation_step = 0;  // radians per capture step, counter-clockwise as seen
  double omega = 0;          // radians per second

  std::vector<Star> stars;

  Rgb zenith{};                    // linear sky colour at the zenith
  Rgb glow{};                      // light pollution colour at its strongest
  std::vector<float> row_glow;     // per row, 0..1
  std::vector<float> column_town;  // per column, 0..1
  std::vector<float> vig_x, vig_y;
  // The same, laid out like an interleaved RGB row so the per-row composite
  // is a straight loop the compiler vectorises.
  std::vector<float> sky3;   // zenith colour times sky level
  std::vector<float> town3;  // glow colour times glow level times column_town
  std::vector<float> vig3;   // vig_x repeated per channel

  bool ground = false;
  std::vector<float> silhouette;      // per column, y of the ground's top edge
  int ground_top = 0;                 // first row any ground pixel touches
  std::vector<float> ground_texture;  // rows ground_top.., width each
  std::vector<Window> windows;
  std::vector<float> lit_texture;  // moonlit rocks and bushes, rows ground_top.., 0..1
  Rgb lit_colour{1.0f, 0.93f, 0.82f};
  bool flicker = false;
  double flicker_x = 0, flicker_y = 0, flicker_sigma = 1;

  std::vector<SensorPixel> hot;
  std::vector<SensorPixel> warm;

  std::vector<float> noise;  // see make_noise_run
  double full_well = 3000;   // electrons at saturation
  double read_noise = 4;     // electrons

  Rgb neutral{0.52f, 1.0f, 0.68f};  // camera response to white, for the mosaic
  int black_level = 512;
  int white_level = 16383;

  std::vector<Slot> slots;
};

Scene build_scene(const Options& options);

// Sky shift per step at the frame centre, pixels (dx, dy), from the rotation.
std::array<double, 2> centre_shift(const Scene& scene);

}  // namespace halvorn::skygen
