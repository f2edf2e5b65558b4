#pragma once

// The camera behind the DNG mosaic: its colour filter pattern and how each
// filter responds to the scene's linear sRGB light.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorn::skygen {

// A colour filter pattern, cells row by row: 0 red, 1 green, 2 blue.
struct Cfa {
  int width = 2, height = 2;
  std::array<std::uint8_t, 36> cells{0, 1, 1, 2};

  int colour(int x, int y) const { return cells[(y % height) * width + x % width]; }
};

// "rggb", "bggr", "grbg", "gbrg" (the four Bayer phases) or "xtrans" (a 6 x 6
// pattern in the manner of Fujifilm's sensors); none for other names.
inline std::optional<Cfa> cfa_named(std::string_view name) {
  auto bayer = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Cfa p;
    p.cells = {a, b, c, d};
    return p;
  };
  if (name == "rggb") return bayer(0, 1, 1, 2);
  if (name == "bggr") return bayer(2, 1, 1, 0);
  if (name == "grbg") return bayer(1, 0, 2, 1);
  if (name == "gbrg") return bayer(1, 2, 0, 1);
  if (name == "xtrans") {
    Cfa p;
    p.width = p.height = 6;
    p.cells = {1, 1, 0, 1, 1, 2,  //
               1, 1, 2, 1, 1, 0,  //
               2, 0, 1, 0, 2, 1,  //
               1, 1, 2, 1, 1, 0,  //
               1, 1, 0, 1, 1, 2,  //
               0, 2, 1, 2, 0, 1};
    return p;
  }
  return std::nullopt;
}

// Each filter lets some of the neighbouring colours through, as real ones
// do: camera channel c sees sum_k kCrosstalk[c][k] * linear sRGB k. Rows
// sum to 1, so grey stays grey before the white balance.
inline constexpr float kCrosstalk[3][3] = {
    {0.80f, 0.17f, 0.03f},
    {0.10f, 0.80f, 0.10f},
    {0.02f, 0.18f, 0.80f},
};

inline float filter_response(int c, const float* rgb) {
  return kCrosstalk[c][0] * rgb[0] + kCrosstalk[c][1] * rgb[1] + kCrosstalk[c][2] * rgb[2];
}

}  // namespace halvorn::skygen
