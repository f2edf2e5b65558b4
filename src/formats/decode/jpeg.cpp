#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// What the markers before the first scan say, read without trusting any
// length beyond the file.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t fewest_blocks = 0;  // 8x8 blocks of the smallest component
  bool arithmetic = false;
  std::uint64_t scan_start = 0;  // bytes up to the end of the first scan header
};

bool is_frame_marker(int m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

[[nodiscard]] Result<Layout> frame_layout(const unsigned char* p, std::size_t n, int marker) {
  if (n < 6) return std::unexpected(std::string("JPEG: the frame header is damaged"));
  Layout l;
  l.height = static_cast<std::uint32_t>(p[1] << 8 | p[2]);
  l.width = static_cast<std::uint32_t>(p[3] << 8 | p[4]);
  const unsigned count = p[5];
  if (l.width == 0 || l.height == 0) {
    return std::unexpected(std::string("JPEG header gives an empty picture"));
  }
  if (count == 0 || n < 6 + 3 * std::size_t{count}) {
    return std::unexpected(std::string("JPEG: the frame header is damaged"));
  }
  unsigned h_max = 1, v_max = 1;
  for (unsigned c = 0; c < count; ++c) {
    const unsigned hv = p[6 + 3 * c + 1];
    if ((hv >> 4) == 0 || (hv & 15) == 0) {
      return std::unexpected(std::string("JPEG: the frame header is damaged"));
    }
    h_max = std::max(h_max, hv >> 4);
    v_max = std::max(v_max, hv & 15);
  }
  l.fewest_blocks = UINT64_MAX;
  for (unsigned c = 0; c < count; ++c) {
    const unsigned hv = p[6 + 3 * c + 1];
    const std::uint64_t w = ceil_div(std::uint64_t{l.width} * (hv >> 4), h_max);
    const std::uint64_t h = ceil_div(std::uint64_t{l.height} * (hv & 15), v_max);
    l.fewest_blocks = std::min(l.fewest_blocks, ceil_div(w, 8) * ceil_div(h, 8));
  }
  l.arithmetic = marker >= 0xC9;
  return l;
}

// Walks the markers from the start of the file to the first scan. Anything
// but a JPEG (no FF D8 at the start, a byte where a marker belongs, a scan
// before the frame header, the end of the file) fails at once, so a large
// file of something else costs a few bytes of reading.
[[nodiscard]] Result<Layout> walk_markers(std::FILE* f) {
  const auto broken = [] { return std::unexpected(std::string("JPEG: the markers are damaged")); };
  if (std::fgetc(f) != 0xFF || std::fgetc(f) != 0xD8) {
    return std::unexpected(std::string("not a JPEG file"));
  }
  std::uint64_t pos = 2;
  std::optional<Layout> frame;
  std::vector<unsigned char> segment;
  for (;;) {
    if (std::fgetc(f) != 0xFF) return broken();
    int m;
    do {
      m = std::fgetc(f);
      ++pos;
    } while (m == 0xFF);
    ++pos;
    if (m == EOF || m == 0 || m == 0xD8 || m == 0xD9) return broken();
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;  // markers without a length
    const int hi = std::fgetc(f);
    const int lo = std::fgetc(f);
    if (hi == EOF || lo == EOF) return broken();
    const unsigned length = static_cast<unsigned>(hi << 8 | lo);
    if (length < 2) return broken();
    if (m == 0xDA) {
      if (!frame) return broken();
      frame->scan_start = pos + length;
      return *frame;
    }
    if (is_frame_marker(m)) {
      if (frame) return broken();
      segment.resize(length - 2);
      if (std::fread(segment.data(), 1, segment.size(), f) != segment.size()) return broken();
      auto l = frame_layout(segment.data(), segment.size(), m);
      if (!l) return std::unexpected(l.error());
      frame = *l;
    } else if (std::fseek(f, static_cast<long>(length - 2), SEEK_CUR) != 0) {
      return broken();
    }
    pos += length;
  }
}

// The marker walk, and whether the data after the headers can be the picture
// they describe: Huffman coding spends at least a bit on every 8x8 block of
// each component it codes, and a picture codes one component at least.
// Arithmetic coding of a flat picture can spend far less (a marker inside
// the data even stands for zeros to the end of the picture), so a few
// hundred bytes can truly describe a picture of gigabytes. No camera writes
// arithmetic coding, and any picture with noise in it spends many bits per
// block: such files are held to a bit per 64 blocks, so that a tiny file
// cannot make the loader commit gigabytes.
[[nodiscard]] Result<Layout> checked_layout(std::FILE* f) {
  std::rewind(f);
  auto layout = walk_markers(f);
  if (!layout) return layout;
  const std::uint64_t size = file_size(f);
  if (layout->scan_start > size)
    return std::unexpected(std::string("JPEG: the markers are damaged"));
  const std::uint64_t blocks_per_byte = layout->arithmetic ? 8 * 64 : 8;
  if (!can_hold(size - layout->scan_start, layout->fewest_blocks, blocks_per_byte)) {
    return std::unexpected(too_small_text(layout->width, layout->height));
  }
  return layout;
}

}  // namespace

[[nodiscard]] Result<PictureSize> jpeg_size(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  const auto layout = checked_layout(file->get());
  if (!layout) return std::unexpected(layout.error());
  // libjpeg's own reading of the headers, up to the first scan, catches what
  // the marker walk does not look at (tables, sampling factors).
  std::rewind(file->get());
  const auto data = read_prefix(file->get(), layout->scan_start);
  if (!data) return std::unexpected(data.error());
  auto h = new_handle();
  if (!h) return std::unexpected(h.error());
  const auto hdr = read_header(*h, *data);
  if (!hdr) return std::unexpected(hdr.error());
  return PictureSize{static_cast<std::uint32_t>(hdr->width),
                     static_cast<std::uint32_t>(hdr->height)};
}

[[nodiscard]] Result<core::Picture> decode_jpeg(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto layout = checked_layout(file->get()); !layout) return std::unexpected(layout.error());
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
