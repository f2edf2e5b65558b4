#pragma once

// Hand-built EXIF data for the metadata tests: every entry's type and count
// is chosen by the test, so odd files (ISO as LONG or BYTE, a Make of spaces)
// are as easy to make as ordinary ones.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/encode/encode_test_support.h"
#include "formats/encode/jpeg.h"

namespace halvorn::formats::encode_testing {

using Bytes = std::vector<std::uint8_t>;

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes value;
};

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

inline RawEntry ascii(std::uint16_t tag, const std::string& text) {
  Bytes v(text.begin(), text.end());
  v.push_back(0);
  return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
}
inline RawEntry undefined_text(std::uint16_t tag, const std::string& text) {
  return {tag, 7, static_cast<std::uint32_t>(text.size()), Bytes(text.begin(), text.end())};
}
inline RawEntry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
  Bytes v;
  put32(v, num);
  put32(v, den);
  return {tag, 5, 1, v};
}
inline RawEntry short_value(std::uint16_t tag, std::uint16_t value) {
  Bytes v;
  put16(v, value);
  return {tag, 3, 1, v};
}
inline RawEntry long_value(std::uint16_t tag, std::uint32_t value) {
  Bytes v;
  put32(v, value);
  return {tag, 4, 1, v};
}
inline RawEntry byte_value(std::uint16_t tag, std::uint8_t value) { return {tag, 1, 1, {value}}; }

// A little-endian TIFF structure: IFD0 with `main` (plus the pointer to the
// EXIF directory when `exif` is not empty), then the EXIF directory. Entries
// must be given in ascending tag order.
inline Bytes build_tiff(std::vector<RawEntry> main, const std::vector<RawEntry>& exif) {
  if (!exif.empty()) main.push_back({0x8769, 4, 1, Bytes(4, 0)});
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto dir_size = [](const std::vector<RawEntry>& d) { return 2 + 12 * d.size() + 4; };
  auto data_size = [](const std::vector<RawEntry>& d) {
    std::size_t n = 0;
    for (const auto& e : d) {
      if (e.value.size() > 4) n += e.value.size() + (e.value.size() & 1);
    }
    return n;
  };
  const std::size_t exif_at = 8 + dir_size(main) + data_size(main);
  auto write_dir = [&](const std::vector<RawEntry>& d, std::size_t at) {
    std::size_t data_at = at + dir_size(d);
    Bytes data;
    put16(out, static_cast<std::uint16_t>(d.size()));
    for (const auto& e : d) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      if (e.tag == 0x8769) {
        put32(out, static_cast<std::uint32_t>(exif_at));
      } else if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put32(out, static_cast<std::uint32_t>(data_at + data.size()));
        data.insert(data.end(), e.value.begin(), e.value.end());
        if (e.value.size() & 1) data.push_back(0);
      }
    }
    put32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
  };
  write_dir(main, 8);
  if (!exif.empty()) write_dir(exif, exif_at);
  return out;
}

// (Built by index: GCC 12 warns wrongly about inserting into a short
// initialised vector.)
inline Bytes app1_segment(const Bytes& payload) {
  Bytes seg(payload.size() + 4);
  seg[0] = 0xff;
  seg[1] = 0xe1;
  seg[2] = static_cast<std::uint8_t>((payload.size() + 2) >> 8);
  seg[3] = static_cast<std::uint8_t>(payload.size() + 2);
  std::copy(payload.begin(), payload.end(), seg.begin() + 4);
  return seg;
}

inline Bytes exif_payload(const Bytes& tiff) {
  Bytes p(tiff.size() + 6, 0);
  const char* head = "Exif";
  std::copy(head, head + 4, p.begin());
  std::copy(tiff.begin(), tiff.end(), p.begin() + 6);
  return p;
}

// A small real JPEG (from our encoder: SOI, APP0 JFIF, tables, scan).
inline Bytes plain_jpeg() {
  std::vector<std::uint16_t> px(16 * 8 * 3, 0x8000);
  for (std::size_t i = 0; i < px.size(); i += 5) px[i] = 0x2000;
  return *encode_jpeg(px, 16, 8, 93);
}

// `segments` inserted right after SOI of a plain JPEG.
inline Bytes jpeg_with(const std::vector<Bytes>& segments) {
  Bytes base = plain_jpeg();
  Bytes out(base.begin(), base.begin() + 2);
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), base.begin() + 2, base.end());
  return out;
}

// exiftool's reading of a file: "Group:Tag" -> value, numbers unformatted.
inline std::map<std::string, std::string> exiftool_tags(const std::filesystem::path& path) {
  const auto run = run_command("exiftool -G1 -s -n -a " + quoted(path));
  std::map<std::string, std::string> tags;
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    const auto close = line.find(']');
    const auto colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos ||
        colon == std::string::npos) {
      continue;
    }
    std::string group = line.substr(1, close - 1);
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    tags[group + ":" + name] = line.substr(colon + 3);
  }
  return tags;
}

}  // namespace halvorn::formats::encode_testing
