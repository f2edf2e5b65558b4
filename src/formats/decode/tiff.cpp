/*
 * Decodes TIFF files into the 16-bit RGB frame and reports their size. `open_tiff` opens the file
 * with per-file error handlers that keep libtiff's first complaint, and `size_of` reads the
 * dimensions. `layout_of` maps the sample format onto a `Layout`, and `check_data_size` compares
 * the stored strip or tile byte counts with what they would decode to before any frame buffer is
 * sized. `read_pixels` then walks the strips or tiles plane by plane and converts each row into
 * the frame. The `Complaints` object is shared by every step, so a later failure can report
 * libtiff's own text instead of a generic one.
 */
#include <fmt/format.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "formats/decode/convert.h"
#include "formats/decode/decoders.h"
#include "platform/platform.h"

namespace halvorn::formats::picture_detail {
namespace {

// libtiff prints its complaints to standard error unless told otherwise; we
// keep the first one as the failure text instead.
struct Complaints {
  std::string first;
};

// libtiff calls this with the `Complaints` registered at open time as user data. Only the first
// message is kept, because later ones usually follow from it. The formatted text is cut at 511
// characters by the fixed buffer.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list ap) {
  auto* c = static_cast<Complaints*>(user);
  if (c != nullptr && c->first.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    c->first = module != nullptr && *module != '\0' ? fmt::format("TIFF: {}: {}", module, text)
                                                    : fmt::format("TIFF: {}", text);
  }
  return 1;  // handled: the process-wide handler stays silent
}

// Warnings are swallowed; returning 1 keeps them from reaching any process-wide handler.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// Used when libtiff may or may not have spoken: its first complaint wins over the caller's generic
// text.
std::string failure(const Complaints& c, const char* fallback) {
  return c.first.empty() ? std::string(fallback) : c.first;
}

[[nodiscard]] Result<Tiff> open_tiff(const std::filesystem::path& path, Complaints& complaints) {
  // Clearing the global handlers once per process means nothing prints to standard error. Messages
  // then come only through the per-open handlers set below.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  // The system's own text when the file cannot be opened at all.
  if (auto file = open_file(path); !file) return std::unexpected(file.error());
  // The file opened just above is dropped at once. It only supplies the system's error text;
  // `TIFFOpenExt` opens the path again itself.
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return std::unexpected(std::string("TIFF: out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &complaints);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, nullptr);
  Tiff tif(TIFFOpenExt(platform::utf8_from_path(path).c_str(), "r", opts.get()));
  if (!tif) return std::unexpected(failure(complaints, "TIFF: cannot read the file header"));
  return tif;
}

[[nodiscard]] Result<PictureSize> size_of(TIFF* tif, const Complaints& complaints) {
  std::uint32_t w = 0, h = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1) {
    return std::unexpected(failure(complaints, "TIFF: the picture size is missing"));
  }
  // A zero dimension would give zero-sized buffers and loops that never run, so it is rejected
  // here for both `tiff_size` and `decode_tiff`.
  if (w == 0 || h == 0) return std::unexpected(std::string("TIFF: the picture is empty"));
  return PictureSize{w, h};
}

// Most bytes one stored byte can decode to under each compression we can
// bound (with room to spare); none for the rest.
std::optional<std::uint64_t> best_ratio(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 128;
    case COMPRESSION_LZW:
      return 4096;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      // A bit at least for every 8x8 block, decoded to RGB.
      return 2048;
    // With no bound known, `check_data_size` returns at once and the reader alone finds a short
    // file.
    default:
      return std::nullopt;
  }
}

// Whether the strips or tiles stored in the file can hold what they decode
// to, by their byte counts; checked before any buffer is sized from the
// header's numbers.
[[nodiscard]] Result<void> check_data_size(TIFF* tif, PictureSize size) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const auto ratio = best_ratio(compression);
  if (!ratio) return {};
  const bool tiled = TIFFIsTiled(tif) != 0;
  // For separate planes the count covers every plane's strips or tiles, so all of them are summed
  // below.
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Tiles are stored whole, edges included; strips hold the rows there are,
  // one plane at a time when the samples lie in planes of their own.
  std::uint16_t spp = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  // Example: 10 tiles of 256x256 RGB8 give `each` = 196,608 and `copies` = 10, so `decoded` =
  // 1,966,080. For separate strips, the size of all rows covers one sample, so it is multiplied by
  // the plane count.
  const std::uint64_t each = tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, size.height);
  const std::uint64_t copies = tiled ? count : planes;
  if (count == 0 || each == 0 || copies == 0) return {};  // the reader names what is wrong
  // Saturates rather than wrapping, so a huge header can never look small.
  const std::uint64_t decoded = each > UINT64_MAX / copies ? UINT64_MAX : copies * each;
  std::uint64_t stored = 0;
  // The byte counts are summed only until they suffice, so a file with many strips costs no more
  // than needed.
  for (std::uint32_t i = 0; i < count && !can_hold(stored, decoded, *ratio); ++i) {
    stored += TIFFGetStrileByteCount(tif, i);
  }
  if (can_hold(stored, decoded, *ratio)) return {};
  return std::unexpected(too_small_text(size.width, size.height));
}

struct Layout {
  SampleType type = SampleType::u8;
  unsigned colour = 3;    // 1 gray, 3 RGB
  unsigned step = 3;      // samples per pixel within one plane
  bool separate = false;  // one plane per sample
};

[[nodiscard]] Result<Layout> layout_of(TIFF* tif) {
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Without the tag, three or more samples are read as RGB and fewer as gray.
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  Layout l;
  if (photometric == PHOTOMETRIC_MINISBLACK) {
    l.colour = 1;
  } else if (photometric == PHOTOMETRIC_RGB) {
    l.colour = 3;
  } else if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    // The JPEG codec converts to RGB itself when asked.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    l.colour = 3;
  } else {
    return std::unexpected(
        fmt::format("TIFF: photometric interpretation {} is not supported", photometric));
  }
  // Fewer samples than the colour needs cannot be read, for example RGB with 2 samples. Extra
  // samples such as alpha are allowed and skipped by `step`.
  if (spp < l.colour || spp > 16) {
    return std::unexpected(fmt::format("TIFF: {} samples per pixel are not supported", spp));
  }
  // A void sample format is read as unsigned integer.
  if (format == SAMPLEFORMAT_VOID) format = SAMPLEFORMAT_UINT;
  if (bps == 8 && format == SAMPLEFORMAT_UINT) {
    l.type = SampleType::u8;
  } else if (bps == 16 && format == SAMPLEFORMAT_UINT) {
    l.type = SampleType::u16;
  } else if (bps == 32 && format == SAMPLEFORMAT_IEEEFP) {
    l.type = SampleType::f32;
  } else {
    const char* kind = format == SAMPLEFORMAT_IEEEFP ? "float"
                       : format == SAMPLEFORMAT_INT  ? "signed integer"
                                                     : "integer";
    return std::unexpected(fmt::format("TIFF: {}-bit {} samples are not supported", bps, kind));
  }
  // With separate planes, `step` is 1 because each plane holds one sample per pixel. Only the
  // first `colour` planes are read later, so extra planes are never touched.
  if (planar == PLANARCONFIG_SEPARATE && spp > 1) {
    l.separate = true;
    l.step = 1;
  } else {
    l.step = spp;
  }
  return l;
}

// Tiles and strips are bounded by the picture limits, but a tile's own size
// comes from the file alone.
constexpr std::uint64_t kMaxTilePixels = std::uint64_t{1} << 26;

[[nodiscard]] Result<core::Picture> read_pixels(TIFF* tif, const Complaints& complaints,
                                                PictureSize size, const Layout& l) {
  core::Picture out;
  out.width = size.width;
  out.height = size.height;
  out.samples = rgb16_buffer(size.width, size.height);
  const std::size_t w = size.width, h = size.height;
  // Bytes per pixel within one plane, for example 3 × 2 = 6 for contiguous 16-bit RGB, or 4 for
  // one float plane.
  const std::size_t px_bytes = l.step * sample_bytes(l.type);
  // Gray needs one plane and RGB three.
  const unsigned planes = l.separate ? l.colour : 1;
  auto put = [&](const unsigned char* src, unsigned plane, std::uint16_t* dst, std::size_t n) {
    if (l.separate) {
      // For gray, -1 is passed in place of a plane index.
      plane_to_rgb16(src, l.type, l.colour == 1 ? -1 : static_cast<int>(plane), dst, n);
    } else {
      pixels_to_rgb16(src, l.type, l.step, l.colour, dst, n);
    }
  };
  auto read_failed = [&](const char* what, std::uint32_t index) {
    return std::unexpected(
        failure(complaints, fmt::format("TIFF: {} {} is damaged or short", what, index).c_str()));
  };

  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // 2^26 = 67,108,864 pixels caps the tile buffer, whose size the picture limits do not bound.
    if (tw == 0 || th == 0 || std::uint64_t{tw} * th > kMaxTilePixels) {
      return std::unexpected(fmt::format("TIFF: tile size {}x{} is not usable", tw, th));
    }
    const std::size_t tile_bytes = std::size_t{tw} * th * px_bytes;
    // One buffer is reused for every tile.
    std::vector<unsigned char> buf(tile_bytes);
    for (unsigned plane = 0; plane < planes; ++plane) {
      for (std::uint32_t ty = 0; ty < h; ty += th) {
        for (std::uint32_t tx = 0; tx < w; tx += tw) {
          const std::uint32_t tile =
              TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(plane));
          // A tile index past the file's count means the header's geometry does not match its tile
          // table.
          if (tile >= TIFFNumberOfTiles(tif)) return read_failed("tile", tile);
          const tmsize_t got =
              TIFFReadEncodedTile(tif, tile, buf.data(), static_cast<tmsize_t>(tile_bytes));
          // A short read is a failure: the buffer would otherwise carry the previous tile's bytes
          // into the frame.
          if (got != static_cast<tmsize_t>(tile_bytes)) return read_failed("tile", tile);
          // Edge tiles are stored whole, but only the rows and columns inside the picture are
          // copied. For example, with w = 1000 and tw = 256, the last column of tiles gives 1000 −
          // 768 = 232 columns.
          const std::size_t rows = std::min<std::size_t>(th, h - ty);
          const std::size_t cols = std::min<std::size_t>(tw, w - tx);
          for (std::size_t r = 0; r < rows; ++r) {
            // Source rows step by the full tile width; destination rows step by the picture width
            // in three samples per pixel.
            put(buf.data() + r * tw * px_bytes, plane, out.samples.data() + ((ty + r) * w + tx) * 3,
                cols);
          }
        }
      }
    }
    return out;
  }

  std::uint32_t rps = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  // A missing or oversized rows-per-strip means one strip holds the whole picture.
  if (rps == 0 || rps > h) rps = static_cast<std::uint32_t>(h);
  const std::size_t row_bytes = w * px_bytes;
  // 16-bit RGB strips are read straight into the frame.
  const bool direct = !l.separate && l.type == SampleType::u16 && l.step == 3;
  std::vector<unsigned char> buf(direct ? 0 : rps * row_bytes);
  for (unsigned plane = 0; plane < planes; ++plane) {
    for (std::uint32_t row = 0; row < h; row += rps) {
      // The last strip may be shorter: with h = 1000 and rps = 64, the strip at row 960 holds 40
      // rows.
      const std::size_t rows = std::min<std::size_t>(rps, h - row);
      const std::uint32_t strip = TIFFComputeStrip(tif, row, static_cast<std::uint16_t>(plane));
      if (strip >= TIFFNumberOfStrips(tif)) return read_failed("strip", strip);
      std::uint16_t* dst = out.samples.data() + std::size_t{row} * w * 3;
      void* target = direct ? static_cast<void*>(dst) : buf.data();
      const std::size_t want = rows * row_bytes;
      const tmsize_t got = TIFFReadEncodedStrip(tif, strip, target, static_cast<tmsize_t>(want));
      // An exact byte count is required, since a short strip would leave part of the frame
      // undecoded.
      if (got != static_cast<tmsize_t>(want)) return read_failed("strip", strip);
      if (!direct) {
        for (std::size_t r = 0; r < rows; ++r) {
          // For separate planes, each pass writes one channel over the same frame rows.
          put(buf.data() + r * row_bytes, plane, dst + r * w * 3, w);
        }
      }
    }
  }
  return out;
}

}  // namespace

// Checks stored data against the header but not the picture limits, which only `decode_tiff`
// enforces.
[[nodiscard]] Result<PictureSize> tiff_size(const std::filesystem::path& path) {
  Complaints complaints;
  auto tif = open_tiff(path, complaints);
  if (!tif) return std::unexpected(tif.error());
  const auto size = size_of(tif->get(), complaints);
  if (!size) return size;
  if (auto fits = check_data_size(tif->get(), *size); !fits) return std::unexpected(fits.error());
  return size;
}

[[nodiscard]] Result<core::Picture> decode_tiff(const std::filesystem::path& path) {
  Complaints complaints;
  auto tif = open_tiff(path, complaints);
  if (!tif) return std::unexpected(tif.error());
  const auto size = size_of(tif->get(), complaints);
  if (!size) return std::unexpected(size.error());
  if (!within_limits(size->width, size->height)) {
    return std::unexpected(over_limit_text(size->width, size->height));
  }
  const auto layout = layout_of(tif->get());
  if (!layout) return std::unexpected(layout.error());
  // The data size is checked after the limits and the layout, so `read_pixels` sizes its buffers
  // only once all three have passed.
  if (auto fits = check_data_size(tif->get(), *size); !fits) return std::unexpected(fits.error());
  return read_pixels(tif->get(), complaints, *size, *layout);
}

}  // namespace halvorn::formats::picture_detail
