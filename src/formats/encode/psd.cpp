#include "formats/encode/psd.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>

#include "formats/encode/high_bytes.h"
#include "formats/encode/picture_size.h"

namespace halvorn::formats {
namespace {

constexpr std::size_t kOwnBufferSize = 65536;
constexpr std::uint16_t kResolutionResource = 1005;
constexpr std::uint16_t kExifResource = 1058;

// Big-endian output through the writer's own buffer.
class PsdStream {
 public:
  explicit PsdStream(ByteWriter& out) : out_(out) { buffer_.reserve(kOwnBufferSize); }

  [[nodiscard]] std::expected<void, std::string> bytes(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const std::size_t take = std::min(data.size(), kOwnBufferSize - buffer_.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
      if (buffer_.size() == kOwnBufferSize) {
        if (auto r = drain(); !r) return r;
      }
    }
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return bytes(b);
  }
  [[nodiscard]] std::expected<void, std::string> u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return bytes(b);
  }
  [[nodiscard]] std::expected<void, std::string> text(const char* s) {
    return bytes(std::span(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)));
  }

  [[nodiscard]] std::expected<void, std::string> flush() {
    if (auto r = drain(); !r) return r;
    return out_.flush();
  }

 private:
  [[nodiscard]] std::expected<void, std::string> drain() {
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

[[nodiscard]] std::expected<void, std::string> resource(PsdStream& s, std::uint16_t id,
                                                        std::span<const std::uint8_t> data) {
  PSD_TRY(s.text("8BIM"));
  PSD_TRY(s.u16(id));
  PSD_TRY(s.u16(0));  // empty name, padded to even length
  PSD_TRY(s.u32(static_cast<std::uint32_t>(data.size())));
  PSD_TRY(s.bytes(data));
  if (data.size() & 1) PSD_TRY(s.bytes(std::array<std::uint8_t, 1>{0}));
  return {};
}

std::uint64_t resource_length(std::size_t data_size) {
  return 12 + std::uint64_t{data_size} + (data_size & 1);
}

// One channel's row, in file order.
void channel_row(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t y,
                 int channel, std::vector<std::uint16_t>& out) {
  const std::uint16_t* p = samples.data() + std::size_t{y} * width * 3 + channel;
  for (std::uint32_t x = 0; x < width; ++x) out[x] = p[std::size_t{x} * 3];
}

[[nodiscard]] std::expected<void, std::string> write_planes_16(
    PsdStream& s, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height) {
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

// PackBits of `row` into `out`, which has room for packbits_bound(n) bytes;
// returns the length.
std::size_t packbits_into(const std::uint8_t* row, std::size_t n, std::uint8_t* out) {
  std::uint8_t* o = out;
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      *o++ = static_cast<std::uint8_t>(1 - static_cast<int>(run));
      *o++ = row[i];
      i += run;
      continue;
    }
    // A literal stops before the next pair of equal neighbours.
    std::size_t j = i;
    while (j < n && j - i < 128) {
      if (j + 1 < n && row[j] == row[j + 1]) break;
      ++j;
    }
    *o++ = static_cast<std::uint8_t>(j - i - 1);
    std::memcpy(o, row + i, j - i);
    o += j - i;
    i = j;
  }
  return static_cast<std::size_t>(o - out);
}

// Worst case of the run choices below. Repeats never grow, but every literal
// adds a control byte, and a literal can be as short as one byte before a
// two-byte repeat ("1 2 2" becomes four bytes), so a row can grow by a third
// and more: only literals cut at 128 bytes and the row's last literal come on
// top of n / 3. n / 2 + 2 covers all of it.
std::size_t packbits_bound(std::size_t n) { return n + n / 2 + 2; }

// Per-thread scratch for packing one channel row.
struct RowScratch {
  std::vector<std::uint16_t> row;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> packed;
};

// Planes of high bytes, PackBits-compressed: first the table of compressed
// row lengths, then the rows. Rows are packed in parallel, once for the
// table and once more, band by band, for the data, so only one band of
// packed rows is held at a time.
[[nodiscard]] std::expected<void, std::string> write_planes_8(
    PsdStream& s, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height) {
  const std::size_t rows = std::size_t{height} * 3;  // channel-major: index = c * height + y
  tbb::enumerable_thread_specific<RowScratch> scratch([width] {
    return RowScratch{std::vector<std::uint16_t>(width), std::vector<std::uint8_t>(width),
                      std::vector<std::uint8_t>(packbits_bound(width))};
  });
  auto pack = [&](std::size_t index, std::uint8_t* out) {
    RowScratch& t = scratch.local();
    const int c = static_cast<int>(index / height);
    const auto y = static_cast<std::uint32_t>(index % height);
    channel_row(samples, width, y, c, t.row);
    reduce_to_high_bytes(t.row, t.bytes);
    return packbits_into(t.bytes.data(), width, out != nullptr ? out : t.packed.data());
  };

  std::vector<std::uint16_t> lengths(rows);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, 16), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      lengths[i] = static_cast<std::uint16_t>(pack(i, nullptr));
    }
  });
  for (std::uint16_t len : lengths) PSD_TRY(s.u16(len));

  // Bands of about 4 MB of packed data.
  const std::size_t band_rows = std::max<std::size_t>(1, (std::size_t{4} << 20) / (width + 1));
  std::vector<std::size_t> offsets;
  std::vector<std::uint8_t> band;
  for (std::size_t first = 0; first < rows; first += band_rows) {
    const std::size_t end = std::min(rows, first + band_rows);
    offsets.assign(1, 0);
    for (std::size_t i = first; i < end; ++i) offsets.push_back(offsets.back() + lengths[i]);
    // Room for the worst case after the last row keeps every write in bounds.
    band.resize(offsets.back() + packbits_bound(width));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, end, 8), [&](const auto& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        RowScratch& t = scratch.local();
        const std::size_t n = pack(i, t.packed.data());
        std::memcpy(band.data() + offsets[i - first], t.packed.data(), n);
      }
    });
    PSD_TRY(s.bytes(std::span(band.data(), offsets.back())));
  }
  return {};
}

}  // namespace

void packbits_row(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + packbits_bound(row.size()));
  out.resize(at + packbits_into(row.data(), row.size(), out.data() + at));
}

[[nodiscard]] std::expected<void, std::string> write_psd(
    ByteWriter& out, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height, bool sixteen_bit, std::optional<std::span<const std::uint8_t>> exif) {
  if (width < 1 || width > kPsdMaxSide || height < 1 || height > kPsdMaxSide) {
    return std::unexpected(
        fmt::format("psd cannot hold a {} x {} picture (1 to {} pixels on a side)", width, height,
                    kPsdMaxSide));
  }
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) return ok;
  if (exif && exif->empty()) exif.reset();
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
    PSD_TRY(resource(s, kResolutionResource, resolution));
    if (exif) PSD_TRY(resource(s, kExifResource, *exif));
    PSD_TRY(s.u32(0));  // no layer and mask information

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
