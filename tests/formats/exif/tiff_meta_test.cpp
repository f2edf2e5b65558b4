/*
 * Builds small TIFF files byte by byte and checks read_tiff_meta against the exact PictureMeta
 * each layout should give. Entry describes one directory entry, small helpers make the common
 * ones, and tiff_bytes writes a header, IFD0, an EXIF directory straight after it and a trailing
 * data area, all in the byte order Bytes was given. The parameterised suite runs every MetaCase
 * once little-endian ("II") and once big-endian ("MM"). Separate tests check the 1024-entry limit,
 * inputs that are not TIFF, and a file tagged by exiftool read through read_picture_meta.
 */
#include "formats/exif/tiff_meta.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/decode/fixtures.h"

namespace halvorn::formats {
namespace {

using namespace halvorn::formats::fixtures;

// One directory entry as the test wants it in the file. Payloads longer than
// four bytes go to a data area and the entry holds their offset, unless
// `field` forces a raw value into the entry.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint64_t> values;  // encoded by type; text uses `text`
  std::string text = {};
  // When set, written into the value field as is, skipping both payload and the offset logic;
  // cases use it for entries with a count of zero and for offsets past the end of the file.
  std::optional<std::uint32_t> field = {};
};

// Tag of the IFD0 entry whose value is the EXIF directory's offset; tiff_bytes supplies that
// offset itself when the entry has no values.
constexpr std::uint16_t kExifPointer = 34665;

Entry ushort(std::uint16_t tag, std::uint64_t v) { return {tag, 3, 1, {v}, {}, {}}; }
Entry ulong(std::uint16_t tag, std::uint64_t v) { return {tag, 4, 1, {v}, {}, {}}; }
Entry ubyte(std::uint16_t tag, std::uint64_t v) { return {tag, 1, 1, {v}, {}, {}}; }
// Numerator and denominator are two four-byte values, so the eight-byte payload always goes to the
// data area; type 10 gives the signed form that signed_rational_is_no_value expects to be ignored.
Entry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den, std::uint16_t type = 5) {
  return {tag, type, 1, {num, den}, {}, {}};
}
// Text with its terminating NUL counted, unless a count is given.
Entry ascii(std::uint16_t tag, std::string s, std::optional<std::uint32_t> count = {}) {
  // The count defaults to the length plus one for the NUL, and a larger given count pads the text
  // with NULs; a smaller count leaves the text longer than the count, and payload writes all of
  // it. ascii(kOriginal, "2024", 4) gives four bytes and no NUL, so the text sits in the entry.
  const auto n = count.value_or(static_cast<std::uint32_t>(s.size() + 1));
  s.resize(std::max<std::size_t>(s.size(), n), '\0');
  return {tag, 2, n, {}, s, {}};
}
// Having no values, the entry gets exif_at from tiff_bytes: as a short followed by two zero bytes
// for type 3, otherwise as one 32-bit value.
Entry exif_pointer(std::uint16_t type = 4) { return {kExifPointer, type, 1, {}, {}, {}}; }

struct Layout {
  bool little = true;
  std::vector<Entry> ifd0 = {};
  std::vector<Entry> exif = {};
  // Changes only the header's pointer; the directories are still written at 8, so a bad pointer
  // leaves them unread.
  std::optional<std::uint32_t> first_offset = {};  // default: 8
};

// Appends integers in the chosen byte order; b is public so tiff_bytes can splice one buffer onto
// another. u32 is two u16 halves each ordered again, e.g. 0x11223344 little-endian gives 44 33 22
// 11.
class Bytes {
 public:
  explicit Bytes(bool little) : little_(little) {}
  void u8(std::uint64_t v) { b.push_back(static_cast<unsigned char>(v)); }
  void u16(std::uint64_t v) {
    // The cast keeps only the low bits, so any wider value is silently cut to the field's width.
    const auto x = static_cast<std::uint16_t>(v);
    if (little_) {
      u8(x & 0xFF), u8(x >> 8);
    } else {
      u8(x >> 8), u8(x & 0xFF);
    }
  }
  void u32(std::uint64_t v) {
    const auto x = static_cast<std::uint32_t>(v);
    if (little_) {
      u16(x & 0xFFFF), u16(x >> 16);
    } else {
      u16(x >> 16), u16(x & 0xFFFF);
    }
  }
  std::vector<unsigned char> b;

 private:
  bool little_;
};

// Text is copied as is; BYTE values take one byte each, SHORT and SSHORT two, and every other
// type, including unknown ones such as 14 or 0, four per value. An entry of another type with only
// text yields no bytes.
std::vector<unsigned char> payload(const Entry& e, bool little) {
  Bytes p(little);
  if (e.type == 2) {
    p.b.assign(e.text.begin(), e.text.end());
    return p.b;
  }
  for (const auto v : e.values) {
    switch (e.type) {
      case 1:
        p.u8(v);
        break;
      case 3:
      case 8:
        p.u16(v);
        break;
      case 5:
      case 10:
      case 4:
      case 9:
      case 13:
        p.u32(v);
        break;
      default:
        p.u32(v);
        break;
    }
  }
  return p.b;
}

std::vector<unsigned char> tiff_bytes(const Layout& l) {
  const std::uint32_t ifd0_at = 8;
  // IFD0 sits at 8 and takes a 2-byte count, 12 bytes per entry and a 4-byte next offset; the EXIF
  // directory follows, then the data area. With 3 IFD0 and 4 EXIF entries, exif_at = 8 + 2 + 36 +
  // 4 = 50 and data_at = 50 + 2 + 48 + 4 = 104.
  const std::uint32_t exif_at = ifd0_at + 2 + 12 * static_cast<std::uint32_t>(l.ifd0.size()) + 4;
  std::uint32_t data_at = exif_at + 2 + 12 * static_cast<std::uint32_t>(l.exif.size()) + 4;
  Bytes out(l.little);
  Bytes data(l.little);
  // Both order bytes are the same letter, followed by 42 written in that order.
  out.u8(l.little ? 'I' : 'M');
  out.u8(l.little ? 'I' : 'M');
  out.u16(42);
  out.u32(l.first_offset.value_or(ifd0_at));
  // Entries are written in the order given, so duplicated tags stay in the file for the reader to
  // resolve.
  auto directory = [&](const std::vector<Entry>& entries) {
    out.u16(entries.size());
    for (const Entry& e : entries) {
      out.u16(e.tag);
      out.u16(e.type);
      out.u32(e.count);
      if (e.field) {
        out.u32(*e.field);
      } else if (e.tag == kExifPointer && e.values.empty()) {
        if (e.type == 3) {
          out.u16(exif_at), out.u16(0);
        } else {
          out.u32(exif_at);
        }
      } else {
        auto p = payload(e, l.little);
        // Payloads of four bytes or fewer sit left-justified and zero-padded in the value field;
        // longer ones are queued in data and the entry gets data_at plus the bytes already queued,
        // so offsets stay right across both directories.
        if (p.size() <= 4) {
          p.resize(4, 0);
          out.b.insert(out.b.end(), p.begin(), p.end());
        } else {
          out.u32(data_at + data.b.size());
          data.b.insert(data.b.end(), p.begin(), p.end());
        }
      }
    }
    // A next-directory offset of 0 ends the chain, so the EXIF directory is reached only through
    // the pointer entry.
    out.u32(0);
  };
  directory(l.ifd0);
  directory(l.exif);
  // The data area goes last, at the data_at both directories computed their offsets from.
  out.b.insert(out.b.end(), data.b.begin(), data.b.end());
  return out.b;
}

struct MetaCase {
  const char* name;
  Layout layout;
  PictureMeta want;
};

// The bool of each tuple sets the byte order, overriding whatever the case's layout holds.
class TiffMeta : public ::testing::TestWithParam<std::tuple<MetaCase, bool>> {};

TEST_P(TiffMeta, ReadsDirectoriesToTheLetter) {
  const auto& [c, little] = GetParam();
  Layout layout = c.layout;
  layout.little = little;
  const auto path = fresh_dir() / "m.tif";
  write_bytes(path, tiff_bytes(layout));
  EXPECT_EQ(read_tiff_meta(path), c.want);
}

constexpr std::uint16_t kOrientation = 274, kDateTime = 306, kExposure = 33434, kFNumber = 33437,
                        kIso = 34855, kOriginal = 36867;

const std::string kDate = "2024:08:11 23:15:04";
const std::string kLater = "2024:08:12 09:00:00";

// PictureMeta takes time, exposure and orientation in that order; this helper takes orientation
// second and exposure last so it can default.
PictureMeta meta(std::optional<std::string> time, std::uint16_t orientation,
                 std::optional<core::ExposureInfo> exposure = std::nullopt) {
  return PictureMeta{std::move(time), exposure, orientation};
}

// Pads kDate with a repeating a..z run up to n bytes, so long_date(256) is exactly the first 256
// bytes of long_date(399).
std::string long_date(std::size_t n) {
  std::string s = kDate;
  for (std::size_t i = 0; s.size() < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// The cases expect: a first directory at 4 or past the end gives nothing; a zero denominator or
// signed rational gives no value; text is cut at 256 bytes or at the first NUL; later duplicates
// win; each tag accepts only certain types; a count of zero is no value; an out-of-range
// orientation or a value past the end is dropped without losing other tags; exposure, ISO and
// original date are read only from the EXIF directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, TiffMeta,
    ::testing::Combine(
        ::testing::Values(
            MetaCase{"everything",
                     {.ifd0 = {ushort(kOrientation, 8), ascii(kDateTime, kLater), exif_pointer()},
                      .exif = {rational(kExposure, 1, 250), rational(kFNumber, 28, 10),
                               ushort(kIso, 400), ascii(kOriginal, kDate)}},
                     meta(kDate, 8, core::ExposureInfo{400u, 0.004f, 2.8f})},
            MetaCase{
                "first_directory_at_offset_4_means_none",
                {.ifd0 = {ushort(kOrientation, 6), ascii(kDateTime, kDate)}, .first_offset = 4},
                meta(std::nullopt, 1)},
            MetaCase{"first_directory_past_the_end",
                     {.ifd0 = {ushort(kOrientation, 6)}, .first_offset = 100000},
                     meta(std::nullopt, 1)},
            MetaCase{"zero_denominator",
                     {.ifd0 = {exif_pointer()},
                      .exif = {rational(kExposure, 1, 0), rational(kFNumber, 4, 1)}},
                     meta(std::nullopt, 1, core::ExposureInfo{std::nullopt, std::nullopt, 4.0f})},
            MetaCase{"signed_rational_is_no_value",
                     {.ifd0 = {exif_pointer()}, .exif = {rational(kExposure, 1, 30, 10)}},
                     meta(std::nullopt, 1)},
            MetaCase{"long_text_cut_to_256_bytes",
                     {.ifd0 = {exif_pointer()}, .exif = {ascii(kOriginal, long_date(399))}},
                     meta(long_date(256), 1)},
            MetaCase{
                "long_text_cut_at_nul",
                {.ifd0 = {exif_pointer()},
                 .exif = {ascii(kOriginal, kDate + std::string(1, '\0') + long_date(300), 400)}},
                meta(kDate, 1)},
            MetaCase{"short_texts_sit_in_the_entry",
                     {.ifd0 = {ascii(kDateTime, "7"), exif_pointer()},
                      .exif = {ascii(kOriginal, "2024", 4)}},
                     meta("2024", 1)},
            MetaCase{"letters_fall_back_to_date_time",
                     {.ifd0 = {ascii(kDateTime, " " + kLater + " "), exif_pointer()},
                      .exif = {ascii(kOriginal, "unknown")}},
                     meta(kLater, 1)},
            MetaCase{"later_entries_overwrite",
                     {.ifd0 = {ushort(kOrientation, 3), ascii(kDateTime, kDate),
                               ushort(kOrientation, 6), ascii(kDateTime, kLater)}},
                     meta(kLater, 6)},
            MetaCase{
                "integer_types",
                {.ifd0 = {ubyte(kOrientation, 5), exif_pointer(13)}, .exif = {ulong(kIso, 102400)}},
                meta(std::nullopt, 5, core::ExposureInfo{102400u, std::nullopt, std::nullopt})},
            MetaCase{
                "byte_iso",
                {.ifd0 = {ulong(kOrientation, 7), exif_pointer(3)}, .exif = {ubyte(kIso, 100)}},
                meta(std::nullopt, 7, core::ExposureInfo{100u, std::nullopt, std::nullopt})},
            MetaCase{"wrong_types_give_nothing",
                     {.ifd0 = {Entry{kOrientation, 8, 1, {6}, {}, {}}, ascii(kDateTime, kDate),
                               exif_pointer()},
                      .exif = {rational(kIso, 100, 1), ushort(kExposure, 3),
                               Entry{kOriginal, 7, 20, {}, std::string(20, '1'), {}}}},
                     meta(kDate, 1)},
            MetaCase{"unknown_type_gives_nothing",
                     {.ifd0 = {Entry{kOrientation, 14, 1, {6}, {}, {}},
                               Entry{kOrientation, 0, 1, {6}, {}, {}}}},
                     meta(std::nullopt, 1)},
            // A count of zero: the entry's four bytes are no value, and a
            // rational must not be read on past them.
            MetaCase{"entries_without_values_give_nothing",
                     {.ifd0 = {Entry{kOrientation, 3, 0, {}, {}, 6}, exif_pointer()},
                      .exif = {Entry{kExposure, 5, 0, {}, {}, 1}, Entry{kIso, 3, 0, {}, {}, 100}}},
                     meta(std::nullopt, 1)},
            MetaCase{"orientation_out_of_range",
                     {.ifd0 = {ushort(kOrientation, 9)}},
                     meta(std::nullopt, 1)},
            MetaCase{"value_offset_past_the_end",
                     {.ifd0 = {ascii(kDateTime, kLater), exif_pointer()},
                      .exif = {Entry{kOriginal, 2, 20, {}, {}, 900000},
                               Entry{kExposure, 5, 1, {}, {}, 900000}, ushort(kIso, 50)}},
                     meta(kLater, 1, core::ExposureInfo{50u, std::nullopt, std::nullopt})},
            MetaCase{"exif_pointer_past_the_end",
                     {.ifd0 = {ushort(kOrientation, 6), Entry{kExifPointer, 4, 1, {}, {}, 900000}},
                      .exif = {ushort(kIso, 50)}},
                     meta(std::nullopt, 6)},
            MetaCase{"exif_tags_only_count_in_the_exif_directory",
                     {.ifd0 = {ushort(kIso, 50), ascii(kOriginal, kDate)}},
                     meta(std::nullopt, 1)}),
        ::testing::Bool()),
    [](const auto& info) {
      // The byte-order suffix keeps the names of a case's two runs apart.
      return fmt::format("{}_{}", std::get<0>(info.param).name,
                         std::get<1>(info.param) ? "II" : "MM");
    });

// The first orientation is entry 1 and the 1023 fillers with tag 1000 bring the count to 1024; the
// later orientation 6 and date would change the result if read, so meta(std::nullopt, 3) shows
// reading stops there.
TEST(TiffMetaLimits, ReadsAtMost1024Entries) {
  Layout l;
  l.ifd0.push_back(ushort(kOrientation, 3));
  for (int i = 0; i < 1023; ++i) l.ifd0.push_back(ushort(1000, 0));
  // Entry 1025 and later are never looked at.
  l.ifd0.push_back(ushort(kOrientation, 6));
  l.ifd0.push_back(ascii(kDateTime, kDate));
  const auto path = fresh_dir() / "many.tif";
  write_bytes(path, tiff_bytes(l));
  EXPECT_EQ(read_tiff_meta(path), meta(std::nullopt, 3));
}

TEST(TiffMetaLimits, NotATiffGivesNothing) {
  const auto dir = fresh_dir();
  // A valid file whose first 15 bytes end inside IFD0's first entry, giving the cut_directory
  // case.
  auto good = tiff_bytes({.ifd0 = {ushort(kOrientation, 6)}});
  const std::vector<std::pair<std::string, std::vector<unsigned char>>> cases = {
      {"empty", {}},
      {"short", {'I', 'I', 42, 0, 8}},
      {"mixed_order", {'I', 'M', 42, 0, 8, 0, 0, 0}},
      {"wrong_magic", {'I', 'I', 43, 0, 8, 0, 0, 0}},
      {"big_tiff", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cut_directory", {good.begin(), good.begin() + 15}},
  };
  for (const auto& [name, bytes] : cases) {
    write_bytes(dir / name, bytes);
    EXPECT_EQ(read_tiff_meta(dir / name), PictureMeta{}) << name;
  }
  // A path that does not exist also gives the empty PictureMeta rather than an error.
  EXPECT_EQ(read_tiff_meta(dir / "missing.tif"), PictureMeta{});
}

// ModifyDate is set to 2020 so the expected kDate proves DateTimeOriginal was preferred; exposure
// 1/30 is compared as 1.0f / 30.0f.
TEST(TiffMetaInterop, ReadsTagsWrittenByExiftool) {
  const auto dir = fresh_dir();
  for (const bool big_endian : {false, true}) {
    const auto path = dir / (big_endian ? "mm.tif" : "ii.tif");
    write_tiff(path, TiffLayout{.width = 4, .height = 2, .big_endian = big_endian},
               std::vector<unsigned char>(4 * 2 * 3, 40));
    ASSERT_TRUE(exiftool(path,
                         "'-DateTimeOriginal#=2024:08:11 23:15:04' '-ModifyDate#=2020:01:01 "
                         "00:00:00' -ISO=3200 -ExposureTime=1/30 -FNumber=1.8 -n -Orientation=5"));
    const PictureMeta m = read_picture_meta(path, core::InputKind::tiff);
    EXPECT_EQ(m, meta(kDate, 5, core::ExposureInfo{3200u, 1.0f / 30.0f, 1.8f})) << path;
  }
}

}  // namespace
}  // namespace halvorn::formats
