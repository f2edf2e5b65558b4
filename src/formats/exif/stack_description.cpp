#include "formats/exif/stack_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorn::formats {

// {fmt} prints the correctly rounded decimal of the exact binary value, exact
// ties going to the even digit; the texts rely on that.
std::string exposure_text(double x) {
  if (x < 0.1) {
    const double denominator = std::max(std::round(1.0 / x), 1.0);
    return fmt::format("1/{:.0f} s", denominator);
  }
  if (x < 1.0) return fmt::format("{:.1f} s", x);
  if (x < 90.0) return fmt::format("{:.0f} s", x);
  const double m = x / 60.0;
  if (m < 90.0) return fmt::format("{:.0f} min", m);
  double h = std::floor(m / 60.0);
  std::string minutes = fmt::format("{:.0f}", m - 60.0 * h);
  // 59.5 minutes and more round up to a whole hour.
  if (minutes == "60") {
    h += 1.0;
    minutes = "0";
  }
  return fmt::format("{:.0f} h {} min", h, minutes);
}

std::string describe_stack(std::uint64_t frames, std::optional<double> exposure_time,
                           std::string_view mode_name) {
  if (exposure_time && *exposure_time > 0.0) {
    const double t = *exposure_time;
    return fmt::format("Halvorn: {} frames x {} = {} total, {}", frames, exposure_text(t),
                       exposure_text(static_cast<double>(frames) * t), mode_name);
  }
  return fmt::format("Halvorn: {} frames, {}", frames, mode_name);
}

}  // namespace halvorn::formats
