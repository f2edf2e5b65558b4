/*
 * Turns rendered rasters into image files. JPEG, PNG and BMP are encoded into byte buffers, TIFF
 * is written by libtiff straight to a path, and write_file stores a buffer on disk. Capture tags
 * are added afterwards with Exiv2, either to a buffer (tag_buffer) or to a file already on disk
 * (tag_file), and both hold one process-wide mutex while they do it. Failures come back as error
 * strings in std::expected, and Exiv2 exceptions are caught and converted. 8-bit rasters are read
 * from r.bytes as interleaved RGB, and kRgb16 rasters are read from r.words.
 */
#include "writers.h"

#include <fmt/format.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <mutex>

namespace halvorn::skygen {
namespace {

using Error = std::unexpected<std::string>;

// Exiv2 keeps process-wide state; one caller at a time.
std::mutex& exiv2_lock() {
  static std::mutex m;
  return m;
}

// Little-endian stores for the BMP header: the low byte goes first at `at`. The caller must have
// sized b to hold 2 or 4 bytes from there.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Both DateTime tags get t.time. Sub-seconds are zero-padded to two digits, so 5 becomes "05".
// FNumber is stored in tenths, so 2.8 becomes 28/10. ISO is clamped to fit the 16-bit tag.
// Orientation is written only when positive.
void set_tags(Exiv2::ExifData& exif, const CaptureTags& t) {
  exif["Exif.Image.Make"] = t.make;
  exif["Exif.Image.Model"] = t.model;
  exif["Exif.Image.DateTime"] = t.time;
  exif["Exif.Photo.DateTimeOriginal"] = t.time;
  if (t.subsec_centis) {
    std::string s = fmt::format("{:02}", *t.subsec_centis);
    exif["Exif.Photo.SubSecTimeOriginal"] = s;
    exif["Exif.Photo.SubSecTime"] = s;
  }
  auto [num, den] = exposure_rational(t.exposure);
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(num, den);
  exif["Exif.Photo.FNumber"] =
      Exiv2::URational(static_cast<std::uint32_t>(std::lround(t.fnumber * 10)), 10);
  exif["Exif.Photo.ISOSpeedRatings"] = static_cast<std::uint16_t>(std::min(t.iso, 65535));
  if (t.orientation > 0) {
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(t.orientation);
  }
}

}  // namespace

// For 2.5 s, tenths is 25, which is not a multiple of ten, so the result is 25/10. For 3 s, tenths
// is 30, giving 3/1. Under a second the reciprocal is rounded, so 0.004 s becomes 1/250.
std::pair<std::uint32_t, std::uint32_t> exposure_rational(double seconds) {
  if (seconds >= 1.0) {
    // Tenths where the time has them (2.5 s), whole seconds otherwise.
    auto tenths = static_cast<std::uint32_t>(std::lround(seconds * 10));
    if (tenths % 10 == 0) return {tenths / 10, 1};
    return {tenths, 10};
  }
  return {1, static_cast<std::uint32_t>(std::lround(1.0 / seconds))};
}

std::expected<Bytes, std::string> encode_jpeg(const Raster& r, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return Error("cannot start the JPEG encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Quality 90 or above keeps full chroma (4:4:4), while lower settings halve it both ways
  // (4:2:0). The pitch r.width * 3 assumes tightly packed 8-bit RGB rows.
  int samp = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  int rc = tjCompress2(tj, r.bytes.data(), r.width, r.width * 3, r.height, TJPF_RGB, &buf, &size,
                       samp, quality, 0);
  if (rc != 0) {
    // The message is copied before tjDestroy releases the handle that owns it.
    std::string why = tjGetErrorStr2(tj);
    tjFree(buf);
    tjDestroy(tj);
    return Error("JPEG encoding failed: " + why);
  }
  // The output is copied out of the library's buffer so that the buffer can be freed with tjFree.
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::expected<Bytes, std::string> encode_png(const Raster& r) {
  const bool deep = r.layout == Layout::kRgb16;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (!ctx) return Error("cannot start the PNG encoder");
  // With this option set, the result stays inside the context and is fetched later with
  // spng_get_png_buffer.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // Noisy night frames barely compress: a light level and one filter are
  // nearly three times faster than the defaults for files a sixth larger.
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 3);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(r.width);
  ihdr.height = static_cast<std::uint32_t>(r.height);
  ihdr.bit_depth = deep ? 16 : 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int rc = spng_set_ihdr(ctx, &ihdr);
  // 16-bit samples go in host order; libspng writes them big-endian.
  const void* data = deep ? static_cast<const void*>(r.words.data()) : r.bytes.data();
  // The size is in bytes, so the word count is doubled for 16-bit samples.
  std::size_t size = deep ? r.words.size() * 2 : r.bytes.size();
  // rc carries an IHDR failure past this line, so encoding is skipped and the same error path
  // reports it.
  if (rc == 0) rc = spng_encode_image(ctx, data, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) {
    std::string why = spng_strerror(rc);
    spng_ctx_free(ctx);
    return Error("PNG encoding failed: " + why);
  }
  std::size_t len = 0;
  int err = 0;
  // The returned buffer becomes the caller's, which is why it is released with std::free after the
  // copy.
  auto* png = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  if (!png) {
    spng_ctx_free(ctx);
    return Error(std::string("PNG encoding failed: ") + spng_strerror(err));
  }
  Bytes out(png, png + len);
  std::free(png);
  spng_ctx_free(ctx);
  return out;
}

std::expected<Bytes, std::string> encode_bmp(const Raster& r) {
  // 24-bit BGR, rows bottom to top, each padded to four bytes.
  const std::size_t stride = (static_cast<std::size_t>(r.width) * 3 + 3) & ~std::size_t{3};
  const std::size_t image = stride * r.height;
  // The file-size field is 32 bits wide.
  if (54 + image > 0xFFFFFFFFu) return Error("picture too large for BMP");
  // Zero-filled, so the header fields never set here (reserved, compression, palette counts) stay
  // zero.
  Bytes b(54 + image, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<std::uint32_t>(54 + image));
  // Pixel data starts at 54, after the 14-byte file header and the 40-byte info header.
  put32(b, 10, 54);
  put32(b, 14, 40);
  put32(b, 18, static_cast<std::uint32_t>(r.width));
  put32(b, 22, static_cast<std::uint32_t>(r.height));
  put16(b, 26, 1);
  put16(b, 28, 24);
  put32(b, 34, static_cast<std::uint32_t>(image));
  put32(b, 38, 2835);
  put32(b, 42, 2835);
  for (int y = 0; y < r.height; ++y) {
    const std::uint8_t* src = r.bytes.data() + static_cast<std::size_t>(y) * r.width * 3;
    // With a positive height, BMP stores the bottom row first, so source row y lands at height - 1
    // - y. The channels are reversed from RGB to BGR.
    std::uint8_t* dst = b.data() + 54 + static_cast<std::size_t>(r.height - 1 - y) * stride;
    for (int x = 0; x < r.width; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  }
  return b;
}

namespace {

// This deleter lets the unique_ptr close the TIFF on every return path, including errors after
// opening.
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::expected<std::unique_ptr<TIFF, TiffCloser>, std::string> open_tiff(
    const std::filesystem::path& path) {
  // A null handler silences libtiff warnings for the whole process.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.string().c_str(), "w");
  if (!t) return Error(fmt::format("cannot create {}", path.string()));
  return std::unique_ptr<TIFF, TiffCloser>(t);
}

std::expected<void, std::string> write_strips(TIFF* t, const std::filesystem::path& path,
                                              const std::uint8_t* data, std::size_t row_bytes,
                                              int height, int rows_per_strip) {
  // Example: a height of 100 with 32 rows per strip gives strips 0 to 3, holding 32, 32, 32 and 4
  // rows. Any short write counts as a failure.
  for (int y = 0, strip = 0; y < height; y += rows_per_strip, ++strip) {
    int rows = std::min(rows_per_strip, height - y);
    auto n = static_cast<tmsize_t>(row_bytes * rows);
    if (TIFFWriteEncodedStrip(t, strip, const_cast<std::uint8_t*>(data + row_bytes * y), n) != n) {
      return Error(fmt::format("cannot write {}", path.string()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_tiff(const std::filesystem::path& path, const Raster& r) {
  auto t = open_tiff(path);
  if (!t) return Error(t.error());
  TIFF* tif = t->get();
  const bool deep = r.layout == Layout::kRgb16;
  // The same value goes into the ROWSPERSTRIP tag and into write_strips, and the two must agree.
  const int rows_per_strip = 32;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(r.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(r.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, deep ? 16 : 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const auto* data = deep ? reinterpret_cast<const std::uint8_t*>(r.words.data()) : r.bytes.data();
  auto done = write_strips(tif, path, data, static_cast<std::size_t>(r.width) * 3 * (deep ? 2 : 1),
                           r.height, rows_per_strip);
  if (!done) return done;
  // Writing the directory completes the file. The deleter then closes it when t goes out of scope.
  if (!TIFFWriteDirectory(tif)) return Error(fmt::format("cannot write {}", path.string()));
  return {};
}

// The image is opened on the in-memory data and its metadata is rewritten there. The whole io is
// then read back from offset 0 to get the tagged file. The lock is held throughout.
std::expected<Bytes, std::string> tag_buffer(const Bytes& file, const CaptureTags& tags) {
  std::lock_guard lock(exiv2_lock());
  try {
    auto image = Exiv2::ImageFactory::open(file.data(), static_cast<long>(file.size()));
    image->readMetadata();
    set_tags(image->exifData(), tags);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    return Bytes(buf.pData_, buf.pData_ + buf.size_);
  } catch (const std::exception& e) {
    return Error(fmt::format("cannot write the capture tags: {}", e.what()));
  }
}

// The file on disk is rewritten in place by Exiv2, under the same lock as tag_buffer.
std::expected<void, std::string> tag_file(const std::filesystem::path& path,
                                          const CaptureTags& tags) {
  std::lock_guard lock(exiv2_lock());
  try {
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    set_tags(image->exifData(), tags);
    image->writeMetadata();
    return {};
  } catch (const std::exception& e) {
    return Error(fmt::format("cannot write the capture tags of {}: {}", path.string(), e.what()));
  }
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f)
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write and again after close, so a failure while flushing on
  // close is also reported.
  if (f) f.close();
  if (!f) return Error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace halvorn::skygen
