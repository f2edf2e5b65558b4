/*
 * Reads camera and exposure EXIF tags through Exiv2 into a CameraTags record. read_camera_tags
 * opens the file, looks each key up with find and converts it with text_tag, rational_tag or
 * iso_tag, each giving none for a missing entry or an unexpected type. Text passes through
 * tag_text, which cuts at the first NUL, decodes with decode_lossy, trims Unicode white space and
 * re-encodes with append_utf8. Any exception leaves every field absent.
 */
#include "formats/out_meta/camera_tags.h"

#include <algorithm>
#include <vector>

#include "formats/out_meta/exiv2_include.h"

// Exiv2 0.27 returns std::auto_ptr from its factory.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace halvorn::formats {
namespace {

// The code points with Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int more = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    char32_t cp = 0;
    // Lead bytes C0, C1 and F5 to FF start no sequence and fall to the single-replacement branch;
    // lo and hi narrow the first continuation byte so that overlong forms (after E0, F0),
    // surrogates (after ED) and code points past U+10FFFF (after F4) are refused.
    if (b >= 0xc2 && b <= 0xdf) {
      more = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      more = 2;
      cp = b & 0x0f;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      more = 3;
      cp = b & 0x07;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k <= static_cast<std::size_t>(more); ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char c = p[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xbf;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!ok) {
      out.push_back(0xfffd);
      // Here k counts the lead byte plus each continuation byte accepted so far: for E2 82 41, k
      // is 2, so one U+FFFD covers E2 82 and 41 is decoded next as 'A'.
      i += k;  // the valid prefix goes with the replacement
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

// Takes code points that decode_lossy produced, so none is a surrogate or above U+10FFFF; for
// example U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

const Exiv2::Exifdatum* find(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? nullptr : &*it;
}

std::optional<std::string> text_tag(const Exiv2::Exifdatum* d) {
  // Only ASCII-typed entries with at least one byte are read; byte order does not matter for text,
  // and any trailing NUL copied is cut by tag_text.
  if (d == nullptr || d->typeId() != Exiv2::asciiString || d->size() <= 0) return std::nullopt;
  std::string raw(static_cast<std::size_t>(d->size()), '\0');
  d->copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
  return tag_text(raw);
}

std::optional<ExifRational> rational_tag(const Exiv2::Exifdatum* d) {
  if (d == nullptr || d->typeId() != Exiv2::unsignedRational) return std::nullopt;
  const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d->value());
  if (v == nullptr || v->value_.empty()) return std::nullopt;
  // Only the first of several rationals is kept, and a zero denominator passes through unchanged.
  return ExifRational{v->value_.front().first, v->value_.front().second};
}

std::optional<std::uint16_t> iso_tag(const Exiv2::Exifdatum* d) {
  if (d == nullptr) return std::nullopt;
  if (d->typeId() == Exiv2::unsignedLong) {
    const auto* v = dynamic_cast<const Exiv2::ULongValue*>(&d->value());
    if (v == nullptr || v->value_.empty()) return std::nullopt;
    // A LONG value above 65535, such as 102400, is clamped to 65535 rather than wrapped.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v->value_.front(), 65535));
  }
  if (d->typeId() == Exiv2::unsignedShort) {
    const auto* v = dynamic_cast<const Exiv2::UShortValue*>(&d->value());
    if (v == nullptr || v->value_.empty()) return std::nullopt;
    return v->value_.front();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tag_text(std::string_view raw) {
  // Everything from the first NUL on is dropped, so "Canon\0\0" and "Canon\0junk" both give
  // "Canon".
  raw = raw.substr(0, raw.find('\0'));
  const std::vector<char32_t> cps = decode_lossy(raw);
  auto first = std::find_if_not(cps.begin(), cps.end(), is_white_space);
  // The backward scan stops at first, so an all-white text leaves an empty range; last.base() is
  // one past the last non-white code point.
  auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), is_white_space);
  std::string out;
  for (auto it = first; it != last.base(); ++it) append_utf8(out, *it);
  if (out.empty()) return std::nullopt;
  return out;
}

CameraTags read_camera_tags(const std::filesystem::path& path) noexcept {
  try {
    out_meta_detail::silence_exiv2();
    auto image = Exiv2::ImageFactory::open(path.string());
    if (image.get() == nullptr) return {};
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return {};

    CameraTags tags;
    // A zero denominator leaves exposure_time absent; 1/250 gives 0.004 seconds.
    if (auto t = rational_tag(find(exif, "Exif.Photo.ExposureTime")); t && t->denominator != 0) {
      tags.exposure_time = static_cast<double>(t->numerator) / static_cast<double>(t->denominator);
    }
    // A DateTimeOriginal that is present but unusable does not fall back.
    if (const auto* original = find(exif, "Exif.Photo.DateTimeOriginal")) {
      tags.capture_time = text_tag(original);
    } else {
      tags.capture_time = text_tag(find(exif, "Exif.Image.DateTime"));
    }
    tags.make = text_tag(find(exif, "Exif.Image.Make"));
    tags.model = text_tag(find(exif, "Exif.Image.Model"));
    tags.lens_make = text_tag(find(exif, "Exif.Photo.LensMake"));
    tags.lens_model = text_tag(find(exif, "Exif.Photo.LensModel"));
    tags.focal_length = rational_tag(find(exif, "Exif.Photo.FocalLength"));
    tags.f_number = rational_tag(find(exif, "Exif.Photo.FNumber"));
    tags.iso = iso_tag(find(exif, "Exif.Photo.ISOSpeedRatings"));
    tags.artist = text_tag(find(exif, "Exif.Image.Artist"));
    tags.copyright = text_tag(find(exif, "Exif.Image.Copyright"));
    return tags;
  } catch (...) {
    return {};
  }
}

}  // namespace halvorn::formats
