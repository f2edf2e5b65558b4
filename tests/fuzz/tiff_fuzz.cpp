// Probe and load of TIFF files (strips, tiles, float samples).
#include "fuzz/picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvorn::fuzz::probe_and_load({data, size}, ".tif");
}
