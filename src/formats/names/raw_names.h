#pragma once

#include <string_view>

namespace halvorn::formats {

// Whether a file name is a camera RAW file, by its extension alone (nothing
// is opened): one of the 22 three-letter extensions cameras use.
bool is_raw_path(std::string_view path);

}  // namespace halvorn::formats
