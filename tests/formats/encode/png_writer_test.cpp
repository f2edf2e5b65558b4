/*
 * Checks write_png from outside. chunks_of splits the file and verifies every CRC, inflate_idat
 * joins the IDAT data into one zlib stream and inflates it, decode_with_spng decodes with libspng,
 * and pngcheck validates the file on disk. The tests cover round trips at several shapes and block
 * sizes, blocks compressed separately and joined with a carried dictionary, sample byte order,
 * IDAT chunk sizes, and errors from wrong sample counts or from the writer. PngRowFilter is
 * compared with reference_filter, a plain statement of the filter choice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "formats/encode/buffered_file_writer.h"
#include "formats/encode/encode_test_support.h"
#include "formats/encode/png.h"
#include "formats/encode/png_filter.h"

namespace halvorn::formats {
namespace {

using encode_testing::noise_picture;
using encode_testing::test_picture;
using Bytes = std::vector<std::uint8_t>;

struct Chunk {
  std::string type;
  Bytes data;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Splits a PNG into its chunks, checking the signature and every CRC.
std::vector<Chunk> chunks_of(const Bytes& png) {
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a CRC-32 over type and
  // data, hence the 12 bytes of overhead per chunk.
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<Chunk> out;
  EXPECT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t len = be32(&png[pos]);
    Chunk c{std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
            Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)};
    const uLong crc = crc32(0, &png[pos + 4], len + 4);
    EXPECT_EQ(be32(&png[pos + 8 + len]), crc) << c.type;
    out.push_back(std::move(c));
    pos += 12 + len;
  }
  // Ending exactly at the file's end shows there are no trailing or cut-off bytes.
  EXPECT_EQ(pos, png.size());
  return out;
}

// The concatenated IDAT data is the single zlib stream the PNG holds. expected_size must be at
// least the raw size, one filter byte plus the row bytes for each row, because uncompress fails
// when the buffer is too small. The result is then cut to the length actually inflated.
Bytes inflate_idat(const std::vector<Chunk>& chunks, std::size_t expected_size) {
  Bytes z;
  for (const auto& c : chunks) {
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  }
  Bytes raw(expected_size);
  uLongf raw_len = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &raw_len, z.data(), z.size()), Z_OK);
  raw.resize(raw_len);
  return raw;
}

// Decodes with libspng (which also checks the CRCs and the Adler-32) into
// host-order samples.
std::vector<std::uint16_t> decode_with_spng(const Bytes& png, bool sixteen_bit) {
  // SPNG_FMT_PNG keeps the file's own depth and channel layout, so 16-bit output has two bytes per
  // sample and 8-bit output has one.
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  std::size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size), 0);
  Bytes out(size);
  const int rc = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  std::vector<std::uint16_t> samples;
  if (sixteen_bit) {
    samples.resize(size / 2);
    std::memcpy(samples.data(), out.data(), size);
  } else {
    // Each 8-bit byte widens to a value from 0 to 255, so it compares directly with high_bytes of
    // the source.
    samples.assign(out.begin(), out.end());
  }
  return samples;
}

// What an 8-bit file should hold: the top byte of each sample, e.g. 0x12ff gives 0x12.
std::vector<std::uint16_t> high_bytes(const std::vector<std::uint16_t>& px) {
  std::vector<std::uint16_t> out(px.size());
  for (std::size_t i = 0; i < px.size(); ++i) out[i] = px[i] >> 8;
  return out;
}

Bytes encode(const std::vector<std::uint16_t>& px, std::uint32_t w, std::uint32_t h, bool sixteen,
             PngTuning tuning = {}) {
  // MemoryWriter collects everything write_png emits. The bytes are handed over even after a
  // failure, which has been recorded by then.
  MemoryWriter out;
  auto r = write_png(out, px, w, h, sixteen, tuning);
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(out).take();
}

struct RoundTripCase {
  std::uint32_t width;
  std::uint32_t height;
  bool sixteen_bit;
  std::size_t block_bytes;  // small values force many blocks joined into one stream
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngRoundTrip, OtherDecodersReadBackTheSamePixels) {
  const auto& p = GetParam();
  // The seed varies with the shape, so each case gets different noise.
  const auto px = test_picture(p.width, p.height, p.width + p.height);
  const Bytes png = encode(px, p.width, p.height, p.sixteen_bit, {.block_bytes = p.block_bytes});

  const auto chunks = chunks_of(png);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  // Only IDAT chunks may sit between IHDR and IEND, so no ancillary chunks are written.
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
  const Bytes& ihdr = chunks.front().data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(&ihdr[0]), p.width);
  EXPECT_EQ(be32(&ihdr[4]), p.height);
  EXPECT_EQ(ihdr[8], p.sixteen_bit ? 16 : 8);
  EXPECT_EQ(ihdr[9], 2);  // RGB
  // Compression method 0 and filter method 0 are the only ones PNG defines.
  EXPECT_EQ(ihdr[10], 0);
  EXPECT_EQ(ihdr[11], 0);
  EXPECT_EQ(ihdr[12], 0);  // not interlaced

  const auto decoded = decode_with_spng(png, p.sixteen_bit);
  if (p.sixteen_bit) {
    EXPECT_EQ(decoded, px);
  } else {
    EXPECT_EQ(decoded, high_bytes(px));
  }

  const auto path = encode_testing::scratch_path("roundtrip.png");
  encode_testing::write_file(path, png);
  // pngcheck -q prints only on error and exits non-zero for a bad file.
  const auto check = encode_testing::run_command("pngcheck -q " + encode_testing::quoted(path));
  EXPECT_EQ(check.status, 0) << check.output;
}

// Each case name is built from its fields, e.g. 257x131_16bit_blocks1048576.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PngRoundTrip,
    ::testing::Values(RoundTripCase{1, 1, true, 1 << 20}, RoundTripCase{1, 1, false, 1 << 20},
                      RoundTripCase{257, 131, true, 1 << 20},
                      RoundTripCase{257, 131, false, 1 << 20},
                      // one row per block: every block but the first sets a dictionary
                      RoundTripCase{301, 97, true, 1},
                      // rows much shorter than the 32 KiB window: several rows of dictionary
                      RoundTripCase{5, 4000, false, 64}, RoundTripCase{3, 2000, true, 2000},
                      // blocks a little over the window
                      RoundTripCase{2000, 60, true, 40000}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      const auto& p = info.param;
      return std::to_string(p.width) + "x" + std::to_string(p.height) +
             (p.sixteen_bit ? "_16bit" : "_8bit") + "_blocks" + std::to_string(p.block_bytes);
    });

TEST(PngWriter, ParallelBlocksDecodeLikeOneStream) {
  const auto px = test_picture(640, 480, 3);
  // A block size of 2^40 bytes keeps the whole picture in one block, while 50000 splits it into
  // several.
  const Bytes single = encode(px, 640, 480, true, {.block_bytes = std::size_t{1} << 40});
  const Bytes split = encode(px, 640, 480, true, {.block_bytes = 50000});
  // 480 rows, each of one filter byte plus 640 x 6 sample bytes, give 1843680 bytes.
  const auto a = inflate_idat(chunks_of(single), 480 * (640 * 6 + 1));
  const auto b = inflate_idat(chunks_of(split), 480 * (640 * 6 + 1));
  // Identical inflated data shows that the filter choice does not depend on where the blocks
  // split.
  EXPECT_EQ(a, b);
  // The dictionary carried between blocks keeps the joined stream close to
  // the single one in size.
  EXPECT_LT(split.size(), single.size() * 102 / 100);
}

TEST(PngWriter, SixteenBitSamplesAreBigEndianAndEightBitTakesTheHighByte) {
  const std::vector<std::uint16_t> px = {0x1234, 0x12ff, 0x0001};
  for (bool sixteen : {true, false}) {
    // A 1 x 1 picture inflates to 7 bytes at 16 bits: the filter byte and three big-endian
    // samples. At 8 bits it is only 4, and the spare room is harmless because the result is
    // trimmed.
    const auto raw = inflate_idat(chunks_of(encode(px, 1, 1, sixteen)), 7);
    // A lone first row filters to its own bytes under every filter; the
    // tie goes to the last one tried, Paeth.
    const Bytes want =
        sixteen ? Bytes{4, 0x12, 0x34, 0x12, 0xff, 0x00, 0x01} : Bytes{4, 0x12, 0x12, 0x00};
    EXPECT_EQ(raw, want) << sixteen;
  }
}

TEST(PngWriter, IdatChunksAreFullMegabytesExceptTheLast) {
  // Noise does not compress: about 2.3 MB of data.
  const auto px = noise_picture(640, 640);
  // 640 x 640 x 3 samples of 2 bytes, plus 640 filter bytes, make 2458240 bytes. Since noise does
  // not shrink, this fills two whole IDAT chunks and part of a third.
  const auto chunks = chunks_of(encode(px, 640, 640, true));
  std::vector<std::size_t> sizes;
  for (const auto& c : chunks) {
    if (c.type == "IDAT") sizes.push_back(c.data.size());
  }
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], kPngIdatSize);
  EXPECT_EQ(sizes[1], kPngIdatSize);
  EXPECT_GT(sizes[2], 0u);
  EXPECT_LT(sizes[2], kPngIdatSize);
}

TEST(PngWriter, WrongSampleCountWritesNothing) {
  // 17 samples where 2 x 3 pixels of 3 channels need 18.
  const std::vector<std::uint16_t> px(2 * 3 * 3 - 1);
  MemoryWriter out;
  auto r = write_png(out, px, 2, 3, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("17"));
  EXPECT_THAT(r.error(), ::testing::HasSubstr("2 x 3"));
  // The count is checked before anything is written, the signature included.
  EXPECT_TRUE(out.bytes().empty());

  // Through the file writer the created file stays empty.
  const auto path = encode_testing::scratch_path("short.png");
  {
    // The file writer closes at the end of this block, so the size read afterwards is what reached
    // the disk.
    auto file = BufferedFileWriter::create(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(write_png(*file, px, 2, 3, false).has_value());
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(PngWriter, WriterErrorsStopTheEncoding) {
  // Fails after the signature and header went out.
  struct Failing final : ByteWriter {
    // Accepts 40 bytes in all and fails any write that would go past them. The 8-byte signature
    // and the 25-byte IHDR chunk fit in 33 bytes, so the failure comes once image data follows.
    std::size_t left = 40;
    [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> b) override {
      if (b.size() > left) return std::unexpected(std::string("disk full"));
      left -= b.size();
      return {};
    }
    [[nodiscard]] std::expected<void, std::string> flush() override { return {}; }
  } out;
  const auto px = noise_picture(300, 300);
  auto r = write_png(out, px, 300, 300, true, {.block_bytes = 20000});
  ASSERT_FALSE(r.has_value());
  // The writer's message is passed back unchanged.
  EXPECT_EQ(r.error(), "disk full");
}

// The filter rule, written the plain way.
Bytes reference_filter(const Bytes& row, const Bytes& prior, unsigned bpp) {
  // Tries Up, Sub, Average and Paeth in that order, never None, and scores each by the sum of
  // residual magnitudes, with bytes read as signed so 255 counts as 1. A sum of 0 is taken at
  // once; otherwise the <= makes ties go to the filter tried later. Bytes to the left of the first
  // pixel (bpp bytes) count as 0.
  auto left = [&](const Bytes& r, std::size_t i) -> int { return i >= bpp ? r[i - bpp] : 0; };
  auto paeth = [](int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  };
  Bytes best;
  long best_sum = -1;
  for (int type : {2, 1, 3, 4}) {
    Bytes f{static_cast<std::uint8_t>(type)};
    long sum = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      int pred = 0;
      if (type == 1) pred = left(row, i);
      if (type == 2) pred = prior[i];
      // Average uses the floored mean of left and above.
      if (type == 3) pred = (left(row, i) + prior[i]) / 2;
      if (type == 4) pred = paeth(left(row, i), prior[i], left(prior, i));
      // The difference wraps mod 256 and is then read as a signed byte, e.g. 0 - 1 gives 255, read
      // as -1.
      const auto v = static_cast<std::int8_t>(static_cast<std::uint8_t>(row[i] - pred));
      f.push_back(static_cast<std::uint8_t>(v));
      sum += std::abs(int{v});
    }
    if (sum == 0) return f;
    if (best_sum < 0 || sum <= best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  return best;
}

TEST(PngRowFilter, MatchesThePlainRuleOnVariedRows) {
  std::mt19937 rng(5);
  for (unsigned bpp : {3u, 6u}) {
    for (std::size_t len : {std::size_t{3}, std::size_t{6}, std::size_t{18}, std::size_t{6000}}) {
      // Rows must hold whole pixels, so a 3-byte row at 6 bytes per pixel is skipped.
      if (len % bpp != 0) continue;
      // One filter object serves every trial of a given length, so nothing left over from one call
      // may change the next.
      PngRowFilter filter(len, bpp);
      for (int trial = 0; trial < 40; ++trial) {
        Bytes prior(len), row(len);
        // Every fourth trial is full-range noise. The rest stay close to a base value with a small
        // ramp, so that different filters win.
        const int spread = trial % 4 == 0 ? 256 : 1 + trial;
        const int base = static_cast<int>(rng() % 256);
        for (std::size_t i = 0; i < len; ++i) {
          prior[i] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % spread));
          row[i] = static_cast<std::uint8_t>(base + static_cast<int>(rng() % spread) + (i % 7));
        }
        auto got = filter.apply(row, prior);
        ASSERT_EQ(Bytes(got.begin(), got.end()), reference_filter(row, prior, bpp))
            << "bpp " << bpp << " len " << len << " trial " << trial;
      }
    }
  }
}

struct FilterCase {
  const char* what;
  Bytes prior;
  Bytes row;
  std::uint8_t chosen;
};

TEST(PngRowFilter, ChoosesByTheRule) {
  // In "signed bytes", Up leaves six residuals of 255 and scores 6, while Sub reaches 0 and is
  // returned before Average and Paeth are tried.
  const FilterCase cases[] = {
      // Up reaches 0 and is taken at once, though the rest would tie at 0.
      {"same as above", {9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9}, 2},
      // A flat row: Sub leaves only the first pixel.
      {"flat row", {0, 50, 100, 150, 200, 250}, {7, 7, 7, 7, 7, 7}, 1},
      // Every filter gives the same sum on a lone first pixel: the last wins.
      {"tie", {0, 0, 0}, {1, 2, 3}, 4},
      // Negative differences count by their magnitude: 255 reads as -1.
      {"signed bytes", {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    PngRowFilter filter(c.row.size(), 3);
    // Byte 0 of the filtered row is the filter type.
    EXPECT_EQ(filter.apply(c.row, c.prior)[0], c.chosen) << c.what;
  }
}

}  // namespace
}  // namespace halvorn::formats
