/*
 * Decides RAW by matching the lower-cased extension from lowercase_extension against its own
 * 22-entry list, so "IMG.CR2" counts and a name without an extension gives false.
 */
#include "formats/names/raw_names.h"

#include <array>

#include "formats/names/extension.h"

namespace halvorn::formats {

bool is_raw_path(std::string_view path) {
  static constexpr std::array<std::string_view, 22> kRaw = {
      "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2",
      "dng", "pef", "iiq", "3fr", "erf", "srw", "mrw", "x3f", "kdc", "mef", "mos"};
  const auto ext = lowercase_extension(path);
  if (!ext) return false;
  for (auto r : kRaw) {
    if (*ext == r) return true;
  }
  return false;
}

}  // namespace halvorn::formats
