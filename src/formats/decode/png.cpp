#include <spng.h>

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

[[nodiscard]] Result<OpenPng> open_png(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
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
