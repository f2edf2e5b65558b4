/*
 * Builds a whole little-endian TIFF in memory from 16-bit interleaved RGB samples and returns its
 * bytes. encode_tiff splits the rows into strips sized by tiff_rows_per_strip, converts each with
 * convert_rows and, for deflate, zlib-compresses it, in parallel with one compressor and scratch
 * buffer per thread. It then computes every offset, checks the total fits 32-bit offsets, and
 * writes the header, the strips, a padding byte when needed, a 13-entry directory through
 * LittleEndianOut, and the values too large for an entry.
 */
#include "formats/encode/tiff.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "formats/encode/high_bytes.h"
#include "formats/encode/picture_size.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kDeflateLevel = 6;
constexpr std::uint64_t kStripTargetBytes = 1000000;

enum : std::uint16_t { type_short = 3, type_long = 4, type_rational = 5 };

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// Sample bytes of rows [first, end) as the file stores them.
void convert_rows(std::span<const std::uint16_t> samples, std::size_t samples_per_row,
                  bool sixteen_bit, std::uint32_t first, std::uint32_t end, Bytes& out) {
  // first and end are rows, so the span covers (end − first) × width × 3 samples; end must not
  // exceed the height.
  auto rows = samples.subspan(first * samples_per_row, (end - first) * samples_per_row);
  // 16-bit samples are stored low byte first to match the II header; on a little-endian host that
  // is already their memory layout, so one memcpy suffices.
  if (sixteen_bit) {
    out.resize(rows.size() * 2);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out.data(), rows.data(), out.size());
    } else {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(rows[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(rows[i] >> 8);
      }
    }
  } else {
    out.resize(rows.size());
    reduce_to_high_bytes(rows, out);
  }
}

// Appends low byte first; u32 writes its low half, then its high half, so 0x12345678 becomes 78 56
// 34 12.
class LittleEndianOut {
 public:
  explicit LittleEndianOut(Bytes& bytes) : bytes_(bytes) {}
  void u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }

 private:
  Bytes& bytes_;
};

}  // namespace

// Rounds up so a strip holds at least about 1000000 bytes before compression: width 1000 at 8 bits
// has 3000-byte rows and gives (1000000 + 2999) / 3000 = 334 rows.
std::uint32_t tiff_rows_per_strip(std::uint32_t width, bool sixteen_bit) {
  const std::uint64_t row_bytes = std::uint64_t{width} * (sixteen_bit ? 6 : 3);
  if (row_bytes == 0) return 1;
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, (kStripTargetBytes + row_bytes - 1) / row_bytes));
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_tiff(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    bool sixteen_bit, TiffCompression compression) {
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (width == 0 || height == 0) {
    return std::unexpected(fmt::format("tiff cannot hold a {} x {} picture", width, height));
  }
  try {
    const std::size_t samples_per_row = std::size_t{width} * 3;
    // The tag holds tiff_rows_per_strip's value even when it exceeds the height.
    const std::uint32_t rows_per_strip = tiff_rows_per_strip(width, sixteen_bit);
    // Ceiling division: 1000 rows at 334 per strip make 3 strips, the last holding 332 rows.
    const std::uint32_t strips =
        static_cast<std::uint32_t>((std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip);

    std::vector<Bytes> strip_data(strips);
    std::string failure;
    std::atomic<bool> failed{false};
    // Each thread allocates its compressor on first use; a null one is reported as a failure by
    // whichever strip finds it.
    tbb::enumerable_thread_specific<Compressor> compressors(
        [] { return Compressor(libdeflate_alloc_compressor(kDeflateLevel)); });
    tbb::enumerable_thread_specific<Bytes> raw_buffers;
    tbb::parallel_for(std::uint32_t{0}, strips, [&](std::uint32_t s) {
      const std::uint32_t first = s * rows_per_strip;
      const std::uint32_t end = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(height, std::uint64_t{first} + rows_per_strip));
      if (compression == TiffCompression::none) {
        convert_rows(samples, samples_per_row, sixteen_bit, first, end, strip_data[s]);
        return;
      }
      Bytes& raw = raw_buffers.local();
      convert_rows(samples, samples_per_row, sixteen_bit, first, end, raw);
      Compressor& c = compressors.local();
      if (!c) {
        // exchange lets only the first failing strip set failure, so the string is written once;
        // the other strips still run.
        if (!failed.exchange(true)) failure = "tiff: compressor could not start";
        return;
      }
      Bytes& out = strip_data[s];
      // Sized to the library's bound so the output has room; a return of 0 means the data did not
      // fit and counts as a failure.
      out.resize(libdeflate_zlib_compress_bound(c.get(), raw.size()));
      const std::size_t n =
          libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size());
      if (n == 0) {
        if (!failed.exchange(true)) failure = "tiff: strip compression failed";
        return;
      }
      out.resize(n);
      // Every strip is held until the file is assembled, so the unused part of the bound is
      // released here.
      out.shrink_to_fit();
    });
    if (failed) return std::unexpected(failure);

    // Layout: header, strips, then the directory and its out-of-line values.
    std::uint64_t data_end = 8;
    for (const Bytes& s : strip_data) data_end += s.size();
    data_end += data_end & 1;  // the directory starts on a word boundary
    constexpr std::uint16_t entry_count = 13;
    // Entry count, 13 entries of 12 bytes and the next-directory offset: 2 + 156 + 4 = 162 bytes.
    const std::uint64_t ifd_size = 2 + 12 * std::uint64_t{entry_count} + 4;
    const std::uint64_t extra_at = data_end + ifd_size;
    // Values that do not fit in an entry: bits per sample (6), sample format
    // (6), two rationals (16), and the strip tables when there is more than
    // one strip.
    const std::uint64_t bits_at = extra_at;
    const std::uint64_t format_at = bits_at + 6;
    const std::uint64_t xres_at = format_at + 6;
    const std::uint64_t yres_at = xres_at + 8;
    const std::uint64_t offsets_at = yres_at + 8;
    // With one strip its offset and byte count fit in the entries themselves, so no tables are
    // written.
    const std::uint64_t counts_at = offsets_at + (strips > 1 ? 4ull * strips : 0);
    const std::uint64_t file_size = counts_at + (strips > 1 ? 4ull * strips : 0);
    // Every offset is written as a u32, so a larger file is refused before the buffer is built.
    if (file_size > 0xffffffffull) {
      return std::unexpected(
          fmt::format("tiff: a {} x {} picture does not fit in a 4 GiB file", width, height));
    }

    Bytes file;
    // file_size is the exact final length, so the vector does not reallocate while it is filled.
    file.reserve(file_size);
    LittleEndianOut le(file);
    file.push_back('I');
    file.push_back('I');
    le.u16(42);
    le.u32(static_cast<std::uint32_t>(data_end));
    std::vector<std::uint32_t> offsets(strips);
    std::vector<std::uint32_t> counts(strips);
    for (std::uint32_t s = 0; s < strips; ++s) {
      offsets[s] = static_cast<std::uint32_t>(file.size());
      counts[s] = static_cast<std::uint32_t>(strip_data[s].size());
      file.insert(file.end(), strip_data[s].begin(), strip_data[s].end());
      // Each strip is freed once copied, so peak memory is about the file plus the strips not yet
      // copied.
      Bytes().swap(strip_data[s]);
    }
    if (file.size() & 1) file.push_back(0);

    // A single short fits the four-byte value field and fills its first two bytes, followed by
    // zeros; any other value is written as a u32, which for arrays and rationals is their file
    // offset.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
      le.u16(tag);
      le.u16(type);
      le.u32(count);
      if (type == type_short && count == 1) {
        le.u16(static_cast<std::uint16_t>(value));
        le.u16(0);
      } else {
        le.u32(value);
      }
    };
    const std::uint16_t bits = sixteen_bit ? 16 : 8;
    le.u16(entry_count);
    entry(256, type_long, 1, width);
    entry(257, type_long, 1, height);
    entry(258, type_short, 3, static_cast<std::uint32_t>(bits_at));
    entry(259, type_short, 1, compression == TiffCompression::deflate ? 8 : 1);
    entry(262, type_short, 1, 2);
    entry(273, type_long, strips, strips > 1 ? static_cast<std::uint32_t>(offsets_at) : offsets[0]);
    entry(277, type_short, 1, 3);
    entry(278, type_long, 1, rows_per_strip);
    entry(279, type_long, strips, strips > 1 ? static_cast<std::uint32_t>(counts_at) : counts[0]);
    entry(282, type_rational, 1, static_cast<std::uint32_t>(xres_at));
    entry(283, type_rational, 1, static_cast<std::uint32_t>(yres_at));
    entry(317, type_short, 1, 1);
    entry(339, type_short, 3, static_cast<std::uint32_t>(format_at));
    le.u32(0);  // no further directory

    // These must follow the order of bits_at, format_at, xres_at, yres_at, offsets_at and
    // counts_at, since the entries point at those offsets.
    for (int i = 0; i < 3; ++i) le.u16(bits);
    for (int i = 0; i < 3; ++i) le.u16(1);
    for (int i = 0; i < 4; ++i) le.u32(1);  // 1/1, 1/1
    if (strips > 1) {
      for (std::uint32_t v : offsets) le.u32(v);
      for (std::uint32_t v : counts) le.u32(v);
    }
    return file;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("tiff: out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tiff: {}", e.what()));
  }
}

}  // namespace halvorn::formats
