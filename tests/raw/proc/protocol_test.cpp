/*
 * Checks the byte formats of the decoder process protocol and of the master dark and hot map
 * calibration files. Each encoder is compared byte for byte against payloads built from magic tags
 * and fixed-width fields. Each reader is then fed those payloads back, along with truncated,
 * oversized or mislabelled ones. Readers return an expected-like result whose error carries a kind
 * and display text, and the tests pin the exact messages. Requests travel over a ReadExact
 * callback, which the Source helper serves from an in-memory buffer.
 */
#include "raw/proc/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvorn::raw::proc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters of s as raw bytes with no terminator, so a magic tag such as "QXP1"
// becomes four bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins byte lists in order, so an expected payload can be spelled out field by field.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies v in host byte order; the expected payloads are little-endian, which this matches on a
// little-endian host.
Bytes le32(std::uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// Same as le32 for 8-byte fields, used for counts and lengths.
Bytes le64(std::uint64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// With no capture time and no exposure the probe is 37 bytes: 4 magic, 4 width, 4 height, 1 kind
// byte (4 for raw), an 8-byte text length of 0, and a 16-byte exposure block left all zero.
TEST(Protocol, ProbeWithoutTimeOrExposureIs37Bytes) {
  core::FrameInfo info;
  info.width = 6000;
  info.height = 4000;
  info.kind = core::InputKind::raw;
  const Bytes p = encode_probe(info);
  ASSERT_EQ(p.size(), 37u);
  EXPECT_EQ(p, concat({bytes_of("QXP1"), le32(6000), le32(4000), {4}, le64(0), Bytes(16, 0)}));

  // The path is not in the payload; the reader takes it as a second argument and stores it in the
  // result.
  auto back = read_probe(p, "a.dng");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "a.dng");
  EXPECT_EQ(back->width, 6000u);
  EXPECT_FALSE(back->capture_time);
  EXPECT_FALSE(back->exposure);
  EXPECT_EQ(back->kind, core::InputKind::raw);
}

TEST(Protocol, ProbeRoundTripsTimeAndPartialExposure) {
  core::FrameInfo info;
  info.width = 4000;
  info.height = 6000;
  info.capture_time = "2026:08:12 23:14:05";
  info.exposure = core::ExposureInfo{std::nullopt, 1.0f / 30, std::nullopt};
  const Bytes p = encode_probe(info);
  // A 19-character capture time adds exactly its 19 bytes after the length, and the exposure block
  // keeps its 16 bytes whether or not values are present.
  EXPECT_EQ(p.size(), 37u + 19u);
  // Flags of absent values are followed by zero values.
  const std::size_t flags = 4 + 4 + 4 + 1 + 8 + 19;
  // Exposure block as these offsets trace it: a presence byte at 40, then three flag-plus-4-byte
  // slots for ISO (41), exposure time (46) and f-number (51), so 1 + 3 × 5 = 16 bytes.
  EXPECT_EQ(p[flags], 1);      // block
  EXPECT_EQ(p[flags + 1], 0);  // no ISO
  EXPECT_EQ(le32(0), Bytes(p.begin() + flags + 2, p.begin() + flags + 6));
  EXPECT_EQ(p[flags + 6], 1);   // exposure time
  EXPECT_EQ(p[flags + 11], 0);  // no f-number
  auto back = read_probe(p, "b.dng");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->capture_time, "2026:08:12 23:14:05");
  EXPECT_EQ(back->exposure, info.exposure);
}

TEST(Protocol, ProbeReaderMendsKindAndText) {
  // The kind byte 9 is not one the encoder writes, and the 2-byte capture time starts with 0xff,
  // which is not valid UTF-8.
  Bytes p = concat({bytes_of("QXP1"), le32(1), le32(2), {9}, le64(2), {0xff, 'a'}, Bytes(16, 0)});
  auto info = read_probe(p, "x");
  ASSERT_TRUE(info);
  // An unknown kind byte is read back as raw rather than refused.
  EXPECT_EQ(info->kind, core::InputKind::raw);
  // The invalid byte becomes the UTF-8 encoding of the Unicode replacement character, and the rest
  // of the text is kept.
  EXPECT_EQ(info->capture_time,
            "\xEF\xBF\xBD"
            "a");
}

TEST(Protocol, SmallPayloadsByteForByte) {
  EXPECT_EQ(encode_alive(false), concat({bytes_of("QXA1"), le32(0)}));
  EXPECT_EQ(encode_orientation(6), concat({bytes_of("QXP1"), le32(6)}));
  EXPECT_EQ(encode_layout(10, 20, true), concat({bytes_of("QXL1"), le32(10), le32(20), {1}}));
  EXPECT_EQ(encode_preview(std::nullopt), concat({bytes_of("QXV1"), {0}}));
  std::array<std::uint8_t, 16> white{};
  white[0] = 7;
  // A mosaic payload is 4 magic + 4 width + 4 height + 16 white-level bytes = 28, so white[0] sits
  // at offset 12.
  const Bytes m = encode_mosaic(3, 4, white);
  EXPECT_EQ(m.size(), 28u);
  EXPECT_EQ(m[12], 7);
  const std::uint32_t sparks[] = {5, 9};
  // A decode payload carries the kind byte 4, an 8-byte spark count and then 4 bytes per spark;
  // with no sparks that leaves 4 + 4 + 4 + 1 + 8 = 21 bytes.
  const Bytes d = encode_decode(30, 20, sparks);
  EXPECT_EQ(d, concat({bytes_of("QXD1"), le32(30), le32(20), {4}, le64(2), le32(5), le32(9)}));
  EXPECT_EQ(encode_decode(1, 1, {}).size(), 21u);
}

TEST(Protocol, PayloadsReadBack) {
  EXPECT_EQ(read_alive(encode_alive(true)), true);
  EXPECT_EQ(read_orientation(encode_orientation(8)), 8u);
  auto l = read_layout(encode_layout(7, 5, false));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->width, 7u);
  EXPECT_FALSE(l->bayer);
  // Two pixels wide and one high, so six RGB bytes.
  RawPreview pic{{1, 2, 3, 4, 5, 6}, 2, 1};
  const Bytes pv = encode_preview(pic);
  EXPECT_EQ(pv.size(), 21u + 6u);  // magic, flag, width, height, count, bytes
  auto p = read_preview(pv);
  // The outer result says the read succeeded; the inner optional says a preview was present.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->rgb, pic.rgb);
  auto none = read_preview(encode_preview(std::nullopt));
  ASSERT_TRUE(none);
  // A preview flag of 0 reads as success with no picture, not as an error.
  EXPECT_FALSE(*none);
  const std::uint32_t sparks[] = {1, 2, 3};
  auto d = read_decode(encode_decode(4, 3, sparks));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sparks, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Protocol, ReaderErrors) {
  // Wrong magic names both as decimal lists.
  auto wrong = read_decode(encode_alive(true));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "raw: decoder process answered with [81, 88, 65, 49], expected [81, 88, 68, 49]");
  // Short payloads, and a list whose byte size overflows, end early.
  const Bytes whole = encode_layout(7, 5, true);
  // Every strict prefix of a valid layout payload, including the empty one, must fail the same way
  // rather than read past its end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = read_layout(std::span(whole).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().display(), "raw: decoder process answer ended early");
  }
  // 2^60 entries would need 2^62 bytes, and ~0 entries overflows when multiplied by 4. Both, and a
  // plain count of 3 with only one entry present, must be caught as too short.
  for (std::uint64_t count : {std::uint64_t{1} << 60, ~std::uint64_t{0}, std::uint64_t{3}}) {
    const Bytes d = concat({bytes_of("QXD1"), le32(1), le32(1), {4}, le64(count), le32(1)});
    auto r = read_decode(d);
    ASSERT_FALSE(r) << count;
    EXPECT_EQ(r.error().text(), "decoder process answer ended early");
  }
  // Trailing bytes are ignored.
  Bytes extra = encode_layout(7, 5, true);
  extra.insert(extra.end(), 8, 0xAA);
  // Eight extra bytes after a complete layout payload do not make the read fail.
  EXPECT_TRUE(read_layout(extra));
}

TEST(Protocol, FramesByteForByte) {
  const Bytes payload = encode_alive(true);
  // A success frame is the payload's byte length as 4 bytes (8 here), then the payload.
  EXPECT_EQ(success_frame(payload), concat({le32(8), payload}));
  // A failure frame starts with a length of 0, then the message's UTF-8 byte length and bytes: 12
  // + 1 + 12 = 25 for two six-letter Cyrillic words and a space.
  EXPECT_EQ(failure_frame("пустой запрос"), concat({le32(0), le32(25), bytes_of("пустой запрос")}));
}

// In-memory input for read_request; pos counts bytes already handed out.
struct Source {
  Bytes data;
  std::size_t pos = 0;
  // The returned callback keeps a pointer to this Source, so the Source must outlive it.
  ReadExact reader() {
    return [this](std::span<std::uint8_t> out) {
      // A request for more bytes than remain fails without consuming anything. Since pos never
      // exceeds data.size(), the subtraction cannot wrap.
      if (out.size() > data.size() - pos) return false;
      std::memcpy(out.data(), data.data() + pos, out.size());
      pos += out.size();
      return true;
    };
  }
};

TEST(Protocol, RequestsRoundTripInOrder) {
  const std::vector<std::string> a = {"probe", "/night/IMG_0001.CR3"};
  const std::vector<std::string> b = {"decode", "x.dng",      "--repair",
                                      "clamp",  "--demosaic", "mhc-clamped"};
  // Three requests back to back, the last with no items, must come out in the order they were
  // written.
  Source s{concat({encode_request(a), encode_request(b), encode_request({})})};
  const ReadExact read = s.reader();
  EXPECT_EQ(read_request(read), a);
  EXPECT_EQ(read_request(read), b);
  // An item count of 0 is a valid empty request, distinct from running out of input.
  auto empty = read_request(read);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(read_request(read));  // end of input
}

TEST(Protocol, RequestItemsAreMendedAndShortInputEnds) {
  // Item count 1 and length 3, then bytes where 0xC3 starts a two-byte UTF-8 sequence that 'b'
  // does not continue.
  Source bad{concat({le32(1), le32(3), {'a', 0xC3, 'b'}})};
  EXPECT_EQ(read_request(bad.reader()), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                                  "b"}));
  // A claimed length of 4 GiB with three bytes behind it ends the input
  // without reserving the claimed size.
  Source lying{concat({le32(1), le32(0xFFFFFFFF), {'a', 'b', 'c'}})};
  // The claimed length exceeds what the Source holds, so ReadExact refuses and the request fails.
  EXPECT_FALSE(read_request(lying.reader()));
  Source cut{concat({le32(2), le32(1), {'a'}})};
  // The count promises two items but only one follows.
  EXPECT_FALSE(read_request(cut.reader()));
}

// A 3 x 2 master with one entry in every list.
MasterDark small_master() {
  MasterDark m;
  m.width = 3;
  m.height = 2;
  m.dark = {10, 11, 12, 13, 14, 15};
  m.hot = {4};
  // Each scaled entry is a photosite position and a 16-bit value, written in the file as 4 + 2
  // bytes.
  m.scaled = {{1, 9}, {5, 8}};
  m.scaling_floor = 2.5f;
  // Two groups: the first holds the single pair (2, 7) and the second is empty. Each group is
  // written as its own 8-byte count followed by its pairs.
  m.groups = {{{2, 7}}, {}};
  m.group_levels = {100.0f, 400.0f};
  return m;
}

TEST(CalibrationFiles, MasterDarkByteForByteAndBack) {
  const MasterDark m = small_master();
  const Bytes file = encode_master_dark(m);
  // The file as traced: tag, width, height, dark count and 16-bit darks, hot count and 4-byte
  // positions, scaled count and pairs, the 4-byte floor, group count and groups, then level count
  // and 4-byte floats.
  const Bytes want = concat({bytes_of("QXM1"),
                             le64(3),
                             le64(2),
                             le64(6),
                             {10, 0, 11, 0, 12, 0, 13, 0, 14, 0, 15, 0},
                             le64(1),
                             le32(4),
                             le64(2),
                             le32(1),
                             {9, 0},
                             le32(5),
                             {8, 0},
                             Bytes{0, 0, 0x20, 0x40},  // 2.5f
                             le64(2),
                             le64(1),
                             le32(2),
                             {7, 0},
                             le64(0),
                             le64(2),
                             Bytes{0, 0, 0xC8, 0x42},
                             Bytes{0, 0, 0xC8, 0x43}});
  EXPECT_EQ(file, want);
  auto back = read_master_dark(file);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->dark, m.dark);
  EXPECT_EQ(back->hot, m.hot);
  EXPECT_EQ(back->scaled, m.scaled);
  EXPECT_EQ(back->scaling_floor, 2.5f);
  EXPECT_EQ(back->groups, m.groups);
  EXPECT_EQ(back->group_levels, m.group_levels);
}

TEST(CalibrationFiles, MasterDarkRefusals) {
  const Bytes file = encode_master_dark(small_master());
  // Every cut ends early, never reads past the end.
  for (std::size_t n = 4; n < file.size(); ++n) {
    auto r = read_master_dark(std::span(file).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().display(), "raw: decoder process answer ended early") << n;
  }
  MasterDark wrong = small_master();
  // 3 × 3 = 9 photosites against 6 dark values must be refused as a darks error.
  wrong.height = 3;
  auto r = read_master_dark(encode_master_dark(wrong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw darks: master 3x3 does not match its 6 photosites");
  // A size whose product wraps around 2^64 cannot match a small count.
  wrong.width = std::uint64_t{1} << 32;
  wrong.height = std::uint64_t{1} << 32;
  EXPECT_EQ(read_master_dark(encode_master_dark(wrong)).error().kind(), RawError::Kind::darks);
  // A group count claiming 2^60 groups fails before anything is reserved.
  Bytes lying = concat({bytes_of("QXM1"),
                        le64(1),
                        le64(1),
                        le64(1),
                        {0, 0},
                        le64(0),
                        le64(0),
                        le32(0),
                        le64(std::uint64_t{1} << 60),
                        le64(0)});
  // The file is a valid 1 × 1 master up to a group count of 2^60 followed by only 8 bytes, so the
  // reader must run out of input rather than reserve space for the groups.
  EXPECT_EQ(read_master_dark(lying).error().display(), "raw: decoder process answer ended early");
  // An encoded hot map carries the tag "QXH1", which the master dark reader rejects by comparing
  // tags.
  EXPECT_EQ(read_master_dark(encode_hot_map({})).error().display(),
            "raw: decoder process answered with [81, 88, 72, 49], expected [81, 88, 77, 49]");
}

TEST(CalibrationFiles, HotMapChecks) {
  HotMap map;
  map.width = 6;
  map.height = 4;
  map.positions = {3, 17};
  map.values = {250, 4000};
  const Bytes file = encode_hot_map(map);
  // 4000 is 0x0FA0, written low byte first as A0 0F after the two bytes of 250.
  EXPECT_EQ(file, concat({bytes_of("QXH1"),
                          le64(6),
                          le64(4),
                          le64(2),
                          le64(2),
                          le32(3),
                          le32(17),
                          le64(2),
                          {250, 0, 0xA0, 0x0F}}));
  auto back = read_hot_map(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->positions, map.positions);
  EXPECT_EQ(back->values, map.values);

  // Eight stray bytes at the end are ignored.
  Bytes stray = file;
  stray.insert(stray.end(), 8, 0x55);
  EXPECT_TRUE(read_hot_map(stray));

  HotMap apart = map;
  // Positions and values must have equal lengths; here there are 2 positions and 1 value.
  apart.values.pop_back();
  auto r = read_hot_map(encode_hot_map(apart));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raw hot map: hot map lists disagree in length");

  // Every prefix down to zero bytes fails with a raw-kind error; a zero-byte prefix cannot even
  // hold the tag.
  for (std::size_t n = 0; n < file.size(); ++n) {
    auto cut = read_hot_map(std::span(file).first(n));
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().kind(), RawError::Kind::raw) << n;
  }
}

}  // namespace
}  // namespace halvorn::raw::proc
