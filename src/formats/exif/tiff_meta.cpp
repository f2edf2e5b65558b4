/*
 * Reads capture time, orientation and exposure values straight from a TIFF file's header and
 * directories with a small bounded reader, without Exiv2. read_tiff_meta checks the byte-order
 * mark and the magic 42, sets Reader::little, and walks the first directory for orientation,
 * DateTime and the EXIF pointer. It then walks the EXIF directory for exposure time, f-number, ISO
 * and DateTimeOriginal. keep lets a later duplicate tag win, and the shared normalising helpers
 * give the final PictureMeta. A read that fails leaves only that value absent.
 */
#include "formats/exif/tiff_meta.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::formats {
namespace {

// Caps on the entries read per directory and the bytes read per text, so a damaged count bounds
// both allocation and reading.
constexpr std::size_t kMaxEntries = 1024;
constexpr std::size_t kMaxText = 256;

constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kDateTime = 306;
constexpr std::uint16_t kExifPointer = 34665;
constexpr std::uint16_t kExposureTime = 33434;
constexpr std::uint16_t kFNumber = 33437;
constexpr std::uint16_t kIso = 34855;
constexpr std::uint16_t kDateTimeOriginal = 36867;

// One 12-byte directory entry as stored: tag, type, value count and four value-or-offset bytes
// left undecoded, since their meaning depends on type and count.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::array<unsigned char, 4> field;
};

class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

  bool open() const { return in_.is_open(); }

  // Reads exactly n bytes at offset; false on a failed seek or a short read.
  bool read_at(std::uint64_t offset, void* dst, std::size_t n) {
    // clear resets an eof or fail state from an earlier short read, which would otherwise make
    // this seek fail too.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_) return false;
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    // A read that stops at end of file returns false even though some bytes arrived.
    return static_cast<std::size_t>(in_.gcount()) == n;
  }

  // Set from the header before any multi-byte field is decoded; true means II byte order.
  bool little = true;

  std::uint16_t u16(const unsigned char* p) const {
    return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                  : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  std::uint32_t u32(const unsigned char* p) const {
    return little ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                     (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24))
                  : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  }

  // Entries of the directory at offset o; empty when there is none.
  std::vector<Entry> directory(std::uint64_t o) {
    // An offset below 8 would land inside the header, so it is taken as no directory; a zero
    // pointer is covered as well.
    if (o < 8) return {};
    unsigned char cnt[2];
    if (!read_at(o, cnt, 2)) return {};
    // A count above kMaxEntries is cut to it, so 5000 entries read as the first 1024, which is
    // 12288 bytes.
    const std::size_t n = std::min<std::size_t>(u16(cnt), kMaxEntries);
    std::vector<unsigned char> raw(n * 12);
    // A short read of the entries gives an empty list, not a partial one.
    if (n > 0 && !read_at(o + 2, raw.data(), raw.size())) return {};
    std::vector<Entry> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* p = raw.data() + i * 12;
      out[i].tag = u16(p);
      out[i].type = u16(p + 2);
      out[i].count = u32(p + 4);
      std::memcpy(out[i].field.data(), p + 8, 4);
    }
    return out;
  }

  // Bytes of the first value of an entry (size bytes), inline or at the
  // offset the entry holds. An entry of no values has none to give (and the
  // four inline bytes cannot hold a value wider than themselves).
  bool first_value(const Entry& e, unsigned char* dst, std::size_t size) {
    if (e.count == 0) return false;
    // A count times size of at most 4 means the value sits in the entry itself, so a SHORT with
    // count 2 is inline and a RATIONAL never is. The 64-bit product keeps a huge count from
    // wrapping.
    if (std::uint64_t{e.count} * size <= 4) {
      std::memcpy(dst, e.field.data(), size);
      return true;
    }
    // Otherwise the four bytes are an offset in the file's byte order, and only the first value's
    // bytes are fetched from there.
    return read_at(u32(e.field.data()), dst, size);
  }

  std::optional<std::uint32_t> integer(const Entry& e) {
    unsigned char b[4];
    switch (e.type) {
      // Types 1 (BYTE), 3 (SHORT), 4 (LONG) and 13 (IFD) are accepted, so an EXIF pointer stored
      // with the IFD type is still followed. Signed and other types give none.
      case 1:
        if (!first_value(e, b, 1)) return std::nullopt;
        return b[0];
      case 3:
        if (!first_value(e, b, 2)) return std::nullopt;
        return u16(b);
      case 4:
      case 13:
        if (!first_value(e, b, 4)) return std::nullopt;
        return u32(b);
      default:
        return std::nullopt;
    }
  }

  std::optional<float> rational(const Entry& e) {
    // Type 5 is unsigned RATIONAL: a four-byte numerator, then a four-byte denominator.
    if (e.type != 5) return std::nullopt;
    unsigned char b[8];
    if (!first_value(e, b, 8)) return std::nullopt;
    const std::uint32_t num = u32(b);
    const std::uint32_t den = u32(b + 4);
    if (den == 0) return std::nullopt;
    return static_cast<float>(num) / static_cast<float>(den);
  }

  std::optional<std::string> text(const Entry& e) {
    if (e.type != 2 || e.count == 0) return std::nullopt;
    std::string s;
    // Up to four ASCII bytes sit inline in the entry. Longer text lives at the offset and is cut
    // to kMaxText, so a count of 1000 reads 256 bytes.
    if (e.count <= 4) {
      s.assign(reinterpret_cast<const char*>(e.field.data()), e.count);
    } else {
      s.resize(std::min<std::size_t>(e.count, kMaxText));
      if (!read_at(u32(e.field.data()), s.data(), s.size())) return std::nullopt;
    }
    // The text ends at its first NUL, and text without one, such as text cut by kMaxText, is kept
    // as read.
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
  }

 private:
  std::ifstream in_;
};

// A later entry with the same tag replaces an earlier value; an entry that
// yields no value leaves what was found before.
template <typename T>
void keep(std::optional<T>& slot, std::optional<T> v) {
  if (v) slot = std::move(v);
}

}  // namespace

PictureMeta read_tiff_meta(const std::filesystem::path& path) {
  PictureMeta meta;
  try {
    Reader r(path);
    if (!r.open()) return meta;
    unsigned char head[8];
    // Fewer than eight bytes cannot hold the byte order, the magic and the first directory offset.
    if (!r.read_at(0, head, 8)) return meta;
    if (head[0] == 'I' && head[1] == 'I') {
      r.little = true;
    } else if (head[0] == 'M' && head[1] == 'M') {
      r.little = false;
    } else {
      return meta;
    }
    // The magic must decode to 42 in the chosen order; BigTIFF's 43 and every other value are
    // refused.
    if (r.u16(head + 2) != 42) return meta;

    std::optional<std::uint32_t> orientation, exif_ifd, iso;
    std::optional<std::string> date_time, date_time_original;
    std::optional<float> exposure_time, f_number;

    // Only the first directory is read; the next-directory offset after it is never followed.
    for (const Entry& e : r.directory(r.u32(head + 4))) {
      switch (e.tag) {
        case kOrientation:
          keep(orientation, r.integer(e));
          break;
        case kDateTime:
          keep(date_time, r.text(e));
          break;
        case kExifPointer:
          keep(exif_ifd, r.integer(e));
          break;
        default:
          break;
      }
    }
    // The EXIF pointer goes through the same offset check in directory, so a pointer below 8 gives
    // no entries.
    if (exif_ifd) {
      for (const Entry& e : r.directory(*exif_ifd)) {
        switch (e.tag) {
          case kExposureTime:
            keep(exposure_time, r.rational(e));
            break;
          case kFNumber:
            keep(f_number, r.rational(e));
            break;
          case kIso:
            keep(iso, r.integer(e));
            break;
          case kDateTimeOriginal:
            keep(date_time_original, r.text(e));
            break;
          default:
            break;
        }
      }
    }

    // DateTime is used when DateTimeOriginal is missing or rejected by accept_capture_time.
    if (date_time_original) meta.capture_time = accept_capture_time(*date_time_original);
    if (!meta.capture_time && date_time) meta.capture_time = accept_capture_time(*date_time);
    // A missing orientation and an out-of-range one both end as 1.
    meta.orientation = orientation ? normal_orientation(*orientation) : std::uint16_t{1};
    meta.exposure = make_exposure(iso, exposure_time, f_number);
  } catch (...) {
    // Allocation failures and stream exceptions only cost the metadata.
  }
  // After an exception meta keeps whatever was set before it, and the record is returned either
  // way.
  return meta;
}

}  // namespace halvorn::formats
