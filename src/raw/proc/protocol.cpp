/*
 * Implements the byte format shared by the stacker and its RAW helpers. ByteWriter builds
 * requests, answer frames, payloads and calibration files, and Cursor reads them back field by
 * field, failing with an error instead of passing the end of its buffer. Every payload and file
 * opens with four magic bytes, checked before any field is read. Each read_ function consumes
 * fields in exactly the order its encode_ counterpart writes them, so a change to one side must be
 * made to the other. Requests alone are read from a stream through a ReadExact callback rather
 * than from a buffer.
 */
#include "raw/proc/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "formats/text/utf8.h"

namespace halvorn::raw::proc {

namespace {

// Copies through memcpy, so `p` needs no alignment for T. The value is taken in host byte order,
// the same order in which ByteWriter appends a value's bytes.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Formats bytes as decimals so that unprintable magic bytes still show in an error; {81, 88}
// becomes "[81, 88]".
std::string decimal_list(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

RawError ended_early() { return RawError::raw("decoder process answer ended early"); }

RawError wrong_magic(std::span<const std::uint8_t> got, std::string_view expected) {
  // The expected magic is a char view, so it is reinterpreted as bytes to share the same decimal
  // formatting as what arrived.
  const auto* e = reinterpret_cast<const std::uint8_t*>(expected.data());
  return RawError::raw(fmt::format("decoder process answered with {}, expected {}",
                                   decimal_list(got), decimal_list({e, expected.size()})));
}

std::expected<std::span<const std::uint8_t>, RawError> Cursor::take(std::size_t n) {
  // A failed take leaves pos_ unchanged. The span returned points into the caller's buffer, so it
  // is valid only as long as that buffer is.
  if (n > remaining()) return std::unexpected(ended_early());
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// The array has five chars because of the literal's terminating NUL; only the first four are
// compared.
std::expected<void, RawError> Cursor::magic(const char (&expected)[5]) {
  auto got = take(4);
  if (!got) return std::unexpected(got.error());
  if (std::memcmp(got->data(), expected, 4) != 0) {
    return std::unexpected(wrong_magic(*got, {expected, 4}));
  }
  return {};
}

namespace {
template <typename T>
std::expected<T, RawError> scalar(Cursor& c) {
  auto b = c.take(sizeof(T));
  if (!b) return std::unexpected(b.error());
  return load<T>(b->data());
}
}  // namespace

std::expected<std::uint8_t, RawError> Cursor::u8() { return scalar<std::uint8_t>(*this); }
std::expected<std::uint16_t, RawError> Cursor::u16() { return scalar<std::uint16_t>(*this); }
std::expected<std::uint32_t, RawError> Cursor::u32() { return scalar<std::uint32_t>(*this); }
std::expected<std::uint64_t, RawError> Cursor::u64() { return scalar<std::uint64_t>(*this); }
std::expected<float, RawError> Cursor::f32() { return scalar<float>(*this); }

std::expected<std::size_t, RawError> Cursor::list_count(std::size_t element_size) {
  auto count = u64();
  if (!count) return std::unexpected(count.error());
  // Checked by division so a count near 2^64 cannot wrap into a small size.
  if (*count > remaining() / element_size) return std::unexpected(ended_early());
  return static_cast<std::size_t>(*count);
}

namespace {

template <typename T>
std::expected<std::vector<T>, RawError> read_list(Cursor& c) {
  auto n = c.list_count(sizeof(T));
  if (!n) return std::unexpected(n.error());
  // This multiplication cannot overflow because list_count already bounded n by remaining() /
  // sizeof(T).
  auto bytes = c.take(*n * sizeof(T));
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<T> out(*n);
  // Skipped for an empty list, whose data() pointers may be null.
  if (*n) std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RawError> Cursor::u8_list() {
  return read_list<std::uint8_t>(*this);
}
std::expected<std::vector<std::uint16_t>, RawError> Cursor::u16_list() {
  return read_list<std::uint16_t>(*this);
}
std::expected<std::vector<std::uint32_t>, RawError> Cursor::u32_list() {
  return read_list<std::uint32_t>(*this);
}

// --- requests -------------------------------------------------------------

std::vector<std::uint8_t> encode_request(std::span<const std::string> items) {
  ByteWriter w;
  // Layout: u32 item count, then each item as a u32 byte length followed by its bytes.
  w.u32(static_cast<std::uint32_t>(items.size()));
  for (const std::string& item : items) {
    w.u32(static_cast<std::uint32_t>(item.size()));
    w.raw(item);
  }
  return std::move(w).take();
}

std::optional<std::vector<std::string>> read_request(const ReadExact& read) {
  std::uint8_t word[4];
  if (!read(word)) return std::nullopt;
  // The count itself allocates nothing; items are appended only as each one is read in full.
  const std::uint32_t count = load<std::uint32_t>(word);
  std::vector<std::string> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!read(word)) return std::nullopt;
    const std::uint32_t length = load<std::uint32_t>(word);
    // Grow with what arrives: a hostile length costs nothing until its bytes come.
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    std::string bytes;
    std::size_t have = 0;
    while (have < length) {
      // A 150000-byte item is read in chunks of 65536, 65536 and 18928 bytes, and the string is
      // resized before each chunk.
      const std::size_t n = std::min<std::size_t>(kChunk, length - have);
      bytes.resize(have + n);
      // If the input ends mid-item, the whole request is dropped, including any items already
      // read.
      if (!read({reinterpret_cast<std::uint8_t*>(bytes.data()) + have, n})) return std::nullopt;
      have += n;
    }
    // Invalid UTF-8 is replaced rather than rejected, so any byte sequence still yields a string.
    items.push_back(formats::lossy_utf8(bytes));
  }
  return items;
}

// --- answer frames --------------------------------------------------------

std::vector<std::uint8_t> success_frame(std::span<const std::uint8_t> payload) {
  ByteWriter w;
  // A length of zero marks a failure frame. That mark cannot be confused with a success, because
  // every payload begins with its four magic bytes.
  w.u32(static_cast<std::uint32_t>(payload.size()));
  w.raw(payload);
  return std::move(w).take();
}

std::vector<std::uint8_t> failure_frame(std::string_view text) {
  ByteWriter w;
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(text.size()));
  w.raw(text);
  return std::move(w).take();
}

// --- payloads -------------------------------------------------------------

std::vector<std::uint8_t> encode_alive(bool library_loaded) {
  ByteWriter w;
  w.magic(kAliveMagic);
  w.u32(library_loaded ? 1 : 0);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_probe(const core::FrameInfo& info) {
  ByteWriter w;
  w.magic(kProbeMagic);
  w.u32(info.width);
  w.u32(info.height);
  w.u8(static_cast<std::uint8_t>(core::InputKind::raw));
  // An absent capture time is sent as an empty list, and read_probe maps an empty list back to
  // none.
  const std::string_view time = info.capture_time ? *info.capture_time : std::string_view{};
  w.byte_list({reinterpret_cast<const std::uint8_t*>(time.data()), time.size()});
  const auto& e = info.exposure;
  // Each optional field is a flag byte followed by its value, with 0 written when the value is
  // absent. This keeps the layout fixed, so the reader always consumes every field.
  w.u8(e ? 1 : 0);
  w.u8(e && e->iso ? 1 : 0);
  w.u32(e && e->iso ? *e->iso : 0);
  w.u8(e && e->exposure_time ? 1 : 0);
  w.f32(e && e->exposure_time ? *e->exposure_time : 0.0f);
  w.u8(e && e->f_number ? 1 : 0);
  w.f32(e && e->f_number ? *e->f_number : 0.0f);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_orientation(std::uint32_t orientation) {
  ByteWriter w;
  // Shares the probe magic; the reader is told which kind of answer to expect by which read_
  // function it calls.
  w.magic(kProbeMagic);
  w.u32(orientation);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_layout(std::uint32_t width, std::uint32_t height, bool bayer) {
  ByteWriter w;
  w.magic(kLayoutMagic);
  w.u32(width);
  w.u32(height);
  w.u8(bayer ? 1 : 0);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_mosaic(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t, 16> white_levels) {
  ByteWriter w;
  // 28 bytes: 4 of magic, 4 for width, 4 for height and 16 of white levels.
  w.bytes().reserve(28);
  w.magic(kMosaicMagic);
  w.u32(width);
  w.u32(height);
  w.raw(white_levels);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_preview(const std::optional<RawPreview>& preview) {
  ByteWriter w;
  w.magic(kPreviewMagic);
  if (!preview) {
    w.u8(0);
    return std::move(w).take();
  }
  w.u8(1);
  w.u32(preview->width);
  w.u32(preview->height);
  w.byte_list(preview->rgb);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_decode(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint32_t> sparks) {
  ByteWriter w;
  // 21 bytes: 4 of magic, 8 for width and height, 1 for kind and 8 for the spark count, followed
  // by 4 bytes per spark.
  w.bytes().reserve(21 + 4 * sparks.size());
  w.magic(kDecodeMagic);
  w.u32(width);
  w.u32(height);
  w.u8(static_cast<std::uint8_t>(core::InputKind::raw));
  w.u64(sparks.size());
  for (std::uint32_t s : sparks) w.u32(s);
  return std::move(w).take();
}

// Propagates the error of a cursor read.
#define HALVORN_READ(var, expr)                                \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = *var##_read

std::expected<bool, RawError> read_alive(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kAliveMagic); !m) return std::unexpected(m.error());
  HALVORN_READ(loaded, c.u32());
  // Only the value 1 counts as loaded; any other value reads as false.
  return loaded == 1;
}

std::expected<core::FrameInfo, RawError> read_probe(std::span<const std::uint8_t> payload,
                                                    const std::filesystem::path& path) {
  Cursor c(payload);
  if (auto m = c.magic(kProbeMagic); !m) return std::unexpected(m.error());
  core::FrameInfo info;
  info.path = path;
  // All fields are read before any is stored, so a short payload returns an error and never a
  // partly filled FrameInfo.
  HALVORN_READ(width, c.u32());
  HALVORN_READ(height, c.u32());
  HALVORN_READ(kind, c.u8());
  HALVORN_READ(time, c.u8_list());
  HALVORN_READ(block, c.u8());
  HALVORN_READ(has_iso, c.u8());
  HALVORN_READ(iso, c.u32());
  HALVORN_READ(has_exposure, c.u8());
  HALVORN_READ(exposure, c.f32());
  HALVORN_READ(has_f_number, c.u8());
  HALVORN_READ(f_number, c.f32());
  info.width = width;
  info.height = height;
  // Kind bytes above 4 are clamped to 4, so the cast never yields a value beyond 4.
  info.kind = static_cast<core::InputKind>(std::min<std::uint8_t>(kind, 4));
  if (!time.empty()) {
    info.capture_time =
        formats::lossy_utf8({reinterpret_cast<const char*>(time.data()), time.size()});
  }
  // A zero block flag leaves exposure empty even when the individual field flags are set.
  if (block != 0) {
    core::ExposureInfo e;
    if (has_iso) e.iso = iso;
    if (has_exposure) e.exposure_time = exposure;
    if (has_f_number) e.f_number = f_number;
    info.exposure = e;
  }
  return info;
}

std::expected<std::uint32_t, RawError> read_orientation(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kProbeMagic); !m) return std::unexpected(m.error());
  return c.u32();
}

std::expected<LayoutAnswer, RawError> read_layout(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kLayoutMagic); !m) return std::unexpected(m.error());
  HALVORN_READ(width, c.u32());
  HALVORN_READ(height, c.u32());
  HALVORN_READ(bayer, c.u8());
  // Any nonzero byte counts as Bayer.
  return LayoutAnswer{width, height, bayer != 0};
}

std::expected<MosaicAnswer, RawError> read_mosaic(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kMosaicMagic); !m) return std::unexpected(m.error());
  MosaicAnswer a;
  HALVORN_READ(width, c.u32());
  HALVORN_READ(height, c.u32());
  // The 16 bytes are taken in place and then copied, because the span does not outlive the
  // payload.
  HALVORN_READ(white, c.take(16));
  a.width = width;
  a.height = height;
  std::memcpy(a.white_levels.data(), white.data(), 16);
  return a;
}

std::expected<std::optional<RawPreview>, RawError> read_preview(
    std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kPreviewMagic); !m) return std::unexpected(m.error());
  HALVORN_READ(present, c.u8());
  // Bytes after a zero presence flag are not read.
  if (present == 0) return std::optional<RawPreview>{};
  RawPreview p;
  HALVORN_READ(width, c.u32());
  HALVORN_READ(height, c.u32());
  HALVORN_READ(rgb, c.u8_list());
  p.width = width;
  p.height = height;
  p.rgb = std::move(rgb);
  return std::optional<RawPreview>{std::move(p)};
}

std::expected<DecodeAnswer, RawError> read_decode(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  if (auto m = c.magic(kDecodeMagic); !m) return std::unexpected(m.error());
  DecodeAnswer a;
  HALVORN_READ(width, c.u32());
  HALVORN_READ(height, c.u32());
  HALVORN_READ(kind, c.u8());
  HALVORN_READ(sparks, c.u32_list());
  a.width = width;
  a.height = height;
  // Clamped the same way as in read_probe.
  a.kind = static_cast<core::InputKind>(std::min<std::uint8_t>(kind, 4));
  a.sparks = std::move(sparks);
  return a;
}

// --- calibration files ----------------------------------------------------

namespace {

// A list of {u32 position, u16 base}, six bytes each.
std::expected<std::vector<DarkEntry>, RawError> dark_entries(Cursor& c) {
  // A count is accepted only if its 6-byte entries fit in the bytes left.
  HALVORN_READ(n, c.list_count(6));
  HALVORN_READ(bytes, c.take(n * 6));
  std::vector<DarkEntry> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Entries are 6 bytes with no padding, so each field is loaded at its own offset rather than
    // copying whole structs.
    out[i].index = load<std::uint32_t>(bytes.data() + 6 * i);
    out[i].base = load<std::uint16_t>(bytes.data() + 6 * i + 4);
  }
  return out;
}

void put_dark_entries(ByteWriter& w, std::span<const DarkEntry> entries) {
  w.u64(entries.size());
  for (const DarkEntry& e : entries) {
    w.u32(e.index);
    w.u16(e.base);
  }
}

template <typename T>
void put_list(ByteWriter& w, std::span<const T> values) {
  w.u64(values.size());
  for (T v : values) {
    // Chooses the writer from the element type. float is tested before the final branch, because
    // it has the same 4-byte size as the u32 case.
    if constexpr (sizeof(T) == 2) {
      w.u16(v);
    } else if constexpr (std::is_same_v<T, float>) {
      w.f32(v);
    } else {
      w.u32(v);
    }
  }
}

}  // namespace

std::expected<MasterDark, RawError> read_master_dark(std::span<const std::uint8_t> file) {
  Cursor c(file);
  // Fields are read in the order encode_master_dark writes them: sizes, dark samples, hot
  // positions, scaled entries, scaling floor, groups and group levels.
  if (auto m = c.magic(kMasterDarkMagic); !m) return std::unexpected(m.error());
  MasterDark d;
  HALVORN_READ(width, c.u64());
  HALVORN_READ(height, c.u64());
  HALVORN_READ(dark, c.u16_list());
  HALVORN_READ(hot, c.u32_list());
  HALVORN_READ(scaled, dark_entries(c));
  HALVORN_READ(floor, c.f32());
  // Every group costs at least its own 8-byte count, which bounds the
  // number of groups by the bytes left before anything is reserved.
  HALVORN_READ(group_count, c.list_count(8));
  d.groups.reserve(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    HALVORN_READ(group, dark_entries(c));
    d.groups.push_back(std::move(group));
  }
  HALVORN_READ(levels_count, c.list_count(4));
  // The group levels are copied as raw bytes straight into the float vector.
  HALVORN_READ(levels_bytes, c.take(levels_count * 4));
  d.group_levels.resize(levels_count);
  if (levels_count) std::memcpy(d.group_levels.data(), levels_bytes.data(), levels_bytes.size());

  std::uint64_t photosites = 0;
  // A 4x3 master must carry 12 dark samples. A product that overflows 64 bits is rejected as a
  // mismatch, just like a wrong count.
  if (__builtin_mul_overflow(width, height, &photosites) || photosites != dark.size()) {
    return std::unexpected(RawError::darks(
        fmt::format("master {}x{} does not match its {} photosites", width, height, dark.size())));
  }
  d.width = width;
  d.height = height;
  d.dark = std::move(dark);
  d.hot = std::move(hot);
  d.scaled = std::move(scaled);
  d.scaling_floor = floor;
  return d;
}

std::expected<HotMap, RawError> read_hot_map(std::span<const std::uint8_t> file) {
  Cursor c(file);
  if (auto m = c.magic(kHotMapMagic); !m) return std::unexpected(m.error());
  HotMap map;
  HALVORN_READ(width, c.u64());
  HALVORN_READ(height, c.u64());
  // encode_hot_map writes the length of the position list here.
  HALVORN_READ(number, c.u64());
  (void)number;  // recorded by the map's maker, not needed to apply it
  HALVORN_READ(positions, c.u32_list());
  HALVORN_READ(values, c.u16_list());
  // Each position pairs with the value at the same index, so unequal lengths are rejected.
  if (positions.size() != values.size()) {
    return std::unexpected(RawError::hot_map("hot map lists disagree in length"));
  }
  map.width = width;
  map.height = height;
  map.positions = std::move(positions);
  map.values = std::move(values);
  return map;
}

std::vector<std::uint8_t> encode_master_dark(const MasterDark& master) {
  ByteWriter w;
  w.magic(kMasterDarkMagic);
  // The field order here must match the reads in read_master_dark.
  w.u64(master.width);
  w.u64(master.height);
  put_list<std::uint16_t>(w, master.dark);
  put_list<std::uint32_t>(w, master.hot);
  put_dark_entries(w, master.scaled);
  w.f32(master.scaling_floor);
  w.u64(master.groups.size());
  for (const auto& group : master.groups) put_dark_entries(w, group);
  put_list<float>(w, master.group_levels);
  return std::move(w).take();
}

std::vector<std::uint8_t> encode_hot_map(const HotMap& map) {
  ByteWriter w;
  w.magic(kHotMapMagic);
  w.u64(map.width);
  w.u64(map.height);
  // This is the count that read_hot_map reads and ignores. It is written ahead of the position
  // list's own count.
  w.u64(map.positions.size());
  put_list<std::uint32_t>(w, map.positions);
  put_list<std::uint16_t>(w, map.values);
  return std::move(w).take();
}

#undef HALVORN_READ

}  // namespace halvorn::raw::proc
