#include "scene.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "random.h"
#include "render.h"

namespace halvorn::skygen {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSiderealRate = 7.2921159e-5;  // radians per second (15.04"/s)

enum Purpose : std::uint64_t {
  kStars = 1,
  kGround,
  kTrees,
  kWindows,
  kSensor,
  kTown,
  kTexture,
  kLit,
  kJitter,
};

Rgb normalised(Rgb c) {
  float lum = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  return {c[0] / lum, c[1] / lum, c[2] / lum};
}

// Smooth lattice noise in [0, 1], for the ground's texture.
double value_noise(std::uint64_t seed, double x, double y) {
  double fx = std::floor(x), fy = std::floor(y);
  auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  double tx = x - fx, ty = y - fy;
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  auto at = [&](std::int64_t a, std::int64_t b) {
    return unit(
        key(seed, static_cast<std::uint64_t>(a) * 0x9E3779B1ULL ^ static_cast<std::uint64_t>(b)));
  };
  double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

void place_stars(Scene& s) {
  const Options& o = s.options;
  const double margin = 6 * o.psf + 3;
  const double x0 = -margin, y0 = -margin, x1 = s.width - 1 + margin, y1 = s.height - 1 + margin;
  const double px = s.pole_x, py = s.pole_y;

  // Radii of the frame as seen from the pole.
  double nx = std::clamp(px, x0, x1), ny = std::clamp(py, y0, y1);
  double r_min = std::hypot(px - nx, py - ny);
  double r_max = 0;
  const double cx[4] = {x0, x1, x0, x1}, cy[4] = {y0, y0, y1, y1};
  for (int i = 0; i < 4; ++i) r_max = std::max(r_max, std::hypot(cx[i] - px, cy[i] - py));

  // Angles the frame spans, then widened by the sky's turn over the night so
  // every star that crosses the frame at any time exists.
  bool inside = r_min == 0;
  double lo = -kPi, hi = kPi;
  if (!inside) {
    double mid = std::atan2(-((y0 + y1) / 2 - py), (x0 + x1) / 2 - px);
    lo = hi = mid;
    for (int i = 0; i < 4; ++i) {
      double a = std::atan2(-(cy[i] - py), cx[i] - px);
      double d = std::remainder(a - mid, 2 * kPi);
      lo = std::min(lo, mid + d);
      hi = std::max(hi, mid + d);
    }
    double turn = s.omega * ((o.count - 1) * o.interval + o.exposure);
    if (turn >= 0) {
      lo -= turn;
    } else {
      hi -= turn;
    }
    if (hi - lo >= 2 * kPi) {
      lo = -kPi;
      hi = kPi;
    }
  }
  const double density =
      o.stars ? static_cast<double>(*o.stars) / (static_cast<double>(s.width) * s.height)
              : 1.0 / 300.0;
  const double area = 0.5 * (hi - lo) * (r_max * r_max - r_min * r_min);
  const auto n = static_cast<std::size_t>(std::min(density * area, 5.0e6));

  // Flux: many faint, few bright. Cumulative counts grow by about a factor of
  // ten per factor of ten in faintness; the faintest sit just above the noise.
  const double f_min = 0.022 * (o.psf * o.psf) / (0.9 * 0.9);
  const double f_max = f_min * 2500;
  Rng rng(o.seed, kStars);
  s.stars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Star st;
    st.radius = std::sqrt(r_min * r_min + rng.uniform() * (r_max * r_max - r_min * r_min));
    st.angle0 = lo + rng.uniform() * (hi - lo);
    double u = 1.0 - rng.uniform();
    st.flux = static_cast<float>(std::min(f_max, f_min / u));
    // Mild colours, from blue-white through white to orange.
    double t = rng.uniform();
    t = t * t * (3 - 2 * t);
    Rgb blue{0.84f, 0.92f, 1.0f}, orange{1.0f, 0.80f, 0.60f};
    Rgb c;
    for (int k = 0; k < 3; ++k) c[k] = blue[k] + static_cast<float>(t) * (orange[k] - blue[k]);
    st.colour = normalised(c);
    s.stars.push_back(st);
  }
}

void shape_ground(Scene& s) {
  const Options& o = s.options;
  const int w = s.width, h = s.height;
  const double horizon = o.horizon * h;
  Rng rng(o.seed, kGround);
  double p1 = rng.uniform(0, 2 * kPi), p2 = rng.uniform(0, 2 * kPi), p3 = rng.uniform(0, 2 * kPi);
  s.silhouette.resize(w);
  for (int x = 0; x < w; ++x) {
    double t = 2 * kPi * x / w;
    double hills = h * (0.022 * std::sin(1.3 * t + p1) + 0.012 * std::sin(3.1 * t + p2) +
                        0.005 * std::sin(9.7 * t + p3));
    s.silhouette[x] = static_cast<float>(horizon - hills);
  }
  // Trees: ragged triangles standing on the hills.
  Rng trees(o.seed, kTrees);
  int n_trees = std::max(2, w / 70);
  for (int i = 0; i < n_trees; ++i) {
    double xc = trees.uniform(0, w);
    double half = trees.uniform(0.003, 0.009) * w + 1;
    double tall = trees.uniform(0.015, 0.06) * h;
    for (int x = std::max(0, static_cast<int>(xc - half));
         x < std::min(w, static_cast<int>(xc + half) + 1); ++x) {
      double f = 1 - std::abs(x - xc) / half;
      if (f <= 0) continue;
      // Branch tiers make the outline ragged rather than a clean triangle.
      double tier = 0.75 + 0.25 * std::abs(std::sin(f * 9 + i));
      double jag = 0.08 * unit(key(o.seed, kTrees, static_cast<std::uint64_t>(x) * 131 + i));
      float top = static_cast<float>(horizon - tall * f * tier * (1 - jag));
      // The tree stands on the local ground.
      float base = s.silhouette[x];
      s.silhouette[x] = std::min(base, top - static_cast<float>(horizon) + base);
    }
  }
  for (int x = 0; x < w; ++x) {
    s.silhouette[x] += static_cast<float>(0.6 * (unit(key(o.seed, kGround, x + 17)) - 0.5));
    s.silhouette[x] = std::clamp(s.silhouette[x], 1.0f, static_cast<float>(h));
  }
  float top = *std::min_element(s.silhouette.begin(), s.silhouette.end());
  s.ground_top = std::clamp(static_cast<int>(std::floor(top - 1)), 0, h);

  // A faint static texture so the ground is not a flat fill: lattice noise on
  // a coarse grid, interpolated, which is all the detail a dark ground shows.
  int rows = h - s.ground_top;
  s.ground_texture.assign(static_cast<std::size_t>(rows) * w, 1.0f);
  const double scale = std::max(4.0, w / 160.0);
  const int step = std::max(1, static_cast<int>(scale / 6));
  const int gw = w / step + 2, gh = rows / step + 2;
  std::vector<float> grid(static_cast<std::size_t>(gw) * gh);
  tbb::parallel_for(0, gh, [&](int j) {
    double y = s.ground_top + static_cast<double>(j) * step;
    for (int i = 0; i < gw; ++i) {
      double x = static_cast<double>(i) * step;
      double v = 0.6 * value_noise(o.seed ^ kTexture, x / scale, y / scale) +
                 0.4 * value_noise(o.seed ^ (kTexture + 1), x / (scale / 3), y / (scale / 3));
      grid[static_cast<std::size_t>(j) * gw + i] = static_cast<float>(0.55 + 0.9 * v);
    }
  });
  tbb::parallel_for(0, rows, [&](int r) {
    const int j = r / step;
    const float ty = static_cast<float>(r - j * step) / step;
    const float* g0 = grid.data() + static_cast<std::size_t>(j) * gw;
    const float* g1 = g0 + gw;
    float* dst = s.ground_texture.data() + static_cast<std::size_t>(r) * w;
    for (int x = 0; x < w; ++x) {
      const int i = x / step;
      const float tx = static_cast<float>(x - i * step) / step;
      float a = g0[i] + (g0[i + 1] - g0[i]) * tx;
      float b = g1[i] + (g1[i + 1] - g1[i]) * tx;
      dst[x] = a + (b - a) * ty;
    }
  });

  if (o.lit_ground > 0) {
    // Moonlit rocks and bushes: fine lattice noise over a coarser one, with hard-edged
    // bright patches, so every part of the ground has detail a block match can lock on to.
    s.lit_texture.assign(static_cast<std::size_t>(rows) * w, 0.0f);
    const double fine = std::max(2.5, w / 640.0), coarse = 4 * fine;
    tbb::parallel_for(0, rows, [&](int r) {
      const double y = s.ground_top + r;
      float* dst = s.lit_texture.data() + static_cast<std::size_t>(r) * w;
      for (int x = 0; x < w; ++x) {
        const double a = value_noise(o.seed ^ kLit, x / fine, y / fine);
        const double b = value_noise(o.seed ^ (kLit + 1), x / coarse, y / coarse);
        const double rock = b > 0.55 ? 1.0 : 0.35;
        dst[x] = static_cast<float>(rock * (0.25 + 0.75 * a * a));
      }
    });
  }

  // Lit windows: small warm rectangles some way below the skyline.
  Rng win(o.seed, kWindows);
  int ww = std::max(2, w / 320), wh = std::max(2, static_cast<int>(std::lround(1.4 * w / 320)));
  for (int i = 0; i < o.windows; ++i) {
    int x0 = static_cast<int>(win.uniform(0.05, 0.95) * (w - ww));
    double below = win.uniform(0.01, 0.06) * h + 2;
    int y0 = static_cast<int>(s.silhouette[x0] + below);
    float warmth = static_cast<float>(win.uniform(0.15, 0.45));
    if (y0 + wh > h - 1) continue;
    s.windows.push_back({x0, y0, x0 + ww, y0 + wh, {warmth, warmth * 0.72f, warmth * 0.38f}});
  }
  if (o.flicker) {
    s.flicker = true;
    s.flicker_x = win.uniform(0.15, 0.85) * w;
    int fx = std::clamp(static_cast<int>(s.flicker_x), 0, w - 1);
    s.flicker_y = std::min(h - 2.0, s.silhouette[fx] + 0.02 * h + 2);
    s.flicker_sigma = std::max(1.5, w / 300.0);
  }
}

void place_sensor_defects(Scene& s) {
  const Options& o = s.options;
  Rng rng(o.seed, kSensor);
  std::set<std::pair<int, int>> used;
  auto pick = [&](int n, bool hot, std::vector<SensorPixel>& out) {
    for (int i = 0; i < n && used.size() < static_cast<std::size_t>(s.width) * s.height; ++i) {
      SensorPixel p;
      do {
        p.x = std::min(s.width - 1, static_cast<int>(rng.uniform() * s.width));
        p.y = std::min(s.height - 1, static_cast<int>(rng.uniform() * s.height));
      } while (!used.insert({p.x, p.y}).second);
      float base = static_cast<float>(hot ? rng.uniform(0.55, 1.0) : rng.uniform(0.02, 0.08));
      // Defects are tinted by the colour filter they sit under.
      int tint = static_cast<int>(rng.uniform() * 3);
      for (int k = 0; k < 3; ++k) p.level[k] = k == tint ? base : base * 0.55f;
      p.raw = static_cast<float>(hot ? rng.uniform(0.5, 1.0) : rng.uniform(0.02, 0.08));
      out.push_back(p);
    }
  };
  pick(o.hot, true, s.hot);
  pick(o.warm, false, s.warm);
  auto by_row = [](const SensorPixel& a, const SensorPixel& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  };
  std::sort(s.hot.begin(), s.hot.end(), by_row);
  std::sort(s.warm.begin(), s.warm.end(), by_row);
}

std::string extension(const Options& o) {
  switch (o.format) {
    case FileFormat::kJpeg:
      return ".JPG";
    case FileFormat::kPng:
      return ".PNG";
    case FileFormat::kTiff:
      return ".TIF";
    case FileFormat::kBmp:
      return ".BMP";
    case FileFormat::kDng:
      return ".DNG";
  }
  return "";
}

}  // namespace

Scene build_scene(const Options& o) {
  Scene s;
  s.options = o;
  s.width = o.width;
  s.height = o.height;

  const bool south = o.declination < 0;
  if (o.pole_x && o.pole_y) {
    s.pole_x = *o.pole_x;
    s.pole_y = *o.pole_y;
  } else {
    double f = o.focal.value_or(0.9 * o.width);
    double d = std::min(1e7, f * std::tan((90.0 - std::abs(o.declination)) * kPi / 180.0));
    s.pole_x = (o.width - 1) / 2.0;
    s.pole_y = (o.height - 1) / 2.0 - d;
  }
  s.rotation_step = o.rotation.value_or((south ? -1.0 : 1.0) * kSiderealRate * o.interval);
  if (o.speed) {
    // The turn that moves the frame centre by the asked distance along its circle.
    const double r = std::hypot((o.width - 1) / 2.0 - s.pole_x, (o.height - 1) / 2.0 - s.pole_y);
    if (r > 1)
      s.rotation_step =
          (s.rotation_step < 0 ? -1.0 : 1.0) * 2 * std::asin(std::min(1.0, *o.speed / (2 * r)));
  }
  s.omega = s.rotation_step / o.interval;

  s.zenith = normalised({0.55f, 0.70f, 1.0f});
  s.glow = normalised({1.0f, 0.70f, 0.42f});
  const double horizon = o.horizon > 0 ? o.horizon * o.height : o.height;
  s.row_glow.resize(o.height);
  for (int y = 0; y < o.height; ++y) {
    double above = std::max(0.0, horizon - y);
    s.row_glow[y] = static_cast<float>(std::exp(-above / (0.28 * o.height)));
  }
  Rng town(o.seed, kTown);
  double town_x = town.uniform(0.2, 0.8) * o.width;
  s.column_town.resize(o.width);
  for (int x = 0; x < o.width; ++x) {
    double d = (x - town_x) / (0.35 * o.width);
    s.column_town[x] = static_cast<float>(0.55 + 0.45 * std::exp(-d * d));
  }
  // Vignetting as 1 - V * rho^2, rho the distance from the centre over the
  // half diagonal; split by axis so a row costs one addition per pixel.
  double half_diag2 = (o.width * o.width + o.height * o.height) / 4.0;
  s.vig_x.resize(o.width);
  s.vig_y.resize(o.height);
  for (int x = 0; x < o.width; ++x) {
    double d = x - (o.width - 1) / 2.0;
    s.vig_x[x] = static_cast<float>(o.vignette * d * d / half_diag2);
  }
  for (int y = 0; y < o.height; ++y) {
    double d = y - (o.height - 1) / 2.0;
    s.vig_y[y] = static_cast<float>(o.vignette * d * d / half_diag2);
  }

  s.sky3.resize(static_cast<std::size_t>(o.width) * 3);
  s.town3.resize(s.sky3.size());
  s.vig3.resize(s.sky3.size());
  for (int x = 0; x < o.width; ++x) {
    for (int c = 0; c < 3; ++c) {
      s.sky3[3 * x + c] = static_cast<float>(s.zenith[c] * o.sky);
      s.town3[3 * x + c] = static_cast<float>(s.glow[c] * o.glow * s.column_town[x]);
      s.vig3[3 * x + c] = s.vig_x[x];
    }
  }

  s.full_well = 3000.0 * 3200.0 / o.iso;
  s.read_noise = 4.0;

  // Long enough that rows seldom share stretches of noise: half a frame's
  // samples, within 1 Mi and 16 Mi deviates (4 to 64 MB).
  std::size_t want = static_cast<std::size_t>(o.width) * o.height * 3 / 2;
  std::size_t length = std::size_t{1} << 20;
  while (length < want && length < (std::size_t{1} << 24)) length <<= 1;
  s.noise = make_noise_run(length, o.seed);

  place_stars(s);
  if (o.horizon > 0) {
    s.ground = true;
    shape_ground(s);
  }
  place_sensor_defects(s);

  std::set<int> gaps(o.gaps.begin(), o.gaps.end());
  if (o.drop) {
    for (int k = 1; k < o.count - 1; ++k) {
      if (k % o.drop->period >= o.drop->period - o.drop->length) gaps.insert(k + 1);
    }
  }
  const std::string ext = extension(o);
  for (int k = 0; k < o.count; ++k) {
    Slot slot;
    slot.index = k;
    slot.start_offset = k * o.interval;
    if (o.jitter > 0 && k > 0) {
      slot.start_offset += o.jitter * o.interval * (2 * unit(key(o.seed, kJitter, k)) - 1);
    }
    slot.start_seconds = o.start + static_cast<std::int64_t>(std::floor(slot.start_offset));
    slot.name = fmt::format("{}{:04}{}", o.prefix, o.first_number + k, ext);
    slot.gap = gaps.contains(k + 1);
    s.slots.push_back(slot);
  }
  return s;
}

std::array<double, 2> centre_shift(const Scene& s) {
  // A point at angle a about the pole moves to angle a + step: rotate the
  // centre's offset from the pole (in y-up terms) and take the difference.
  double cx = (s.width - 1) / 2.0 - s.pole_x;
  double cy = -((s.height - 1) / 2.0 - s.pole_y);
  double c = std::cos(s.rotation_step), sn = std::sin(s.rotation_step);
  double nx = cx * c - cy * sn, ny = cx * sn + cy * c;
  return {nx - cx, -(ny - cy)};
}

}  // namespace halvorn::skygen
