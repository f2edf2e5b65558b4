#pragma once

// Bytes between the stacker and its RAW helper processes: requests, answer
// frames and the answer payloads. One module serves both programs, so what
// the helper writes is read back by the same definitions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/frame_info.h"
#include "raw/calibrate/calibrate.h"
#include "raw/decode.h"
#include "raw/records.h"

namespace halvorn::raw::proc {

// The four magic bytes of each payload and file.
inline constexpr char kAliveMagic[] = "QXA1";
inline constexpr char kProbeMagic[] = "QXP1";  // probe and orientation answers
inline constexpr char kLayoutMagic[] = "QXL1";
inline constexpr char kMosaicMagic[] = "QXC1";
inline constexpr char kPreviewMagic[] = "QXV1";
inline constexpr char kDecodeMagic[] = "QXD1";
inline constexpr char kMasterDarkMagic[] = "QXM1";
inline constexpr char kHotMapMagic[] = "QXH1";

// Little-endian byte builder for payloads, frames and requests.
class ByteWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { append(&v, 2); }
  void u32(std::uint32_t v) { append(&v, 4); }
  void u64(std::uint64_t v) { append(&v, 8); }
  void f32(float v) { append(&v, 4); }
  void magic(const char (&m)[5]) { append(m, 4); }
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { append(s.data(), s.size()); }
  // A list of bytes: u64 count, then the bytes.
  void byte_list(std::span<const std::uint8_t> b) {
    u64(b.size());
    raw(b);
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  std::vector<std::uint8_t> bytes_;
};

// Reads fields in order from a byte buffer. Every read that would pass the
// end (a list whose byte size overflows included) fails with "decoder
// process answer ended early"; nothing is allocated for a list before its
// whole size is known to be present.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::expected<void, RawError> magic(const char (&expected)[5]);
  [[nodiscard]] std::expected<std::uint8_t, RawError> u8();
  [[nodiscard]] std::expected<std::uint16_t, RawError> u16();
  [[nodiscard]] std::expected<std::uint32_t, RawError> u32();
  [[nodiscard]] std::expected<std::uint64_t, RawError> u64();
  [[nodiscard]] std::expected<float, RawError> f32();
  // A list's count, checked against the bytes left for elements of `size`.
  [[nodiscard]] std::expected<std::size_t, RawError> list_count(std::size_t element_size);
  // The next n bytes, in place.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, RawError> take(std::size_t n);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, RawError> u8_list();
  [[nodiscard]] std::expected<std::vector<std::uint16_t>, RawError> u16_list();
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, RawError> u32_list();

  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// "decoder process answer ended early"
RawError ended_early();
// "decoder process answered with [..], expected [..]"
RawError wrong_magic(std::span<const std::uint8_t> got, std::string_view expected);

// --- requests -------------------------------------------------------------

// u32 count, then each item as u32 length and its bytes.
std::vector<std::uint8_t> encode_request(std::span<const std::string> items);

// Where a request is read from: fills `out` completely or returns false
// (end of input or a read error).
using ReadExact = std::function<bool(std::span<std::uint8_t> out)>;

// Reads one request; none when the input ends or fails anywhere inside it.
// Items are UTF-8 with invalid sequences replaced. Memory grows with the
// bytes that actually arrive, never with a claimed length.
std::optional<std::vector<std::string>> read_request(const ReadExact& read);

// --- answer frames --------------------------------------------------------

// Success: u32 payload length, then the payload.
std::vector<std::uint8_t> success_frame(std::span<const std::uint8_t> payload);
// Failure: u32 0, u32 text length, the text.
std::vector<std::uint8_t> failure_frame(std::string_view text);

// --- payloads -------------------------------------------------------------

std::vector<std::uint8_t> encode_alive(bool library_loaded);
std::vector<std::uint8_t> encode_probe(const core::FrameInfo& info);
std::vector<std::uint8_t> encode_orientation(std::uint32_t orientation);
std::vector<std::uint8_t> encode_layout(std::uint32_t width, std::uint32_t height, bool bayer);
// `white_levels` are the 16 bytes at 212 of the layout record.
std::vector<std::uint8_t> encode_mosaic(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t, 16> white_levels);

std::vector<std::uint8_t> encode_preview(const std::optional<RawPreview>& preview);

// The decode payload; the frame's samples follow it outside the frame.
std::vector<std::uint8_t> encode_decode(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint32_t> sparks);

[[nodiscard]] std::expected<bool, RawError> read_alive(std::span<const std::uint8_t> payload);
// The FrameInfo of a probe answer, with `path` as its path.
[[nodiscard]] std::expected<core::FrameInfo, RawError> read_probe(
    std::span<const std::uint8_t> payload, const std::filesystem::path& path);
[[nodiscard]] std::expected<std::uint32_t, RawError> read_orientation(
    std::span<const std::uint8_t> payload);

struct LayoutAnswer {
  std::uint32_t width = 0, height = 0;
  bool bayer = false;
};
[[nodiscard]] std::expected<LayoutAnswer, RawError> read_layout(
    std::span<const std::uint8_t> payload);

struct MosaicAnswer {
  std::uint32_t width = 0, height = 0;
  std::array<std::uint8_t, 16> white_levels{};
};
[[nodiscard]] std::expected<MosaicAnswer, RawError> read_mosaic(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<std::optional<RawPreview>, RawError> read_preview(
    std::span<const std::uint8_t> payload);

struct DecodeAnswer {
  std::uint32_t width = 0, height = 0;
  core::InputKind kind = core::InputKind::raw;
  std::vector<std::uint32_t> sparks;
};
[[nodiscard]] std::expected<DecodeAnswer, RawError> read_decode(
    std::span<const std::uint8_t> payload);

// --- calibration files ----------------------------------------------------

// A whole QXM1 file. Its dark sample count must be width x height.
[[nodiscard]] std::expected<MasterDark, RawError> read_master_dark(
    std::span<const std::uint8_t> file);
// A whole QXH1 file. Its position and value lists must be of one length.
[[nodiscard]] std::expected<HotMap, RawError> read_hot_map(std::span<const std::uint8_t> file);

// Writers of both files, for the tools and tests that make them.
std::vector<std::uint8_t> encode_master_dark(const MasterDark& master);
std::vector<std::uint8_t> encode_hot_map(const HotMap& map);

}  // namespace halvorn::raw::proc
