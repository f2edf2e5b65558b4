#include "formats/decode/jpeg_entropy.h"

#include <algorithm>
#include <cstdint>

namespace halvorn::formats::picture_detail {

// Codes up to this many bits are found with one table look-up.
inline constexpr unsigned kLook = 10;

struct HuffmanTable {
  bool defined = false;
  // By the next kLook bits: code length << 8 | symbol; 0 when the code is
  // longer.
  std::array<std::uint16_t, 1 << kLook> fast{};
  // AC tables, by the next kLook bits: as many whole codes with their value
  // bits as fit (see `Run`); 0 when not even one does.
  std::array<std::uint32_t, 1 << kLook> runs{};
  std::array<std::int32_t, 18> maxcode{};  // largest code of each length, -1 for none
  std::array<std::int32_t, 17> valoffset{};
  std::array<std::uint8_t, 256> values{};
  // DC tables: the code of each category, for re-coding; length 0 = none.
  std::array<std::uint16_t, 16> dc_code{};
  std::array<std::uint8_t, 16> dc_length{};
};

PlainScan::PlainScan() = default;
PlainScan::~PlainScan() = default;
PlainScan::PlainScan(PlainScan&&) noexcept = default;
PlainScan& PlainScan::operator=(PlainScan&&) noexcept = default;

namespace {

// A run of AC codes found with one look-up: their bits and how far they
// move the coefficient index in all (an end of block moves it by 64), how
// far all but the last move it, and the same for the first code alone. The
// whole run is taken when every code of it starts inside the block. A code
// whose value bits reach past the look-up is a run of one. Moves are capped
// at 127, which keeps every comparison with the 64 coefficients.
struct Run {
  static std::uint32_t pack(unsigned bits, unsigned advance, unsigned before_last,
                            unsigned first_bits, unsigned first_advance) {
    const auto cap = [](unsigned v) { return std::min(v, 127u); };
    return bits | first_bits << 5 | first_advance << 10 | cap(before_last) << 17 |
           cap(advance) << 24;
  }
  static unsigned bits(std::uint32_t e) { return e & 31; }
  static unsigned first_bits(std::uint32_t e) { return e >> 5 & 31; }
  static unsigned first_advance(std::uint32_t e) { return e >> 10 & 127; }
  static unsigned before_last(std::uint32_t e) { return e >> 17 & 127; }
  static unsigned advance(std::uint32_t e) { return e >> 24; }
};
static_assert(kLook < 16);

unsigned ac_advance(unsigned sym) {
  const unsigned s = sym & 15, r = sym >> 4;
  return s != 0 ? r + 1 : r == 15 ? 16 : 64;
}

void build_runs(HuffmanTable& t) {
  for (unsigned i = 0; i < (1u << kLook); ++i) {
    unsigned used = 0, advance = 0, before_last = 0, first_bits = 0, first_advance = 0;
    for (;;) {
      const std::uint16_t e = t.fast[(i << used) & ((1u << kLook) - 1)];
      const unsigned len = e >> 8, sym = e & 0xFF;
      // The look-up above saw zero bits past the index; only codes wholly
      // inside it count, and their value bits too unless the code is first.
      if (e == 0 || used + len > kLook) break;
      if (used != 0 && used + len + (sym & 15) > kLook) break;
      used += len + (sym & 15);
      before_last = advance;
      advance += ac_advance(sym);
      if (first_bits == 0) {
        first_bits = used;
        first_advance = advance;
      }
      if (advance >= 64 || used >= kLook) break;
    }
    if (first_bits != 0) {
      t.runs[i] = Run::pack(used, advance, before_last, first_bits, first_advance);
    }
  }
}

std::uint64_t load_be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::uint32_t load_be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether any byte of the word is 0xFF (a stuffed byte or a marker).
bool has_ff64(std::uint64_t w) {
  const std::uint64_t v = ~w;
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}
bool has_ff32(std::uint32_t w) {
  const std::uint32_t v = ~w;
  return ((v - 0x01010101u) & ~v & 0x80808080u) != 0;
}

unsigned be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

// As libjpeg builds its decoding tables, with the same refusals (more than
// 256 codes, codes that overflow their length, DC categories over 15).
[[nodiscard]] bool build_table(HuffmanTable& t, const unsigned char* counts,
                               const unsigned char* values, bool dc) {
  t = HuffmanTable{};
  std::int32_t code = 0;
  unsigned k = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    t.valoffset[len] = static_cast<std::int32_t>(k) - code;
    const unsigned count = counts[len - 1];
    for (unsigned i = 0; i < count; ++i, ++k, ++code) {
      const unsigned sym = values[k];
      t.values[k] = static_cast<std::uint8_t>(sym);
      if (dc && sym > 15) return false;
      if (dc && t.dc_length[sym] == 0) {
        t.dc_code[sym] = static_cast<std::uint16_t>(code);
        t.dc_length[sym] = static_cast<std::uint8_t>(len);
      }
      if (len > kLook) continue;
      const unsigned first = static_cast<unsigned>(code) << (kLook - len);
      const unsigned span = 1u << (kLook - len);
      for (unsigned j = first; j < first + span && j < (1u << kLook); ++j) {
        t.fast[j] = static_cast<std::uint16_t>(len << 8 | sym);
      }
    }
    if (code >= (std::int32_t{1} << len)) return false;
    t.maxcode[len] = count == 0 ? -1 : code - 1;
    code <<= 1;
  }
  t.maxcode[17] = INT32_MAX;
  if (!dc) build_runs(t);
  t.defined = true;
  return true;
}

// The entropy-coded bits, with stuffed zero bytes removed. At a marker (or
// the end of the data) zero bits follow, as in libjpeg; reading any of them
// is a fault the caller checks with `overran`.
class BitReader {
 public:
  BitReader(std::span<const unsigned char> data, EntropyPlace at)
      : d_(data.data()), n_(data.size()), p_(at.byte) {
    refill();
    consume(at.bit);
  }

  // Whenever fewer than 32 bits are buffered, before taking up to 31.
  void need32() {
    if (bits_ < 32) refill();
  }
  std::uint64_t peek() const { return buf_; }  // the next bits, from the top
  std::uint32_t take(unsigned k) {
    const auto v = k == 0 ? 0u : static_cast<std::uint32_t>(buf_ >> (64 - k));
    consume(k);
    return v;
  }
  void consume(unsigned k) {
    buf_ = k >= 64 ? 0 : buf_ << k;
    bits_ -= static_cast<int>(k);
  }
  bool overran() const { return bits_ < padded_; }

  // Where the next bit sits in the file.
  EntropyPlace place() const {
    const int real = bits_ - padded_;
    std::size_t q = p_;
    for (int back = (real + 7) / 8; back > 0; --back) {
      q -= q >= 2 && d_[q - 1] == 0 && d_[q - 2] == 0xFF ? 2 : 1;
    }
    return {q, static_cast<unsigned>((8 - real % 8) % 8)};
  }

 private:
  void refill() {
    if (!ended_ && p_ + 8 <= n_) {
      // Eight bytes without a 0xFF: as many as fit go in at once. The bits
      // of a byte that fits only in part go in too, and are loaded again,
      // the same, next time.
      const std::uint64_t w = load_be64(d_ + p_);
      if (!has_ff64(w)) {
        buf_ |= w >> bits_;
        p_ += static_cast<std::size_t>((63 - bits_) >> 3);
        bits_ |= 56;
        return;
      }
    }
    while (bits_ <= 56) {
      unsigned c = 0;
      if (!ended_) {
        if (p_ < n_ && d_[p_] != 0xFF) {
          c = d_[p_++];
        } else if (p_ + 1 < n_ && d_[p_ + 1] == 0) {
          c = 0xFF;
          p_ += 2;
        } else {
          ended_ = true;  // a marker, fill bytes before one, or the end
        }
      }
      if (ended_) padded_ += 8;
      buf_ |= std::uint64_t{c} << (56 - bits_);
      bits_ += 8;
    }
  }

  const unsigned char* d_;
  std::size_t n_;
  std::size_t p_;  // next byte to load
  std::uint64_t buf_ = 0;
  int bits_ = 0;
  int padded_ = 0;  // zero bits at the bottom of the buffer past the data
  bool ended_ = false;
};

// Decodes one symbol; false for a code that is in no table.
[[nodiscard]] inline bool decode(const HuffmanTable& t, std::uint64_t bits, unsigned& len,
                                 unsigned& sym) {
  const std::uint16_t e = t.fast[bits >> (64 - kLook)];
  if (e != 0) {
    len = e >> 8;
    sym = e & 0xFF;
    return true;
  }
  const auto next16 = static_cast<std::int32_t>(bits >> 48);
  for (unsigned l = kLook + 1; l <= 16; ++l) {
    const std::int32_t code = next16 >> (16 - l);
    if (code <= t.maxcode[l]) {
      len = l;
      sym = t.values[static_cast<std::size_t>(code + t.valoffset[l])];
      return true;
    }
  }
  return false;
}

int extend(std::uint32_t v, unsigned s) {
  if (s == 0) return 0;
  const auto x = static_cast<int>(v);
  return x < (1 << (s - 1)) ? x - (1 << s) + 1 : x;
}

// Adds as libjpeg does, where a damaged file can carry the sum past the
// range of int.
int add_wrapping(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// Runs over one block's AC codes, handing each code with its value bits
// (`bits` long, at most 31) to `seen` before they are consumed.
template <class Seen>
[[nodiscard]] inline bool pass_ac(const HuffmanTable& t, BitReader& rd, Seen&& seen) {
  for (unsigned k = 1; k < 64;) {
    rd.need32();
    const std::uint32_t e = t.runs[rd.peek() >> (64 - kLook)];
    if (e != 0) {
      const bool whole = k + Run::before_last(e) < 64;
      const unsigned n = whole ? Run::bits(e) : Run::first_bits(e);
      seen(n);
      rd.consume(n);
      k += whole ? Run::advance(e) : Run::first_advance(e);
      continue;
    }
    unsigned len = 0, sym = 0;
    if (!decode(t, rd.peek(), len, sym)) return false;
    const unsigned s = sym & 15, r = sym >> 4;
    seen(len + s);
    rd.consume(len + s);
    if (s != 0) {
      k += r + 1;
    } else if (r == 15) {
      k += 16;
    } else {
      break;
    }
  }
  return true;
}

// One block's DC code: the category read and its value bits.
[[nodiscard]] inline bool read_dc(const HuffmanTable& t, BitReader& rd, unsigned& s,
                                  std::uint32_t& value) {
  rd.need32();
  unsigned len = 0;
  if (!decode(t, rd.peek(), len, s)) return false;
  rd.consume(len);
  value = rd.take(s);
  return true;
}

// Appends bits to `out`, stuffing a zero byte after every 0xFF.
class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : out_(out), size_(out.size()) {}
  ~BitWriter() { out_.resize(size_); }

  void put(std::uint64_t v, unsigned n) {  // n <= 32
    acc_ = acc_ << n | (v & ((std::uint64_t{1} << n) - 1));
    n_ += n;
    if (n_ < 32) return;
    n_ -= 32;
    const auto word = static_cast<std::uint32_t>(acc_ >> n_);
    if (size_ + 8 > out_.size()) out_.resize(out_.size() * 2 + 64);
    unsigned char* p = out_.data() + size_;
    if (!has_ff32(word)) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
      size_ += 4;
      return;
    }
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<unsigned char>(word >> (24 - 8 * i));
      *p++ = b;
      if (b == 0xFF) *p++ = 0;
    }
    size_ = static_cast<std::size_t>(p - out_.data());
  }

  // Pads the last byte with one-bits and writes out what is held.
  void finish() {
    if (n_ % 8 != 0) put(0xFF, 8 - n_ % 8);
    if (size_ + 8 > out_.size()) out_.resize(out_.size() * 2 + 64);
    while (n_ >= 8) {
      n_ -= 8;
      const auto b = static_cast<unsigned char>(acc_ >> n_);
      out_[size_++] = b;
      if (b == 0xFF) out_[size_++] = 0;
    }
  }

 private:
  std::vector<unsigned char>& out_;
  std::size_t size_;  // bytes of `out_` in use
  std::uint64_t acc_ = 0;
  unsigned n_ = 0;  // bits held in acc_, below 32
};

std::size_t after_data_byte(std::span<const unsigned char> d, std::size_t i) {
  return d[i] == 0xFF ? i + 2 : i + 1;
}

// Copies the data bits in [from, to) of the file.
void copy_bits(std::span<const unsigned char> d, EntropyPlace from, EntropyPlace to, BitWriter& w) {
  if (from.byte == to.byte) {
    const unsigned n = to.bit - from.bit;
    if (n != 0) w.put(d[from.byte] >> (8 - to.bit), n);
    return;
  }
  std::size_t i = from.byte;
  if (from.bit != 0) {
    w.put(d[i], 8 - from.bit);
    i = after_data_byte(d, i);
  }
  while (i < to.byte) {
    if (i + 4 <= to.byte) {
      const std::uint32_t word = load_be32(d.data() + i);
      if (!has_ff32(word)) {
        w.put(word, 32);
        i += 4;
        continue;
      }
    }
    w.put(d[i], 8);
    i = after_data_byte(d, i);
  }
  if (to.bit != 0) w.put(d[to.byte] >> (8 - to.bit), to.bit);
}

struct Frame {
  unsigned width = 0, height = 0, count = 0;
  std::array<unsigned, 4> id{}, h{}, v{};
};

// The headers from the start of the file to the end of the first scan
// header; the scan's components and tables go into `map`.
[[nodiscard]] bool read_headers(std::span<const unsigned char> d, PlainScan& map, Frame& f) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  map.dc_tables.assign(4, HuffmanTable{});
  map.ac_tables.assign(4, HuffmanTable{});
  bool have_frame = false;
  std::size_t p = 2;
  while (p + 4 <= d.size()) {
    if (d[p] != 0xFF) return false;
    const unsigned m = d[p + 1];
    if (m == 0xFF) {
      ++p;
      continue;
    }
    const unsigned length = be16(&d[p + 2]);
    if (length < 2 || p + 2 + length > d.size()) return false;
    const unsigned char* seg = &d[p + 4];
    const std::size_t n = length - 2;
    if (m == 0xC0 || m == 0xC1) {  // sequential Huffman frames
      if (have_frame || n < 6 || seg[0] != 8) return false;
      f.height = be16(seg + 1);
      f.width = be16(seg + 3);
      f.count = seg[5];
      if (f.count == 0 || f.count > 4 || n < 6 + 3 * std::size_t{f.count}) return false;
      for (unsigned c = 0; c < f.count; ++c) {
        f.id[c] = seg[6 + 3 * c];
        f.h[c] = seg[7 + 3 * c] >> 4;
        f.v[c] = seg[7 + 3 * c] & 15;
        if (f.h[c] < 1 || f.h[c] > 4 || f.v[c] < 1 || f.v[c] > 4) return false;
      }
      have_frame = true;
    } else if ((m >= 0xC2 && m <= 0xCF) || (m >= 0xD0 && m <= 0xD9) || m == 0x01) {
      if (m != 0xC4) return false;  // other codings, arithmetic tables, stray markers
      for (std::size_t q = 0; q < n;) {
        const unsigned kind = seg[q] >> 4, slot = seg[q] & 15;
        if (kind > 1 || slot > 3 || q + 17 > n) return false;
        unsigned total = 0;
        for (unsigned i = 0; i < 16; ++i) total += seg[q + 1 + i];
        if (total > 256 || q + 17 + total > n) return false;
        auto& t = kind == 0 ? map.dc_tables[slot] : map.ac_tables[slot];
        if (!build_table(t, seg + q + 1, seg + q + 17, kind == 0)) return false;
        q += 17 + total;
      }
    } else if (m == 0xDD) {
      if (n < 2 || be16(seg) != 0) return false;  // restart markers: another path
    } else if (m == 0xDA) {
      if (!have_frame || n < 1 || seg[0] != f.count || n < 4 + 2 * std::size_t{f.count}) {
        return false;
      }
      std::array<bool, 4> used{};
      for (unsigned s = 0; s < f.count; ++s) {
        unsigned c = 0;
        while (c < f.count && f.id[c] != seg[1 + 2 * s]) ++c;
        if (c == f.count || used[c]) return false;
        used[c] = true;
        map.dc_table[s] = static_cast<unsigned char>(seg[2 + 2 * s] >> 4);
        map.ac_table[s] = static_cast<unsigned char>(seg[2 + 2 * s] & 15);
        if (map.dc_table[s] > 3 || map.ac_table[s] > 3 || !map.dc_tables[map.dc_table[s]].defined ||
            !map.ac_tables[map.ac_table[s]].defined) {
          return false;
        }
        // The MCU holds each component's blocks in scan order; with one
        // component, one block.
        const unsigned blocks = f.count == 1 ? 1 : f.h[c] * f.v[c];
        map.block_component.insert(map.block_component.end(), blocks,
                                   static_cast<unsigned char>(s));
      }
      const unsigned char* tail = seg + 1 + 2 * f.count;
      if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;
      map.entropy_start = p + 2 + length;
      // libjpeg refuses MCUs of more than ten blocks.
      return map.block_component.size() <= 10 && f.width != 0 && f.height != 0;
    }
    p += 2 + length;
  }
  return false;
}

}  // namespace

std::optional<PlainScan> read_plain_scan(std::span<const unsigned char> data) {
  PlainScan scan;
  Frame f;
  if (!read_headers(data, scan, f)) return std::nullopt;
  unsigned h_max = 1, v_max = 1;
  for (unsigned c = 0; c < f.count; ++c) {
    h_max = std::max(h_max, f.h[c]);
    v_max = std::max(v_max, f.v[c]);
  }
  scan.rows = (f.height + 8 * v_max - 1) / (8 * v_max);
  // A lone component's MCU is one block, so an MCU row of the picture is
  // v_max rows of its blocks (the last one perhaps fewer).
  if (f.count == 1) {
    const std::uint64_t blocks_wide = (f.width + 7) / 8;
    scan.mcus_per_row = blocks_wide * v_max;
    scan.mcus = blocks_wide * ((f.height + 7) / 8);
  } else {
    scan.mcus_per_row = (f.width + 8 * h_max - 1) / (8 * h_max);
    scan.mcus = scan.mcus_per_row * scan.rows;
  }
  return scan;
}

namespace entropy_detail {

bool map_rows(const PlainScan& scan, std::span<const unsigned char> data,
              bool (*call)(void*, unsigned, const ScanCut&), void* context) {
  std::array<const HuffmanTable*, 10> dc{}, ac{};
  std::array<unsigned, 10> comp{};
  const std::size_t blocks = scan.block_component.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    comp[b] = scan.block_component[b];
    dc[b] = &scan.dc_tables[scan.dc_table[comp[b]]];
    ac[b] = &scan.ac_tables[scan.ac_table[comp[b]]];
  }
  BitReader rd(data, {scan.entropy_start, 0});
  ScanCut cut;
  unsigned row = 0;
  std::uint64_t row_end = 0;
  const auto skip_bits = [](unsigned) {};
  for (std::uint64_t mcu = 0; mcu < scan.mcus; ++mcu) {
    if (mcu == row_end) {
      cut.place = rd.place();
      if (!call(context, row++, cut)) return false;
      row_end += scan.mcus_per_row;
    }
    for (std::size_t b = 0; b < blocks; ++b) {
      unsigned s = 0;
      std::uint32_t value = 0;
      if (!read_dc(*dc[b], rd, s, value)) return false;
      cut.dc[comp[b]] = add_wrapping(cut.dc[comp[b]], extend(value, s));
      if (!pass_ac(*ac[b], rd, skip_bits)) return false;
    }
    if (rd.overran()) return false;
  }
  if (row != scan.rows) return false;
  cut.place = rd.place();
  return call(context, row, cut);
}

}  // namespace entropy_detail

std::optional<std::vector<ScanCut>> map_all_rows(const PlainScan& scan,
                                                 std::span<const unsigned char> data) {
  std::vector<ScanCut> cuts;
  cuts.reserve(scan.rows + 1);
  if (!map_rows(scan, data, [&](unsigned, const ScanCut& cut) {
        cuts.push_back(cut);
        return true;
      })) {
    return std::nullopt;
  }
  return cuts;
}

namespace {

// The data bits from `from` to `to` with the first MCU's DC differences
// re-coded, padded to a whole byte.
[[nodiscard]] bool copy_scan(const PlainScan& scan, std::span<const unsigned char> data,
                             const ScanCut& from, const ScanCut& to,
                             std::vector<unsigned char>& out) {
  BitReader rd(data, from.place);
  BitWriter w(out);
  // The first MCU: each component's first DC difference becomes its value
  // (the difference from a predictor of zero); everything else is copied.
  std::array<bool, 4> seen{};
  const auto copy = [&](unsigned n) { w.put(n == 0 ? 0 : rd.peek() >> (64 - n), n); };
  for (const unsigned char c : scan.block_component) {
    const HuffmanTable& dc = scan.dc_tables[scan.dc_table[c]];
    unsigned s = 0;
    std::uint32_t value = 0;
    if (!read_dc(dc, rd, s, value)) return false;
    if (!seen[c]) {
      seen[c] = true;
      const int v = add_wrapping(from.dc[c], extend(value, s));
      const unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
      s = 0;
      while (s < 16 && (magnitude >> s) != 0) ++s;
      if (s > 15 || dc.dc_length[s] == 0) return false;
      value = static_cast<std::uint32_t>(v < 0 ? v - 1 : v);
    }
    w.put(dc.dc_code[s], dc.dc_length[s]);
    w.put(value, s);
    if (!pass_ac(scan.ac_tables[scan.ac_table[c]], rd, copy)) return false;
  }
  if (rd.overran()) return false;
  const EntropyPlace here = rd.place();
  if (here.byte > to.place.byte || (here.byte == to.place.byte && here.bit > to.place.bit)) {
    return false;
  }
  copy_bits(data, here, to.place, w);
  w.finish();
  return true;
}

}  // namespace

bool rebuild_scan(const PlainScan& scan, std::span<const unsigned char> data, const ScanCut& from,
                  const ScanCut& to, bool keep_end, std::vector<unsigned char>& out) {
  if (to.place.byte < from.place.byte || to.place.byte > data.size()) return false;
  const std::size_t at = out.size();
  out.reserve(at + (to.place.byte - from.place.byte) * 65 / 64 + 64);
  if (!copy_scan(scan, data, from, to, out)) return false;
  if (keep_end) {
    // A marker must follow the scan's last byte at once. Bytes between
    // them are reported as damage or not depending on how far the decoder's
    // bit buffer had read ahead, which differs between this stream and the
    // file's: such a file is left to the one-pass decode.
    const std::size_t after =
        to.place.bit != 0 ? after_data_byte(data, to.place.byte) : to.place.byte;
    if (after + 1 >= data.size() || data[after] != 0xFF || data[after + 1] == 0x00 ||
        data[after + 1] == 0xFF) {
      return false;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(after), data.end());
  } else {
    out.push_back(0xFF);
    out.push_back(0xD9);
  }
  return true;
}

}  // namespace halvorn::formats::picture_detail
