/*
 * Writes a synthetic camera RAW as a little-endian DNG and renders dark frames for it. write_dng
 * lays the file out in one pass. First comes an 8-byte TIFF header whose directory offset is
 * patched last, then the 16-bit sensor samples from sensor_samples and the JPEG made from
 * preview_of. The EXIF, preview and main directories follow, each built in an Ifd and written
 * after the data it points at, so every offset is already known. render_dark_into fills a kBayer16
 * raster of the scene's size with read noise, warm-photosite signal and hot-photosite values, so
 * it can be passed to write_dng like a lit mosaic.
 */
#include "dng.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mosaic.h"
#include "random.h"

namespace halvorn::skygen {
namespace {

using Error = std::unexpected<std::string>;

// TIFF field type codes as stored in each directory entry; an entry's count is in values of its
// type, so one RATIONAL counts 1 but takes 8 bytes.
enum Type : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7,
  kSRational = 10,
};

// Appends the low `size` bytes of v, least significant first: put(b, 0x1234, 2) pushes 0x34 then
// 0x12; higher bytes are dropped.
void put(Bytes& b, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One TIFF directory being put together; values little-endian.
class Ifd {
 public:
  // Entries may be added in any order, since write sorts them by tag. `value` holds the already
  // encoded bytes, and `count` is the number of values of `type`, not of bytes.
  void add(std::uint16_t tag, Type type, std::uint32_t count, Bytes value) {
    entries_.push_back({tag, type, count, std::move(value)});
  }
  // The count includes the terminating zero, so "abc" is stored as 4 bytes with count 4 and still
  // fits inside the entry.
  void ascii(std::uint16_t tag, const std::string& text) {
    Bytes v(text.begin(), text.end());
    v.push_back(0);
    const auto n = static_cast<std::uint32_t>(v.size());
    add(tag, kAscii, n, std::move(v));
  }
  void shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
    Bytes v;
    for (auto x : values) put(v, x, 2);
    add(tag, kShort, static_cast<std::uint32_t>(values.size()), std::move(v));
  }
  void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
    Bytes v;
    for (auto x : values) put(v, x, 4);
    add(tag, kLong, static_cast<std::uint32_t>(values.size()), std::move(v));
  }
  // The count is the byte length, so this suits one-byte types such as BYTE and UNDEFINED.
  void bytes(std::uint16_t tag, Bytes values, Type type = kByte) {
    const auto n = static_cast<std::uint32_t>(values.size());
    add(tag, type, n, std::move(values));
  }
  void rationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& r) {
    Bytes v;
    for (auto [n, d] : r) {
      put(v, n, 4);
      put(v, d, 4);
    }
    add(tag, kRational, static_cast<std::uint32_t>(r.size()), std::move(v));
  }
  void srationals(std::uint16_t tag, const std::vector<std::pair<std::int32_t, std::int32_t>>& r) {
    Bytes v;
    for (auto [n, d] : r) {
      put(v, static_cast<std::uint32_t>(n), 4);
      put(v, static_cast<std::uint32_t>(d), 4);
    }
    add(tag, kSRational, static_cast<std::uint32_t>(r.size()), std::move(v));
  }

  // Appends the directory, then the values too long for an entry; answers
  // the directory's offset.
  std::uint32_t write(Bytes& file) {
    // Directory entries go out in ascending tag order; a tag added twice is written twice.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // The directory starts on a word boundary, so an odd file length gets one pad byte first.
    if (file.size() % 2) file.push_back(0);
    const auto at = static_cast<std::uint32_t>(file.size());
    // Long values start right after the 2-byte entry count, the 12-byte entries and the 4-byte
    // next-directory link. With 3 entries at offset 100, the first long value lands at 100 + 2 +
    // 36 + 4 = 142.
    std::uint32_t data = at + 2 + 12 * static_cast<std::uint32_t>(entries_.size()) + 4;
    Bytes tail;
    put(file, static_cast<std::uint32_t>(entries_.size()), 2);
    for (const Entry& e : entries_) {
      put(file, e.tag, 2);
      put(file, e.type, 2);
      put(file, e.count, 4);
      // Values of up to 4 bytes sit in the entry itself, zero-padded to 4 bytes: a single SHORT 7
      // becomes 07 00 00 00.
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        file.insert(file.end(), v.begin(), v.end());
      } else {
        // The offset is known before the bytes are copied because tail only grows. Each value is
        // padded to an even length, so the next one also starts on a word boundary.
        put(file, data + static_cast<std::uint32_t>(tail.size()), 4);
        tail.insert(tail.end(), e.value.begin(), e.value.end());
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    put(file, 0, 4);  // no next directory
    file.insert(file.end(), tail.begin(), tail.end());
    return at;
  }

 private:
  struct Entry {
    std::uint16_t tag;
    Type type;
    std::uint32_t count;
    Bytes value;
  };
  std::vector<Entry> entries_;
};

// Fixed-point form of a real number for SRATIONAL tags.
std::pair<std::int32_t, std::int32_t> fixed(double v) {
  // Rounds to four decimal places: 0.41234 becomes 4123/10000.
  return {static_cast<std::int32_t>(std::lround(v * 10000)), 10000};
}

// Picks the offset by the photosite's place in a 2 x 2 cell, whatever the colour pattern, row by
// row: (1,0) gives index 1 and (0,1) gives index 2. This is the same order as the BlackLevel
// values write_dng stores.
int cell_black(const Scene& s, int x, int y) {
  return s.black_level + kCellBlackOffset[(y & 1) * 2 + (x & 1)];
}

// Standard normal deviates for row `y`, `n` of them, from the scene's run.
const float* noise_row(const Scene& s, std::uint64_t purpose, int slot, int y, std::size_t n) {
  // The row starts at an offset into the scene's shared table of deviates. The offset comes from
  // mix64 of the key for seed, purpose and slot, plus y, and is reduced modulo span so all n
  // values lie inside the table. noise.size() must exceed n, and the same arguments always give
  // the same row.
  const std::size_t span = s.noise.size() - n;
  return s.noise.data() + mix64(key(s.options.seed, purpose, static_cast<std::uint64_t>(slot)) +
                                static_cast<std::uint64_t>(y)) %
                              span;
}

constexpr std::uint64_t kMaskedNoise = 0x6d61736b;  // "mask"
constexpr std::uint64_t kDarkNoise = 0x6461726b;    // "dark"

// The whole sensor: the masked border around the picture, each photosite
// over the black level of its cell.
std::vector<std::uint16_t> sensor_samples(const Raster& r, const Scene& s, int slot) {
  // sw and sh cover the whole sensor, including the masked columns on the left and the masked rows
  // on top.
  const int sw = r.width + kMaskedLeft, sh = r.height + kMaskedTop;
  const double range = s.white_level - s.black_level;
  // Read noise in DN: read_noise over full_well is its fraction of full scale. For example, 3 e
  // over 30000 e across a range of 15000 DN gives 1.5 DN before the --noise scale.
  const float read_dn = static_cast<float>(s.read_noise / s.full_well * range * s.options.noise);
  std::vector<std::uint16_t> out(static_cast<std::size_t>(sw) * sh);
  tbb::parallel_for(0, sh, [&](int y) {
    const float* n = noise_row(s, kMaskedNoise, slot, y, static_cast<std::size_t>(sw));
    std::uint16_t* row = out.data() + static_cast<std::size_t>(y) * sw;
    for (int x = 0; x < sw; ++x) {
      const int ax = x - kMaskedLeft, ay = y - kMaskedTop;
      long v;
      // Masked photosites see no light: they get only their cell's black level plus read noise.
      // Picture photosites take the mosaic word, which already carries the scene's black level,
      // and add only the cell's offset from it.
      if (ax < 0 || ay < 0) {
        v = cell_black(s, x, y) + std::lround(read_dn * n[x]);
      } else {
        v = r.words[static_cast<std::size_t>(ay) * r.width + ax] +
            (cell_black(s, x, y) - s.black_level);
      }
      // Clamped into 0..white_level so a negative offset or a deep noise swing cannot wrap the
      // unsigned sample.
      row[x] = static_cast<std::uint16_t>(std::clamp<long>(v, 0, s.white_level));
    }
  });
  return out;
}

// A small picture of the frame for the preview: each block of the pattern
// becomes one pixel, white-balanced and brightened as a camera's screen
// would show it.
Raster preview_of(const Raster& r, const Scene& s, const Cfa& cfa) {
  // A 6-wide pattern is averaged in 3 x 3 blocks, each of which holds all three colours; Bayer
  // patterns use 2 x 2 blocks. Rows and columns past the last whole block are dropped.
  const int b = cfa.width == 6 ? 3 : 2;
  Raster p;
  p.width = r.width / b;
  p.height = r.height / b;
  p.layout = Layout::kRgb8;
  p.bytes.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  const float range = static_cast<float>(s.white_level - s.black_level);
  tbb::parallel_for(0, p.height, [&](int py) {
    for (int px = 0; px < p.width; ++px) {
      float sum[3] = {}, count[3] = {};
      for (int y = py * b; y < py * b + b; ++y) {
        for (int x = px * b; x < px * b + b; ++x) {
          const int c = cfa.colour(x, y);
          sum[c] += static_cast<float>(r.words[static_cast<std::size_t>(y) * r.width + x]);
          count[c] += 1;
        }
      }
      for (int c = 0; c < 3; ++c) {
        // Each colour is averaged over its photosites in the block; the guard gives 0 for a colour
        // the block lacks.
        const float mean = count[c] > 0 ? sum[c] / count[c] : 0.0f;
        // Black is subtracted, the result is scaled to 0..1 of the range, and dividing by the
        // neutral white-balances it.
        const float lin = std::max(0.0f, (mean - s.black_level) / range / s.neutral[c]);
        // Six times brighter, clipped at 1, then a 1/2.2 gamma. A level of range/12 above black
        // with neutral 1 gives 0.5, then about 0.73, stored as 186.
        const float v = std::pow(std::min(1.0f, lin * 6.0f), 1.0f / 2.2f);
        p.bytes[(static_cast<std::size_t>(py) * p.width + px) * 3 + c] =
            static_cast<std::uint8_t>(std::lround(v * 255.0f));
      }
    }
  });
  return p;
}

}  // namespace

std::expected<void, std::string> write_dng(const std::filesystem::path& path, const Raster& mosaic,
                                           const Scene& s, int slot, const CaptureTags& tags) {
  // An unknown pattern name falls back to the default Cfa, the rggb phase.
  const Cfa cfa = cfa_named(s.options.cfa).value_or(Cfa{});
  const auto w = static_cast<std::uint32_t>(mosaic.width);
  const auto h = static_cast<std::uint32_t>(mosaic.height);
  const std::uint32_t sw = w + kMaskedLeft, sh = h + kMaskedTop;

  // Little-endian header with the magic number 42. Bytes 4..7 hold the main directory's offset and
  // stay zero until that directory is written at the end.
  Bytes file = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const auto samples = sensor_samples(mosaic, s, slot);
  // The samples follow the header at offset 8 as one uncompressed strip of sw x sh 16-bit values.
  const auto raw_at = static_cast<std::uint32_t>(file.size());
  const auto raw_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  for (std::uint16_t v : samples) put(file, v, 2);

  auto jpeg = encode_jpeg(preview_of(mosaic, s, cfa), 85);
  if (!jpeg) return Error(jpeg.error());
  // Must match preview_of's block size, or the preview directory would describe a different size
  // than the JPEG holds.
  const auto preview_w = static_cast<std::uint32_t>(mosaic.width / (cfa.width == 6 ? 3 : 2));
  const auto preview_h = static_cast<std::uint32_t>(mosaic.height / (cfa.width == 6 ? 3 : 2));
  // The JPEG strip begins on a word boundary.
  if (file.size() % 2) file.push_back(0);
  const auto jpeg_at = static_cast<std::uint32_t>(file.size());
  file.insert(file.end(), jpeg->begin(), jpeg->end());

  // The EXIF directory is written first so the main directory can point at it through tag 34665.
  Ifd exif;
  auto [en, ed] = exposure_rational(tags.exposure);
  exif.rationals(33434, {{en, ed}});  // ExposureTime
  // FNumber is stored in tenths: 2.8 becomes 28/10.
  exif.rationals(33437, {{static_cast<std::uint32_t>(std::lround(tags.fnumber * 10)), 10}});
  // ISO is a SHORT, so it is capped at 65535.
  exif.shorts(34855, {static_cast<std::uint32_t>(std::min(tags.iso, 65535))});
  exif.bytes(36864, {'0', '2', '3', '0'}, kUndefined);  // ExifVersion
  exif.ascii(36867, tags.time);                         // DateTimeOriginal
  exif.ascii(36868, tags.time);                         // DateTimeDigitized
  // Sub-second tags are written only when tags_for set them, always as two digits: 5 gives "05".
  if (tags.subsec_centis) {
    const std::string sub = fmt::format("{:02}", *tags.subsec_centis);
    exif.ascii(37520, sub);
    exif.ascii(37521, sub);
  }
  const std::uint32_t exif_at = exif.write(file);

  Ifd preview;
  // NewSubfileType 1 marks the reduced preview; the main directory's 0 marks full resolution.
  preview.longs(254, {1});  // a reduced-size picture
  preview.longs(256, {preview_w});
  preview.longs(257, {preview_h});
  preview.shorts(258, {8, 8, 8});
  preview.shorts(259, {7});  // JPEG
  preview.shorts(262, {6});  // YCbCr
  preview.longs(273, {jpeg_at});
  preview.shorts(277, {3});
  // RowsPerStrip equal to the height makes the whole JPEG a single strip at jpeg_at.
  preview.longs(278, {preview_h});
  preview.longs(279, {static_cast<std::uint32_t>(jpeg->size())});
  preview.shorts(284, {1});
  const std::uint32_t preview_at = preview.write(file);

  Ifd main;
  main.longs(254, {0});
  // Width and height cover the whole sensor, masked border included; ActiveArea and the default
  // crop narrow this to the picture.
  main.longs(256, {sw});
  main.longs(257, {sh});
  main.shorts(258, {16});
  main.shorts(259, {1});
  main.shorts(262, {32803});  // colour filter array
  main.ascii(271, tags.make);
  main.ascii(272, tags.model);
  main.longs(273, {raw_at});
  // An orientation of 0 or below becomes 1, the upright default.
  main.shorts(274, {static_cast<std::uint32_t>(tags.orientation > 0 ? tags.orientation : 1)});
  main.shorts(277, {1});
  main.longs(278, {sh});
  main.longs(279, {raw_bytes});
  main.shorts(284, {1});
  main.ascii(305, "halvorn-skygen");
  main.ascii(306, tags.time);
  // The preview directory hangs under the main one as its only SubIFD.
  main.longs(330, {preview_at});  // SubIFDs
  // The repeat dimensions go rows first, then columns. The pattern tag copies only the first width
  // x height of the 36 cells.
  main.shorts(33421,
              {static_cast<std::uint32_t>(cfa.height), static_cast<std::uint32_t>(cfa.width)});
  main.bytes(33422, Bytes(cfa.cells.begin(), cfa.cells.begin() + cfa.width * cfa.height));
  main.longs(34665, {exif_at});
  main.bytes(50706, {1, 4, 0, 0});  // DNGVersion
  main.bytes(50707, {1, 1, 0, 0});
  main.ascii(50708, tags.make + " " + tags.model);
  main.bytes(50710, {0, 1, 2});  // CFAPlaneColor
  main.shorts(50711, {1});       // CFALayout: rectangular
  main.shorts(50713, {2, 2});    // BlackLevelRepeatDim
  // One level per 2 x 2 cell position, row by row, taken from cell_black so they match the offsets
  // sensor_samples added.
  main.longs(50714, {static_cast<std::uint32_t>(cell_black(s, 0, 0)),
                     static_cast<std::uint32_t>(cell_black(s, 1, 0)),
                     static_cast<std::uint32_t>(cell_black(s, 0, 1)),
                     static_cast<std::uint32_t>(cell_black(s, 1, 1))});
  main.longs(50717, {static_cast<std::uint32_t>(s.white_level)});
  main.rationals(50718, {{1, 1}, {1, 1}});  // DefaultScale
  main.longs(50719, {0, 0});                // DefaultCropOrigin, from the active area's corner
  main.longs(50720, {w, h});                // DefaultCropSize
  // XYZ -> camera: the filters' response to linear sRGB, times the neutral.
  static const double kXyzToSrgb[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                                          {-0.9692660, 1.8760108, 0.0415560},
                                          {0.0556434, -0.2040259, 1.0572252}};
  std::vector<std::pair<std::int32_t, std::int32_t>> matrix;
  // Entry (r, c) sums crosstalk[r][k] times the XYZ-to-sRGB entry (k, c) over k. Row r is then
  // scaled by neutral[r].
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += kCrosstalk[r][k] * kXyzToSrgb[k][c];
      matrix.push_back(fixed(v * s.neutral[r]));
    }
  }
  main.srationals(50721, matrix);  // ColorMatrix1
  std::vector<std::pair<std::uint32_t, std::uint32_t>> neutral;
  for (float n : s.neutral)
    neutral.push_back({static_cast<std::uint32_t>(std::lround(n * 10000)), 10000});
  main.rationals(50728, neutral);  // AsShotNeutral
  main.shorts(50778, {21});        // CalibrationIlluminant1: D65
  main.longs(50829,
             {static_cast<std::uint32_t>(kMaskedTop), static_cast<std::uint32_t>(kMaskedLeft), sh,
              sw});  // ActiveArea: top, left, bottom, right
  // Written last so its offset can be patched into header bytes 4..7, least significant first.
  const std::uint32_t main_at = main.write(file);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<std::uint8_t>(main_at >> (8 * i));
  return write_file(path, file);
}

void render_dark_into(const Scene& s, int slot, Raster& out) {
  const Cfa cfa = cfa_named(s.options.cfa).value_or(Cfa{});
  // The raster has the scene's size, the picture area only; write_dng adds the masked border.
  const int w = s.width, h = s.height;
  out.width = w;
  out.height = h;
  out.layout = Layout::kBayer16;
  out.bytes.clear();
  out.words.resize(static_cast<std::size_t>(w) * h);
  const float range = static_cast<float>(s.white_level - s.black_level);
  const float fw = static_cast<float>(s.full_well);
  const float rn2 = static_cast<float>(s.read_noise * s.read_noise);
  // The signal is in units of full scale, so lin * fw is electrons. sqrt(lin * fw + rn2) is then
  // shot plus read noise in electrons, and dividing by fw brings it back to full-scale units,
  // times --noise.
  const float scale = static_cast<float>(s.options.noise) / fw;
  // The lower clamp maps to a sample of 6: black_level + round(floor * range) = black_level -
  // (black_level - 6).
  const float floor = -static_cast<float>(s.black_level - 2 * 3) / range;
  tbb::parallel_for(0, h, [&](int y) {
    const float* n = noise_row(s, kDarkNoise, slot, y, static_cast<std::size_t>(w));
    std::vector<float> signal(static_cast<std::size_t>(w), 0.0f);
    // s.warm and s.hot must be sorted by row for lower_bound to find a row's run; each run ends at
    // the first entry of another row.
    auto by_row = [](const SensorPixel& p, int row) { return p.y < row; };
    for (auto warm = std::lower_bound(s.warm.begin(), s.warm.end(), y, by_row);
         warm != s.warm.end() && warm->y == y; ++warm) {
      const int c = cfa.colour(warm->x, y);
      // A warm photosite's level is seen through its filter and scaled by the neutral; a second
      // entry at the same x in the row replaces the first.
      signal[warm->x] = filter_response(c, warm->level.data()) * s.neutral[c];
    }
    std::uint16_t* row = out.words.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const float lin = signal[x];
      // Read noise swings below the black level too, as on a real sensor.
      const float v = std::clamp(lin + std::sqrt(lin * fw + rn2) * scale * n[x], floor, 1.0f);
      row[x] = static_cast<std::uint16_t>(s.black_level + std::lround(v * range));
    }
    // Hot photosites are set after the noise, so they keep their fixed raw level in every frame.
    for (auto hot = std::lower_bound(s.hot.begin(), s.hot.end(), y, by_row);
         hot != s.hot.end() && hot->y == y; ++hot) {
      row[hot->x] = static_cast<std::uint16_t>(s.black_level + std::lround(hot->raw * range));
    }
  });
}

}  // namespace halvorn::skygen
