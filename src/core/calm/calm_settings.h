#pragma once

#include <optional>
#include <vector>

namespace halvorn::core {

// A painted calm region: a polyline brushed with a round brush, in pixels of
// the reference frame (x = column, y = row).
struct CalmStroke {
  struct Point {
    float x = 0;
    float y = 0;
  };
  std::vector<Point> points;
  float radius = 0;  // pixels
};

struct CalmSettings {
  std::optional<float> horizon;  // fraction of the frame height from the top
  std::vector<CalmStroke> strokes;
  std::vector<float> softness;  // per stroke; a stroke without an entry uses 0.3
};

}  // namespace halvorn::core
