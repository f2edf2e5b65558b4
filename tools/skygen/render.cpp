#include "render.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numbers>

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

// Linear light quantised to 16 bits, to display-encoded 8 and 16-bit samples.
struct ToneTables {
  std::vector<std::uint8_t> to8;
  std::vector<std::uint16_t> to16;
};
const ToneTables& tone_tables() {
  static const ToneTables tables = [] {
    ToneTables t;
    t.to8.resize(65536);
    t.to16.resize(65536);
    for (int i = 0; i < 65536; ++i) {
      double v = srgb(i / 65535.0);
      t.to8[i] = static_cast<std::uint8_t>(std::lround(v * 255));
      t.to16[i] = static_cast<std::uint16_t>(std::lround(v * 65535));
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
    double peak = flux / (2 * kPi * sigma * sigma);
    double reach = sigma * std::sqrt(2 * std::log(std::max(1.01, peak / 2e-4)));
    int radius = std::min(static_cast<int>(std::ceil(reach)), static_cast<int>(8 * sigma) + 2);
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
    int n = std::clamp(static_cast<int>(std::ceil(arc / 0.35)), 1, 20000);
    auto first = static_cast<std::uint32_t>(d.xs.size());
    for (int i = 0; i < n; ++i) {
      double a = a0 + sweep * (i + 0.5) / n;
      d.add_sample(s.pole_x + st.radius * std::cos(a), s.pole_y - st.radius * std::sin(a), 1.0);
    }
    d.close(first, st.flux / n, sigma, st.colour);
    if (st.flux > 1.0f) {
      // Bright stars carry a soft halo, as real optics give them.
      d.paths.push_back(d.paths.back());
      Path& halo = d.paths.back();
      halo.sigma = static_cast<float>(4 * sigma);
      halo.flux = 0.04f * st.flux / n;
      double peak = halo.flux * n / (2 * kPi * halo.sigma * halo.sigma);
      halo.radius = std::min(
          static_cast<int>(
              std::ceil(halo.sigma * std::sqrt(2 * std::log(std::max(1.01, peak / 2e-4))))),
          static_cast<int>(8 * halo.sigma) + 2);
      halo.y_lo =
          d.paths[d.paths.size() - 2].y_lo + d.paths[d.paths.size() - 2].radius - halo.radius;
      halo.y_hi =
          d.paths[d.paths.size() - 2].y_hi - d.paths[d.paths.size() - 2].radius + halo.radius;
    }
  }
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

// Draws the paths whose rows meet the band [y0, y1) into the layer.
void draw_band(const Drawing& d, const std::vector<std::uint32_t>& paths, int width, int y0, int y1,
               float* layer) {
  float gx[512], gy[512];
  for (std::uint32_t pi : paths) {
    const Path& p = d.paths[pi];
    const float inv = 1.0f / (2 * p.sigma * p.sigma);
    const float norm = p.flux / (2 * static_cast<float>(kPi) * p.sigma * p.sigma);
    const int r = p.radius;
    for (std::uint32_t i = p.first; i < p.first + p.count; ++i) {
      const float sx = d.xs[i], sy = d.ys[i];
      int ya = std::max(y0, static_cast<int>(std::ceil(sy - r)));
      int yb = std::min(y1 - 1, static_cast<int>(std::floor(sy + r)));
      if (ya > yb) continue;
      int xa = std::max(0, static_cast<int>(std::ceil(sx - r)));
      int xb = std::min(width - 1, static_cast<int>(std::floor(sx + r)));
      if (xa > xb) continue;
      const float amp = norm * d.ws[i];
      for (int x = xa; x <= xb; ++x) {
        float dx = x - sx;
        gx[x - xa] = std::exp(-dx * dx * inv);
      }
      for (int y = ya; y <= yb; ++y) {
        float dy = y - sy;
        gy[y - ya] = amp * std::exp(-dy * dy * inv);
      }
      for (int y = ya; y <= yb; ++y) {
        float* row = layer + (static_cast<std::size_t>(y) * width) * 3;
        const float wy = gy[y - ya];
        const float c0 = wy * p.colour[0], c1 = wy * p.colour[1], c2 = wy * p.colour[2];
        for (int x = xa; x <= xb; ++x) {
          const float g = gx[x - xa];
          row[3 * x] += c0 * g;
          row[3 * x + 1] += c1 * g;
          row[3 * x + 2] += c2 * g;
        }
      }
    }
  }
}

// Thin drifting clouds: fractal value noise on a coarse grid, interpolated.
struct CloudField {
  int step = 0, gw = 0, gh = 0;
  std::vector<float> grid;
  float opacity(int x, int y) const {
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

std::optional<CloudField> clouds_for(const Scene& s, int slot) {
  const auto& o = s.options;
  if (!o.clouds || slot + 1 < o.clouds->first || slot + 1 > o.clouds->last) return std::nullopt;
  // Clouds thicken and thin out again over their part of the series.
  double span = o.clouds->last - o.clouds->first + 2;
  double strength = std::sin(kPi * (slot + 2 - o.clouds->first) / span);
  CloudField c;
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

}  // namespace

Raster render_frame(const Scene& s, int slot, Layout layout) {
  const auto& o = s.options;
  const int w = s.width, h = s.height;
  const double t0 = s.slots[slot].start_offset;
  const auto& gauss = normal_table();
  const auto& tone = tone_tables();

  Raster out;
  out.width = w;
  out.height = h;
  out.layout = layout;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  if (layout == Layout::kRgb8) out.bytes.resize(pixels * 3);
  if (layout == Layout::kRgb16) out.words.resize(pixels * 3);
  if (layout == Layout::kBayer16) out.words.resize(pixels);

  tbb::this_task_arena::isolate([&] {
    // Point sources: stars, streaks. Binned by band so bands draw in parallel
    // and every pixel sums its sources in one fixed order.
    Drawing d;
    add_stars(s, t0, d);
    add_transients(s, slot, d);
    const int bands = (h + kBand - 1) / kBand;
    std::vector<std::vector<std::uint32_t>> band_paths(bands);
    for (std::uint32_t i = 0; i < d.paths.size(); ++i) {
      int a = std::max(0, static_cast<int>(std::floor(d.paths[i].y_lo)) / kBand);
      int b = std::min(bands - 1,
                       static_cast<int>(std::floor(std::max(0.0f, d.paths[i].y_hi))) / kBand);
      if (d.paths[i].y_hi < 0 || d.paths[i].y_lo > h) continue;
      for (int k = a; k <= b; ++k) band_paths[k].push_back(i);
    }
    std::vector<float> layer(pixels * 3, 0.0f);
    tbb::parallel_for(0, bands, [&](int k) {
      draw_band(d, band_paths[k], w, k * kBand, std::min(h, (k + 1) * kBand), layer.data());
    });

    const auto clouds = clouds_for(s, slot);
    const std::uint64_t noise_key = key(o.seed, kNoise, static_cast<std::uint64_t>(slot));
    const float flicker_level =
        s.flicker ? static_cast<float>(0.15 + 0.85 * unit(key(o.seed, kFlicker, slot))) : 0.0f;
    const float fw = static_cast<float>(s.full_well);
    const float rn2 = static_cast<float>(s.read_noise * s.read_noise);
    const float noise_k = static_cast<float>(o.noise);
    const float sky = static_cast<float>(o.sky), glow = static_cast<float>(o.glow);
    const Rgb ground_base{0.0040f, 0.0037f, 0.0034f};
    const float white = static_cast<float>(s.white_level - s.black_level);

    tbb::parallel_for(tbb::blocked_range<int>(0, h, 8), [&](const tbb::blocked_range<int>& rows) {
      std::vector<float> sig(static_cast<std::size_t>(w) * 3);
      for (int y = rows.begin(); y != rows.end(); ++y) {
        const float* stars = layer.data() + static_cast<std::size_t>(y) * w * 3;
        const float rg = s.row_glow[y] * glow;
        const bool ground_row = s.ground && y >= s.ground_top;
        const float* tex =
            ground_row ? s.ground_texture.data() + static_cast<std::size_t>(y - s.ground_top) * w
                       : nullptr;
        for (int x = 0; x < w; ++x) {
          const float vig = std::max(0.0f, 1.0f - s.vig_x[x] - s.vig_y[y]);
          const float town = s.column_town[x];
          float v[3];
          float op = clouds ? clouds->opacity(x, y) : 0.0f;
          for (int c = 0; c < 3; ++c) {
            float bg = s.zenith[c] * sky + s.glow[c] * rg * town;
            float lit =
                s.glow[c] * glow * (0.3f + 1.2f * s.row_glow[y]) * town + s.zenith[c] * sky * 0.8f;
            v[c] = stars[3 * x + c] * (1 - op) + bg + op * lit;
          }
          if (ground_row) {
            float cover = std::clamp(y + 0.5f - s.silhouette[x], 0.0f, 1.0f);
            if (cover > 0) {
              for (int c = 0; c < 3; ++c) {
                float g = ground_base[c] * tex[x] + s.glow[c] * glow * 0.05f * town;
                v[c] = v[c] * (1 - cover) + g * cover;
              }
            }
          }
          for (int c = 0; c < 3; ++c) sig[3 * x + c] = v[c] * vig;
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

        const std::uint64_t row_key = noise_key + static_cast<std::uint64_t>(y) * w;
        if (layout == Layout::kBayer16) {
          std::uint16_t* dst = out.words.data() + static_cast<std::size_t>(y) * w;
          for (int x = 0; x < w; ++x) {
            const int c = (y & 1) + (x & 1);  // RGGB: 0 red, 1 green, 2 blue
            const float lin = sig[3 * x + c] * s.neutral[c];
            const std::uint64_t hsh = mix64(row_key + x);
            const float sd = std::sqrt(std::max(lin * fw, 0.0f) + rn2) * noise_k / fw;
            float val = std::clamp(lin + sd * gauss[hsh & 0xffff], 0.0f, 1.0f);
            dst[x] = static_cast<std::uint16_t>(s.black_level + std::lround(val * white));
          }
        } else {
          for (int x = 0; x < w; ++x) {
            const std::uint64_t hsh = mix64(row_key + x);
            for (int c = 0; c < 3; ++c) {
              const float lin = sig[3 * x + c];
              const float sd = std::sqrt(std::max(lin * fw, 0.0f) + rn2) * noise_k / fw;
              float val = std::clamp(lin + sd * gauss[(hsh >> (16 * c)) & 0xffff], 0.0f, 1.0f);
              sig[3 * x + c] = val;
            }
          }
          auto hot = std::lower_bound(s.hot.begin(), s.hot.end(), y,
                                      [](const SensorPixel& p, int row) { return p.y < row; });
          for (; hot != s.hot.end() && hot->y == y; ++hot) {
            for (int c = 0; c < 3; ++c) sig[3 * hot->x + c] = hot->level[c];
          }
          const std::size_t base = static_cast<std::size_t>(y) * w * 3;
          if (layout == Layout::kRgb8) {
            for (int i = 0; i < 3 * w; ++i) {
              out.bytes[base + i] = tone.to8[static_cast<int>(sig[i] * 65535.0f + 0.5f)];
            }
          } else {
            for (int i = 0; i < 3 * w; ++i) {
              out.words[base + i] = tone.to16[static_cast<int>(sig[i] * 65535.0f + 0.5f)];
            }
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
  return out;
}

}  // namespace halvorn::skygen
