#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "formats/decode/convert.h"
#include "formats/decode/decoders.h"
#include "formats/decode/jpeg_bands.h"

namespace halvorn::formats::picture_detail {
namespace {

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[nodiscard]] Result<Handle> new_handle() {
  Handle h(tjInitDecompress());
  if (!h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  return h;
}

std::string error_text(const Handle& h) { return std::string(tjGetErrorStr2(h.get())); }

struct Header {
  int width = 0;
  int height = 0;
  int colourspace = 0;
};

[[nodiscard]] Result<Header> read_header(const Handle& h, const std::vector<unsigned char>& data) {
  Header hdr;
  int subsamp = 0;
  if (tjDecompressHeader3(h.get(), data.data(), static_cast<unsigned long>(data.size()), &hdr.width,
                          &hdr.height, &subsamp, &hdr.colourspace) != 0) {
    return std::unexpected(error_text(h));
  }
  if (hdr.width <= 0 || hdr.height <= 0) {
    return std::unexpected(std::string("JPEG header gives an empty picture"));
  }
  return hdr;
}

// Warnings (a truncated or corrupt stream that libjpeg would patch with gray)
// stop the decode: a half-gray frame would spoil a stack. The scan limit keeps
// a hostile progressive file from decoding for minutes.
constexpr int kFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// CMYK and YCCK files store inverted ink values (the Adobe convention), so
// each colour is ink * key / 255.
void cmyk_to_rgb16(const unsigned char* src, std::uint16_t* dst, std::size_t count) {
  for (std::size_t p = 0; p < count; ++p) {
    const unsigned k = src[p * 4 + 3];
    for (unsigned c = 0; c < 3; ++c) {
      const unsigned v = (src[p * 4 + c] * k + 127) / 255;
      dst[p * 3 + c] = static_cast<std::uint16_t>(v * 257u);
    }
  }
}

}  // namespace

[[nodiscard]] Result<PictureSize> jpeg_size(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  auto h = new_handle();
  if (!h) return std::unexpected(h.error());
  // The headers normally end within the first few kilobytes; large embedded
  // previews or profiles push them further, so the prefix grows until the
  // headers are complete or the whole file has been tried.
  std::size_t want = std::size_t{1} << 16;
  Result<Header> hdr = std::unexpected(std::string());
  for (;;) {
    std::rewind(file->get());
    const auto data = read_prefix(file->get(), want);
    if (!data) return std::unexpected(data.error());
    hdr = read_header(*h, *data);
    if (hdr || data->size() < want) break;
    want *= 4;
  }
  if (!hdr) return std::unexpected(hdr.error());
  return PictureSize{static_cast<std::uint32_t>(hdr->width),
                     static_cast<std::uint32_t>(hdr->height)};
}

[[nodiscard]] Result<core::Picture> decode_jpeg(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  auto data = read_all(file->get());
  if (!data) return std::unexpected(data.error());
  file->reset();
  auto h = new_handle();
  if (!h) return std::unexpected(h.error());
  const auto hdr = read_header(*h, *data);
  if (!hdr) return std::unexpected(hdr.error());
  if (!within_limits(hdr->width, hdr->height)) {
    return std::unexpected(over_limit_text(hdr->width, hdr->height));
  }
  core::Picture out;
  out.width = static_cast<std::uint32_t>(hdr->width);
  out.height = static_cast<std::uint32_t>(hdr->height);
  const std::size_t pixels = std::size_t{out.width} * out.height;
  out.samples = rgb16_buffer(out.width, out.height);

  if (hdr->colourspace == TJCS_CMYK || hdr->colourspace == TJCS_YCCK) {
    std::vector<unsigned char> cmyk(pixels * 4);
    if (tjDecompress2(h->get(), data->data(), static_cast<unsigned long>(data->size()), cmyk.data(),
                      hdr->width, 0, hdr->height, TJPF_CMYK, kFlags) != 0) {
      return std::unexpected(error_text(*h));
    }
    cmyk_to_rgb16(cmyk.data(), out.samples.data(), pixels);
    return out;
  }
  // A large picture is cut into bands decoded side by side on the pool, so
  // that cores the loaders leave idle share the work; whatever the bands
  // cannot do (or fail at) is decoded in one pass below.
  const auto cores = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (cores > 1 && pixels >= kBandedJpegMinPixels &&
      decode_jpeg_bands(*data, cores, out.samples.data())) {
    return out;
  }
  // Decode the 8-bit RGB into the upper half of the frame's own storage and
  // widen it in place: no second picture-sized buffer.
  const std::size_t n = pixels * 3;
  auto* bytes = reinterpret_cast<unsigned char*>(out.samples.data()) + n;
  if (tjDecompress2(h->get(), data->data(), static_cast<unsigned long>(data->size()), bytes,
                    hdr->width, 0, hdr->height, TJPF_RGB, kFlags) != 0) {
    return std::unexpected(error_text(*h));
  }
  widen8_in_place(out.samples.data(), n);
  return out;
}

}  // namespace halvorn::formats::picture_detail
