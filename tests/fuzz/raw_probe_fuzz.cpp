// The RAW probe, through the decoder library built beside this program.
#include "fuzz/fuzz_input.h"
#include "raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvorn::fuzz::ScratchFile file(".dng");
  const auto written = file.write({data, size});
  const auto& path = written.path();
  (void)halvorn::raw::probe_raw_in_process(path);
  const auto orientation = halvorn::raw::raw_orientation(path);
  if (orientation) {
    halvorn::fuzz::require(*orientation >= 1 && *orientation <= 8, "orientation outside 1..8");
  }
  return 0;
}
