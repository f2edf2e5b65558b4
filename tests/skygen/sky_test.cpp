// The sky as rendered: rotation about the pole, the recorded truth, and the
// sensor's fixed defects.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "skygen/skygen_support.h"

namespace halvorn::skygen_test {
namespace {

struct Spot {
  double x = 0, y = 0;
};

// Brightest pixel within `radius` of (cx, cy), then the brightness-weighted
// centroid of its surroundings: the middle of a star's arc.
Spot find_star(const Picture& p, double cx, double cy, int radius) {
  int bx = -1, by = -1;
  double best = -1;
  for (int y = std::max(0, static_cast<int>(cy) - radius);
       y <= std::min(p.height - 1, static_cast<int>(cy) + radius); ++y) {
    for (int x = std::max(0, static_cast<int>(cx) - radius);
         x <= std::min(p.width - 1, static_cast<int>(cx) + radius); ++x) {
      if (p.luma(x, y) > best) {
        best = p.luma(x, y);
        bx = x;
        by = y;
      }
    }
  }
  double sx = 0, sy = 0, sw = 0;
  const int r = 9;
  for (int y = std::max(0, by - r); y <= std::min(p.height - 1, by + r); ++y) {
    for (int x = std::max(0, bx - r); x <= std::min(p.width - 1, bx + r); ++x) {
      double w = p.luma(x, y);
      if (w < 0.02 * best) continue;
      sx += w * x;
      sy += w * y;
      sw += w;
    }
  }
  return {sx / sw, sy / sw};
}

// Angle about the pole, counter-clockwise as seen (image y points down).
double angle_about(double px, double py, Spot s) { return std::atan2(-(s.y - py), s.x - px); }

TEST(Sky, RotationMeasuredOnABrightStarMatchesTheConfiguredOne) {
  auto dir = fresh_dir();
  const double rotation = 0.03, px = 150, py = -220;
  auto r = run_skygen({"-o",         dir.string(), "-n",      "5",  "-s",         "320x240",
                       "-f",         "png",        "--depth", "16", "--noise",    "0",
                       "--horizon",  "0",          "--hot",   "0",  "--warm",     "0",
                       "--vignette", "0",          "--sky",   "0",  "--glow",     "0",
                       "--stars",    "30",         "--seed",  "11", "--rotation", "0.03",
                       "--pole",     "150,-220",   "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto first = read_png(dir / "IMG_0001.PNG");
  auto last = read_png(dir / "IMG_0005.PNG");
  ASSERT_EQ(first.width, 320);

  // The brightest star well inside the first frame.
  Spot a = find_star(first, 160, 120, 100);
  ASSERT_GT(a.x, 20);
  ASSERT_LT(a.x, 300);
  // Where it should be four steps later, if the sky turns as configured.
  const double turn = 4 * rotation;
  double ox = a.x - px, oy = -(a.y - py);
  double ex = px + ox * std::cos(turn) - oy * std::sin(turn);
  double ey = py - (ox * std::sin(turn) + oy * std::cos(turn));
  ASSERT_GT(ex, 10);
  ASSERT_LT(ex, 310);
  Spot b = find_star(last, ex, ey, 12);

  double measured = angle_about(px, py, b) - angle_about(px, py, a);
  EXPECT_NEAR(measured, turn, 0.004);
  // The radius about the pole is kept: the star turns, it does not drift.
  EXPECT_NEAR(std::hypot(b.x - px, b.y - py), std::hypot(a.x - px, a.y - py), 0.6);
}

struct TruthCase {
  std::string name;
  std::vector<std::string> args;
  double pole_x, pole_y, rotation;
};

class Truth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(Truth, RecordsThePoleTheRotationAndTheShiftAtTheCentre) {
  const auto& c = GetParam();
  auto dir = fresh_dir();
  std::vector<std::string> args = {"-o", dir.string(), "-n", "2", "-s", "200x100", "--quiet"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = run_skygen(args);
  ASSERT_EQ(r.status, 0) << r.err;
  auto t = read_truth(dir);
  auto pole = numbers(t.at("pole_px"));
  ASSERT_EQ(pole.size(), 2u);
  EXPECT_NEAR(pole[0], c.pole_x, 1e-3);
  EXPECT_NEAR(pole[1], c.pole_y, 1e-3);
  EXPECT_NEAR(numbers(t.at("rotation_per_step_rad"))[0], c.rotation, 1e-9);
  // The centre moves along a chord of its circle about the pole.
  double radius = std::hypot(99.5 - c.pole_x, 49.5 - c.pole_y);
  double chord = 2 * radius * std::sin(std::abs(c.rotation) / 2);
  EXPECT_NEAR(numbers(t.at("sky_shift_px_per_step"))[0], chord, 1e-4);
  auto v = numbers(t.at("sky_shift_vector_px"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NEAR(std::hypot(v[0], v[1]), chord, 1e-4);
  // A chord of the circle about the pole: its projection on the radius is
  // -chord^2 / 2, and it turns the way the sky turns (counter-clockwise as
  // seen is positive in y-up terms).
  const double rx = 99.5 - c.pole_x, ry = 49.5 - c.pole_y;
  EXPECT_NEAR(v[0] * rx + v[1] * ry, -0.5 * chord * chord, 1e-3);
  const double cross = rx * -v[1] - -ry * v[0];
  EXPECT_EQ(cross > 0, c.rotation > 0);
}

constexpr double kSidereal = 7.2921159e-5;

INSTANTIATE_TEST_SUITE_P(
    Cases, Truth,
    ::testing::Values(
        TruthCase{"given", {"--pole", "30,-400", "--rotation", "0.01"}, 30, -400, 0.01},
        TruthCase{"inside_clockwise", {"--pole", "120,60", "--rotation", "-0.2"}, 120, 60, -0.2},
        // Sidereal rate over the interval; the pole straight above the centre
        // at focal x tan(90 - dec).
        TruthCase{"sidereal",
                  {"--interval", "20", "--exposure", "15", "--focal", "1000", "--dec", "60"},
                  99.5,
                  49.5 - 1000 * std::tan(std::numbers::pi / 6),
                  kSidereal * 20}),
    [](const auto& info) { return info.param.name; });

TEST(Sensor, HotPixelsAreIdenticalInEveryFrame) {
  auto dir = fresh_dir();
  auto r = run_skygen({"-o", dir.string(), "-n", "4", "-s", "160x120", "-f", "png", "--hot", "10",
                       "--warm", "6", "--flicker", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto hot = numbers(read_truth(dir).at("hot_pixels"));
  ASSERT_EQ(hot.size(), 20u);
  std::vector<Picture> frames;
  for (int i = 1; i <= 4; ++i)
    frames.push_back(read_png(dir / ("IMG_000" + std::to_string(i) + ".PNG")));
  int differing_neighbours = 0;
  for (std::size_t i = 0; i < hot.size(); i += 2) {
    int x = static_cast<int>(hot[i]), y = static_cast<int>(hot[i + 1]);
    EXPECT_GT(frames[0].luma(x, y), 100) << x << "," << y;
    int nx = x > 0 ? x - 1 : x + 1;
    for (int f = 1; f < 4; ++f) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(frames[f].at(x, y, c), frames[0].at(x, y, c)) << x << "," << y << " frame " << f;
        differing_neighbours += frames[f].at(nx, y, c) != frames[0].at(nx, y, c);
      }
    }
  }
  // The rest of the picture is not frozen: its noise changes from frame to frame.
  EXPECT_GT(differing_neighbours, 20);
}

}  // namespace
}  // namespace halvorn::skygen_test
