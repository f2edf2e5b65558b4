#include <spng.h>

#include <cstring>
#include <memory>

#include "formats/decode/convert.h"
#include "formats/decode/decode.h"
#include "formats/decode/decoders.h"

namespace halvorn::formats::picture_detail {
namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::string error_text(int code) { return std::string("PNG: ") + spng_strerror(code); }

// Ancillary chunks (text, profiles) are skipped past a sane size so a hostile
// length cannot make the decoder allocate gigabytes.
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;

[[nodiscard]] Result<Ctx> open_ctx(std::FILE* f) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("PNG: cannot create decoder"));
  if (const int rc = spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  if (const int rc = spng_set_png_file(ctx.get(), f); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  return ctx;
}

[[nodiscard]] Result<spng_ihdr> header(const Ctx& ctx) {
  spng_ihdr ihdr{};
  if (const int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  return ihdr;
}

[[nodiscard]] Result<std::size_t> decoded_size(const Ctx& ctx, int fmt) {
  std::size_t size = 0;
  if (const int rc = spng_decoded_image_size(ctx.get(), fmt, &size); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  return size;
}

// A PNG file opened for decoding, its header read.
struct OpenPng {
  File file;
  Ctx ctx;
  spng_ihdr ihdr;
};

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Deflate turns one byte into at most 1032; the filter bytes of the rows
// count as decoded data.
constexpr std::uint64_t kDeflateRatio = 1032;

// Whether the image data chunks can hold the rows the header promises. The
// chunks are walked by their headers alone and only as far as needed; a file
// that is not a PNG is left to the decoder to name.
[[nodiscard]] Result<void> check_data_size(std::FILE* f) {
  unsigned char head[8 + 8 + 13];
  if (std::fread(head, 1, sizeof head, f) != sizeof head ||
      std::memcmp(head + 12, "IHDR", 4) != 0) {
    return {};
  }
  const std::uint64_t width = be32(head + 16);
  const std::uint64_t height = be32(head + 20);
  const unsigned depth = head[24];
  const unsigned colour = head[25];
  const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const std::uint64_t rows = height * ((width * channels * depth + 7) / 8 + 1);
  // A chunk's length is only a claim: what counts is the data the file
  // really holds after its header.
  if (std::fseek(f, 0, SEEK_END) != 0) return {};
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, 8 + 8 + 13 + 4, SEEK_SET) != 0) return {};
  std::uint64_t stored = 0;
  for (;;) {
    if (can_hold(stored, rows, kDeflateRatio)) return {};
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) break;
    const std::uint32_t length = be32(chunk);
    if (length > 0x7FFFFFFFu) break;
    const long here = std::ftell(f);
    if (here < 0) break;
    const std::uint64_t present = static_cast<std::uint64_t>(end - std::min(end, here));
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0) stored += std::min<std::uint64_t>(length, present);
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) break;
    if (std::fseek(f, static_cast<long>(length) + 4, SEEK_CUR) != 0) break;
  }
  if (can_hold(stored, rows, kDeflateRatio)) return {};
  return std::unexpected(too_small_text(width, height));
}

[[nodiscard]] Result<OpenPng> open_png(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto fits = check_data_size(file->get()); !fits) return std::unexpected(fits.error());
  std::rewind(file->get());
  auto ctx = open_ctx(file->get());
  if (!ctx) return std::unexpected(ctx.error());
  const auto ihdr = header(*ctx);
  if (!ihdr) return std::unexpected(ihdr.error());
  return OpenPng{std::move(*file), std::move(*ctx), *ihdr};
}

}  // namespace

[[nodiscard]] Result<PictureSize> png_size(const std::filesystem::path& path) {
  auto png = open_png(path);
  if (!png) return std::unexpected(png.error());
  return PictureSize{png->ihdr.width, png->ihdr.height};
}

[[nodiscard]] Result<core::Picture> decode_png(const std::filesystem::path& path) {
  auto png = open_png(path);
  if (!png) return std::unexpected(png.error());
  const Ctx& ctx = png->ctx;
  const spng_ihdr* ihdr = &png->ihdr;
  core::Picture out;
  out.width = ihdr->width;
  out.height = ihdr->height;
  if (!within_limits(out.width, out.height)) {
    return std::unexpected(over_limit_text(out.width, out.height));
  }
  const std::size_t pixels = std::size_t{out.width} * out.height;
  const std::size_t n = pixels * 3;

  if (ihdr->bit_depth == 16) {
    // 16-bit samples come out in host order; RGB lands in the frame as it is.
    const auto size = decoded_size(ctx, SPNG_FMT_PNG);
    if (!size) return std::unexpected(size.error());
    const unsigned channels = static_cast<unsigned>(*size / (pixels * 2));
    if (channels * pixels * 2 != *size || channels == 0 || channels > 4) {
      return std::unexpected(std::string("PNG: unexpected sample layout"));
    }
    if (channels == 3) {
      out.samples = rgb16_buffer(out.width, out.height);
      if (const int rc = spng_decode_image(ctx.get(), out.samples.data(), *size, SPNG_FMT_PNG, 0);
          rc != 0) {
        return std::unexpected(error_text(rc));
      }
      return out;
    }
    std::vector<std::uint16_t> raw(pixels * channels);
    if (const int rc = spng_decode_image(ctx.get(), raw.data(), *size, SPNG_FMT_PNG, 0); rc != 0) {
      return std::unexpected(error_text(rc));
    }
    out.samples = rgb16_buffer(out.width, out.height);
    pixels_to_rgb16(reinterpret_cast<const unsigned char*>(raw.data()), SampleType::u16, channels,
                    channels >= 3 ? 3 : 1, out.samples.data(), pixels);
    return out;
  }

  // Every 8-bit-or-less layout (gray, palette, with or without alpha) comes
  // out as 8-bit RGB, decoded into the upper half of the frame buffer and
  // widened in place.
  const auto size = decoded_size(ctx, SPNG_FMT_RGB8);
  if (!size) return std::unexpected(size.error());
  if (*size != n) return std::unexpected(std::string("PNG: unexpected sample layout"));
  out.samples = rgb16_buffer(out.width, out.height);
  auto* bytes = reinterpret_cast<unsigned char*>(out.samples.data()) + n;
  if (const int rc = spng_decode_image(ctx.get(), bytes, n, SPNG_FMT_RGB8, 0); rc != 0) {
    return std::unexpected(error_text(rc));
  }
  widen8_in_place(out.samples.data(), n);
  return out;
}

}  // namespace halvorn::formats::picture_detail
