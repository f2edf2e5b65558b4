#pragma once

// The one door to Exiv2: its header without the deprecation noise, and the
// process-wide set-up every caller needs before touching it.

// Exiv2 0.27 still hands out std::auto_ptr; keep its deprecation warnings out
// of our build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

namespace halvorn::formats::exif_detail {

// Mutes Exiv2's own messages (standard error carries only the stacker's
// lines) and sets up its XMP toolkit, which must happen once before several
// threads use it. Cheap after the first call.
void prepare_exiv2();

}  // namespace halvorn::formats::exif_detail
