/*
 * Reads uncompressed Windows and OS/2 bitmaps into 16-bit RGB pictures. parse_header checks a
 * prefix of at most kHeaderBytes and collects size, row order, depth, channel masks and palette
 * location into a Header. bmp_size uses that Header only to check that the file is long enough for
 * every pixel. decode_bmp then reads the whole file, widens the palette and converts each row by
 * its depth. Palette entries and 24-bit pixels are stored blue first and are reordered to red,
 * green, blue, while 16- and 32-bit pixels go through per-channel masks scaled to 8 bits and then
 * widened by 257.
 */
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "formats/decode/convert.h"
#include "formats/decode/decoders.h"

namespace halvorn::formats::picture_detail {
namespace {

constexpr std::size_t kFileHeader = 14;
// File header, the largest info header (V5) and three masks after a short one.
constexpr std::size_t kHeaderBytes = kFileHeader + 124 + 16;

// Little-endian reads; the caller must make sure p has 2 or 4 readable bytes.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Values of the info header's compression field; only kRgb, kBitFields and kAlphaBitFields get
// past parse_header.
enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kJpeg = 4,
  kPng = 5,
  kAlphaBitFields = 6,
};

// What decoding needs from the headers: height is already positive, with top_down recording that
// rows run from the top, and palette_count stays zero unless bpp is 8 or less.
struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t pixel_offset = 0;
  bool bit_fields = false;
  std::uint32_t masks[3] = {0, 0, 0};
  std::size_t palette_offset = 0;
  std::size_t palette_entry = 4;  // bytes per palette entry
  std::size_t palette_count = 0;
};

// Fills a Header from the prefix d or returns a message for anything it does not decode; the
// length check covers at most the first 40 info-header bytes, which is as far as the fields read
// here reach.
[[nodiscard]] Result<Header> parse_header(const std::vector<unsigned char>& d) {
  if (d.size() < kFileHeader + 4 || d[0] != 'B' || d[1] != 'M') {
    return std::unexpected(std::string("BMP: not a BMP file"));
  }
  Header h;
  h.pixel_offset = le32(&d[10]);
  const std::uint32_t info = le32(&d[14]);
  if (info < 12 || info > 1024) {
    return std::unexpected(fmt::format("BMP: unknown header size {}", info));
  }
  if (d.size() < kFileHeader + std::min<std::size_t>(info, 40)) {
    return std::unexpected(std::string("BMP: the header is truncated"));
  }
  const unsigned char* p = &d[kFileHeader];
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  // Signed 64-bit, so negating the most negative 32-bit height cannot overflow.
  std::int64_t height = 0;
  if (info == 12) {
    // The old OS/2 core header: 16-bit unsigned sizes, 3-byte palette entries.
    h.width = le16(p + 4);
    height = le16(p + 6);
    h.bpp = le16(p + 10);
    h.palette_entry = 3;
  } else {
    if (info < 16) return std::unexpected(fmt::format("BMP: unknown header size {}", info));
    const auto w = static_cast<std::int32_t>(le32(p + 4));
    // A negative height marks top-down rows.
    height = static_cast<std::int32_t>(le32(p + 8));
    h.bpp = le16(p + 14);
    // Shorter headers leave compression as kRgb and colours_used as 0, which later means a full
    // palette.
    if (info >= 20) compression = le32(p + 16);
    if (info >= 36) colours_used = le32(p + 32);
    if (w <= 0) return std::unexpected(fmt::format("BMP: invalid width {}", w));
    h.width = static_cast<std::uint32_t>(w);
    if (info == 64 && (compression == kBitFields || compression == kJpeg)) {
      // In OS/2 2.x headers these numbers mean Huffman and RLE24.
      return std::unexpected(std::string("BMP: OS/2 compressed bitmaps are not supported"));
    }
  }
  if (height < 0) {
    h.top_down = true;
    height = -height;
  }
  // Example: a stored height of -2147483648 becomes 2147483648 above and is rejected here, so
  // h.height stays within the positive int32 range.
  if (h.width == 0 || height == 0 || height > 0x7FFFFFFF) {
    return std::unexpected(std::string("BMP: the picture is empty or its size is invalid"));
  }
  h.height = static_cast<std::uint32_t>(height);

  switch (compression) {
    case kRgb:
      break;
    case kBitFields:
    case kAlphaBitFields:
      h.bit_fields = true;
      break;
    case kRle8:
    case kRle4:
      return std::unexpected(std::string("BMP: RLE-compressed bitmaps are not supported"));
    case kJpeg:
    case kPng:
      return std::unexpected(std::string("BMP: embedded JPEG or PNG data is not supported"));
    default:
      return std::unexpected(fmt::format("BMP: unknown compression {}", compression));
  }
  switch (h.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
      if (h.bit_fields) return std::unexpected(std::string("BMP: bit fields need 16 or 32 bits"));
      break;
    case 16:
    case 24:
    case 32:
      break;
    default:
      return std::unexpected(fmt::format("BMP: {} bits per pixel are not supported", h.bpp));
  }
  // 24-bit pixels have no mask path, so bit fields are refused for them as well.
  if (h.bit_fields && h.bpp == 24) {
    return std::unexpected(std::string("BMP: bit fields need 16 or 32 bits"));
  }

  std::size_t after_header = kFileHeader + info;
  if (h.bit_fields) {
    // Masks live in the larger headers, or right after the 40-byte one.
    if (info < 52) after_header += compression == kAlphaBitFields ? 16 : 12;
    // Masks are read at file offset 54 whatever the header size: after a 40-byte header they
    // follow it there, and the larger headers hold them at that same offset.
    const std::size_t masks_at = kFileHeader + 40;
    if (d.size() < masks_at + 12)
      return std::unexpected(std::string("BMP: the header is truncated"));
    for (int k = 0; k < 3; ++k) h.masks[k] = le32(&d[masks_at + 4 * k]);
  } else if (h.bpp == 16) {
    // Without bit fields, 16-bit pixels are 5-5-5, and 32-bit pixels hold red, green and blue in
    // the low three bytes with blue lowest; 24-bit pixels need no masks.
    h.masks[0] = 0x7C00;
    h.masks[1] = 0x03E0;
    h.masks[2] = 0x001F;
  } else if (h.bpp == 32) {
    h.masks[0] = 0x00FF0000;
    h.masks[1] = 0x0000FF00;
    h.masks[2] = 0x000000FF;
  }
  // A colours_used of 0 means the full 2^bpp entries, and larger counts are capped there; for
  // example, 300 at 8 bits gives 256.
  if (h.bpp <= 8) {
    const std::size_t full = std::size_t{1} << h.bpp;
    h.palette_count = colours_used == 0 ? full : std::min<std::size_t>(colours_used, full);
    h.palette_offset = after_header;
  }
  return h;
}

// One colour channel of a bit-field mask: the mask, the position of its lowest set bit, and the
// largest value it holds after shifting.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;
};

// A zero mask leaves max at 0, which field_value turns into a zero channel. Example: 0x7C00 gives
// shift 10 and max 31.
Channel channel_of(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask != 0) {
    c.shift = static_cast<unsigned>(std::countr_zero(mask));
    c.max = mask >> c.shift;
  }
  return c;
}

// A bit-field value scaled to 8 bits first, as for every other 8-bit source,
// then widened like them.
std::uint16_t field_value(const Channel& c, std::uint32_t px) {
  if (c.max == 0) return 0;
  const std::uint64_t v = (px & c.mask) >> c.shift;
  // Rounds to the nearest 8-bit value, and the 257 widening then maps 255 to 65535. Example with
  // max 31: 31 gives 255 and then 65535, while 16 gives (4080 + 15) / 31 = 132 and then 33924.
  const auto v8 = static_cast<unsigned>((v * 255 + c.max / 2) / c.max);
  return static_cast<std::uint16_t>(v8 * 257u);
}

// Reads the header prefix into the caller's buffer, which keeps it alive, and parses it.
[[nodiscard]] Result<Header> read_header(std::FILE* f, std::vector<unsigned char>& prefix) {
  auto data = read_prefix(f, kHeaderBytes);
  if (!data) return std::unexpected(data.error());
  prefix = std::move(*data);
  return parse_header(prefix);
}

// Rows are padded to whole 4-byte words. Example: width 3 at 24 bits is 72 bits, and (72 + 31) /
// 32 * 4 = 12 bytes.
std::uint64_t row_stride(const Header& h) { return (std::uint64_t{h.width} * h.bpp + 31) / 32 * 4; }

// Bytes the pixels need: the last row may lack its padding.
std::uint64_t bytes_needed(const Header& h) {
  // The last stored row needs only its pixel bytes: 9 rather than 12 for the width-3, 24-bit case,
  // so a file without the final padding still decodes. height is at least 1 here, so height - 1
  // cannot wrap.
  const std::uint64_t last_row = (std::uint64_t{h.width} * h.bpp + 7) / 8;
  return std::uint64_t{h.pixel_offset} + row_stride(h) * (h.height - 1) + last_row;
}

}  // namespace

// Probing refuses a file that is too short for its pixel data, so such a file fails here and not
// only later at decode.
[[nodiscard]] Result<PictureSize> bmp_size(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  std::vector<unsigned char> prefix;
  const auto h = read_header(file->get(), prefix);
  if (!h) return std::unexpected(h.error());
  // Uncompressed: the file holds every pixel or it is not this picture.
  if (bytes_needed(*h) > file_size(file->get())) {
    return std::unexpected(too_small_text(h->width, h->height));
  }
  return PictureSize{h->width, h->height};
}

[[nodiscard]] Result<core::Picture> decode_bmp(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(file.error());
  std::vector<unsigned char> prefix;
  const auto hdr = read_header(file->get(), prefix);
  if (!hdr) return std::unexpected(hdr.error());
  const Header& h = *hdr;
  // Oversized pictures are refused before the file is read in full or any output is allocated.
  if (!within_limits(h.width, h.height)) return std::unexpected(over_limit_text(h.width, h.height));

  const std::uint64_t stride = row_stride(h);
  const std::uint64_t needed = bytes_needed(h);
  // Compared with the file size first, so a truncated file is refused without reading it all, and
  // compared again with what read_all actually returned.
  if (needed > file_size(file->get())) {
    return std::unexpected(std::string("BMP: the pixel data is truncated"));
  }
  const auto data = read_all(file->get());
  if (!data) return std::unexpected(data.error());
  const std::vector<unsigned char>& d = *data;
  if (needed > d.size()) return std::unexpected(std::string("BMP: the pixel data is truncated"));

  // Palette entries are blue, green, red (and a spare byte).
  std::vector<std::uint16_t> palette(std::size_t{3} << 8, 0);
  // The palette table is zero-filled for 256 entries, so a pixel index at or beyond palette_count
  // decodes as black.
  if (h.bpp <= 8) {
    // The whole palette must lie inside the file; OS/2 core headers use 3-byte entries and the
    // others use 4.
    if (h.palette_offset + h.palette_count * h.palette_entry > d.size()) {
      return std::unexpected(std::string("BMP: the palette is truncated"));
    }
    for (std::size_t i = 0; i < h.palette_count; ++i) {
      const unsigned char* e = &d[h.palette_offset + i * h.palette_entry];
      palette[i * 3] = static_cast<std::uint16_t>(e[2] * 257u);
      palette[i * 3 + 1] = static_cast<std::uint16_t>(e[1] * 257u);
      palette[i * 3 + 2] = static_cast<std::uint16_t>(e[0] * 257u);
    }
  }
  const Channel ch[3] = {channel_of(h.masks[0]), channel_of(h.masks[1]), channel_of(h.masks[2])};

  core::Picture out;
  out.width = h.width;
  out.height = h.height;
  out.samples = rgb16_buffer(h.width, h.height);
  const std::size_t w = h.width;
  for (std::size_t y = 0; y < h.height; ++y) {
    // Bottom-up files store the last picture row first, and output row 0 is always the top.
    const std::size_t file_row = h.top_down ? y : h.height - 1 - y;
    const unsigned char* src = d.data() + h.pixel_offset + file_row * stride;
    std::uint16_t* dst = out.samples.data() + y * w * 3;
    switch (h.bpp) {
      case 1:
      case 2:
      case 4:
      case 8: {
        // Pixels are packed from the high bits of each byte. Example at 4 bits: per_byte is 2, x=0
        // takes shift 4 (the high nibble) and x=1 takes shift 0; at 1 bit, x=0 takes bit 7.
        const unsigned per_byte = 8 / h.bpp;
        const unsigned mask = (1u << h.bpp) - 1;
        for (std::size_t x = 0; x < w; ++x) {
          const unsigned shift = 8 - h.bpp * (1 + static_cast<unsigned>(x % per_byte));
          const unsigned index = (src[x / per_byte] >> shift) & mask;
          // Copies the palette colour's three 16-bit samples, 6 bytes in all.
          std::memcpy(dst + x * 3, &palette[index * 3], 6);
        }
        break;
      }
      case 24:
        for (std::size_t x = 0; x < w; ++x) {
          dst[x * 3] = static_cast<std::uint16_t>(src[x * 3 + 2] * 257u);
          dst[x * 3 + 1] = static_cast<std::uint16_t>(src[x * 3 + 1] * 257u);
          dst[x * 3 + 2] = static_cast<std::uint16_t>(src[x * 3] * 257u);
        }
        break;
      case 16:
        for (std::size_t x = 0; x < w; ++x) {
          // 16-bit pixels are little-endian words split by the three channel masks.
          const std::uint32_t px = le16(src + x * 2);
          for (int k = 0; k < 3; ++k) dst[x * 3 + k] = field_value(ch[k], px);
        }
        break;
      case 32:
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint32_t px = le32(src + x * 4);
          for (int k = 0; k < 3; ++k) dst[x * 3 + k] = field_value(ch[k], px);
        }
        break;
    }
  }
  return out;
}

}  // namespace halvorn::formats::picture_detail
