#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace halvorn::core {

// The kind of file a frame came from. The values travel between programs, so
// they are fixed.
enum class InputKind : std::uint8_t { jpeg = 0, tiff = 1, png = 2, bmp = 3, raw = 4 };

// Upright 16-bit RGB picture: three samples per pixel, rows top to bottom, no
// padding, full scale 65535. Owns its samples; move it, copy it only through
// clone() so that a 144 MB copy is never made by accident.
class Frame {
 public:
  // Refusals are faults of the producer (it sized the buffer wrongly), never
  // user-facing messages.
  [[nodiscard]] static std::expected<Frame, std::string> create(std::vector<std::uint16_t> pixels,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                InputKind kind);
  // Like create(), but a refusal throws std::logic_error: for producers whose
  // buffer size is correct by construction.
  static Frame make(std::vector<std::uint16_t> pixels, std::uint32_t width, std::uint32_t height,
                    InputKind kind);

  // Samples a frame of this size holds, in 64-bit arithmetic.
  static constexpr std::uint64_t sample_count(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * std::uint64_t{height} * 3u;
  }

  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Frame clone() const;

  const std::vector<std::uint16_t>& pixels() const { return pixels_; }
  std::vector<std::uint16_t>& pixels() { return pixels_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  InputKind kind() const { return kind_; }

  // Hands the buffer over; the frame is left empty and must not be used.
  std::vector<std::uint16_t> take_pixels() && { return std::move(pixels_); }

 private:
  Frame(std::vector<std::uint16_t> pixels, std::uint32_t width, std::uint32_t height,
        InputKind kind)
      : pixels_(std::move(pixels)), width_(width), height_(height), kind_(kind) {}

  std::vector<std::uint16_t> pixels_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  InputKind kind_ = InputKind::jpeg;
};

}  // namespace halvorn::core
