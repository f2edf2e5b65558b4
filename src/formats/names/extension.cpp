/*
 * Splits path text by hand into last component, extension and parent folder, with no file system
 * access. trim_tail first drops trailing separators and "." parts, and file_type_of_path and
 * is_raw_path feed the lower-cased extension into the exact-match table lookup.
 */
#include "formats/names/extension.h"

#include <cstdint>

#include "formats/text/utf8.h"

namespace halvorn::formats {
namespace {

#ifdef _WIN32
// Windows takes either slash between the parts of a path.
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

bool is_sep(char c) { return kSeparators.find(c) != std::string_view::npos; }

// Strips trailing separators and "." components, which name no file.
std::string_view trim_tail(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && is_sep(path.back())) path.remove_suffix(1);
    // A trailing "/." loses its dot and the loop then strips the slash left behind: "a/b/./"
    // becomes "a/b/.", then "a/b/", then "a/b".
    if (path.size() >= 2 && path.back() == '.' && is_sep(path[path.size() - 2])) {
      path.remove_suffix(1);
      continue;
    }
    // A lone "." or "./" ends here as empty, since it names the current folder, not a file.
    if (path == ".") return {};
    return path;
  }
}

}  // namespace

std::string_view last_component(std::string_view path) {
  path = trim_tail(path);
  if (path.empty() || (path.size() == 1 && is_sep(path[0]))) return {};
  const auto slash = path.find_last_of(kSeparators);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> lowercase_extension(std::string_view path) {
  const auto name = last_component(path);
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden name such as ".bashrc", not an extension; a name ending in "."
  // gives an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  std::string out(ext);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string parent_folder(std::string_view path) {
  path = trim_tail(path);
  if (path.empty()) return {};
  if (path.size() == 1 && is_sep(path[0])) return {};  // the root has no parent
  const auto slash = path.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return {};
  auto parent = path.substr(0, slash);
  while (parent.size() > 1 && is_sep(parent.back())) parent.remove_suffix(1);
  // A path like "/a" splits at index 0, which leaves only the root.
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::optional<FileType> file_type_of_path(std::string_view path) {
  const auto ext = lowercase_extension(path);
  if (!ext) return std::nullopt;
  return file_type_of_extension(*ext);
}

bool is_raw_path(std::string_view path) { return file_type_of_path(path) == FileType::raw; }

}  // namespace halvorn::formats
