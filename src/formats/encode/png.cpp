/*
 * Streams a 16-bit RGB picture to a ByteWriter as an RGB PNG with no interlacing: the signature,
 * IHDR, a series of IDAT chunks, then IEND. The image data forms a single zlib stream, but it is
 * built in row blocks compressed in parallel by a TBB pipeline. A serial first stage hands out row
 * ranges, a parallel stage runs compress_block on each, and a serial in-order stage folds each
 * block's Adler-32 into the running checksum and feeds its bytes to IdatStream. That IdatStream
 * cuts the bytes into chunks of kPngIdatSize. Errors from stages are held in shared state and read
 * only after the pipeline returns.
 */
#include "formats/encode/png.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "formats/encode/high_bytes.h"
#include "formats/encode/picture_size.h"
#include "formats/encode/png_filter.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kDeflateLevel = 6;
// This is the deflate window size, and also the maximum length of dictionary a block can preload.
constexpr std::size_t kWindowBytes = 32768;
// PNG stores each side as a 4-byte value limited to 2^31 - 1.
constexpr std::uint32_t kPngMaxSide = 0x7fffffffu;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A chunk is laid out as its data length, its 4-letter type, the data, and a CRC-32 covering the
// type and data but not the length. For example, IEND has a length of 0 and a CRC over "IEND"
// alone.
[[nodiscard]] std::expected<void, std::string> write_chunk(ByteWriter& out, const char (&type)[5],
                                                           std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 8> head{};
  put_be32(head.data(), static_cast<std::uint32_t>(data.size()));
  std::memcpy(head.data() + 4, type, 4);
  // libdeflate's checksums are the vectorised ones.
  std::uint32_t crc = libdeflate_crc32(0, head.data() + 4, 4);
  if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
  std::array<std::uint8_t, 4> tail{};
  put_be32(tail.data(), static_cast<std::uint32_t>(crc));
  if (auto r = out.write(head); !r) return r;
  if (auto r = out.write(data); !r) return r;
  return out.write(tail);
}

// Collects compressed bytes and emits one IDAT chunk for every full buffer.
class IdatStream {
 public:
  // Reserving the full size up front means the buffer never reallocates as it fills.
  explicit IdatStream(ByteWriter& out) : out_(out) { buffer_.reserve(kPngIdatSize); }

  // Input is split across chunk boundaries. Example: with 10 bytes left in the buffer and 30
  // arriving, the first 10 complete a chunk that is written at once, and the remaining 20 start
  // the next chunk.
  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kPngIdatSize - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + take);
      bytes = bytes.subspan(take);
      if (buffer_.size() == kPngIdatSize) {
        if (auto r = write_chunk(out_, "IDAT", buffer_); !r) return r;
        buffer_.clear();
      }
    }
    return {};
  }

  // Writes the final partial chunk. An empty buffer writes nothing, so no zero-length IDAT chunk
  // is produced.
  [[nodiscard]] std::expected<void, std::string> finish() {
    if (buffer_.empty()) return {};
    auto r = write_chunk(out_, "IDAT", buffer_);
    buffer_.clear();
    return r;
  }

 private:
  ByteWriter& out_;
  Bytes buffer_;
};

// Converts picture rows into PNG sample bytes.
struct RowSource {
  std::span<const std::uint16_t> samples;
  std::size_t samples_per_row;
  bool sixteen_bit;

  // Example: a row 100 pixels wide has 300 samples, which is 600 bytes at 16 bits or 300 bytes at
  // 8 bits.
  std::size_t row_bytes() const { return samples_per_row * (sixteen_bit ? 2 : 1); }

  void convert(std::uint32_t y, std::span<std::uint8_t> out) const {
    auto row = samples.subspan(std::size_t{y} * samples_per_row, samples_per_row);
    if (sixteen_bit) {
      samples_to_big_endian(row, out);
    } else {
      reduce_to_high_bytes(row, out);
    }
  }
};

// One block of rows, deflated on its own. A block other than the first
// starts from the previous block's last 32 KiB of filtered data as its
// dictionary, so joining costs almost nothing in compression; a block other
// than the last ends with a sync flush so the next one starts on a byte
// boundary of the same stream.
struct Block {
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  bool last = false;
  Bytes compressed;
  // 1 is Adler-32's starting value; this field holds the checksum of this block's filtered bytes
  // only.
  uLong adler = 1;
  // This is the length passed to adler32_combine, so that the block's checksum can be joined onto
  // those of the earlier blocks.
  std::uint64_t filtered_bytes = 0;
  // A non-empty error marks the block as failed; only the last pipeline stage reads it.
  std::string error;
};

class Deflater {
 public:
  Deflater() {
    // Negative windowBits give raw deflate with no zlib header or trailer. write_rows writes the
    // single header and the combined Adler-32 itself.
    ok_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    // Only a stream whose initialisation succeeded is ended.
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Compressed output that grows without zero-filling on every call.
struct Output {
  Bytes buf;
  // Counts the bytes of `buf` that hold output; the rest is spare room for the next deflate call.
  std::size_t used = 0;
};

// Feeds `data` into the stream, growing `out` as needed. zlib counts in 32
// bits, so very long rows go in pieces; only the last piece carries `flush`.
bool deflate_into(z_stream& z, std::span<const std::uint8_t> data, int flush, Output& out) {
  // Both avail_in and avail_out are 32-bit, so 1 GiB pieces always fit.
  constexpr std::size_t max_piece = std::size_t{1} << 30;
  do {
    const std::size_t piece = std::min(data.size(), max_piece);
    const int mode = piece == data.size() ? flush : Z_NO_FLUSH;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(piece);
    data = data.subspan(piece);
    for (;;) {
      // At least 4096 bytes are kept free. Example: with a size of 65536 and 63000 used, the
      // buffer grows to max(131072, 128536) = 131072.
      if (out.buf.size() - out.used < 4096) {
        out.buf.resize(std::max(out.buf.size() * 2, out.used + 65536));
      }
      const std::size_t room = std::min(out.buf.size() - out.used, max_piece);
      z.next_out = out.buf.data() + out.used;
      z.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z, mode);
      out.used += room - z.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      // Z_FINISH may need more output room before it returns Z_STREAM_END, so the loop keeps
      // growing the buffer and calling deflate.
      if (mode == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
        continue;
      }
      // Done once all input is taken and the flush fitted with room to spare.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
  } while (!data.empty());
  return true;
}

void compress_block(const RowSource& src, unsigned bpp, Block& block) {
  const std::size_t row_bytes = src.row_bytes();
  const std::size_t filtered_row = row_bytes + 1;
  // Rows before the block that fill the dictionary window.
  const std::uint32_t lead =
      block.first_row == 0
          ? 0
          : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                block.first_row, (kWindowBytes + filtered_row - 1) / filtered_row));
  const std::uint32_t start = block.first_row - lead;

  // An all-zero prior stands for the row above row 0, as PNG filtering defines it.
  Bytes prior(row_bytes, 0);
  Bytes current(row_bytes);
  // Loads the real row above `start`, so the first lead row is filtered against its true neighbour
  // rather than against zeros.
  if (start > 0) src.convert(start - 1, prior);
  PngRowFilter filter(row_bytes, bpp);

  Deflater deflater;
  if (!deflater.ok()) {
    block.error = "png: compressor could not start";
    return;
  }
  z_stream& z = deflater.stream();

  Bytes dictionary;
  if (lead > 0) dictionary.reserve(std::size_t{lead} * filtered_row);
  Output output;
  // The initial size is a guess of half the filtered size, never less than 64 KiB; deflate_into
  // grows the buffer if the guess is too small.
  output.buf.resize(std::max<std::size_t>(
      65536, (std::size_t{block.end_row - block.first_row} * filtered_row) / 2));
  std::uint32_t adler = 1;
  for (std::uint32_t y = start; y < block.end_row; ++y) {
    src.convert(y, current);
    auto filtered = filter.apply(current, prior);
    // Lead rows only build the dictionary. They are neither compressed nor included in this
    // block's checksum, because the previous block already covers them.
    if (y < block.first_row) {
      dictionary.insert(dictionary.end(), filtered.begin(), filtered.end());
      if (y + 1 == block.first_row) {
        // Example: 6 lead rows of 6001 bytes make 36006 bytes, of which only the last 32768 are
        // set as the dictionary.
        const std::size_t keep = std::min(dictionary.size(), kWindowBytes);
        if (deflateSetDictionary(&z, dictionary.data() + dictionary.size() - keep,
                                 static_cast<uInt>(keep)) != Z_OK) {
          block.error = "png: compressor refused its dictionary";
          return;
        }
      }
    } else {
      adler = libdeflate_adler32(adler, filtered.data(), filtered.size());
      block.filtered_bytes += filtered.size();
      const bool end = y + 1 == block.end_row;
      // Z_SYNC_FLUSH ends the block on a byte boundary without closing the stream, so the next
      // block's raw deflate data can follow directly. Only the final block uses Z_FINISH, which
      // writes the stream's final block.
      const int flush = !end ? Z_NO_FLUSH : (block.last ? Z_FINISH : Z_SYNC_FLUSH);
      if (!deflate_into(z, filtered, flush, output)) {
        block.error = "png: compression failed";
        return;
      }
    }
    // After the swap, the row just filtered becomes the prior row for the next row.
    std::swap(prior, current);
  }
  // Trims the unused spare room so that only the compressed bytes are passed on.
  output.buf.resize(output.used);
  block.compressed = std::move(output.buf);
  block.adler = adler;
}

[[nodiscard]] std::expected<void, std::string> write_rows(ByteWriter& out, const RowSource& src,
                                                          std::uint32_t height, unsigned bpp,
                                                          std::size_t block_bytes) {
  const std::size_t filtered_row = src.row_bytes() + 1;
  // Example: a block_bytes of 4,000,000 with 6001-byte filtered rows gives 666 rows per block. The
  // clamp keeps at least one row and no more than the picture's height.
  const std::uint32_t rows_per_block =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(block_bytes / filtered_row, 1, height));

  IdatStream idat(out);
  static constexpr std::uint8_t zlib_header[2] = {0x78, 0x9c};  // deflate, 32K window, level 6
  if (auto r = idat.write(zlib_header); !r) return r;

  std::uint32_t next_row = 0;
  // An empty Adler-32 is 1; blocks are folded into it in row order.
  uLong adler = adler32(0, nullptr, 0);
  std::string failure;
  std::atomic<bool> failed{false};

  // The token count limits how many blocks exist at once to twice the worker count, which bounds
  // the memory held in compressed blocks.
  const std::size_t tokens = std::max<std::size_t>(
      2, 2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
  tbb::parallel_pipeline(
      tokens, tbb::make_filter<void, std::shared_ptr<Block>>(
                  tbb::filter_mode::serial_in_order,
                  [&](tbb::flow_control& fc) -> std::shared_ptr<Block> {
                    // This stage is serial, so next_row needs no synchronisation. It stops handing
                    // out blocks once any block has failed.
                    if (next_row >= height || failed.load(std::memory_order_relaxed)) {
                      fc.stop();
                      return nullptr;
                    }
                    auto block = std::make_shared<Block>();
                    block->first_row = next_row;
                    block->end_row = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(height, std::uint64_t{next_row} + rows_per_block));
                    block->last = block->end_row == height;
                    next_row = block->end_row;
                    return block;
                  }) &
                  tbb::make_filter<std::shared_ptr<Block>, std::shared_ptr<Block>>(
                      tbb::filter_mode::parallel,
                      [&](std::shared_ptr<Block> block) {
                        // Blocks that are still in flight after a failure skip compression; the
                        // last stage discards them.
                        if (!failed.load(std::memory_order_relaxed))
                          compress_block(src, bpp, *block);
                        return block;
                      }) &
                  tbb::make_filter<std::shared_ptr<Block>, void>(
                      tbb::filter_mode::serial_in_order, [&](std::shared_ptr<Block> block) {
                        // Because this stage is serial and in order, blocks join the stream and
                        // the checksum in row order. adler32_combine depends on that order.
                        if (failed.load(std::memory_order_relaxed)) return;
                        if (!block->error.empty()) {
                          failure = std::move(block->error);
                          failed = true;
                          return;
                        }
                        // A block is a few rows: its length fits the plain
                        // z_off_t everywhere (32 bits on Windows, which
                        // declares no 64-bit variant).
                        adler = adler32_combine(adler, block->adler,
                                                static_cast<z_off_t>(block->filtered_bytes));
                        if (auto r = idat.write(block->compressed); !r) {
                          failure = std::move(r.error());
                          failed = true;
                        }
                      }));
  // `failure` is written only by the serial last stage and is read only after the pipeline has
  // returned.
  if (failed) return std::unexpected(std::move(failure));

  // The big-endian Adler-32 of all filtered bytes ends the zlib stream after the last block's
  // Z_FINISH data.
  std::uint8_t trailer[4];
  put_be32(trailer, static_cast<std::uint32_t>(adler));
  if (auto r = idat.write(trailer); !r) return r;
  // Any bytes left over from the trailer go out as the last IDAT chunk.
  return idat.finish();
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> write_png(ByteWriter& out,
                                                         std::span<const std::uint16_t> samples,
                                                         std::uint32_t width, std::uint32_t height,
                                                         bool sixteen_bit,
                                                         const PngTuning& tuning) {
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) return ok;
  if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide) {
    return std::unexpected(fmt::format("png cannot hold a {} x {} picture", width, height));
  }
  // Allocation failures and other exceptions, including those that TBB passes on from pipeline
  // stages, are turned into error text.
  try {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (auto r = out.write(signature); !r) return r;

    // IHDR holds width, height, bit depth, colour type, compression method, filter method and
    // interlace method, in 13 bytes.
    std::array<std::uint8_t, 13> ihdr{};
    put_be32(ihdr.data(), width);
    put_be32(ihdr.data() + 4, height);
    ihdr[8] = sixteen_bit ? 16 : 8;
    ihdr[9] = 2;  // RGB
    // compression, filter method and interlace stay 0
    if (auto r = write_chunk(out, "IHDR", ihdr); !r) return r;

    const RowSource src{samples, std::size_t{width} * 3, sixteen_bit};
    // This is the filter's bytes per pixel: three samples of 2 or 1 bytes.
    const unsigned bpp = sixteen_bit ? 6 : 3;
    // A block_bytes of 0 is raised to 1; write_rows still gives every block at least one row.
    if (auto r = write_rows(out, src, height, bpp, std::max<std::size_t>(tuning.block_bytes, 1));
        !r) {
      return r;
    }
    if (auto r = write_chunk(out, "IEND", {}); !r) return r;
    // The flush comes only after IEND, so a caller's writer is pushed out only once the file is
    // complete.
    return out.flush();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("png: out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("png: {}", e.what()));
  }
}

}  // namespace halvorn::formats
