#pragma once

#include <cstdint>

namespace halvorn::formats {

// The order is also the order in which the driver tests for it.
enum class OutputFormat : std::uint8_t { jpeg = 0, png = 1, tiff = 2, psd = 3 };

}  // namespace halvorn::formats
