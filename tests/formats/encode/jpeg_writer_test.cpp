/*
 * Checks encode_jpeg by reading its output back with TurboJPEG: header fields and chroma
 * subsampling per quality, clamping of quality, that only the high byte of each 16-bit sample
 * reaches the file, refusal of unusable sizes, and that tall pictures, written in bands joined by
 * restart markers, decode to the same samples as TurboJPEG's own encoding. read_header, encode and
 * decode_rgb wrap the library calls, turbojpeg_encoding builds the reference file, and
 * restart_numbers walks the marker segments to find the RST markers. When djpeg is installed it
 * reads a banded picture as a second check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "formats/encode/encode_test_support.h"
#include "formats/encode/jpeg.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;
using encode_testing::run_command;
using encode_testing::test_picture;

struct Header {
  int width = 0, height = 0, subsampling = -1;
};

// A failed header parse, or a colour space other than YCbCr, is recorded as a test failure without
// stopping the caller, which goes on with the fields as they stand.
Header read_header(const Bytes& jpeg) {
  Header h;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsampling,
                                &colorspace),
            0);
  EXPECT_EQ(colorspace, TJCS_YCbCr);
  tjDestroy(tj);
  return h;
}

// On an encoder error the message is reported and an empty buffer returned, so the comparisons
// that follow fail instead of dereferencing an empty result.
Bytes encode(const std::vector<std::uint16_t>& px, std::uint32_t w, std::uint32_t h, int q) {
  auto r = encode_jpeg(px, w, h, q);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : Bytes{};
}

// The cases put the switch at 90: 89 and below give 4:2:0, 90 and up give 4:4:4. Quality 0 behaves
// like 1, in line with the clamping test below.
TEST(JpegWriter, ChromaIsSubsampledBelowQualityNinety) {
  const auto px = test_picture(64, 48);
  struct Case {
    int quality;
    int subsampling;
  } cases[] = {{1, TJSAMP_420},  {89, TJSAMP_420},  {90, TJSAMP_444},
               {93, TJSAMP_444}, {100, TJSAMP_444}, {0, TJSAMP_420}};
  for (const auto& c : cases) {
    const Header h = read_header(encode(px, 64, 48, c.quality));
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 48);
    EXPECT_EQ(h.subsampling, c.subsampling) << c.quality;
  }
  // The default of 93 therefore writes full-resolution chroma.
  EXPECT_EQ(kDefaultJpegQuality, 93);
}

TEST(JpegWriter, QualityOutsideTheRangeIsClamped) {
  const auto px = test_picture(40, 30);
  const Bytes q1 = encode(px, 40, 30, 1);
  EXPECT_EQ(encode(px, 40, 30, 0), q1);
  EXPECT_EQ(encode(px, 40, 30, -20), q1);
  EXPECT_EQ(encode(px, 40, 30, 250), encode(px, 40, 30, 100));
  // Without this check the equalities above would also pass if quality were ignored altogether.
  EXPECT_NE(q1, encode(px, 40, 30, 2));
}

// floor clears the low byte of every sample and ceiling sets it, so equal files show the low byte
// is discarded.
TEST(JpegWriter, OnlyTheHighByteOfEachSampleCounts) {
  auto px = test_picture(33, 17);
  auto floor = px;
  for (auto& s : floor) s &= 0xff00;
  auto ceiling = px;
  for (auto& s : ceiling) s |= 0x00ff;
  EXPECT_EQ(encode(floor, 33, 17, 93), encode(ceiling, 33, 17, 93));

  // A flat 0x12ff decodes to 0x12 (no rounding up to 0x13).
  std::vector<std::uint16_t> flat(16 * 16 * 3, 0x12ff);
  const Bytes jpeg = encode(flat, 16, 16, 100);
  Bytes rgb(16 * 16 * 3);
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 16, 0, 16, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  for (auto v : rgb) ASSERT_EQ(v, 0x12);
}

// 70000 exceeds the 16-bit width and height fields of a JPEG frame header. The last call has a
// legal size, but 100 x 100 needs 30000 samples, not 210000.
TEST(JpegWriter, RefusesSizesItCannotHoldAndWrongCounts) {
  const std::vector<std::uint16_t> wide(std::size_t{70000} * 3, 100);
  auto r = encode_jpeg(wide, 70000, 1, 93);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("70000 x 1"));
  EXPECT_FALSE(encode_jpeg(wide, 1, 70000, 93).has_value());
  EXPECT_FALSE(encode_jpeg(wide, 100, 100, 93).has_value());
}

// What TurboJPEG's own encoder makes of the same 8-bit picture.
Bytes turbojpeg_encoding(const std::vector<std::uint16_t>& px, int w, int h, int q) {
  // Takes the high byte of each sample, as our writer does, and picks subsampling by the same
  // quality-90 rule, so both encoders see the same input and settings.
  std::vector<unsigned char> rgb8(px.size());
  for (std::size_t i = 0; i < px.size(); ++i) rgb8[i] = static_cast<unsigned char>(px[i] >> 8);
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 lets tjCompress2 allocate the output, which is why it is released
  // with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb8.data(), w, 0, h, TJPF_RGB, &out, &size,
                        q < 90 ? TJSAMP_420 : TJSAMP_444, q, 0),
            0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

Bytes decode_rgb(const Bytes& jpeg, int w, int h) {
  Bytes rgb(std::size_t(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  // TJFLAG_STOPONWARNING turns decoder warnings, such as a broken restart sequence, into errors.
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB,
                          TJFLAG_STOPONWARNING),
            0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return rgb;
}

// Restart markers in the entropy-coded data, in order of appearance.
std::vector<int> restart_numbers(const Bytes& jpeg) {
  std::vector<int> found;
  // Starts after the 2-byte SOI marker. Each marker segment carries a big-endian length that
  // counts its own two bytes but not the marker, hence the step of 2 + length until the SOS marker
  // FF DA.
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && !(jpeg[p] == 0xFF && jpeg[p + 1] == 0xDA)) {
    p += 2 + (std::size_t{jpeg[p + 2]} << 8 | jpeg[p + 3]);
  }
  // From the SOS length field onward, any FF D0 to FF D7 pair is a restart marker numbered by its
  // low three bits, e.g. FF D3 gives 3. An 0xFF in entropy-coded data is followed by a stuffed
  // 0x00 and does not match.
  for (p += 2; p + 1 < jpeg.size(); ++p) {
    if (jpeg[p] == 0xFF && jpeg[p + 1] >= 0xD0 && jpeg[p + 1] <= 0xD7)
      found.push_back(jpeg[p + 1] - 0xD0);
  }
  return found;
}

// Pictures up to one band tall are byte for byte what the TurboJPEG encoder
// gives; taller ones are encoded in bands joined by restart markers and
// decode to exactly the same samples.
TEST(JpegWriter, BandsJoinIntoOneStreamThatDecodesAsTheWholeWould) {
  struct Case {
    std::uint32_t w, h;
    int quality;
    // Height in MCU rows: 8 pixel rows each at 4:4:4 and 16 at 4:2:0, e.g. 1100 rows at quality 80
    // give ceil(1100 / 16) = 69. The cases put the single-band limit at 32 MCU rows: 301 x 256 at
    // 4:4:4 and 301 x 512 at 4:2:0 are one band, while 301 x 257 already has 33.
    std::size_t mcu_rows;  // 0: one band, no restart markers
  } cases[] = {{64, 48, 93, 0},      {301, 256, 93, 0},   {301, 512, 80, 0},   {301, 257, 93, 33},
               {301, 1001, 93, 126}, {203, 1100, 80, 69}, {203, 1100, 97, 138}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " q" << c.quality);
    const auto px = test_picture(c.w, c.h, 5);
    const Bytes ours = encode(px, c.w, c.h, c.quality);
    const Bytes theirs =
        turbojpeg_encoding(px, static_cast<int>(c.w), static_cast<int>(c.h), c.quality);
    const Header h = read_header(ours);
    EXPECT_EQ(h.width, static_cast<int>(c.w));
    EXPECT_EQ(h.height, static_cast<int>(c.h));
    if (c.mcu_rows == 0) {
      EXPECT_EQ(ours, theirs);
      continue;
    }
    // Restart markers make the banded bytes differ from TurboJPEG's, so only the decoded samples
    // are compared.
    EXPECT_EQ(decode_rgb(ours, c.w, c.h), decode_rgb(theirs, c.w, c.h));
    const std::vector<int> markers = restart_numbers(ours);
    // One marker between each pair of MCU rows means a restart interval of one MCU row.
    ASSERT_EQ(markers.size(), c.mcu_rows - 1);
    // RST numbers cycle 0 to 7 and then wrap.
    for (std::size_t i = 0; i < markers.size(); ++i) ASSERT_EQ(markers[i], int(i % 8)) << i;
  }
}

// Another reader accepts the joined stream as a whole baseline JPEG.
TEST(JpegWriter, DjpegReadsABandedPicture) {
  if (run_command("command -v djpeg").status != 0) GTEST_SKIP() << "djpeg is not installed";
  // 640 x 1200 at quality 93 is 150 MCU rows of 8, well past one band.
  const auto px = test_picture(640, 1200, 9);
  const Bytes jpeg = encode(px, 640, 1200, 93);
  const auto in = encode_testing::scratch_path("banded.jpg");
  const auto out = encode_testing::scratch_path("banded.ppm");
  encode_testing::write_file(in, jpeg);
  const auto r = run_command("djpeg -ppm -outfile " + encode_testing::quoted(out) + " " +
                             encode_testing::quoted(in));
  ASSERT_EQ(r.status, 0) << r.output;
  // run_command joins standard output and error, so an empty result rules out warnings too.
  EXPECT_EQ(r.output, "");  // not even a warning
  const auto ppm = encode_testing::read_file(out);
  // Binary PPM header for an 8-bit RGB picture. The samples follow it directly.
  const std::string header = "P6\n640 1200\n255\n";
  ASSERT_GE(ppm.size(), header.size());
  EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + header.size()), header);
  const Bytes samples(ppm.begin() + header.size(), ppm.end());
  EXPECT_EQ(samples, decode_rgb(jpeg, 640, 1200));
}

}  // namespace
}  // namespace halvorn::formats
