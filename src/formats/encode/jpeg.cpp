#include "formats/encode/jpeg.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "formats/encode/high_bytes.h"
#include "formats/encode/picture_size.h"

namespace halvorn::formats {
namespace {

constexpr std::uint32_t kMaxJpegSide = 65535;

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjBufferDeleter {
  void operator()(unsigned char* buf) const { tjFree(buf); }
};

}  // namespace

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    int quality) {
  if (auto ok = check_sample_count(samples.size(), width, height); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (width == 0 || height == 0 || width > kMaxJpegSide || height > kMaxJpegSide) {
    return std::unexpected(
        fmt::format("jpeg cannot hold a {} x {} picture (at most {} pixels on a side)", width,
                    height, kMaxJpegSide));
  }
  quality = std::clamp(quality, 1, 100);
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;

  std::vector<std::uint8_t> rgb8(samples.size());
  reduce_to_high_bytes_parallel(samples, rgb8);

  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return std::unexpected(std::string("jpeg encoder: ") + tjGetErrorStr2(nullptr));

  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc =
      tjCompress2(tj.get(), rgb8.data(), static_cast<int>(width), 0, static_cast<int>(height),
                  TJPF_RGB, &out, &out_size, subsampling, quality, 0);
  std::unique_ptr<unsigned char, TjBufferDeleter> owned(out);
  if (rc != 0) {
    return std::unexpected(std::string("jpeg encoder: ") + tjGetErrorStr2(tj.get()));
  }
  return std::vector<std::uint8_t>(out, out + out_size);
}

}  // namespace halvorn::formats
