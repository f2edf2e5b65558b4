/*
 * Writes a 16-bit interleaved RGB picture as a layerless PSD through PsdStream, which collects
 * big-endian fields in a 65536-byte buffer before passing them to the ByteWriter. write_psd checks
 * the size and sample count, writes the header and the resource block built by resource and
 * resource_length, then the three channel planes through write_planes_16 or write_planes_8. Both
 * plane writers pull channel rows out of the interleaved samples with channel_row. The stream must
 * be flushed at the end, since bytes can still sit in its buffer.
 */
#include "formats/encode/psd/psd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>

#include "formats/encode/reduce/high_bytes.h"
#include "formats/encode/reduce/picture_size.h"

namespace halvorn::formats {
namespace {

constexpr std::size_t own_buffer_size = 65536;
constexpr std::uint16_t resolution_resource = 1005;
constexpr std::uint16_t exif_resource = 1058;

// Big-endian output through the writer's own buffer.
class PsdStream {
 public:
  explicit PsdStream(ByteWriter& out) : out_(out) { buffer_.reserve(own_buffer_size); }

  // Copies what fits and drains the buffer each time it is exactly full, so a long span goes out
  // in several writes and the buffer never exceeds own_buffer_size; a failed drain stops the copy
  // and the rest of data is not written.
  std::expected<void, std::string> bytes(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const std::size_t take = std::min(data.size(), own_buffer_size - buffer_.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
      if (buffer_.size() == own_buffer_size) {
        if (auto r = drain(); !r) return r;
      }
    }
    return {};
  }
  std::expected<void, std::string> u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return bytes(b);
  }
  std::expected<void, std::string> u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return bytes(b);
  }
  std::expected<void, std::string> text(const char* s) {
    return bytes(std::span(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)));
  }

  // Without this call up to 65535 bytes stay behind; it drains them before flushing the writer
  // itself.
  std::expected<void, std::string> flush() {
    if (auto r = drain(); !r) return r;
    return out_.flush();
  }

 private:
  // The buffer is cleared even when the write fails, so a later call never resends these bytes.
  std::expected<void, std::string> drain() {
    if (buffer_.empty()) return {};
    auto r = out_.write(buffer_);
    buffer_.clear();
    return r;
  }

  ByteWriter& out_;
  std::vector<std::uint8_t> buffer_;
};

#define PSD_TRY(expr)                     \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)

// Each resource is a 12-byte header (signature, id, two name bytes, data length), then the data
// and, for an odd length, one zero byte so the next resource starts on an even offset.
std::expected<void, std::string> resource(PsdStream& s, std::uint16_t id,
                                          std::span<const std::uint8_t> data) {
  PSD_TRY(s.text("8BIM"));
  PSD_TRY(s.u16(id));
  PSD_TRY(s.u16(0));  // empty name, padded to even length
  PSD_TRY(s.u32(static_cast<std::uint32_t>(data.size())));
  PSD_TRY(s.bytes(data));
  if (data.size() & 1) PSD_TRY(s.bytes(std::array<std::uint8_t, 1>{0}));
  return {};
}

// Must agree with what resource writes, because write_psd sums these into the block length written
// before the resources: the 16-byte resolution record gives 28, a 5-byte block 12 + 5 + 1 = 18.
std::uint64_t resource_length(std::size_t data_size) {
  return 12 + std::uint64_t{data_size} + (data_size & 1);
}

// One channel's row, in file order.
void channel_row(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t y,
                 int channel, std::vector<std::uint16_t>& out) {
  // Samples are interleaved three per pixel, so one channel is read at a stride of 3: for width 4,
  // row 2, channel 1 the indices are 25, 28, 31 and 34. out must already hold width elements.
  const std::uint16_t* p = samples.data() + std::size_t{y} * width * 3 + channel;
  for (std::uint32_t x = 0; x < width; ++x) out[x] = p[std::size_t{x} * 3];
}

std::expected<void, std::string> write_planes_16(PsdStream& s,
                                                 std::span<const std::uint16_t> samples,
                                                 std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> row(width);
  std::vector<std::uint8_t> bytes(std::size_t{width} * 2);
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < height; ++y) {
      channel_row(samples, width, y, c, row);
      samples_to_big_endian(row, bytes);
      PSD_TRY(s.bytes(bytes));
    }
  }
  return {};
}

// row, bytes and packed are reused for every row, so only one row is held at a time; packed is
// cleared before each pack because packbits_row appends.
std::expected<void, std::string> write_planes_8(PsdStream& s,
                                                std::span<const std::uint16_t> samples,
                                                std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> row(width);
  std::vector<std::uint8_t> bytes(width);
  std::vector<std::uint8_t> packed;
  packed.reserve(std::size_t{width} + width / 128 + 1);
  auto pack = [&](int c, std::uint32_t y) {
    channel_row(samples, width, y, c, row);
    reduce_to_high_bytes(row, bytes);
    packed.clear();
    packbits_row(bytes, packed);
  };
  // Row lengths first, then the rows; each row is packed once for each.
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < height; ++y) {
      pack(c, y);
      // The table holds 3 × height u16 lengths, channel-major like the data pass; they equal the
      // bytes written below because both passes pack each row the same way.
      PSD_TRY(s.u16(static_cast<std::uint16_t>(packed.size())));
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < height; ++y) {
      pack(c, y);
      PSD_TRY(s.bytes(packed));
    }
  }
  return {};
}

}  // namespace

// A run of two to 128 equal bytes becomes the header 1 − run and the byte (run 2 gives 0xFF, run
// 128 gives 0x81); otherwise a literal of up to 128 bytes gets the header length − 1 and then the
// bytes. An empty row appends nothing.
void packbits_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out) {
  const std::size_t n = row.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // Here row[i] differs from row[i + 1] or is the last byte, so a literal takes at least one
    // byte. For 1 2 2 it stops at j = 1, giving 00 01, and the run then gives FF 02.
    std::size_t j = i;
    while (j < n && j - i < 128) {
      if (j + 1 < n && row[j] == row[j + 1]) break;
      ++j;
    }
    out.push_back(static_cast<std::uint8_t>(j - i - 1));
    out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(i),
               row.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
}

std::expected<void, std::string> write_psd(ByteWriter& out, std::span<const std::uint16_t> samples,
                                           std::uint32_t width, std::uint32_t height,
                                           bool sixteen_bit,
                                           std::optional<std::span<const std::uint8_t>> exif) {
  if (width < 1 || width > psd_max_side || height < 1 || height > psd_max_side) {
    return std::unexpected(
        fmt::format("psd cannot hold a {} x {} picture (1 to {} pixels on a side)", width, height,
                    psd_max_side));
  }
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) return ok;
  if (exif && exif->empty()) exif.reset();
  // The limit keeps the resource block length, 28 plus 12 + size + padding for the EXIF resource,
  // within the u32 written below.
  if (exif && exif->size() > 0xffffffffu - 64) {
    return std::unexpected(std::string("psd: the exif block is too large"));
  }
  try {
    static constexpr std::uint8_t resolution[16] = {0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                                                    0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    PsdStream s(out);
    PSD_TRY(s.text("8BPS"));
    PSD_TRY(s.u16(1));
    PSD_TRY(s.bytes(std::array<std::uint8_t, 6>{}));
    PSD_TRY(s.u16(3));
    PSD_TRY(s.u32(height));
    PSD_TRY(s.u32(width));
    PSD_TRY(s.u16(sixteen_bit ? 16 : 8));
    PSD_TRY(s.u16(3));  // RGB
    PSD_TRY(s.u32(0));  // no colour mode data

    const std::uint64_t resources =
        resource_length(sizeof resolution) + (exif ? resource_length(exif->size()) : 0);
    PSD_TRY(s.u32(static_cast<std::uint32_t>(resources)));
    PSD_TRY(resource(s, resolution_resource, resolution));
    if (exif) PSD_TRY(resource(s, exif_resource, *exif));
    PSD_TRY(s.u32(0));  // no layer and mask information

    // The u16 before the planes tells a reader how they are stored: 0 before the raw 16-bit
    // planes, 1 before the PackBits table and rows.
    if (sixteen_bit) {
      PSD_TRY(s.u16(0));
      PSD_TRY(write_planes_16(s, samples, width, height));
    } else {
      PSD_TRY(s.u16(1));
      PSD_TRY(write_planes_8(s, samples, width, height));
    }
    return s.flush();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("psd: out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("psd: {}", e.what()));
  }
}

}  // namespace halvorn::formats
