/*
 * Keeps a capture-time text only when its UTF-8 decoding, trimmed of white space, starts with an
 * ASCII digit, and builds an exposure block only when at least one of its three values is known.
 */
#include <cstdint>

#include "formats/exif/picture_meta.h"
#include "formats/text/utf8.h"

namespace halvorn::formats {
std::optional<std::string> accept_capture_time(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '9') return std::nullopt;
  return std::string(trimmed);
}

std::optional<core::ExposureInfo> make_exposure(std::optional<std::uint32_t> iso,
                                                std::optional<float> exposure_time,
                                                std::optional<float> f_number) {
  if (!iso && !exposure_time && !f_number) return std::nullopt;
  return core::ExposureInfo{iso, exposure_time, f_number};
}

}  // namespace halvorn::formats
