#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::formats {

// What a file holds, as far as its extension tells.
enum class FileType : std::uint8_t { jpeg, png, tiff, bmp, psd, raw };

struct ExtensionName {
  std::string_view extension;  // lower-case, without the dot
  FileType type;
};

// Every extension halvorn reads or writes. Cameras use the 22 RAW ones.
inline constexpr std::array<ExtensionName, 29> kExtensionNames = {{
    {"jpg", FileType::jpeg}, {"jpeg", FileType::jpeg}, {"png", FileType::png},
    {"tif", FileType::tiff}, {"tiff", FileType::tiff}, {"bmp", FileType::bmp},
    {"psd", FileType::psd},  {"cr2", FileType::raw},   {"cr3", FileType::raw},
    {"crw", FileType::raw},  {"nef", FileType::raw},   {"nrw", FileType::raw},
    {"arw", FileType::raw},  {"srf", FileType::raw},   {"sr2", FileType::raw},
    {"raf", FileType::raw},  {"orf", FileType::raw},   {"rw2", FileType::raw},
    {"dng", FileType::raw},  {"pef", FileType::raw},   {"iiq", FileType::raw},
    {"3fr", FileType::raw},  {"erf", FileType::raw},   {"srw", FileType::raw},
    {"mrw", FileType::raw},  {"x3f", FileType::raw},   {"kdc", FileType::raw},
    {"mef", FileType::raw},  {"mos", FileType::raw},
}};

// The type a lower-case extension names; none for an unknown one (the
// comparison is exact, so "JPG" is unknown here).
constexpr std::optional<FileType> file_type_of_extension(std::string_view extension) {
  for (const auto& name : kExtensionNames) {
    if (name.extension == extension) return name.type;
  }
  return std::nullopt;
}

// The type a path's extension names, in any letter case; none when the path
// has no extension or an unknown one. Nothing is opened.
std::optional<FileType> file_type_of_path(std::string_view path);

// Whether a file name is a camera RAW file, by its extension alone.
bool is_raw_path(std::string_view path);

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
