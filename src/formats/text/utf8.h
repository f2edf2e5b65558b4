#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorn::formats {

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by one
// U+FFFD: how paths and texts read from files are shown.
std::string lossy_utf8(std::string_view bytes);

// The code point of the valid UTF-8 sequence at text[i]; len is set to its
// length in bytes.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len);

// Valid UTF-8 text without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace halvorn::formats
