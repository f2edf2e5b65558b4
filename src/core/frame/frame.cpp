/*
 * Builds Frame objects from sample buffers. create() refuses zero dimensions or a buffer whose
 * length is not exactly width*height*3, returning the reason as a string. make() wraps create()
 * and throws std::logic_error on a refusal. clone() is the one place a frame's samples are copied.
 */
#include "core/frame/frame.h"

#include <fmt/format.h>

#include <stdexcept>

namespace halvorn::core {

[[nodiscard]] std::expected<Frame, std::string> Frame::create(std::vector<std::uint16_t> pixels,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              InputKind kind) {
  if (width == 0 || height == 0) {
    return std::unexpected(std::string("frame dimensions must be non-zero"));
  }
  // sample_count multiplies in 64 bits, so a 70000 x 70000 frame (14.7 billion samples) does not
  // wrap past 32 bits before the comparison.
  const std::uint64_t expected = sample_count(width, height);
  if (pixels.size() != expected) {
    return std::unexpected(fmt::format("rgb buffer length must be width*height*3 ({} != {})",
                                       pixels.size(), expected));
  }
  return Frame(std::move(pixels), width, height, kind);
}

Frame Frame::make(std::vector<std::uint16_t> pixels, std::uint32_t width, std::uint32_t height,
                  InputKind kind) {
  auto frame = create(std::move(pixels), width, height, kind);
  if (!frame) throw std::logic_error(frame.error());
  return std::move(*frame);
}

Frame Frame::clone() const { return Frame(pixels_, width_, height_, kind_); }

}  // namespace halvorn::core
