/*
 * Tests how camera metadata is written into output files. build_output_exif turns a description
 * and CameraTags into an ordered list of tags with their directories, encode_exif_tiff serialises
 * that list to TIFF bytes, insert_into_jpeg puts them in a single Exif APP1 segment, and
 * exif_block_for_psd gives the same bytes for PSD files. Hand-written parsers (read_ifd,
 * segments_of) check the byte layout, and exiftool_tags reads the written files back as a separate
 * check. The last test runs the whole path from a first input file to JPEG and PSD outputs.
 */
#include "formats/exif/output_exif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "formats/encode/buffered_file_writer.h"
#include "formats/encode/psd.h"
#include "formats/exif/exif_fixture.h"
#include "formats/exif/stack_description.h"

namespace halvorn::formats {
namespace {

using namespace encode_testing;
using ::testing::ElementsAre;
using ::testing::Pair;

// Sets every CameraTags field, including exposure time, which the output checks expect not to be
// written.
CameraTags rich_tags() {
  CameraTags t;
  t.exposure_time = 1.0 / 250;
  t.capture_time = "2024:08:12 23:15:04";
  t.make = "Canon";
  t.model = "Canon EOS R6";
  t.lens_make = "Samyang";
  t.lens_model = "14mm F2.8";
  t.focal_length = ExifRational{14, 1};
  t.f_number = ExifRational{28, 10};
  t.iso = 3200;
  t.artist = "Jane";
  t.copyright = "(c) Jane";
  return t;
}

TEST(BuildOutputExif, TagsInOrderWithTheirDirectories) {
  using enum ExifDirectory;
  // The list starts with the software name and the description, then follows the camera fields in
  // a fixed order that is not tag order. Tag 0x829a is missing even though exposure_time is set.
  const OutputExif all = build_output_exif("Halvorn", "Halvorn: 3 frames, comet", rich_tags());
  std::vector<std::pair<std::uint16_t, ExifDirectory>> got;
  for (const auto& t : all.tags) got.emplace_back(t.tag, t.directory);
  EXPECT_THAT(got, ElementsAre(Pair(0x0131, main), Pair(0x010e, main), Pair(0x9003, exif),
                               Pair(0x010f, main), Pair(0x0110, main), Pair(0xa433, exif),
                               Pair(0xa434, exif), Pair(0x920a, exif), Pair(0x829d, exif),
                               Pair(0x8827, exif), Pair(0x013b, main), Pair(0x8298, main)));
  // The indices follow the order above: 0 is the software string, 7 the focal length rational and
  // 9 the ISO as a 16-bit integer.
  EXPECT_EQ(all.tags[0].value, (OutputExifTag::Value{std::string("Halvorn")}));
  EXPECT_EQ(all.tags[7].value, (OutputExifTag::Value{ExifRational{14, 1}}));
  EXPECT_EQ(all.tags[9].value, (OutputExifTag::Value{std::uint16_t{3200}}));

  CameraTags some;
  some.model = "X";
  some.iso = 100;
  got.clear();
  // Empty fields add no tag, while software and description are present in both lists.
  for (const auto& t : build_output_exif("Halvorn", "d", some).tags) {
    got.emplace_back(t.tag, t.directory);
  }
  EXPECT_THAT(got, ElementsAre(Pair(0x0131, main), Pair(0x010e, main), Pair(0x0110, main),
                               Pair(0x8827, exif)));
}

struct IfdEntry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// Reads the entry count at offset at, then each 12-byte little-endian entry. value is taken as a
// raw 32-bit field whatever the type, and reads are not bounds-checked.
std::vector<IfdEntry> read_ifd(const Bytes& tiff, std::uint32_t at) {
  auto u16 = [&](std::size_t i) {
    return static_cast<std::uint16_t>(tiff[i] | (tiff[i + 1] << 8));
  };
  auto u32 = [&](std::size_t i) {
    return std::uint32_t{u16(i)} | (std::uint32_t{u16(i + 2)} << 16);
  };
  std::vector<IfdEntry> out;
  for (std::uint16_t i = 0, n = u16(at); i < n; ++i) {
    const std::size_t e = at + 2 + 12u * i;
    out.push_back({u16(e), u16(e + 2), u32(e + 4), u32(e + 8)});
  }
  return out;
}

TEST(EncodeExifTiff, DirectoriesHoldExactlyOurTagsInAscendingOrder) {
  auto tiff = encode_exif_tiff(build_output_exif("Halvorn", "desc", rich_tags()));
  ASSERT_TRUE(tiff.has_value()) << tiff.error();
  ASSERT_GE(tiff->size(), 8u);
  // read_ifd reads only little-endian data, so a big-endian result stops the test here.
  const bool little = (*tiff)[0] == 'I';
  ASSERT_TRUE(little) << "the tests read little-endian data";
  // The IFD0 offset is the 32-bit little-endian value at bytes 4 to 7.
  const std::uint32_t ifd0 =
      (*tiff)[4] | ((*tiff)[5] << 8) | ((*tiff)[6] << 16) | ((*tiff)[7] << 24);
  const auto main = read_ifd(*tiff, ifd0);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> main_tags;
  std::uint32_t exif_at = 0;
  for (const auto& e : main) {
    main_tags.emplace_back(e.tag, e.type);
    // Tag 0x8769, a LONG, holds the offset of the EXIF directory.
    if (e.tag == 0x8769) exif_at = e.value;
  }
  // Each directory comes out sorted by tag, unlike the build order, and the pointer tag ends IFD0.
  EXPECT_THAT(main_tags,
              ElementsAre(Pair(0x010e, 2), Pair(0x010f, 2), Pair(0x0110, 2), Pair(0x0131, 2),
                          Pair(0x013b, 2), Pair(0x8298, 2), Pair(0x8769, 4)));
  ASSERT_NE(exif_at, 0u);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> exif_tags;
  for (const auto& e : read_ifd(*tiff, exif_at)) {
    exif_tags.emplace_back(e.tag, e.type);
    if (e.type != 2) {
      // Every non-ASCII value here is a single SHORT or RATIONAL.
      EXPECT_EQ(e.count, 1u) << e.tag;
    }
    if (e.tag == 0x8827) {
      // A SHORT fills the first two bytes of the value field, and read_ifd's little-endian 32-bit
      // read puts those in the low 16 bits.
      EXPECT_EQ(e.value & 0xffff, 3200u);
    }
  }
  EXPECT_THAT(exif_tags, ElementsAre(Pair(0x829d, 5), Pair(0x8827, 3), Pair(0x9003, 2),
                                     Pair(0x920a, 5), Pair(0xa433, 2), Pair(0xa434, 2)));
}

// The segments of a JPEG up to the scan, as (marker, payload).
std::vector<std::pair<std::uint8_t, Bytes>> segments_of(const Bytes& jpeg) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  // Starts after the 2-byte SOI. Each length counts its own 2 bytes but not the marker, so the
  // next marker is at pos + 2 + len.
  std::size_t pos = 2;
  // Stops at the start-of-scan marker 0xda, at a byte that is not 0xff, or when fewer than 4 bytes
  // remain.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xff && jpeg[pos + 1] != 0xda) {
    const std::size_t len = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    out.emplace_back(jpeg[pos + 1], Bytes(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len));
    pos += 2 + len;
  }
  return out;
}

bool is_exif_app1(const std::pair<std::uint8_t, Bytes>& s) {
  // Only APP1 payloads that start with "Exif" count, which tells the XMP APP1 segment apart.
  return s.first == 0xe1 && s.second.size() >= 4 && std::memcmp(s.second.data(), "Exif", 4) == 0;
}

TEST(InsertIntoJpeg, OneExifSegmentRightAfterSoiAndOtherSegmentsKept) {
  const Bytes old_exif =
      app1_segment(exif_payload(build_tiff({ascii(0x010f, "OldMake")}, {short_value(0x8827, 1)})));
  const std::string xmp_text = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>";
  const Bytes xmp = app1_segment(Bytes(xmp_text.begin(), xmp_text.end()));
  const Bytes com = {0xff, 0xfe, 0x00, 0x05, 'h', 'i', '!'};
  // The input carries two old Exif segments around a comment and an XMP segment, all before the
  // encoder's JFIF APP0.
  const Bytes input = jpeg_with({old_exif, com, xmp, old_exif});

  const OutputExif exif = build_output_exif("Halvorn", "Halvorn: 2 frames, lighten", rich_tags());
  auto out = insert_into_jpeg(input, exif);
  ASSERT_TRUE(out.has_value()) << out.error();

  // SOI, then our APP1 with the length of the TIFF data + 8.
  ASSERT_GE(out->size(), 10u);
  EXPECT_EQ((*out)[0], 0xff);
  EXPECT_EQ((*out)[1], 0xd8);
  EXPECT_EQ((*out)[2], 0xff);
  EXPECT_EQ((*out)[3], 0xe1);
  auto tiff = encode_exif_tiff(exif);
  ASSERT_TRUE(tiff.has_value());
  // The length field counts its own 2 bytes plus the 6-byte "Exif\0\0" header, so it is the TIFF
  // size + 8.
  EXPECT_EQ(((*out)[4] << 8) | (*out)[5], static_cast<int>(tiff->size() + 8));
  EXPECT_EQ(std::memcmp(out->data() + 6, "Exif\0\0", 6), 0);
  // The TIFF data starts at offset 12: SOI (2) + marker (2) + length (2) + header (6).
  EXPECT_EQ(Bytes(out->begin() + 12, out->begin() + 12 + tiff->size()), *tiff);

  const auto segs = segments_of(*out);
  int exif_count = 0;
  for (const auto& s : segs) exif_count += is_exif_app1(s);
  EXPECT_EQ(exif_count, 1);
  ASSERT_GE(segs.size(), 4u);
  EXPECT_TRUE(is_exif_app1(segs[0]));
  EXPECT_EQ(segs[1].first, 0xfe);
  EXPECT_EQ(segs[1].second, Bytes(com.begin() + 4, com.end()));
  EXPECT_EQ(segs[2].first, 0xe1);
  EXPECT_EQ(segs[2].second, Bytes(xmp.begin() + 4, xmp.end()));
  // The comment and XMP segments keep their order and bytes after the new Exif segment. The new
  // segment adds marker, length, header and data, which is tiff size + 10 bytes.
  EXPECT_EQ(segs[3].first, 0xe0);  // the encoder's JFIF segment
  // Everything else is carried unchanged: the new file is the old one less
  // the two old segments plus the new one.
  EXPECT_EQ(out->size(), input.size() - 2 * old_exif.size() + tiff->size() + 10);

  const auto path = scratch_path("with_exif.jpg");
  write_file(path, *out);
  // exiftool prints numbers unformatted here, so 28/10 reads as 2.8 and 14/1 as 14.
  const auto tags = exiftool_tags(path);
  EXPECT_EQ(tags.at("IFD0:Software"), "Halvorn");
  EXPECT_EQ(tags.at("IFD0:ImageDescription"), "Halvorn: 2 frames, lighten");
  EXPECT_EQ(tags.at("IFD0:Make"), "Canon");
  EXPECT_EQ(tags.at("IFD0:Model"), "Canon EOS R6");
  EXPECT_EQ(tags.at("IFD0:Artist"), "Jane");
  EXPECT_EQ(tags.at("IFD0:Copyright"), "(c) Jane");
  EXPECT_EQ(tags.at("ExifIFD:DateTimeOriginal"), "2024:08:12 23:15:04");
  EXPECT_EQ(tags.at("ExifIFD:LensMake"), "Samyang");
  EXPECT_EQ(tags.at("ExifIFD:LensModel"), "14mm F2.8");
  EXPECT_EQ(tags.at("ExifIFD:FocalLength"), "14");
  EXPECT_EQ(tags.at("ExifIFD:FNumber"), "2.8");
  EXPECT_EQ(tags.at("ExifIFD:ISO"), "3200");
  // Exposure time is read from inputs but not written, and no orientation or modify date is added.
  EXPECT_EQ(tags.count("ExifIFD:ExposureTime"), 0u);
  EXPECT_EQ(tags.count("IFD0:Orientation"), 0u);
  EXPECT_EQ(tags.count("IFD0:ModifyDate"), 0u);
}

TEST(InsertIntoJpeg, RefusesWhatIsNotAJpegStream) {
  const OutputExif exif = build_output_exif("Halvorn", "d", {});
  const Bytes good = plain_jpeg();
  // A segment that declares length 0xffff, in a file cut to 40 bytes, runs past the end of the
  // data.
  Bytes overrun = jpeg_with({Bytes{0xff, 0xe2, 0xff, 0xff, 1, 2}});
  overrun.resize(40);
  // Also refused: empty input, an SOI alone, a PNG signature, and a JPEG cut after 10 bytes.
  for (const Bytes& bad : {Bytes{}, Bytes{0xff, 0xd8}, Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0},
                           Bytes(good.begin(), good.begin() + 10), overrun}) {
    EXPECT_FALSE(insert_into_jpeg(bad, exif).has_value()) << bad.size();
  }
}

TEST(InsertIntoJpeg, OversizedTextStillGivesAValidSegment) {
  // More text than one segment holds: the EXIF encoder leaves out the tags
  // too large for it, and the segment length must still be right.
  CameraTags huge;
  // 70000 bytes cannot fit in one segment, whose 16-bit length tops out at 65535.
  huge.artist = std::string(70000, 'a');
  huge.model = "M";
  auto out = insert_into_jpeg(plain_jpeg(), build_output_exif("Halvorn", "d", huge));
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::size_t len = ((*out)[4] << 8) | (*out)[5];
  // The PSD block is built from the same tags and drops the same oversized tag, so the JPEG length
  // must equal its size + 8.
  const auto block = exif_block_for_psd(build_output_exif("Halvorn", "d", huge));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(len, block->size() + 8);
  const auto path = scratch_path("huge.jpg");
  write_file(path, *out);
  const auto tags = exiftool_tags(path);
  EXPECT_EQ(tags.at("IFD0:Software"), "Halvorn");
  EXPECT_EQ(tags.at("IFD0:Model"), "M");
  EXPECT_EQ(tags.count("IFD0:Artist"), 0u);
}

TEST(ExifBlockForPsd, IsTheTiffDataOfTheSegment) {
  const OutputExif exif = build_output_exif("Halvorn", "Halvorn: 5 frames, average", rich_tags());
  auto block = exif_block_for_psd(exif);
  ASSERT_TRUE(block.has_value()) << block.error();
  // The PSD block is exactly encode_exif_tiff's output, and it matches the bytes at offset 12 of
  // the JPEG.
  EXPECT_EQ(*block, *encode_exif_tiff(exif));
  auto jpeg = insert_into_jpeg(plain_jpeg(), exif);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(Bytes(jpeg->begin() + 12, jpeg->begin() + 12 + block->size()), *block);
}

// A first input with rich and awkward tags, carried through to JPEG and PSD
// outputs and read back by exiftool.
TEST(OutputMetadata, FromTheFirstInputIntoJpegAndPsd) {
  const auto input = scratch_path("first.jpg");
  // The input's Make is only spaces and its Model has a trailing space. It also carries an ASCII
  // tag 0x0112 and an ISO of 102400 stored as LONG.
  write_file(input, jpeg_with({app1_segment(exif_payload(build_tiff(
                        {ascii(0x010f, "   "), ascii(0x0110, "ILCE-7M3 "), ascii(0x0112, "x")},
                        {rational(0x829a, 1, 250), long_value(0x8827, 102400)})))}));
  const CameraTags camera = read_camera_tags(input);
  // 120 frames x 1/250 s is 0.48 s, shown as 0.5 s in the description.
  const std::string description = describe_stack(120, camera.exposure_time, "lighten");
  EXPECT_EQ(description, "Halvorn: 120 frames x 1/250 s = 0.5 s total, lighten");
  const OutputExif exif = build_output_exif("Halvorn", description, camera);

  std::vector<std::uint16_t> px(8 * 8 * 3, 30000);
  auto jpeg = insert_into_jpeg(*encode_jpeg(px, 8, 8, 93), exif);
  ASSERT_TRUE(jpeg.has_value());
  const auto jpeg_path = scratch_path("out.jpg");
  write_file(jpeg_path, *jpeg);

  auto block = exif_block_for_psd(exif);
  ASSERT_TRUE(block.has_value());
  const auto psd_path = scratch_path("out.psd");
  {
    auto file = BufferedFileWriter::create(psd_path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_psd(*file, px, 8, 8, false, *block).has_value());
  }

  for (const auto& path : {jpeg_path, psd_path}) {
    SCOPED_TRACE(path.string());
    const auto tags = exiftool_tags(path);
    EXPECT_EQ(tags.at("IFD0:Software"), "Halvorn");
    EXPECT_EQ(tags.at("IFD0:ImageDescription"), description);
    // The trailing space is trimmed from the Model, the blank Make is dropped, tag 0x0112 is not
    // carried over, and ISO is clamped to 65535.
    EXPECT_EQ(tags.at("IFD0:Model"), "ILCE-7M3");
    EXPECT_EQ(tags.count("IFD0:Make"), 0u);
    EXPECT_EQ(tags.count("IFD0:Orientation"), 0u);
    EXPECT_EQ(tags.at("ExifIFD:ISO"), "65535");
    // The exposure time feeds the description but is not written as a tag.
    EXPECT_EQ(tags.count("ExifIFD:ExposureTime"), 0u);
  }
}

}  // namespace
}  // namespace halvorn::formats
