#pragma once

// Exiv2 0.27 still hands out std::auto_ptr; keep its deprecation warnings out
// of our build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <mutex>

namespace halvorn::formats::out_meta_detail {

// Exiv2 reports every oddity of a file on standard error; our own console
// lines are the only ones a user should see.
inline void silence_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

}  // namespace halvorn::formats::out_meta_detail
