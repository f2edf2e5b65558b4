// Probe and load of BMP files.
#include "fuzz/picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halvorn::fuzz::probe_and_load({data, size}, ".bmp");
}
