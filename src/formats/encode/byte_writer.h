#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace halvorn::formats {

// Destination of a streamed output file. Errors are the system's text.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual std::expected<void, std::string> write(
      std::span<const std::uint8_t> bytes) = 0;
  // Pushes everything written so far to its final place.
  [[nodiscard]] virtual std::expected<void, std::string> flush() = 0;
};

// Collects the bytes in memory; for tests and for callers that want the file
// as a buffer.
class MemoryWriter final : public ByteWriter {
 public:
  [[nodiscard]] std::expected<void, std::string> write(
      std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> flush() override { return {}; }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace halvorn::formats
