#pragma once

// The entropy-coded data of a sequential Huffman JPEG without restart
// markers, read quickly without decoding it (no coefficients, no IDCT), so
// that a decoder can be started in the middle of the picture: the map says
// where each MCU row's bits begin and what the DC predictors are there, and
// a stream can be rebuilt from any MCU row on that a fresh decoder reads as
// the top of a picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace halvorn::formats::picture_detail {

// A place in the entropy-coded data: bit `bit` (0 = the most significant)
// of the data byte at `byte` (for a stuffed 0xFF, the 0xFF itself).
struct EntropyPlace {
  std::size_t byte = 0;
  unsigned bit = 0;
};

struct HuffmanTable;

// The start of an MCU row: where its bits begin and the DC predictor of each
// scan component there.
struct ScanCut {
  EntropyPlace place;
  std::array<int, 4> dc{};
};

// How a plain scan is coded, read from the file's headers.
struct PlainScan {
  PlainScan();
  ~PlainScan();
  PlainScan(PlainScan&&) noexcept;
  PlainScan& operator=(PlainScan&&) noexcept;

  unsigned rows = 0;               // MCU rows (rows of 8 * the largest vertical factor)
  std::uint64_t mcus_per_row = 0;  // with one component, blocks of a whole MCU row
  std::uint64_t mcus = 0;
  std::size_t entropy_start = 0;
  std::vector<unsigned char> block_component;  // scan component of each block of an MCU
  std::array<unsigned char, 4> dc_table{};     // table of each scan component
  std::array<unsigned char, 4> ac_table{};
  std::vector<HuffmanTable> dc_tables;  // four each, by table number
  std::vector<HuffmanTable> ac_tables;
};

// Reads the headers of `data`, a whole JPEG file. None unless the file is
// baseline or extended sequential, 8-bit, Huffman-coded, one scan holding
// every component, without restart markers and with every table its scan
// uses: the caller then leaves the file to a one-pass decode.
[[nodiscard]] std::optional<PlainScan> read_plain_scan(std::span<const unsigned char> data);

// Runs through the entropy-coded data without decoding it, calling
// `at_row(row, cut)` at the start of each MCU row and then with row == rows
// where the last one ends; the run stops when it returns false. False when
// stopped so or at a fault a decoder would also meet (a code that is in no
// table, data that ends or meets a marker too soon); the calls made until
// then stand.
template <class AtRow>
[[nodiscard]] bool map_rows(const PlainScan& scan, std::span<const unsigned char> data,
                            AtRow&& at_row);

// Appends to `out` the entropy-coded data from `from` to `to` (MCU row
// starts, or the end) as a scan of its own: the DC differences of its first
// MCU re-coded against predictors of zero, the rest of the bits copied,
// padded with one-bits to a whole byte. With `keep_end` (`to` is the end of
// the scan) whatever followed the scan in the file is copied after it, so a
// decoder meets the same end; otherwise an end-of-image marker follows.
// False when the file's DC table holds no code for a needed value, or (with
// `keep_end`) when anything but a marker follows the scan.
[[nodiscard]] bool rebuild_scan(const PlainScan& scan, std::span<const unsigned char> data,
                                const ScanCut& from, const ScanCut& to, bool keep_end,
                                std::vector<unsigned char>& out);

// The cuts of every MCU row and the end, for callers that need them all.
[[nodiscard]] std::optional<std::vector<ScanCut>> map_all_rows(const PlainScan& scan,
                                                               std::span<const unsigned char> data);

namespace entropy_detail {
// The run through the data, calling back through a plain function pointer so
// that the caller's callable need not be known here.
[[nodiscard]] bool map_rows(const PlainScan& scan, std::span<const unsigned char> data,
                            bool (*call)(void*, unsigned, const ScanCut&), void* context);
}  // namespace entropy_detail

template <class AtRow>
bool map_rows(const PlainScan& scan, std::span<const unsigned char> data, AtRow&& at_row) {
  using Fn = std::remove_reference_t<AtRow>;
  return entropy_detail::map_rows(
      scan, data,
      [](void* fn, unsigned row, const ScanCut& cut) -> bool {
        return (*static_cast<Fn*>(fn))(row, cut);
      },
      const_cast<void*>(static_cast<const void*>(&at_row)));
}

}  // namespace halvorn::formats::picture_detail
