#include "render.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mosaic.h"
#include "random.h"

namespace halvorn::skygen {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kBand = 16;  // rows per drawing band

enum Purpose : std::uint64_t {
  kNoise = 101,
  kSatellite,
  kPlane,
  kFlicker,
  kClouds,
  kMilkyWay,
};

// Inverse of the standard normal distribution (Acklam's rational
// approximation, then one Newton step on erfc).
double inverse_normal(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  double x;
  if (p < 0.02425) {
    double q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p > 1 - 0.02425) {
    double q = std::sqrt(-2 * std::log(1 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else {
    double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
  double u = e * std::sqrt(2 * kPi) * std::exp(x * x / 2);
  return x - u / (1 + x * u / 2);
}

// 65536 equally likely normal deviates: one 16-bit slice of a hash is one
// Gaussian sample, so a pixel's three channels cost one hash.
const std::vector<float>& normal_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = static_cast<float>(inverse_normal((i + 0.5) / 65536.0));
    return t;
  }();
  return table;
}

double srgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// Display encoding. 16-bit samples come from linear light quantised to 16
// bits; 8-bit ones from its square root quantised to 12 bits, which is finer
// than 16 linear bits in the shadows and keeps the table in the L1 cache.
constexpr int kRootSteps = 4095;
struct ToneTables {
  std::vector<std::uint8_t> to8;
  std::vector<std::uint16_t> to16;
};
const ToneTables& tone_tables() {
  static const ToneTables tables = [] {
    ToneTables t;
    t.to8.resize(kRootSteps + 1);
    t.to16.resize(65536);
    for (int i = 0; i <= kRootSteps; ++i) {
      double r = static_cast<double>(i) / kRootSteps;
      t.to8[i] = static_cast<std::uint8_t>(std::lround(srgb(r * r) * 255));
    }
    for (int i = 0; i < 65536; ++i) {
      t.to16[i] = static_cast<std::uint16_t>(std::lround(srgb(i / 65535.0) * 65535));
    }
    return t;
  }();
  return tables;
}

// A run of point-spread samples drawn with one width and colour: a star's
// arc, or a streak.
struct Path {
  std::uint32_t first;
  std::uint32_t count;
  float flux;  // per sample, before the sample's own weight
  float sigma;
  int radius;
  Rgb colour;
  float y_lo, y_hi;
};

// How far a point spread of this flux and width is drawn: out to where it
// falls below a tenth of a grey level's worth of light, within the buffers
// of draw_band.
constexpr int kMaxRadius = 250;
int reach_of(double flux, double sigma) {
  double peak = flux / (2 * kPi * sigma * sigma);
  double reach = sigma * std::sqrt(2 * std::log(std::max(1.01, peak / 2e-4)));
  return std::min(
      {static_cast<int>(std::ceil(reach)), static_cast<int>(8 * sigma) + 2, kMaxRadius});
}

struct Drawing {
  std::vector<float> xs, ys, ws;
  std::vector<Path> paths;

  void add_sample(double x, double y, double w) {
    xs.push_back(static_cast<float>(x));
    ys.push_back(static_cast<float>(y));
    ws.push_back(static_cast<float>(w));
  }
  // Closes a path over the samples added since `first`.
  void close(std::uint32_t first, double flux, double sigma, Rgb colour) {
    auto count = static_cast<std::uint32_t>(xs.size()) - first;
    if (count == 0) return;
    const int radius = reach_of(flux, sigma);
    float lo = ys[first], hi = ys[first];
    for (std::uint32_t i = first; i < first + count; ++i) {
      lo = std::min(lo, ys[i]);
      hi = std::max(hi, ys[i]);
    }
    paths.push_back({first, count, static_cast<float>(flux), static_cast<float>(sigma), radius,
                     colour, lo - radius, hi + radius});
  }
};

void add_stars(const Scene& s, double t0, Drawing& d) {
  const double exposure = s.options.exposure;
  const double sigma = s.options.psf;
  const double w = s.width, h = s.height;
  for (const Star& st : s.stars) {
    double a0 = st.angle0 + s.omega * t0;
    double sweep = s.omega * exposure;
    double arc = std::abs(sweep) * st.radius;
    double mid = a0 + sweep / 2;
    double mx = s.pole_x + st.radius * std::cos(mid), my = s.pole_y - st.radius * std::sin(mid);
    double reach = arc / 2 + 8 * sigma + 4;
    if (mx < -reach || my < -reach || mx > w + reach || my > h + reach) continue;
    // Gaussians spaced 1.2 sigma apart sum to a line smooth to a few parts in
    // ten thousand.
    int n = std::clamp(static_cast<int>(std::ceil(arc / (1.2 * sigma))), 1, 20000);
    auto first = static_cast<std::uint32_t>(d.xs.size());
    for (int i = 0; i < n; ++i) {
      double a = a0 + sweep * (i + 0.5) / n;
      d.add_sample(s.pole_x + st.radius * std::cos(a), s.pole_y - st.radius * std::sin(a), 1.0);
    }
    d.close(first, st.flux / n, sigma, st.colour);
    if (st.flux > 1.0f) {
      // Bright stars carry a soft halo, as real optics give them.
      const Path core = d.paths.back();
      Path halo = core;
      halo.sigma = static_cast<float>(4 * sigma);
      halo.flux = 0.04f * st.flux / n;
      halo.radius = reach_of(halo.flux * n, halo.sigma);
      halo.y_lo = core.y_lo + core.radius - halo.radius;
      halo.y_hi = core.y_hi - core.radius + halo.radius;
      d.paths.push_back(halo);
    }
  }
}

// The same drawing with paths and their samples in top-to-bottom order, so a
// band reads neighbouring memory instead of jumping across the whole sky.
Drawing sorted_by_row(Drawing in) {
  std::vector<std::uint32_t> order(in.paths.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return in.paths[a].y_lo < in.paths[b].y_lo;
  });
  Drawing out;
  out.xs.reserve(in.xs.size());
  out.ys.reserve(in.ys.size());
  out.ws.reserve(in.ws.size());
  out.paths.reserve(in.paths.size());
  for (std::uint32_t i : order) {
    Path p = in.paths[i];
    const auto first = static_cast<std::uint32_t>(out.xs.size());
    out.xs.insert(out.xs.end(), in.xs.begin() + p.first, in.xs.begin() + p.first + p.count);
    out.ys.insert(out.ys.end(), in.ys.begin() + p.first, in.ys.begin() + p.first + p.count);
    out.ws.insert(out.ws.end(), in.ws.begin() + p.first, in.ws.begin() + p.first + p.count);
    p.first = first;
    out.paths.push_back(p);
  }
  return out;
}

// A straight line across the frame with a Gaussian cross-section: `peak` is
// the linear brightness on its axis.
void add_line(Drawing& d, double x0, double y0, double x1, double y1, double peak, double sigma,
              Rgb colour, double fade) {
  double len = std::hypot(x1 - x0, y1 - y0);
  const double step = 0.5;
  int n = std::max(1, static_cast<int>(len / step));
  auto first = static_cast<std::uint32_t>(d.xs.size());
  for (int i = 0; i < n; ++i) {
    double t = (i + 0.5) / n;
    double taper = std::min(1.0, std::min(t, 1 - t) * 12);  // soft ends
    d.add_sample(x0 + t * (x1 - x0), y0 + t * (y1 - y0), taper * (1 - fade * t));
  }
  double flux = peak * std::sqrt(2 * kPi) * sigma * (len / n);
  d.close(first, flux, sigma, colour);
}

struct Segment {
  double x0, y0, x1, y1;
};

Segment random_crossing(const Scene& s, std::uint64_t k) {
  Rng r(k, 1);
  double w = s.width, h = s.height;
  double cx = r.uniform(0.15, 0.85) * w;
  double cy = r.uniform(0.1, s.ground ? 0.5 : 0.8) * h;
  double a = r.uniform(0, kPi);
  double half = r.uniform(0.35, 0.7) * std::hypot(w, h);
  return {cx - half * std::cos(a), cy - half * std::sin(a), cx + half * std::cos(a),
          cy + half * std::sin(a)};
}

void add_transients(const Scene& s, int slot, Drawing& d) {
  const auto& o = s.options;
  const double sigma = std::max(0.7, o.psf * 0.9);
  if (std::find(o.satellites.begin(), o.satellites.end(), slot + 1) != o.satellites.end()) {
    Segment g = random_crossing(s, key(o.seed, kSatellite, slot));
    // A satellite fades as it moves into the Earth's shadow.
    add_line(d, g.x0, g.y0, g.x1, g.y1, 0.22, sigma, {1.0f, 1.0f, 1.0f}, 0.8);
  }
  if (std::find(o.planes.begin(), o.planes.end(), slot + 1) != o.planes.end()) {
    Segment g = random_crossing(s, key(o.seed, kPlane, slot));
    double len = std::hypot(g.x1 - g.x0, g.y1 - g.y0);
    double nx = -(g.y1 - g.y0) / len, ny = (g.x1 - g.x0) / len;
    double off = std::max(1.5, s.width / 600.0);
    // Red and green navigation lights on the wing tips, white strobes between.
    add_line(d, g.x0 + nx * off, g.y0 + ny * off, g.x1 + nx * off, g.y1 + ny * off, 0.10, sigma,
             {1.0f, 0.25f, 0.2f}, 0);
    add_line(d, g.x0 - nx * off, g.y0 - ny * off, g.x1 - nx * off, g.y1 - ny * off, 0.10, sigma,
             {0.3f, 1.0f, 0.45f}, 0);
    double gap = std::max(12.0, s.width / 45.0);
    for (double t = gap / 2; t < len; t += gap) {
      for (double extra : {0.0, 3.0 * sigma}) {
        auto first = static_cast<std::uint32_t>(d.xs.size());
        double f = (t + extra) / len;
        if (f >= 1) continue;
        d.add_sample(g.x0 + f * (g.x1 - g.x0), g.y0 + f * (g.y1 - g.y0), 1.0);
        d.close(first, 2.5, sigma * 1.3, {1.0f, 1.0f, 1.0f});
      }
    }
  }
}

// The standard normal distribution function on [-kCdfRange, kCdfRange],
// tabulated finely enough to read the nearest entry (weights within 1e-4). A pixel takes the light
// that falls on its whole area, the difference of this function at its two edges, so a star's flux
// and centroid are exact even for spreads narrower than a pixel.
constexpr float kCdfRange = 9.0f;
constexpr int kCdfSteps = 2048;  // per sigma
const std::vector<float>& cdf_table() {
  static const std::vector<float> t = [] {
    std::vector<float> v(static_cast<std::size_t>(2 * kCdfRange * kCdfSteps) + 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      double u = static_cast<double>(i) / kCdfSteps - kCdfRange;
      v[i] = static_cast<float>(0.5 * std::erfc(-u / std::sqrt(2.0)));
    }
    return v;
  }();
  return t;
}
inline float normal_cdf(const float* table, float u) {
  if (u <= -kCdfRange) return 0.0f;
  if (u >= kCdfRange) return 1.0f;
  return table[static_cast<int>((u + kCdfRange) * kCdfSteps + 0.5f)];
}

// Draws the paths whose rows meet the band [y0, y1) into `band`, which holds
// those rows only. Each path's samples are summed in one grey stamp first,
// then the stamp is added in the path's colour: a third of the work of
// splatting in colour.
void draw_band(const Drawing& d, const std::vector<std::uint32_t>& paths, int width, int y0, int y1,
               float* band) {
  const float* cdf = cdf_table().data();
  float gx[2 * kMaxRadius + 2], gy[2 * kMaxRadius + 2];
  std::vector<float> stamp;
  for (std::uint32_t pi : paths) {
    const Path& p = d.paths[pi];
    const float inv = 1.0f / p.sigma;
    const int r = p.radius;
    // The path's box, clipped to the band and the frame.
    float lx = d.xs[p.first], hx = lx;
    for (std::uint32_t i = p.first; i < p.first + p.count; ++i) {
      lx = std::min(lx, d.xs[i]);
      hx = std::max(hx, d.xs[i]);
    }
    const int bx0 = std::max(0, static_cast<int>(std::ceil(lx - r)));
    const int bx1 = std::min(width - 1, static_cast<int>(std::floor(hx + r)));
    const int by0 = std::max(y0, static_cast<int>(std::ceil(p.y_lo)));
    const int by1 = std::min(y1 - 1, static_cast<int>(std::floor(p.y_hi)));
    if (bx0 > bx1 || by0 > by1) continue;
    const int sw = bx1 - bx0 + 1;
    stamp.assign(static_cast<std::size_t>(sw) * (by1 - by0 + 1), 0.0f);
    for (std::uint32_t i = p.first; i < p.first + p.count; ++i) {
      const float sx = d.xs[i], sy = d.ys[i];
      int ya = std::max(by0, static_cast<int>(std::ceil(sy - r)));
      int yb = std::min(by1, static_cast<int>(std::floor(sy + r)));
      if (ya > yb) continue;
      int xa = std::max(bx0, static_cast<int>(std::ceil(sx - r)));
      int xb = std::min(bx1, static_cast<int>(std::floor(sx + r)));
      if (xa > xb) continue;
      const float amp = p.flux * d.ws[i];
      // Distribution function at the pixel edges, then differences.
      for (int x = xa; x <= xb + 1; ++x) gx[x - xa] = normal_cdf(cdf, (x - 0.5f - sx) * inv);
      for (int x = xa; x <= xb; ++x) gx[x - xa] = gx[x - xa + 1] - gx[x - xa];
      for (int y = ya; y <= yb + 1; ++y) gy[y - ya] = normal_cdf(cdf, (y - 0.5f - sy) * inv);
      for (int y = ya; y <= yb; ++y) gy[y - ya] = amp * (gy[y - ya + 1] - gy[y - ya]);
      for (int y = ya; y <= yb; ++y) {
        float* row = stamp.data() + static_cast<std::size_t>(y - by0) * sw - bx0;
        const float wy = gy[y - ya];
        for (int x = xa; x <= xb; ++x) row[x] += wy * gx[x - xa];
      }
    }
    for (int y = by0; y <= by1; ++y) {
      const float* src = stamp.data() + static_cast<std::size_t>(y - by0) * sw;
      float* row = band + (static_cast<std::size_t>(y - y0) * width + bx0) * 3;
      for (int x = 0; x < sw; ++x) {
        const float v = src[x];
        row[3 * x] += v * p.colour[0];
        row[3 * x + 1] += v * p.colour[1];
        row[3 * x + 2] += v * p.colour[2];
      }
    }
  }
}

// A smooth field on a coarse grid, interpolated per pixel: cloud cover, the
// Milky Way.
struct CoarseField {
  int step = 0, gw = 0, gh = 0;
  std::vector<float> grid;
  float at(int x, int y) const {
    float fx = static_cast<float>(x) / step, fy = static_cast<float>(y) / step;
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = fx - ix, ty = fy - iy;
    const float* g = grid.data() + static_cast<std::size_t>(iy) * gw + ix;
    float a = g[0] + (g[1] - g[0]) * tx;
    float b = g[gw] + (g[gw + 1] - g[gw]) * tx;
    return a + (b - a) * ty;
  }
};

double lattice(std::uint64_t seed, double x, double y) {
  double fx = std::floor(x), fy = std::floor(y);
  auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  double tx = x - fx, ty = y - fy;
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  auto at = [&](std::int64_t a, std::int64_t b) {
    return unit(mix64(seed ^ (static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ULL) ^
                      (static_cast<std::uint64_t>(b) * 0xC2B2AE3D27D4EB4FULL)));
  };
  double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// The Milky Way: a broad band with mottled star clouds and a dark dust lane,
// fixed on the sky, so it turns about the pole with the stars. Diffuse, so
// its position at mid-exposure on a coarse grid is enough.
std::optional<CoarseField> milky_way_for(const Scene& s, int slot) {
  const auto& o = s.options;
  if (o.milky_way <= 0) return std::nullopt;
  Rng r(o.seed, kMilkyWay);
  const double diag = std::hypot(s.width, s.height);
  const double cx = r.uniform(0.3, 0.7) * s.width, cy = r.uniform(0.2, 0.5) * s.height;
  const double dir = r.uniform(0.25, 0.75) * kPi;  // steep rather than flat
  const double nx = -std::sin(dir), ny = std::cos(dir);
  const double width = 0.11 * diag, lane_off = 0.15 * width, scale = 0.06 * diag;
  const std::uint64_t seed = key(o.seed, kMilkyWay, 1);
  // Where the sky was at mid-exposure, relative to time 0.
  const double turn = -(s.omega * (s.slots[slot].start_offset + o.exposure / 2));
  const double ct = std::cos(turn), st = std::sin(turn);
  CoarseField c;
  c.step = std::max(4, s.width / 240);
  c.gw = s.width / c.step + 3;
  c.gh = s.height / c.step + 3;
  c.grid.resize(static_cast<std::size_t>(c.gw) * c.gh);
  tbb::parallel_for(0, c.gh, [&](int j) {
    for (int i = 0; i < c.gw; ++i) {
      // Turn the pixel back to where its bit of sky sat at time 0 (angles
      // counter-clockwise as seen, so y is flipped around the turn).
      double dx = i * c.step - s.pole_x, dy = -(j * c.step - s.pole_y);
      double ux = s.pole_x + dx * ct - dy * st;
      double uy = s.pole_y - (dx * st + dy * ct);
      double d = (ux - cx) * nx + (uy - cy) * ny;
      double band = std::exp(-d * d / (2 * width * width));
      double v = 0, amp = 0.5, f = 1;
      for (int oct = 0; oct < 4; ++oct) {
        v += amp * lattice(seed + oct, ux / scale * f, uy / scale * f);
        amp *= 0.5;
        f *= 2.1;
      }
      double lane_d = d - lane_off;
      double lane = std::exp(-lane_d * lane_d / (2 * 0.06 * width * 0.06 * width * 9)) *
                    lattice(seed + 9, ux / (scale * 0.7), uy / (scale * 0.7));
      double mottled = std::clamp(0.25 + 1.2 * (v - 0.3), 0.0, 1.6);
      c.grid[static_cast<std::size_t>(j) * c.gw + i] =
          static_cast<float>(o.milky_way * band * mottled * (1 - 0.8 * lane));
    }
  });
  return c;
}

// Thin drifting clouds: fractal value noise, thickening and thinning again.
std::optional<CoarseField> clouds_for(const Scene& s, int slot) {
  const auto& o = s.options;
  if (!o.clouds || slot + 1 < o.clouds->first || slot + 1 > o.clouds->last) return std::nullopt;
  // Clouds thicken and thin out again over their part of the series.
  double span = o.clouds->last - o.clouds->first + 2;
  double strength = std::sin(kPi * (slot + 2 - o.clouds->first) / span);
  CoarseField c;
  c.step = std::max(4, s.width / 200);
  c.gw = s.width / c.step + 3;
  c.gh = s.height / c.step + 3;
  c.grid.resize(static_cast<std::size_t>(c.gw) * c.gh);
  const double scale = s.width / 3.0;
  const double dx = slot * 0.03 * s.width, dy = slot * 0.005 * s.height;
  const std::uint64_t seed = key(o.seed, kClouds);
  tbb::parallel_for(0, c.gh, [&](int j) {
    for (int i = 0; i < c.gw; ++i) {
      double x = (i * c.step - dx) / scale, y = (j * c.step - dy) / (scale * 0.45);
      double v = 0, amp = 0.5, f = 1;
      for (int oct = 0; oct < 5; ++oct) {
        v += amp * lattice(seed + oct, x * f, y * f);
        amp *= 0.5;
        f *= 2.03;
      }
      double t = std::clamp((v - 0.42) / 0.35, 0.0, 1.0);
      c.grid[static_cast<std::size_t>(j) * c.gw + i] =
          static_cast<float>(0.85 * strength * t * t * (3 - 2 * t));
    }
  });
  return c;
}

// The row kernels, kept as plain functions over restrict pointers so the
// compiler sees no aliasing and vectorises them, each in a copy per
// processor level chosen at load time. Where executables have no load-time
// resolver (Windows) the build asks for the baseline copy alone, which gives
// the same bytes.
#ifdef SKYGEN_BASELINE_ONLY
#define SKYGEN_ROW_KERNEL
#else
#define SKYGEN_ROW_KERNEL [[gnu::target_clones("arch=x86-64-v3", "arch=x86-64-v4", "default")]]
#endif
// Reads and clears the band's light as it goes, so the buffer is ready for
// the next band without a separate clearing pass.
SKYGEN_ROW_KERNEL void composite_row(float* __restrict out, float* __restrict stars,
                                     const float* __restrict sky3, const float* __restrict town3,
                                     const float* __restrict vig3, int n, float row_glow,
                                     float vy) {
  for (int i = 0; i < n; ++i) {
    const float vig = 1.0f - vig3[i] - vy;
    out[i] = (stars[i] + sky3[i] + row_glow * town3[i]) * (vig > 0.0f ? vig : 0.0f);
    stars[i] = 0.0f;
  }
}

// Photon noise grows with the square root of the signal, read noise is fixed.
SKYGEN_ROW_KERNEL void add_noise(float* __restrict v, const float* __restrict normal, int n,
                                 float full_well, float read2, float scale) {
  for (int i = 0; i < n; ++i) {
    const float lin = v[i];
    const float e = lin > 0.0f ? lin * full_well : 0.0f;
    v[i] = lin + std::sqrt(e + read2) * scale * normal[i];
  }
}

SKYGEN_ROW_KERNEL void quantise(const float* __restrict v, std::int32_t* __restrict q, int n) {
  for (int i = 0; i < n; ++i) {
    float c = v[i] < 0.0f ? 0.0f : v[i];
    c = c > 1.0f ? 1.0f : c;
    q[i] = static_cast<std::int32_t>(c * 65535.0f + 0.5f);
  }
}

SKYGEN_ROW_KERNEL void quantise_root(const float* __restrict v, std::int32_t* __restrict q, int n) {
  for (int i = 0; i < n; ++i) {
    float c = v[i] < 0.0f ? 0.0f : v[i];
    c = c > 1.0f ? 1.0f : c;
    q[i] = static_cast<std::int32_t>(std::sqrt(c) * static_cast<float>(kRootSteps) + 0.5f);
  }
}

// Moves the whole picture by (dx, dy) pixels, as a knocked camera does; the edges it uncovers
// repeat the nearest row or column.
template <typename T>
void shift_samples(std::vector<T>& v, int w, int h, int channels, int dx, int dy) {
  if (v.empty()) return;
  const std::vector<T> in = v;
  tbb::parallel_for(0, h, [&](int y) {
    const int sy = std::clamp(y - dy, 0, h - 1);
    const T* src = in.data() + static_cast<std::size_t>(sy) * w * channels;
    T* dst = v.data() + static_cast<std::size_t>(y) * w * channels;
    for (int x = 0; x < w; ++x) {
      const int sx = std::clamp(x - dx, 0, w - 1);
      for (int c = 0; c < channels; ++c) dst[x * channels + c] = src[sx * channels + c];
    }
  });
}

void shift_raster(Raster& r, int dx, int dy) {
  const int channels = r.layout == Layout::kBayer16 ? 1 : 3;
  shift_samples(r.bytes, r.width, r.height, channels, dx, dy);
  shift_samples(r.words, r.width, r.height, channels, dx, dy);
}

}  // namespace

std::vector<float> make_noise_run(std::size_t length, std::uint64_t seed) {
  const auto& table = normal_table();
  std::vector<float> run(length);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, length / 4),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t q = r.begin(); q != r.end(); ++q) {
                        const std::uint64_t h = key(seed, kNoise, q);
                        for (std::size_t k = 0; k < 4; ++k) {
                          run[4 * q + k] = table[(h >> (16 * k)) & 0xffff];
                        }
                      }
                    });
  return run;
}

Raster render_frame(const Scene& s, int slot, Layout layout) {
  Raster out;
  render_frame_into(s, slot, layout, out);
  return out;
}

void render_frame_into(const Scene& s, int slot, Layout layout, Raster& out) {
  const auto& o = s.options;
  const int w = s.width, h = s.height;
  const double t0 = s.slots[slot].start_offset;
  const std::vector<float>& noise = s.noise;
  const auto& tone = tone_tables();
  const Cfa cfa = cfa_named(o.cfa).value_or(Cfa{});

  out.width = w;
  out.height = h;
  out.layout = layout;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  // Every sample is written below, so old contents need no clearing.
  out.bytes.resize(layout == Layout::kRgb8 ? pixels * 3 : 0);
  out.words.resize(layout == Layout::kRgb16 ? pixels * 3 : layout == Layout::kBayer16 ? pixels : 0);

  tbb::this_task_arena::isolate([&] {
    // Point sources: stars, streaks. Binned by band so bands draw in parallel
    // and every pixel sums its sources in one fixed order.
    Drawing d;
    add_stars(s, t0, d);
    add_transients(s, slot, d);
    d = sorted_by_row(std::move(d));
    const int bands = (h + kBand - 1) / kBand;
    std::vector<std::vector<std::uint32_t>> band_paths(bands);
    for (std::uint32_t i = 0; i < d.paths.size(); ++i) {
      int a = std::max(0, static_cast<int>(std::floor(d.paths[i].y_lo)) / kBand);
      int b = std::min(bands - 1,
                       static_cast<int>(std::floor(std::max(0.0f, d.paths[i].y_hi))) / kBand);
      if (d.paths[i].y_hi < 0 || d.paths[i].y_lo > h) continue;
      for (int k = a; k <= b; ++k) band_paths[k].push_back(i);
    }
    const auto clouds = clouds_for(s, slot);
    const auto milky_way = milky_way_for(s, slot);
    const Rgb milky_colour{1.0f, 0.95f, 0.86f};
    const std::uint64_t noise_key = key(o.seed, kNoise, static_cast<std::uint64_t>(slot));
    const float flicker_level =
        s.flicker ? static_cast<float>(0.15 + 0.85 * unit(key(o.seed, kFlicker, slot))) : 0.0f;
    const float fw = static_cast<float>(s.full_well);
    const float rn2 = static_cast<float>(s.read_noise * s.read_noise);
    const float noise_k = static_cast<float>(o.noise);
    const float noise_scale = noise_k / fw;
    const Rgb ground_base{0.0040f, 0.0037f, 0.0034f};
    const float white = static_cast<float>(s.white_level - s.black_level);

    // Each band draws its point sources into a small buffer that stays in
    // cache, then composites, adds noise and encodes its rows.
    tbb::parallel_for(0, bands, [&](int k) {
      const int y_first = k * kBand, y_end = std::min(h, (k + 1) * kBand);
      static thread_local std::vector<float> light;
      // Zero once; every row read from it is cleared again as it is read.
      if (light.size() != static_cast<std::size_t>(kBand) * w * 3) {
        light.assign(static_cast<std::size_t>(kBand) * w * 3, 0.0f);
      }
      draw_band(d, band_paths[k], w, y_first, y_end, light.data());
      float* band_light = light.data();
      std::vector<float> sig(static_cast<std::size_t>(w) * 3);
      std::vector<std::int32_t> quant(static_cast<std::size_t>(w) * 3);
      for (int y = y_first; y != y_end; ++y) {
        float* stars = band_light + static_cast<std::size_t>(y - y_first) * w * 3;
        if (milky_way) {
          for (int x = 0; x < w; ++x) {
            const float v = milky_way->at(x, y);
            for (int c = 0; c < 3; ++c) stars[3 * x + c] += v * milky_colour[c];
          }
        }
        const bool ground_row = s.ground && y >= s.ground_top;
        const float* tex =
            ground_row ? s.ground_texture.data() + static_cast<std::size_t>(y - s.ground_top) * w
                       : nullptr;
        const float* lit =
            ground_row && !s.lit_texture.empty()
                ? s.lit_texture.data() + static_cast<std::size_t>(y - s.ground_top) * w
                : nullptr;
        const float lit_level = static_cast<float>(o.lit_ground);
        const float row_glow = s.row_glow[y];
        const float vy = s.vig_y[y];
        float* __restrict out_sig = sig.data();
        const float* __restrict sky3 = s.sky3.data();
        const float* __restrict town3 = s.town3.data();
        const float* __restrict vig3 = s.vig3.data();
        if (!clouds) {
          composite_row(out_sig, stars, sky3, town3, vig3, 3 * w, row_glow, vy);
        } else {
          // Clouds dim the stars behind them and glow with the town's light.
          const float lit_row = 0.3f + 1.2f * row_glow;
          for (int x = 0; x < w; ++x) {
            const float op = clouds->at(x, y);
            for (int c = 0; c < 3; ++c) {
              const int i = 3 * x + c;
              const float lit = town3[i] * lit_row + sky3[i] * 0.8f;
              out_sig[i] = (stars[i] * (1 - op) + sky3[i] + row_glow * town3[i] + op * lit) *
                           std::max(0.0f, 1.0f - vig3[i] - vy);
              stars[i] = 0.0f;
            }
          }
        }
        if (ground_row) {
          for (int x = 0; x < w; ++x) {
            const float cover = std::clamp(y + 0.5f - s.silhouette[x], 0.0f, 1.0f);
            if (cover <= 0) continue;
            const float vig = std::max(0.0f, 1.0f - s.vig_x[x] - vy);
            for (int c = 0; c < 3; ++c) {
              const int i = 3 * x + c;
              float g = (ground_base[c] * tex[x] + 0.05f * town3[i]) * vig;
              if (lit) g += lit_level * s.lit_colour[c] * lit[x] * vig;
              out_sig[i] = out_sig[i] * (1 - cover) + g * cover;
            }
          }
        }
        for (const Window& win : s.windows) {
          if (y < win.y0 || y >= win.y1) continue;
          for (int x = win.x0; x < win.x1; ++x) {
            for (int c = 0; c < 3; ++c) sig[3 * x + c] += win.level[c];
          }
        }
        if (s.flicker) {
          const double sg = s.flicker_sigma, reach = 5 * sg;
          if (std::abs(y - s.flicker_y) <= 4 * reach) {
            const Rgb lamp{1.0f, 0.78f, 0.5f};
            int xa = std::max(0, static_cast<int>(s.flicker_x - 4 * reach));
            int xb = std::min(w - 1, static_cast<int>(s.flicker_x + 4 * reach));
            for (int x = xa; x <= xb; ++x) {
              double r2 =
                  (x - s.flicker_x) * (x - s.flicker_x) + (y - s.flicker_y) * (y - s.flicker_y);
              float a = static_cast<float>(1.6 * std::exp(-r2 / (2 * sg * sg)) +
                                           0.05 * std::exp(-r2 / (2 * 16 * sg * sg)));
              for (int c = 0; c < 3; ++c) sig[3 * x + c] += flicker_level * a * lamp[c];
            }
          }
        }
        auto warm = std::lower_bound(s.warm.begin(), s.warm.end(), y,
                                     [](const SensorPixel& p, int row) { return p.y < row; });
        for (; warm != s.warm.end() && warm->y == y; ++warm) {
          for (int c = 0; c < 3; ++c) sig[3 * warm->x + c] += warm->level[c];
        }

        const std::size_t span = noise.size() - static_cast<std::size_t>(w) * 3;
        const float* __restrict n =
            noise.data() + mix64(noise_key + static_cast<std::uint64_t>(y)) % span;
        if (layout == Layout::kBayer16) {
          std::uint16_t* dst = out.words.data() + static_cast<std::size_t>(y) * w;
          for (int x = 0; x < w; ++x) {
            const int c = cfa.colour(x, y);
            const float lin = filter_response(c, out_sig + 3 * x) * s.neutral[c];
            const float sd = std::sqrt(std::max(lin, 0.0f) * fw + rn2) * noise_scale;
            float val = std::clamp(lin + sd * n[x], 0.0f, 1.0f);
            dst[x] = static_cast<std::uint16_t>(s.black_level + std::lround(val * white));
          }
        } else {
          add_noise(out_sig, n, 3 * w, fw, rn2, noise_scale);
          auto hot = std::lower_bound(s.hot.begin(), s.hot.end(), y,
                                      [](const SensorPixel& p, int row) { return p.y < row; });
          for (; hot != s.hot.end() && hot->y == y; ++hot) {
            for (int c = 0; c < 3; ++c) out_sig[3 * hot->x + c] = hot->level[c];
          }
          const std::size_t base = static_cast<std::size_t>(y) * w * 3;
          // Clamp and quantise in a vector-friendly loop, then look up.
          const std::int32_t* q = quant.data();
          if (layout == Layout::kRgb8) {
            quantise_root(out_sig, quant.data(), 3 * w);
            std::uint8_t* __restrict dst = out.bytes.data() + base;
            const std::uint8_t* __restrict lut = tone.to8.data();
            // A local bound: a byte store may alias anything, even `w`.
            const int n3 = 3 * w;
            for (int i = 0; i < n3; ++i) dst[i] = lut[q[i]];
          } else {
            quantise(out_sig, quant.data(), 3 * w);
            std::uint16_t* __restrict dst = out.words.data() + base;
            const std::uint16_t* __restrict lut = tone.to16.data();
            const int n3 = 3 * w;
            for (int i = 0; i < n3; ++i) dst[i] = lut[q[i]];
          }
        }
        if (layout == Layout::kBayer16) {
          auto hot = std::lower_bound(s.hot.begin(), s.hot.end(), y,
                                      [](const SensorPixel& p, int row) { return p.y < row; });
          for (; hot != s.hot.end() && hot->y == y; ++hot) {
            out.words[static_cast<std::size_t>(y) * w + hot->x] =
                static_cast<std::uint16_t>(s.black_level + std::lround(hot->raw * white));
          }
        }
      }
    });
  });
  if (o.bump && slot >= o.count / 2) shift_raster(out, (*o.bump)[0], (*o.bump)[1]);
}

}  // namespace halvorn::skygen
