// The TIFF tag reader: orientation, capture time and exposure from the first
// directory and its EXIF directory, with positioned reads.
#include "formats/exif/tiff_meta.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvorn::fuzz::ScratchFile file(".tif");
  const auto written = file.write({data, size});
  const auto meta = halvorn::formats::read_tiff_meta(written.path());
  halvorn::fuzz::require(meta.orientation >= 1 && meta.orientation <= 8,
                         "orientation outside 1..8");
  return 0;
}
