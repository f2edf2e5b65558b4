// The RAW probe, through the decoder library built beside this program.
#include "fuzz/fuzz_input.h"
#include "raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvorn::fuzz::ScratchFile file(".dng");
  const auto written = file.write({data, size});
  const auto& path = written.path();
  const auto info = halvorn::raw::probe_raw_in_process(path);
  // The orientation reads the same header in a session of its own: on a file
  // the probe refused it can only repeat that refusal, and every session
  // costs a megabyte of the decoder's state, so it is asked only of files
  // the probe took, where reading the same header again must succeed.
  if (!info) return 0;
  const auto orientation = halvorn::raw::raw_orientation(path);
  halvorn::fuzz::require(orientation.has_value(), "probed, yet no orientation");
  halvorn::fuzz::require(*orientation >= 1 && *orientation <= 8, "orientation outside 1..8");
  return 0;
}
