// The sky as rendered: rotation about the pole, the recorded truth, and the
// sensor's fixed defects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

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

TEST(Sky, StarsRunFromFaintToSaturatedWithFewBright) {
  auto dir = fresh_dir();
  auto r = run_skygen({"-o",    dir.string(), "-n",      "1", "-s",         "640x480",
                       "-f",    "png",        "--noise", "0", "--horizon",  "0",
                       "--hot", "0",          "--warm",  "0", "--vignette", "0",
                       "--sky", "0",          "--glow",  "0", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = read_png(dir / "IMG_0001.PNG");
  std::vector<double> peaks;
  for (int y = 1; y + 1 < p.height; ++y) {
    for (int x = 1; x + 1 < p.width; ++x) {
      double v = p.luma(x, y);
      if (v < 12) continue;
      bool top = true;
      for (int dy = -1; dy <= 1 && top; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx || dy) && p.luma(x + dx, y + dy) >= v) top = false;
        }
      }
      if (top) peaks.push_back(v);
    }
  }
  std::sort(peaks.begin(), peaks.end());
  ASSERT_GT(peaks.size(), 300u) << "hundreds of stars in a small frame";
  // Many faint: the median star is far below white…
  EXPECT_LT(peaks[peaks.size() / 2], 100);
  // …and a few bright ones clip, but only a few.
  std::size_t clipped = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) clipped += p.at(x, y, 1) == 255;
  }
  EXPECT_GT(clipped, 0u);
  EXPECT_LT(static_cast<double>(peaks.end() - std::lower_bound(peaks.begin(), peaks.end(), 200.0)),
            0.1 * peaks.size());
}

// Bilinear sample of the green channel.
double green_at(const Picture& p, double x, double y) {
  int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  double tx = x - ix, ty = y - iy;
  auto g = [&](int a, int b) { return static_cast<double>(p.at(a, b, 1)); };
  return (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
         (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
}

TEST(Sky, MilkyWayTurnsWithTheStars) {
  // Nothing but the Milky Way, the pole at the centre, a big turn per step:
  // frame 2 must be frame 1 turned counter-clockwise (as seen) by that turn.
  auto dir = fresh_dir();
  const double turn = 0.3, c = 99.5;
  auto r = run_skygen({"-o",         dir.string(), "-n",          "2",   "-s",      "200x200",
                       "-f",         "png",        "--depth",     "16",  "--stars", "0",
                       "--noise",    "0",          "--horizon",   "0",   "--hot",   "0",
                       "--warm",     "0",          "--vignette",  "0",   "--sky",   "0",
                       "--glow",     "0",          "--milky-way", "0.3", "--pole",  "99.5,99.5",
                       "--rotation", "0.3",        "--exposure",  "1",   "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto a = read_png(dir / "IMG_0001.PNG");
  auto b = read_png(dir / "IMG_0002.PNG");
  // Mean difference between frame 2 and frame 1 turned by `angle`.
  auto mismatch = [&](double angle) {
    double sum = 0, level = 0;
    int n = 0;
    for (int y = 20; y < 180; y += 3) {
      for (int x = 20; x < 180; x += 3) {
        double dx = x - c, dy = -(y - c);
        if (std::hypot(dx, dy) > 75) continue;
        // Where this bit of sky was one step earlier.
        double ox = dx * std::cos(-angle) - dy * std::sin(-angle);
        double oy = dx * std::sin(-angle) + dy * std::cos(-angle);
        sum += std::abs(b.at(x, y, 1) - green_at(a, c + ox, c - oy));
        level += b.at(x, y, 1);
        ++n;
      }
    }
    return sum / level;
  };
  ASSERT_GT(mismatch(0), 0.05) << "the band must show structure for this to mean anything";
  EXPECT_LT(mismatch(turn), 0.035);
  EXPECT_GT(mismatch(-turn), 5 * mismatch(turn));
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

struct TransientCase {
  std::string name;
  std::vector<std::string> args;
  std::set<int> touched;  // captures that must change; the others must not
};

class Transients : public ::testing::TestWithParam<TransientCase> {};

TEST_P(Transients, AppearOnlyInTheChosenCaptures) {
  const auto& c = GetParam();
  auto dir = fresh_dir();
  std::vector<std::string> base = {"-n", "5", "-s", "160x120", "-f", "png", "--quiet"};
  auto plain = base, with = base;
  plain.insert(plain.end(), {"-o", (dir / "plain").string()});
  with.insert(with.end(), {"-o", (dir / "with").string()});
  with.insert(with.end(), c.args.begin(), c.args.end());
  ASSERT_EQ(run_skygen(plain).status, 0);
  ASSERT_EQ(run_skygen(with).status, 0);
  for (int i = 1; i <= 5; ++i) {
    std::string name = "IMG_000" + std::to_string(i) + ".PNG";
    bool same = read_file(dir / "plain" / name) == read_file(dir / "with" / name);
    EXPECT_EQ(same, !c.touched.contains(i)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Transients,
                         ::testing::Values(TransientCase{"satellite", {"--satellite", "2"}, {2}},
                                           TransientCase{"planes", {"--plane", "1,4"}, {1, 4}},
                                           TransientCase{"clouds", {"--clouds", "2-3"}, {2, 3}},
                                           TransientCase{
                                               "flicker", {"--flicker"}, {1, 2, 3, 4, 5}}),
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

TEST(HarderNights, SpeedSetsTheCentreShiftAndABumpMovesTheWholePicture) {
  auto dir = fresh_dir();
  // No turn and no noise: the frames differ only where the camera was knocked, from the
  // middle capture on, by (5, 2) pixels.
  auto r = run_skygen({"-o", dir.string(), "-n", "4", "-s", "160x120", "-f", "png", "--rotation",
                       "0", "--noise", "0", "--bump", "5,2", "--lit-ground", "0.3", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture before = read_png(dir / "IMG_0002.PNG");
  const Picture after = read_png(dir / "IMG_0003.PNG");
  EXPECT_EQ(read_png(dir / "IMG_0001.PNG").luma(80, 60), before.luma(80, 60));
  int same = 0, total = 0;
  for (int y = 0; y + 2 < 120; ++y) {
    for (int x = 0; x + 5 < 160; ++x) {
      same += after.at(x + 5, y + 2, 1) == before.at(x, y, 1);
      ++total;
    }
  }
  EXPECT_EQ(same, total);
  // The moonlit ground is brighter than the night sky above it.
  EXPECT_GT(before.luma(80, 115), 2 * before.luma(80, 10));

  auto fast = fresh_dir();
  r = run_skygen(
      {"-o", fast.string(), "-n", "2", "-s", "160x120", "-f", "png", "--speed", "7.5", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(numbers(read_truth(fast).at("sky_shift_px_per_step")).at(0), 7.5, 1e-6);
}

}  // namespace
}  // namespace halvorn::skygen_test
