/*
 * Turns the command line into Options and converts capture times between text and seconds.
 * parse_args starts from defaults and walks the arguments once. It expands short names, sets bare
 * flags directly, and hands each valued option's next argument to a handler from a table; each
 * handler parses and range-checks its value before storing it, and the first failure ends parsing
 * with its message. Checks that relate options to one another run only after the whole line is
 * read, so options may come in any order and a repeated option keeps its last value. parse_time
 * and exif_time convert between civil time and seconds since 1970-01-01 00:00:00, with no time
 * zone.
 */
#include "options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "formats/names/extension.h"
#include "mosaic.h"

namespace halvorn::skygen {
namespace {

using Error = std::unexpected<std::string>;

// The whole string must be a finite number: "2.5" passes, while "2.5s", "", "inf" and "nan" fail.
// from_chars ignores the locale and accepts neither a leading '+' nor spaces.
std::expected<double, std::string> to_double(const std::string& name, const std::string& v) {
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(out)) {
    return Error(fmt::format("{}: not a number: '{}'", name, v));
  }
  return out;
}

// The whole string must be consumed: "-3" parses, "+3" and "3.0" fail, and values beyond long long
// fail as out of range.
std::expected<long long, std::string> to_int(const std::string& name, const std::string& v) {
  long long out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Error(fmt::format("{}: not a whole number: '{}'", name, v));
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives three parts, "" gives one empty part, and a trailing separator
// adds an empty last part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    auto at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return parts;
}

// "3,7,10-12" to the sorted, unique list of numbers it names.
std::expected<std::vector<int>, std::string> to_list(const std::string& name,
                                                     const std::string& v) {
  // A std::set sorts and removes duplicates, so "7,3,3-4" gives 3, 4, 7.
  std::set<int> out;
  if (v.empty() || v == "none") return std::vector<int>{};
  for (const auto& item : split(v, ',')) {
    // Searching from position 1 keeps a leading minus with the number: "-3" has no range dash,
    // parses as -3, and the range check rejects it.
    auto dash = item.find('-', 1);
    auto a = to_int(name, item.substr(0, dash));
    if (!a) return Error(a.error());
    long long b = *a;
    if (dash != std::string::npos) {
      auto e = to_int(name, item.substr(dash + 1));
      if (!e) return Error(e.error());
      b = *e;
    }
    // Numbers start at 1, a range may not run backwards, and nothing may pass 1,000,000, which
    // also bounds how many values one range can insert.
    if (*a < 1 || b < *a || b > 1'000'000) {
      return Error(fmt::format("{}: bad frame number or range '{}'", name, item));
    }
    for (long long i = *a; i <= b; ++i) out.insert(static_cast<int>(i));
  }
  return std::vector<int>(out.begin(), out.end());
}

// Needs exactly one separator: "1,2" passes, while "1" and "1,2,3" fail.
std::expected<std::pair<double, double>, std::string> to_pair(const std::string& name,
                                                              const std::string& v, char sep) {
  auto parts = split(v, sep);
  if (parts.size() != 2) return Error(fmt::format("{}: expected two numbers: '{}'", name, v));
  auto a = to_double(name, parts[0]);
  if (!a) return Error(a.error());
  auto b = to_double(name, parts[1]);
  if (!b) return Error(b.error());
  return std::pair{*a, *b};
}

// Day number of a civil date, counted from 1970-01-01 as day 0; years before 0 work too. The year
// is shifted to start in March, which puts the leap day at its end, and each 400-year era has
// 146097 days. Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_time(const std::string& text) {
  // Fixed shape: 4-2-2 2:2:2 with any one-character separators.
  if (text.size() != 19)
    return Error(fmt::format("--start: expected YYYY-MM-DD HH:MM:SS, got '{}'", text));
  // The fields are year, month, day, hour, minute and second, each read from its fixed position
  // and width.
  int f[6];
  const int at[6] = {0, 5, 8, 11, 14, 17};
  const int len[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    // Each field must be parsed to its full width, so a stray character inside a field, as in
    // "2026-0x-12 22:30:00", fails.
    auto [p, ec] = std::from_chars(text.data() + at[i], text.data() + at[i] + len[i], f[i]);
    if (ec != std::errc() || p != text.data() + at[i] + len[i]) {
      return Error(fmt::format("--start: expected YYYY-MM-DD HH:MM:SS, got '{}'", text));
    }
  }
  static const int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years run 1900..9000, hours up to 23, and minutes and seconds up to 59, so a leap second is
  // refused.
  if (f[0] < 1900 || f[0] > 9000 || f[1] < 1 || f[1] > 12 || f[2] < 1 ||
      f[2] > kMonthDays[f[1] - 1] || f[3] > 23 || f[4] > 59 || f[5] > 59) {
    return Error(fmt::format("--start: not a valid time: '{}'", text));
  }
  // For example, "1970-01-02 00:00:01" gives 1 * 86400 + 1 = 86401.
  return days_from_civil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2])) * 86400 +
         f[3] * 3600 + f[4] * 60 + f[5];
}

std::string exif_time(std::int64_t seconds) {
  // Floor division: -1 falls on day -1 with rest 86399, which is 23:59:59 of the day before. rest
  // always lies in 0..86399.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rest = seconds - days * 86400;
  // civil_from_days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // The colon-separated EXIF DateTime form, 19 characters for four-digit years.
  return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", y, m, d, rest / 3600, rest / 60 % 60,
                     rest % 60);
}

std::string help_text() {
  return R"(halvorn-skygen: makes a reproducible night of star-trail frames.

Usage: halvorn-skygen [options]

Every option takes its value as the next argument. Frame numbers are positions
in the series, 1 for the first capture. The same options always give the same
files, byte for byte.

Series
  -o, --out DIR          folder for the frames (created; default skygen-night)
  -n, --count N          captures in the series, gaps included (default 24)
  -s, --size WxH         frame size in pixels (default 960x640)
  -f, --format F         jpeg, png, tiff, bmp or dng (default jpeg)
  -q, --quality Q        JPEG quality 1..100 (default 92)
  --depth 8|16           PNG and TIFF sample depth (default 8)
  --seed N               scene and noise seed (default 1)
  --interval SEC         time between capture starts (default 30)
  --exposure SEC         exposure time, at most the interval (default 25)
  --start TIME           first capture, "YYYY-MM-DD HH:MM:SS" (default 2026-08-12 22:30:00)
  --gaps LIST            captures to leave out, e.g. 5,9-11 (names keep their numbers)
  --drop P:L             leave out the last L of every P captures (never the first or last)
  --truth DIR            also write the left-out captures into DIR
  --prefix TEXT          file name prefix (default IMG_); names are PREFIX0001.JPG …
  --first-number N       number of the first capture's file (default 1)

Sky
  --pole X,Y             celestial pole in pixels, may lie outside the frame
                         (default: straight above the centre, from --focal and --dec)
  --rotation RAD         sky rotation per capture step, counter-clockwise as seen
                         (default: sidereal rate, 15.04"/s, times the interval)
  --focal PX             focal length in pixels (default 0.9 x width)
  --dec DEG              declination of the frame centre (default 50)
  --stars N              stars per frame area (default width x height / 300)
  --psf SIGMA            star point spread, Gaussian sigma in pixels (default 0.9)
  --sky LEVEL            zenith brightness, linear 0..1 (default 0.01)
  --glow LEVEL           light pollution at the horizon, linear (default 0.03)
  --milky-way LEVEL      a mottled Milky Way band turning with the stars,
                         peak brightness, linear (default 0 = none; try 0.03)
  --clouds A-B           thin clouds drift across captures A to B
  --satellite LIST       a satellite streak in these captures
  --plane LIST           a blinking plane streak in these captures

Ground and sensor
  --horizon FRAC         ragged ground below this fraction of the height, 0 = none (default 0.78)
  --windows N            lit windows on the ground (default 3)
  --flicker              a light on the ground that flickers from frame to frame
  --hot N                hot pixels, the same in every frame (default 12)
  --warm N               warm pixels (default 24)
  --noise K              photon and read noise scale, 0 = none (default 1)
  --vignette V           corner darkening 0..1 (default 0.35)

Harder nights
  --speed PX             sky shift per capture step at the frame centre, pixels
                         (sets the rotation about the pole; overrides --rotation)
  --lit-ground LEVEL     a moonlit ground with rocks and bushes, brightness linear 0..1
  --bump DX,DY           the camera is knocked by this many pixels halfway through
  --jitter FRAC          capture starts vary by up to FRAC of the interval (0..0.45)

Metadata (JPEG, TIFF, DNG)
  --make TEXT            camera make (default Halvorn)
  --model TEXT           camera model (default SkyGen One)
  --iso N                ISO speed, also sets the noise (default 3200)
  --fnumber F            aperture (default 2.8)
  --orientation N        write this Orientation tag (1..8); pixels stay as rendered

DNG
  --cfa P                colour filter pattern: rggb, bggr, grbg, gbrg or xtrans (6x6)
                         (default rggb)
  --dark                 dark frames: the same hot and warm photosites, no light

Other
  --threads N            worker threads (default: every processor); the files
                         are the same whatever the number
  --encode-only          render the first frame once and only encode and write
                         the others (to measure encoding alone)
  --quiet                print nothing but errors
  -h, --help             this text

Beside the frames, skygen.txt records the scene truth: pole, rotation per step,
sky shift at the centre, gaps, hot pixels and the files written.
Exit status: 0 done, 1 a file could not be written, 2 a bad command line.

Example
  halvorn-skygen -o night -n 40 -s 1600x1067 --gaps 17-18 --plane 9 --flicker \
                 --milky-way 0.03
)";
}

// Parsing stops at the first error or at -h/--help; any value not given keeps its default from
// Options or the start time set here.
std::expected<ParseResult, std::string> parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  // The literal is well formed, so the dereference never meets an error.
  o.start = *parse_time("2026-08-12 22:30:00");
  using Handler = std::function<std::expected<void, std::string>(const std::string&)>;
  // Builds a handler that parses a whole number, checks it lies in lo..hi inclusive, and only then
  // stores it. dst is held by reference, so it must outlive the table; here it is a member of r or
  // a local of this function.
  auto integer = [](const char* name, int& dst, long long lo, long long hi) -> Handler {
    return [name, &dst, lo, hi](const std::string& v) -> std::expected<void, std::string> {
      auto n = to_int(name, v);
      if (!n) return Error(n.error());
      if (*n < lo || *n > hi) return Error(fmt::format("{}: {} is not in {}..{}", name, v, lo, hi));
      dst = static_cast<int>(*n);
      return {};
    };
  };
  // The same for real numbers; the bounds are inclusive, so --jitter 0.45 passes.
  auto real = [](const char* name, double& dst, double lo, double hi) -> Handler {
    return [name, &dst, lo, hi](const std::string& v) -> std::expected<void, std::string> {
      auto n = to_double(name, v);
      if (!n) return Error(n.error());
      if (*n < lo || *n > hi) return Error(fmt::format("{}: {} is not in {}..{}", name, v, lo, hi));
      dst = *n;
      return {};
    };
  };
  // The parsed list replaces any earlier one, so a repeated --gaps does not add to the first.
  auto list = [](const char* name, std::vector<int>& dst) -> Handler {
    return [name, &dst](const std::string& v) -> std::expected<void, std::string> {
      auto l = to_list(name, v);
      if (!l) return Error(l.error());
      dst = *l;
      return {};
    };
  };
  // These options are parsed into locals first, and only a value that passed its range check is
  // copied into o.
  double rotation = 0, focal = 0;
  int stars = 0;
  std::map<std::string, Handler> with_value = {
      {"--out",
       [&](const std::string& v) -> std::expected<void, std::string> {
         if (v.empty()) return Error("--out: empty folder name");
         o.out_dir = v;
         return {};
       }},
      {"--truth",
       [&](const std::string& v) -> std::expected<void, std::string> {
         if (v.empty()) return Error("--truth: empty folder name");
         o.truth_dir = v;
         return {};
       }},
      {"--count", integer("--count", o.count, 1, 100000)},
      {"--size",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto x = v.find('x');
         if (x == std::string::npos) return Error(fmt::format("--size: expected WxH, got '{}'", v));
         auto w = to_int("--size", v.substr(0, x));
         auto h = to_int("--size", v.substr(x + 1));
         if (!w || !h) return Error(fmt::format("--size: expected WxH, got '{}'", v));
         if (*w < 16 || *h < 16 || *w > 30000 || *h > 30000) {
           return Error(fmt::format("--size: {} is not within 16x16..30000x30000", v));
         }
         o.width = static_cast<int>(*w);
         o.height = static_cast<int>(*h);
         return {};
       }},
      {"--format",
       [&](const std::string& v) -> std::expected<void, std::string> {
         using formats::FileType;
         // The value is looked up as a file extension, so any name the lookup maps to jpeg, png,
         // tiff or bmp selects that format. A name it does not know falls back to psd, which this
         // switch treats as unknown.
         switch (formats::file_type_of_extension(v).value_or(FileType::psd)) {
           case FileType::jpeg:
             o.format = FileFormat::kJpeg;
             return {};
           case FileType::png:
             o.format = FileFormat::kPng;
             return {};
           case FileType::tiff:
             o.format = FileFormat::kTiff;
             return {};
           case FileType::bmp:
             o.format = FileFormat::kBmp;
             return {};
           case FileType::raw:
             // Other names the lookup counts as RAW are refused.
             if (v != "dng") break;  // the one RAW container written here
             o.format = FileFormat::kDng;
             return {};
           case FileType::psd:
             break;
         }
         return Error(fmt::format("--format: unknown format '{}'", v));
       }},
      {"--quality", integer("--quality", o.quality, 1, 100)},
      {"--depth",
       [&](const std::string& v) -> std::expected<void, std::string> {
         if (v != "8" && v != "16") return Error(fmt::format("--depth: 8 or 16, not '{}'", v));
         o.depth = v == "8" ? 8 : 16;
         return {};
       }},
      {"--seed",
       [&](const std::string& v) -> std::expected<void, std::string> {
         // The seed takes the full unsigned 64-bit range; a leading minus fails.
         std::uint64_t s = 0;
         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
         if (ec != std::errc() || p != v.data() + v.size()) {
           return Error(fmt::format("--seed: not a whole number: '{}'", v));
         }
         o.seed = s;
         return {};
       }},
      {"--interval", real("--interval", o.interval, 0.01, 86400)},
      {"--exposure", real("--exposure", o.exposure, 0.0001, 86400)},
      {"--start",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto t = parse_time(v);
         if (!t) return Error(t.error());
         o.start = *t;
         return {};
       }},
      {"--gaps", list("--gaps", o.gaps)},
      {"--drop",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto parts = split(v, ':');
         if (parts.size() != 2) return Error(fmt::format("--drop: expected P:L, got '{}'", v));
         auto p = to_int("--drop", parts[0]);
         auto l = to_int("--drop", parts[1]);
         // P must be at least 2 and L from 1 to P - 1, so every period keeps at least one capture:
         // "5:2" passes, while "5:5" and "1:1" fail.
         if (!p || !l || *p < 2 || *l < 1 || *l >= *p || *p > 100000) {
           return Error(fmt::format("--drop: expected P:L with 1 <= L < P, got '{}'", v));
         }
         o.drop = DropPattern{static_cast<int>(*p), static_cast<int>(*l)};
         return {};
       }},
      {"--prefix",
       [&](const std::string& v) -> std::expected<void, std::string> {
         // Keeps the frame files directly inside the output folder.
         if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos) {
           return Error("--prefix: must not contain a path separator");
         }
         o.prefix = v;
         return {};
       }},
      {"--first-number", integer("--first-number", o.first_number, 0, 1000000)},
      {"--pole",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto p = to_pair("--pole", v, ',');
         if (!p) return Error(p.error());
         // Bounds each coordinate on its own: "1e8,0" is refused.
         if (std::abs(p->first) > 1e7 || std::abs(p->second) > 1e7) {
           return Error("--pole: too far away (at most 1e7 pixels)");
         }
         o.pole_x = p->first;
         o.pole_y = p->second;
         return {};
       }},
      {"--rotation",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto r1 = real("--rotation", rotation, -1.0, 1.0)(v);
         if (!r1) return r1;
         o.rotation = rotation;
         return {};
       }},
      {"--focal",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto r1 = real("--focal", focal, 1.0, 1e6)(v);
         if (!r1) return r1;
         o.focal = focal;
         return {};
       }},
      {"--dec", real("--dec", o.declination, -89.9, 89.9)},
      {"--stars",
       [&](const std::string& v) -> std::expected<void, std::string> {
         auto r1 = integer("--stars", stars, 0, 5'000'000)(v);
         if (!r1) return r1;
         o.stars = stars;
         return {};
       }},
      {"--psf", real("--psf", o.psf, 0.3, 10)},
      {"--sky", real("--sky", o.sky, 0, 1)},
      {"--glow", real("--glow", o.glow, 0, 1)},
      {"--noise", real("--noise", o.noise, 0, 100)},
      {"--vignette", real("--vignette", o.vignette, 0, 1)},
      {"--milky-way", real("--milky-way", o.milky_way, 0, 1)},
      {"--horizon", real("--horizon", o.horizon, 0, 1)},
      {"--windows", integer("--windows", o.windows, 0, 1000)},
      {"--hot", integer("--hot", o.hot, 0, 100000)},
      {"--warm", integer("--warm", o.warm, 0, 100000)},
      {"--clouds",
       [&](const std::string& v) -> std::
                                     expected<void, std::string> {
                                       // Only the smallest and largest captures of the list count:
                                       // "3-7" gives 3..7, "5" gives 5..5, and "3,7" also gives
                                       // 3..7.
                                       auto l = to_list("--clouds", v);
                                       if (!l) return Error(l.error());
                                       // For "none" or an empty value, to_list returns an empty
                                       // list, which clouds refuses.
                                       if (l->empty()) return Error("--clouds: expected A-B");
                                       o.clouds = FrameRange{l->front(), l->back()};
                                       return {};
                                     }},
      {"--satellite", list("--satellite", o.satellites)},
      {"--plane", list("--plane", o.planes)},
      {"--make",
       [&](const std::string& v) -> std::
                                     expected<void, std::string> {
                                       o.make = v;
                                       return {};
                                     }},
      {"--model",
       [&](const std::string& v) -> std::
                                     expected<void, std::string> {
                                       o.model = v;
                                       return {};
                                     }},
      {"--iso", integer("--iso", o.iso, 50, 409600)},
      {"--fnumber", real("--fnumber", o.fnumber, 0.5, 128)},
      {"--orientation", integer("--orientation", o.orientation, 1, 8)},
      {"--threads", integer("--threads", o.threads, 1, 1024)},
      {"--cfa",
       [&](const std::string& v) -> std::
                                     expected<void, std::string> {
                                       // The same lookup write_dng uses, so any accepted name
                                       // yields a pattern there.
                                       if (!cfa_named(v))
                                         return Error(
                                             fmt::format("--cfa: unknown pattern '{}'", v));
                                       o.cfa = v;
                                       return {};
                                     }},
      // Harder nights for restoration.
      {"--speed",
       [&](const std::string& v) -> std::
                                     expected<void, std::string> {
                                       double px = 0;
                                       auto r1 = real("--speed", px, 0.0, 1000.0)(v);
                                       if (!r1) return r1;
                                       o.speed = px;
                                       return {};
                                     }},
      {"--lit-ground", real("--lit-ground", o.lit_ground, 0, 1)},
      {"--bump",
       [&](const std::string& v)
           -> std::
               expected<void, std::string> {
                 auto p = to_pair("--bump", v, ',');
                 if (!p) return Error(p.error());
                 // Whole numbers only: "3,-2" passes, while "1.5,0" fails.
                 if (p->first != std::round(p->first) || p->second != std::round(p->second) ||
                     std::abs(p->first) > 1000 || std::abs(p->second) > 1000) {
                   return Error(
                       fmt::format("--bump: expected two whole numbers up to 1000, got '{}'", v));
                 }
                 o.bump =
                     std::array<int, 2>{static_cast<int>(p->first), static_cast<int>(p->second)};
                 return {};
               }},
      {"--jitter", real("--jitter", o.jitter, 0, 0.45)},
  };
  // Short names are rewritten to their long forms before any lookup, so -o and --out share one
  // handler.
  const std::map<std::string, std::string> kShort = {{"-o", "--out"},
                                                     {"-n", "--count"},
                                                     {"-s", "--size"},
                                                     {"-f", "--format"},
                                                     {"-q", "--quality"}};

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (auto s = kShort.find(name); s != kShort.end()) name = s->second;
    // Help wins over everything after it, and nothing after it is checked.
    if (name == "-h" || name == "--help") {
      r.help = true;
      return r;
    }
    if (name == "--flicker") {
      o.flicker = true;
      continue;
    }
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (name == "--encode-only") {
      o.encode_only = true;
      continue;
    }
    if (name == "--dark") {
      o.dark = true;
      continue;
    }
    auto h = with_value.find(name);
    if (h == with_value.end())
      return Error(fmt::format("unknown option '{}' (see --help)", args[i]));
    // The next argument is always taken as the value, even one that starts with a dash: "--out
    // --quiet" names a folder --quiet.
    if (i + 1 >= args.size()) return Error(fmt::format("{}: missing value", args[i]));
    auto done = h->second(args[++i]);
    if (!done) return Error(done.error());
  }

  // This runs after the loop, so "--exposure 40 --interval 60" passes in either order.
  if (o.exposure > o.interval) {
    return Error(fmt::format("--exposure: {} s is longer than the interval of {} s", o.exposure,
                             o.interval));
  }
  // to_list already keeps gap numbers at 1 or more; here they must also not pass the count.
  for (int g : o.gaps) {
    if (g > o.count)
      return Error(fmt::format("--gaps: capture {} is past the end ({})", g, o.count));
  }
  auto check_frames = [&](const char* name,
                          const std::vector<int>& l) -> std::expected<void, std::string> {
    for (int f : l) {
      if (f > o.count)
        return Error(fmt::format("{}: capture {} is past the end ({})", name, f, o.count));
    }
    return {};
  };
  if (auto c = check_frames("--satellite", o.satellites); !c) return Error(c.error());
  if (auto c = check_frames("--plane", o.planes); !c) return Error(c.error());
  // Only the range's end needs checking, since its start is at least 1 and never past its end.
  if (o.clouds && o.clouds->last > o.count) {
    return Error(fmt::format("--clouds: capture {} is past the end ({})", o.clouds->last, o.count));
  }
  if (o.truth_dir) {
    std::error_code e1, e2;
    // Both folders are compared after resolving ".", ".." and symlinks in the parts that exist. If
    // either path cannot be resolved, the check is skipped.
    auto a = std::filesystem::weakly_canonical(o.out_dir, e1);
    auto b = std::filesystem::weakly_canonical(*o.truth_dir, e2);
    if (!e1 && !e2 && a == b) {
      return Error("--truth: must be another folder than --out, or the gaps would be filled");
    }
  }
  // Dark frames come only from the DNG writer.
  if (o.dark && o.format != FileFormat::kDng) return Error("--dark: dark frames are DNG only");
  // Both dimensions must be even: 961x640 gives 1 + 0 and fails.
  if (o.format == FileFormat::kDng && o.width % 2 + o.height % 2 != 0) {
    return Error("--size: a DNG mosaic needs an even width and height");
  }
  return r;
}

}  // namespace halvorn::skygen
