/*
 * Tests write_psd and packbits_row. A 1 x 1 16-bit file is matched byte for byte, PackBits output
 * is checked on fixed rows and against reference_packbits on random ones, and the EXIF resource,
 * the size limits and the 8-bit row length table are read at fixed offsets. psd-tools, run through
 * a Python script, reads a file of each depth to check the pixel planes and the EXIF block from
 * outside. The offsets follow the layout: a 26-byte header, 4 bytes of empty colour mode data,
 * then the image resource section with its length at offset 30.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "formats/encode/buffered_file_writer.h"
#include "formats/encode/encode_test_support.h"
#include "formats/encode/psd.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using encode_testing::test_picture;

// Views the optional EXIF bytes as a span for write_psd; they stay alive for the call because exif
// is a parameter. On error it records a failure and still returns what the writer holds.
Bytes psd_bytes(const std::vector<std::uint16_t>& px, std::uint32_t w, std::uint32_t h,
                bool sixteen, std::optional<Bytes> exif = std::nullopt) {
  MemoryWriter out;
  std::optional<std::span<const std::uint8_t>> block;
  if (exif) block = *exif;
  auto r = write_psd(out, px, w, h, sixteen, block);
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(out).take();
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// At 16 bits the data is stored raw (compression 0) as whole planes, red, then green, then blue,
// with each sample big-endian.
TEST(PsdWriter, OneBySixteenBitPixelByteForByte) {
  const Bytes got = psd_bytes({0x1234, 0xabcd, 0x0001}, 1, 1, true);
  // 0x00480000 is 72 in 16.16 fixed point.
  const Bytes want = {
      '8',  'B',  'P',  'S',  0,    1,    0, 0, 0, 0, 0, 0,  // signature, version, reserved
      0,    3,    0,    0,    0,    1,    0, 0, 0, 1, 0, 16,
      0,    3,                                                // channels, height, width, depth, RGB
      0,    0,    0,    0,                                    // colour mode data
      0,    0,    0,    28,                                   // image resources
      '8',  'B',  'I',  'M',  0x03, 0xed, 0, 0, 0, 0, 0, 16,  // resource 1005
      0x00, 0x48, 0x00, 0x00, 0,    1,    0, 1,               // 72 dpi, inches
      0x00, 0x48, 0x00, 0x00, 0,    1,    0, 1,               //
      0,    0,    0,    0,                                    // layer and mask information
      0,    0,                                                // raw
      0x12, 0x34, 0xab, 0xcd, 0x00, 0x01};                    // R, G, B planes
  EXPECT_EQ(got, want);
}

// A PackBits header n from 0 to 127 copies the next n + 1 bytes. From 0x81 to 0xff, read as -127
// to -1, it repeats the next byte 1 - n times, e.g. 0xfd is -3, giving four copies. A pair of
// equal bytes already counts as a repeat.
TEST(PsdWriter, PackBitsRuns) {
  struct Case {
    Bytes row;
    Bytes packed;
  } cases[] = {
      {{7, 7, 7, 7}, {0xfd, 7}}, {{1, 2, 2, 3}, {0, 1, 0xff, 2, 0, 3}}, {{5}, {0, 5}},
      {{1, 2, 3}, {2, 1, 2, 3}}, {{1, 2, 3, 3}, {1, 1, 2, 0xff, 3}},
  };
  for (const auto& c : cases) {
    Bytes out;
    packbits_row(c.row, out);
    EXPECT_EQ(out, c.packed) << ::testing::PrintToString(c.row);
  }

  // Long runs split at 128 bytes, repeats and literals alike.
  Bytes same(300, 9), out;
  packbits_row(same, out);
  // 0x81 repeats 128 times and 0xd5, read as -43, repeats 44 times: 128 + 128 + 44 = 300.
  EXPECT_EQ(out, (Bytes{0x81, 9, 0x81, 9, 0xd5, 9}));  // 128 + 128 + 44
  Bytes ramp(130);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
  out.clear();
  packbits_row(ramp, out);
  // 130 distinct bytes become a 128-byte literal (header 127) and a 2-byte literal (header 1).
  ASSERT_EQ(out.size(), 1 + 128 + 1 + 2u);
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[129], 1);
  // One-byte literals between pairs: the row grows by a third.
  Bytes zigzag;
  for (int i = 0; i < 10000; ++i) {
    zigzag.insert(zigzag.end(), {static_cast<std::uint8_t>(i % 100), 200, 200});
  }
  out.clear();
  packbits_row(zigzag, out);
  // Each triple (v, 200, 200) becomes a one-byte literal and a pair, 4 bytes for every 3, so 30000
  // bytes grow to 40000.
  ASSERT_EQ(out.size(), 40000u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0, 0, 0xff, 200, 0, 1, 0xff, 200}));
  // A run of two left after a full repeat is still a repeat.
  Bytes tail(130, 4);
  out.clear();
  packbits_row(tail, out);
  EXPECT_EQ(out, (Bytes{0x81, 4, 0xff, 4}));
}

// The run choices, written the plain way.
Bytes reference_packbits(const Bytes& row) {
  // A byte followed by at least one equal byte starts a repeat of up to 128. Otherwise a literal
  // runs until the next equal pair or until 128 bytes.
  Bytes out;
  std::size_t i = 0;
  while (i < row.size()) {
    std::size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    std::size_t j = i;
    while (j < row.size() && j - i < 128 && !(j + 1 < row.size() && row[j] == row[j + 1])) ++j;
    out.push_back(static_cast<std::uint8_t>(j - i - 1));
    out.insert(out.end(), row.begin() + i, row.begin() + j);
    i = j;
  }
  return out;
}

TEST(PsdWriter, PackBitsMatchesThePlainRuleOnVariedRows) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    // Lengths around the 16-byte and 64-bit steps and the 128-byte limits.
    const std::size_t len = trial < 200 ? trial : 100 + rng() % 1000;
    const unsigned alphabet = 1 + trial % 7;  // few values: long runs; many: literals
    Bytes row(len);
    // Alphabet 7 draws from all 256 values.
    for (auto& b : row) b = static_cast<std::uint8_t>(rng() % (alphabet == 7 ? 256 : alphabet));
    // Forces a 280-byte run of 3s, long enough to cross the 128-byte repeat limit twice.
    if (trial % 5 == 0 && len > 300) std::fill(row.begin() + 10, row.begin() + 290, 3);
    Bytes out;
    packbits_row(row, out);
    ASSERT_EQ(out, reference_packbits(row)) << "trial " << trial << " length " << len;
  }
}

TEST(PsdWriter, ExifResourceIsPaddedToEvenLength) {
  const Bytes exif = {'I', 'I', 42, 0, 8};
  const Bytes got = psd_bytes({1, 2, 3}, 1, 1, true, exif);
  // 28 for the resolution record, 12 + 5 + 1 for the EXIF one.
  EXPECT_EQ(be32(got, 30), 28u + 18u);
  // Resources start at 34, after the 26-byte header, 4 bytes of colour mode data and the 4-byte
  // section length. The EXIF record follows the 28-byte resolution record.
  const std::size_t at = 34 + 28;
  // 0x0422 is resource id 1058, the one the psd-tools script reads.
  EXPECT_EQ(Bytes(got.begin() + at, got.begin() + at + 8),
            (Bytes{'8', 'B', 'I', 'M', 0x04, 0x22, 0, 0}));
  EXPECT_EQ(be32(got, at + 8), 5u);
  EXPECT_EQ(Bytes(got.begin() + at + 12, got.begin() + at + 17), exif);
  EXPECT_EQ(got[at + 17], 0);
  EXPECT_EQ(be32(got, at + 18), 0u);  // layer section follows the padding

  // An empty block is the same as none.
  EXPECT_EQ(be32(psd_bytes({1, 2, 3}, 1, 1, true, Bytes{}), 30), 28u);
}

// Sides from 1 to 30000 are accepted. 0 and 30001 are refused with a message naming the format and
// the size.
TEST(PsdWriter, SizeChecksComeBeforeAnyByte) {
  struct Case {
    std::uint32_t width, height;
    bool ok;
  } cases[] = {{30001, 1, false}, {1, 30001, false}, {0, 1, false},
               {1, 0, false},     {30000, 1, true},  {1, 30000, true}};
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> px(std::size_t{c.width} * c.height * 3, 0x8000);
    const auto path = encode_testing::scratch_path("size.psd");
    {
      auto file = BufferedFileWriter::create(path);
      ASSERT_TRUE(file.has_value());
      auto r = write_psd(*file, px, c.width, c.height, false, std::nullopt);
      EXPECT_EQ(r.has_value(), c.ok) << c.width << " x " << c.height;
      if (!c.ok) {
        EXPECT_THAT(r.error(), ::testing::HasSubstr("psd"));
        EXPECT_THAT(r.error(), ::testing::HasSubstr(std::to_string(c.width) + " x " +
                                                    std::to_string(c.height)));
      }
    }
    // Refused sizes leave the created file empty, while accepted ones write something.
    EXPECT_EQ(std::filesystem::file_size(path) == 0, !c.ok);
  }
  MemoryWriter out;
  // 5 samples for 1 x 2 pixels, which need 6.
  EXPECT_FALSE(write_psd(out, std::vector<std::uint16_t>(5), 1, 2, true, std::nullopt));
  EXPECT_TRUE(out.bytes().empty());
}

// What psd-tools makes of a file: header fields, the EXIF resource and the
// decoded channel data (planes one after the other, as stored).
struct PsdToolsView {
  int width = 0, height = 0, depth = 0, channels = 0, compression = -1;
  std::string exif_hex;
  std::string data_hex;
};

// Writes a Python script to the scratch folder and runs it with /usr/bin/python3. The script
// prints the header fields and compression on one line, resource 1058 as hex (or "-" when absent)
// on the next, and the decoded channel data as hex on the last. The output is read back split on
// whitespace.
PsdToolsView read_with_psd_tools(const std::filesystem::path& path) {
  const std::string script =
      "import sys\n"
      "from psd_tools import PSDImage\n"
      "p = PSDImage.open(sys.argv[1])\n"
      "r = p._record\n"
      "ex = p.image_resources.get_data(1058)\n"
      "print(p.width, p.height, p.depth, p.channels, int(r.image_data.compression))\n"
      "print(ex.hex() if ex else '-')\n"
      "print(b''.join(r.image_data.get_data(r.header, split=True)).hex())\n";
  const auto script_path = encode_testing::scratch_path("read_psd.py");
  encode_testing::write_file(script_path, Bytes(script.begin(), script.end()));
  const auto run =
      encode_testing::run_command("/usr/bin/python3 " + encode_testing::quoted(script_path) + " " +
                                  encode_testing::quoted(path));
  EXPECT_EQ(run.status, 0) << run.output;
  PsdToolsView v;
  std::istringstream in(run.output);
  in >> v.width >> v.height >> v.depth >> v.channels >> v.compression >> v.exif_hex >> v.data_hex;
  return v;
}

// Builds the expected channel data: all red samples, then all green, then all blue, each as two
// big-endian bytes at 16 bits or only the high byte at 8, e.g. 0x1234 gives "1234" or "12".
std::string planes_hex(const std::vector<std::uint16_t>& px, bool sixteen) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = static_cast<std::size_t>(c); i < px.size(); i += 3) {
      const int bytes = sixteen ? 2 : 1;
      for (int b = bytes - 1; b >= 0; --b) {
        const unsigned v = (px[i] >> (8 * (b + (sixteen ? 0 : 1)))) & 0xff;
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
      }
    }
  }
  return out;
}

TEST(PsdWriter, PsdToolsReadsSizeDepthPixelsAndExif) {
  const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0};
  for (bool sixteen : {true, false}) {
    SCOPED_TRACE(sixteen);
    // Flat stretches and noise, so the 8-bit planes hold repeats and literals.
    auto px = test_picture(150, 23, 9, 20000);
    // The first five rows are flat, which gives repeat runs.
    for (std::size_t i = 0; i < 150 * 3 * 5; ++i) px[i] = 0x4242;
    // A red row that PackBits makes longer than it was.
    for (std::uint16_t x = 0; x < 150; ++x) {
      // The high bytes follow the zigzag pattern of the PackBits test, so 150 red bytes pack into
      // 200.
      px[(6 * 150 + x) * 3] = static_cast<std::uint16_t>((x % 3 == 0 ? x % 100 : 200) << 8);
    }
    const auto path = encode_testing::scratch_path(sixteen ? "pic16.psd" : "pic8.psd");
    {
      auto file = BufferedFileWriter::create(path);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(write_psd(*file, px, 150, 23, sixteen, exif).has_value());
    }
    const auto v = read_with_psd_tools(path);
    EXPECT_EQ(v.width, 150);
    EXPECT_EQ(v.height, 23);
    EXPECT_EQ(v.depth, sixteen ? 16 : 8);
    EXPECT_EQ(v.channels, 3);
    // 16-bit data is stored raw and 8-bit data is PackBits-compressed.
    EXPECT_EQ(v.compression, sixteen ? 0 : 1);
    // psd-tools gives back the 9 EXIF bytes without the padding byte.
    EXPECT_EQ(v.exif_hex, "49492a000800000000");
    EXPECT_EQ(v.data_hex, planes_hex(px, sixteen));
  }
}

TEST(PsdWriter, EightBitRowLengthTableMatchesTheRows) {
  // 4 x 2 pixels. At 8 bits only the high byte of each sample counts, so 0x02ff reads as 2.
  std::vector<std::uint16_t> px(4 * 2 * 3, 0);
  // Row 0 red: 1, 2, 2, 3 (as high bytes); everything else flat.
  px[0] = 0x0100;
  px[3] = 0x0200;
  px[6] = 0x02ff;
  px[9] = 0x0300;
  const Bytes got = psd_bytes(px, 4, 2, false);
  // The table starts after 34 bytes of header and section length, the 28-byte resource data, the
  // 4-byte empty layer section and the 2-byte compression field.
  const std::size_t table = 34 + 28 + 4 + 2;
  // Six 2-byte row lengths (3 channels x 2 rows), red row 0 packed into 6 bytes, and five flat
  // rows of four zeros that pack into 2 bytes each.
  ASSERT_EQ(got.size(), table + 12 + 6 + 5 * 2);
  EXPECT_EQ(got[table - 1], 1);  // PackBits
  // The table lists rows plane by plane, so the first entry, 6, is red row 0.
  EXPECT_EQ(Bytes(got.begin() + table, got.begin() + table + 12),
            (Bytes{0, 6, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2}));
  EXPECT_EQ(Bytes(got.begin() + table + 12, got.begin() + table + 18),
            (Bytes{0, 1, 0xff, 2, 0, 3}));
}

}  // namespace
}  // namespace halvorn::formats
