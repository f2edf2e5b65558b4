/*
 * Runs Exiv2's process-wide setup exactly once under std::call_once; concurrent first callers wait
 * until it finishes.
 */
#include "formats/exif/exiv2.h"

#include <mutex>

namespace halvorn::formats::exif_detail {

void prepare_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::XmpParser::initialize();
  });
}

}  // namespace halvorn::formats::exif_detail
