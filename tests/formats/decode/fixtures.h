/*
 * Writes small test pictures to disk: JPEG through TurboJPEG, PNG through libspng, TIFF through
 * libtiff, and BMP assembled byte by byte, plus a wrapper that edits a file's metadata with
 * exiftool. The JPEG and PNG writers encode into memory and pass the bytes to write_bytes.
 * write_tiff lets libtiff write straight to the path, and bmp_bytes only returns the bytes.
 * TiffLayout and BmpLayout describe the file's shape, and the writers read their pixel buffers
 * according to that shape. Failures are reported through gtest assertions inside each helper.
 */
#pragma once

// Small pictures written in code for the picture and metadata tests.

#include <gtest/gtest.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"

namespace halvorn::formats::fixtures {

// Header-only: every test file of the area may include it.

// A fresh, empty folder named after the running test.
inline std::filesystem::path fresh_dir() { return halvorn::testing::fresh_test_dir("formats"); }

inline void write_bytes(const std::filesystem::path& path,
                        const std::vector<unsigned char>& bytes) {
  // ASSERT in a void helper returns only from the helper, so a caller that must stop after a
  // failed write has to check for a fatal failure itself.
  ASSERT_TRUE(halvorn::testing::write_file(path, bytes)) << path;
}

using halvorn::testing::read_file;

// In write_jpeg, rgb and cmyk are encoded 4:4:4 and gray as one component.
enum class JpegColour { rgb, gray, cmyk };

// TurboJPEG at quality 100, 4:4:4 (gray: one component). `pixels` has 3, 1 or
// 4 bytes per pixel.
inline void write_jpeg(const std::filesystem::path& path, int width, int height,
                       const std::vector<unsigned char>& pixels,
                       JpegColour colour = JpegColour::rgb) {
  tjhandle h = tjInitCompress();
  ASSERT_NE(h, nullptr);
  // The pixel format fixes how many bytes each pixel takes in `pixels`. For example, a 10 x 2 RGB
  // picture needs 60 bytes, the same picture as gray needs 20, and as CMYK it needs 80.
  const int pf = colour == JpegColour::gray   ? TJPF_GRAY
                 : colour == JpegColour::cmyk ? TJPF_CMYK
                                              : TJPF_RGB;
  const int samp = colour == JpegColour::gray ? TJSAMP_GRAY : TJSAMP_444;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means the rows are packed at width times bytes per pixel. Because `jpeg` starts
  // null, TurboJPEG allocates the output, which is why it is released with tjFree.
  const int rc = tjCompress2(h, pixels.data(), width, 0, height, pf, &jpeg, &size, samp, 100, 0);
  ASSERT_EQ(rc, 0) << tjGetErrorStr2(h);
  write_bytes(path, std::vector<unsigned char>(jpeg, jpeg + size));
  tjFree(jpeg);
  tjDestroy(h);
}

// libspng encoder. `samples` are in the PNG's own layout, 16-bit ones in host
// order. colour_type: 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA.
inline void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      int colour_type, int bit_depth, const std::vector<unsigned char>& samples,
                      const std::vector<std::uint8_t>& palette_rgb = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_NE(ctx, nullptr);
  // Keeps the encoded file in memory so that spng_get_png_buffer can hand it over after the
  // encode.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = static_cast<std::uint8_t>(bit_depth);
  ihdr.color_type = static_cast<std::uint8_t>(colour_type);
  ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  // The palette is set only for colour type 3. Its entry count is the byte count divided by 3,
  // rounded down, so 7 bytes give 2 entries and the last byte is ignored.
  if (colour_type == 3) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(palette_rgb.size() / 3);
    for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
      plte.entries[i].red = palette_rgb[i * 3];
      plte.entries[i].green = palette_rgb[i * 3 + 1];
      plte.entries[i].blue = palette_rgb[i * 3 + 2];
    }
    ASSERT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  const int rc =
      spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  ASSERT_EQ(rc, 0) << spng_strerror(rc);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<unsigned char*>(spng_get_png_buffer(ctx, &len, &err));
  ASSERT_NE(buf, nullptr) << spng_strerror(err);
  write_bytes(path, std::vector<unsigned char>(buf, buf + len));
  // The buffer from spng_get_png_buffer belongs to the caller, so it is released with std::free.
  std::free(buf);
  spng_ctx_free(ctx);
}

// write_tiff always reads width * height * samples_per_pixel interleaved samples, whatever planar
// or tiled layout is chosen for the file.
struct TiffLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples_per_pixel = 3;
  // The bytes per sample are taken as bits / 8, so 16 gives 2 and 32 gives 4.
  std::uint16_t bits = 8;
  bool floating = false;
  bool separate = false;  // one plane per sample
  bool tiled = false;     // 16 x 16 tiles
  // Used only when the picture is written in strips, not tiles.
  std::uint32_t rows_per_strip = 1;
  bool big_endian = false;
  int orientation = 0;                 // 0: no tag
  std::uint16_t photometric = 0xFFFF;  // default: gray for 1-2 samples, RGB otherwise
};

// libtiff writer. `samples` hold the pixels interleaved, host order.
inline void write_tiff(const std::filesystem::path& path, const TiffLayout& s,
                       const std::vector<unsigned char>& samples) {
  // The "b" and "l" modes choose big-endian or little-endian byte order for the file.
  TIFF* t = TIFFOpen(path.string().c_str(), s.big_endian ? "wb" : "wl");
  ASSERT_NE(t, nullptr);
  const std::uint16_t spp = s.samples_per_pixel;
  const std::uint16_t photometric = s.photometric != 0xFFFF
                                        ? s.photometric
                                        : (spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Any samples beyond the colour channels are tagged as unassociated alpha. For example, RGBA (4
  // samples against 3 colour channels) gets one extra sample, and gray with alpha (2 against 1)
  // also gets one.
  const std::uint16_t colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (spp > colour) {
    std::vector<std::uint16_t> extra(spp - colour, EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
  }
  if (s.orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  const std::size_t bytes = s.bits / 8u;
  const std::size_t w = s.width, h = s.height;
  // Separate layout writes spp planes of one sample per pixel. Contiguous layout writes a single
  // plane that holds all spp samples of each pixel.
  const std::size_t planes = s.separate ? spp : 1;
  const std::size_t step = s.separate ? 1 : spp;
  // Sample (x, y, plane-local k) of the layout being written.
  auto sample = [&](std::size_t x, std::size_t y, std::size_t plane, std::size_t k) {
    // The source is always interleaved. In separate layout the plane number picks the channel and
    // k stays 0; in contiguous layout k picks it.
    const std::size_t c = s.separate ? plane : k;
    return samples.data() + ((y * w + x) * spp + c) * bytes;
  };
  if (s.tiled) {
    constexpr std::uint32_t kTile = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
    std::vector<unsigned char> tile(kTile * kTile * step * bytes);
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::uint32_t ty = 0; ty < h; ty += kTile) {
        for (std::uint32_t tx = 0; tx < w; tx += kTile) {
          // Clearing the tile before each use leaves zeros where a tile runs past the picture. For
          // example, at width 20 the second tile column holds 4 real columns and 12 zero columns.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::size_t y = ty; y < std::min<std::size_t>(h, ty + kTile); ++y)
            for (std::size_t x = tx; x < std::min<std::size_t>(w, tx + kTile); ++x)
              for (std::size_t k = 0; k < step; ++k)
                std::memcpy(&tile[(((y - ty) * kTile + (x - tx)) * step + k) * bytes],
                            sample(x, y, p, k), bytes);
          // The tile is addressed by its pixel origin, and the last argument is the plane index.
          ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(p)), 0);
        }
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    std::vector<unsigned char> row(w * step * bytes);
    for (std::size_t p = 0; p < planes; ++p) {
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x)
          for (std::size_t k = 0; k < step; ++k)
            std::memcpy(&row[(x * step + k) * bytes], sample(x, y, p, k), bytes);
        // Rows are written top to bottom, and each plane is finished before the next one begins.
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint16_t>(p)),
                  1);
      }
    }
  }
  // TIFFClose writes the directory, and the file cannot be read without it.
  TIFFClose(t);
}

// An uncompressed BMP assembled by hand.
struct BmpLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows stored top-down
  std::uint16_t bpp = 24;
  // This header size is stored as the first field. At 40 the masks go after the header; a larger
  // header leaves room for them starting at offset 40.
  std::uint32_t info_size = 40;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> masks = {};       // inside a larger header, or after the 40-byte one
  std::vector<std::uint8_t> palette_bgr = {};  // 3 bytes a colour, written as 4-byte entries
  // Written at header offset 32. Header fields this function does not set stay zero.
  std::uint32_t colours_used = 0;
};

// `rows` in file order, unpadded; each is padded to 4 bytes here.
inline std::vector<unsigned char> bmp_bytes(const BmpLayout& s,
                                            const std::vector<std::vector<unsigned char>>& rows) {
  std::vector<unsigned char> info(s.info_size, 0);
  auto put32 = [](std::vector<unsigned char>& v, std::size_t at, std::uint32_t x) {
    // Stores little-endian, low byte first.
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<unsigned char>(x >> (8 * i));
  };
  auto put16 = [](std::vector<unsigned char>& v, std::size_t at, std::uint16_t x) {
    v[at] = static_cast<unsigned char>(x);
    v[at + 1] = static_cast<unsigned char>(x >> 8);
  };
  put32(info, 0, s.info_size);
  put32(info, 4, static_cast<std::uint32_t>(s.width));
  put32(info, 8, static_cast<std::uint32_t>(s.height));
  // Sets the colour plane count, which is always 1.
  put16(info, 12, 1);
  put16(info, 14, s.bpp);
  put32(info, 16, s.compression);
  put32(info, 32, s.colours_used);
  std::vector<unsigned char> after;  // masks after a 40-byte header
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    // Mask i fits inside the header only if the header reaches 40 + 4(i + 1) bytes. For example,
    // with info_size 52 three masks sit at offsets 40, 44 and 48 and a fourth goes after the
    // header; with 40 every mask goes after it.
    if (s.info_size >= 40 + 4 * (i + 1)) {
      put32(info, 40 + 4 * i, s.masks[i]);
    } else {
      after.resize(after.size() + 4);
      put32(after, after.size() - 4, s.masks[i]);
    }
  }
  // A trailing incomplete colour of 1 or 2 bytes is dropped, and each entry gets a zero fourth
  // byte.
  for (std::size_t i = 0; i + 2 < s.palette_bgr.size(); i += 3) {
    after.insert(after.end(), {s.palette_bgr[i], s.palette_bgr[i + 1], s.palette_bgr[i + 2], 0});
  }
  std::vector<unsigned char> pixels;
  for (const auto& r : rows) {
    pixels.insert(pixels.end(), r.begin(), r.end());
    // Since `pixels` holds only whole padded rows, rounding the total pads just this row. For
    // example, a 5-pixel 24-bit row of 15 bytes becomes 16.
    pixels.resize((pixels.size() + 3) / 4 * 4, 0);
  }
  // The offset is the 14-byte file header plus the info header plus anything placed after it. For
  // example, a 40-byte header with 3 masks after it gives 14 + 40 + 12 = 66.
  const std::size_t offset = 14 + info.size() + after.size();
  std::vector<unsigned char> file(offset + pixels.size(), 0);
  file[0] = 'B';
  file[1] = 'M';
  // The file size goes at byte 2 and the pixel offset at byte 10; bytes 6 to 9 stay zero.
  put32(file, 2, static_cast<std::uint32_t>(file.size()));
  put32(file, 10, static_cast<std::uint32_t>(offset));
  std::copy(info.begin(), info.end(), file.begin() + 14);
  std::copy(after.begin(), after.end(),
            file.begin() + 14 + static_cast<std::ptrdiff_t>(info.size()));
  std::copy(pixels.begin(), pixels.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  return file;
}

// Runs exiftool on a file in place; true on success.
inline bool exiftool(const std::filesystem::path& file, const std::string& args) {
  // -q -q silences messages and warnings, -m lets minor errors pass, and -overwrite_original keeps
  // no backup copy. `args` is inserted unquoted, so the caller quotes its own values.
  return halvorn::testing::run_shell("exiftool -q -q -m -overwrite_original " + args + " " +
                                     halvorn::testing::shell_quote(file.string()))
             .status == 0;
}

}  // namespace halvorn::formats::fixtures
