#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvorn::formats {

// Extension of the last component of a path, ASCII letters lower-cased:
// the text after the last "." of the component, where that "." is not the
// component's first character. A path without a last component, "..",
// and an extension that is not valid UTF-8 have none.
std::optional<std::string> lowercase_extension(std::string_view path);

// Last component of a path (trailing separators and "." components skipped);
// empty when there is none.
std::string_view last_component(std::string_view path);

// Parent folder of a path as text, "" when the path has no folder part.
std::string parent_folder(std::string_view path);

}  // namespace halvorn::formats
