#include "formats/encode/jpeg.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "formats/decode/jpeg_segments.h"
#include "formats/encode/high_bytes.h"
#include "formats/encode/picture_size.h"

namespace halvorn::formats {
namespace {

constexpr std::uint32_t kMaxJpegSide = 65535;

// A large picture is encoded in bands of this many MCU rows, side by side,
// each band its own stream; restart markers after every MCU row make the
// bands' data independent, so the streams join into one. A multiple of
// eight keeps each band's marker numbers (0..7, cycling) in step with the
// whole picture's. Fixed, not taken from the processor count, so that the
// output is the same file on every machine.
constexpr unsigned kBandMcuRows = 32;

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void give_up(j_common_ptr c) {
  std::longjmp(reinterpret_cast<ErrorTrap*>(c->err)->jump, 1);
}
void ignore_message(j_common_ptr, int) {}
void say_nothing(j_common_ptr) {}

struct Settings {
  std::uint32_t width = 0;
  int quality = 0;
  bool subsampled = false;  // 4:2:0
  bool restarts = false;    // a marker after every MCU row
};

// The encoder's settings are TurboJPEG's for an RGB picture: libjpeg's
// defaults (standard Huffman tables, JFIF header), the quality's scaled
// tables, the fast integer DCT below quality 96, YCbCr with the given
// chroma sampling.
void configure(jpeg_compress_struct& c, const Settings& s, std::uint32_t rows) {
  c.image_width = s.width;
  c.image_height = rows;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  c.dct_method = s.quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&c, JCS_YCbCr);
  const int luma = s.subsampled ? 2 : 1;
  c.comp_info[0].h_samp_factor = luma;
  c.comp_info[0].v_samp_factor = luma;
  for (int k = 1; k < 3; ++k) {
    c.comp_info[k].h_samp_factor = 1;
    c.comp_info[k].v_samp_factor = 1;
  }
  c.restart_in_rows = s.restarts ? 1 : 0;
}

// A band's stream, in memory the library allocated.
struct Encoded {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  Encoded() = default;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded() { std::free(bytes); }
};

// Encodes `rows` rows starting at `first` as a picture of their own. The
// error is the library's text.
[[nodiscard]] bool encode_rows(std::span<const std::uint16_t> samples, const Settings& s,
                               std::uint32_t first, std::uint32_t rows, Encoded& out, char* error) {
  jpeg_compress_struct c;
  ErrorTrap trap;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = give_up;
  trap.mgr.emit_message = ignore_message;
  trap.mgr.output_message = say_nothing;
  // Rows are reduced to 8 bits a few at a time, while they are in cache.
  constexpr std::uint32_t kChunk = 16;
  const std::size_t row_samples = std::size_t{s.width} * 3;
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk * row_samples]);
  if (setjmp(trap.jump)) {
    (*c.err->format_message)(reinterpret_cast<j_common_ptr>(&c), error);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out.bytes, &out.size);
  configure(c, s, rows);
  jpeg_start_compress(&c, TRUE);
  JSAMPROW pointers[kChunk];
  while (c.next_scanline < rows) {
    const std::uint32_t n = std::min(kChunk, rows - c.next_scanline);
    const std::size_t at = (std::size_t{first} + c.next_scanline) * row_samples;
    reduce_to_high_bytes(samples.subspan(at, n * row_samples),
                         std::span<std::uint8_t>(chunk.get(), n * row_samples));
    for (std::uint32_t i = 0; i < n; ++i) pointers[i] = chunk.get() + i * row_samples;
    jpeg_write_scanlines(&c, pointers, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// The entropy-coded data of a band's stream: after its scan header, before
// its closing EOI marker.
[[nodiscard]] std::optional<std::span<const unsigned char>> entropy_data(const Encoded& e) {
  const std::span<const unsigned char> all(e.bytes, e.size);
  const auto segments = find_jpeg_segments(all);
  if (!segments || all.size() < segments->entropy_start + 2 || all[all.size() - 2] != 0xFF ||
      all[all.size() - 1] != 0xD9) {
    return std::nullopt;
  }
  return all.subspan(segments->entropy_start, all.size() - 2 - segments->entropy_start);
}

}  // namespace

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    int quality) {
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (width == 0 || height == 0 || width > kMaxJpegSide || height > kMaxJpegSide) {
    return std::unexpected(
        fmt::format("jpeg cannot hold a {} x {} picture (at most {} pixels on a side)", width,
                    height, kMaxJpegSide));
  }
  Settings s;
  s.width = width;
  s.quality = std::clamp(quality, 1, 100);
  s.subsampled = s.quality < 90;

  const std::uint32_t mcu_height = s.subsampled ? 16 : 8;
  const std::uint32_t band_rows = kBandMcuRows * mcu_height;
  const std::uint32_t bands = (height + band_rows - 1) / band_rows;
  // A picture of one band is encoded as it always was, without markers.
  s.restarts = bands > 1;

  std::vector<Encoded> parts(bands);
  std::vector<std::array<char, JMSG_LENGTH_MAX>> errors(bands);
  std::vector<char> ok(bands, 0);
  tbb::parallel_for(std::uint32_t{0}, bands, [&](std::uint32_t k) {
    const std::uint32_t first = k * band_rows;
    errors[k][0] = '\0';
    ok[k] = encode_rows(samples, s, first, std::min(band_rows, height - first), parts[k],
                        errors[k].data());
  });
  for (std::uint32_t k = 0; k < bands; ++k) {
    if (!ok[k]) return std::unexpected(std::string("jpeg encoder: ") + errors[k].data());
  }
  if (bands == 1) return std::vector<std::uint8_t>(parts[0].bytes, parts[0].bytes + parts[0].size);

  // The first band's headers, with the whole picture's height, then each
  // band's data, a restart marker between two bands, and the end marker.
  const auto head =
      find_jpeg_segments(std::span<const unsigned char>(parts[0].bytes, parts[0].size));
  std::size_t total = 2;
  std::vector<std::span<const unsigned char>> data(bands);
  for (std::uint32_t k = 0; k < bands; ++k) {
    const auto d = entropy_data(parts[k]);
    if (!head || !d)
      return std::unexpected(std::string("jpeg encoder: a band's stream is malformed"));
    data[k] = *d;
    total += d->size() + 2;
  }
  std::vector<std::uint8_t> out;
  out.reserve(head->entropy_start + total);
  out.insert(out.end(), parts[0].bytes, parts[0].bytes + head->entropy_start);
  out[head->frame_height_at] = static_cast<std::uint8_t>(height >> 8);
  out[head->frame_height_at + 1] = static_cast<std::uint8_t>(height & 0xFF);
  for (std::uint32_t k = 0; k < bands; ++k) {
    if (k > 0) {
      // Every band but the last has a multiple of eight MCU rows, so the
      // marker closing it is always the eighth of its cycle.
      out.push_back(0xFF);
      out.push_back(0xD7);
    }
    out.insert(out.end(), data[k].begin(), data[k].end());
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace halvorn::formats
