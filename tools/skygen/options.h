#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::skygen {

enum class FileFormat { kJpeg, kPng, kTiff, kBmp, kDng };

struct FrameRange {
  int first = 0;  // 1-based, inclusive
  int last = 0;
};

struct DropPattern {
  int period = 0;  // every `period` frames…
  int length = 0;  // …the last `length` are left out
};

// Everything a run can be told. Frame numbers given by the user are 1-based
// positions in the series (the first capture is 1).
struct Options {
  std::filesystem::path out_dir = "skygen-night";
  std::optional<std::filesystem::path> truth_dir;
  int count = 24;
  int width = 960;
  int height = 640;
  FileFormat format = FileFormat::kJpeg;
  int quality = 92;
  int depth = 8;
  std::uint64_t seed = 1;

  double interval = 30.0;  // seconds between capture starts
  double exposure = 25.0;  // seconds
  std::int64_t start = 0;  // capture time of the first frame, seconds since 1970 (civil, no zone)

  std::optional<double> pole_x, pole_y;
  std::optional<double> rotation;  // radians per step, counter-clockwise as seen
  std::optional<double> focal;     // focal length in pixels
  double declination = 50.0;       // of the frame centre, degrees

  std::optional<int> stars;  // stars per frame area
  double psf = 0.9;          // Gaussian sigma, pixels
  double sky = 0.010;        // zenith brightness, linear
  double glow = 0.030;       // light pollution at the horizon, linear
  double noise = 1.0;
  double vignette = 0.35;
  double milky_way = 0.0;  // peak brightness of the Milky Way band, linear; 0 = none

  double horizon = 0.78;  // ground below this fraction of the height; 0 = no ground
  int windows = 3;
  bool flicker = false;
  int hot = 12;
  int warm = 24;
  std::optional<FrameRange> clouds;
  std::vector<int> satellites;
  std::vector<int> planes;

  std::vector<int> gaps;
  std::optional<DropPattern> drop;

  // Harder nights for restoration.
  std::optional<double> speed;             // sky shift per step at the frame centre, pixels
  double lit_ground = 0.0;                 // moonlit, textured ground: its brightness, linear
  std::optional<std::array<int, 2>> bump;  // the camera shifts by this many pixels halfway
  double jitter = 0.0;  // capture starts vary by up to this share of the interval

  std::string make = "Halvorn";
  std::string model = "SkyGen One";
  int iso = 3200;
  double fnumber = 2.8;
  int orientation = 0;  // 0 = no tag

  std::string cfa = "rggb";  // DNG colour filter pattern (see mosaic.h)
  bool dark = false;         // DNG dark frames: sensor noise and defects, no light

  std::string prefix = "IMG_";
  int first_number = 1;
  int threads = 0;  // 0 = every processor
  bool encode_only = false;
  bool quiet = false;
};

struct ParseResult {
  Options options;
  bool help = false;
};

std::expected<ParseResult, std::string> parse_args(const std::vector<std::string>& args);

std::string help_text();

// "YYYY-MM-DD HH:MM:SS" (or with ':' / 'T' separators) to seconds since 1970, no time zone.
std::expected<std::int64_t, std::string> parse_time(const std::string& text);

// Seconds since 1970 to the EXIF form "YYYY:MM:DD HH:MM:SS".
std::string exif_time(std::int64_t seconds);

}  // namespace halvorn::skygen
