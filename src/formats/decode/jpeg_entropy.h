#pragma once

// The entropy-coded data of a sequential Huffman JPEG without restart
// markers, read quickly without decoding it (no coefficients, no IDCT), so
// that a decoder can be started in the middle of the picture: the map says
// where each MCU row's bits begin and what the DC predictors are there, and
// a stream can be rebuilt from any MCU row on that a fresh decoder reads as
// the top of a picture.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace halvorn::formats::picture_detail {

// A place in the entropy-coded data: bit `bit` (0 = the most significant)
// of the data byte at `byte` (for a stuffed 0xFF, the 0xFF itself).
struct EntropyPlace {
  std::size_t byte = 0;
  unsigned bit = 0;
};

struct HuffmanTable;

struct ScanMap {
  ScanMap();
  ~ScanMap();
  ScanMap(ScanMap&&) noexcept;
  ScanMap& operator=(ScanMap&&) noexcept;

  unsigned rows = 0;  // MCU rows of the picture (rows of 8 * the largest vertical factor)
  // Where each MCU row starts, and where the last one ends (rows + 1 places).
  std::vector<EntropyPlace> starts;
  // The DC predictor of each scan component at the start of each MCU row.
  std::vector<std::array<int, 4>> dc_at_start;

  // How the scan is coded, for rewriting its first MCU.
  unsigned components = 0;                     // in the scan
  std::vector<unsigned char> block_component;  // scan component of each block of an MCU
  std::array<unsigned char, 4> dc_table{};     // table of each scan component
  std::array<unsigned char, 4> ac_table{};
  std::vector<HuffmanTable> dc_tables;  // four each, by table number
  std::vector<HuffmanTable> ac_tables;
};

// Reads the headers and runs through the entropy-coded data of `data`, a
// whole JPEG file. None unless the file is baseline or extended sequential,
// 8-bit, Huffman-coded, one scan holding every component, without restart
// markers, with every table it uses, and the data decodes without a fault
// (a code that is in no table, data that ends or meets a marker too soon):
// the caller then leaves the file to a one-pass decode.
[[nodiscard]] std::optional<ScanMap> map_plain_scan(std::span<const unsigned char> data);

// Appends to `out` entropy-coded data for MCU rows [first, end) of the
// mapped picture as a scan of its own that begins at `first`: the DC
// differences of its first MCU re-coded against predictors of zero, the rest
// of the bits copied, padded with one-bits to a whole byte. With `keep_end`
// (end == rows) whatever followed the scan in the file is copied after it, so
// a decoder meets the same end; otherwise an end-of-image marker follows.
// False when the file's DC table holds no code for a needed value.
[[nodiscard]] bool rebuild_scan_from(const ScanMap& map, std::span<const unsigned char> data,
                                     unsigned first, unsigned end, bool keep_end,
                                     std::vector<unsigned char>& out);

}  // namespace halvorn::formats::picture_detail
