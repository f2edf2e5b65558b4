// A JPEG cut into bands: the run through its entropy-coded data and the
// streams rebuilt from it. Whenever the bands give a picture, the one-pass
// decode gives the same samples.
#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/decode/jpeg_bands.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  tjhandle h = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colourspace = 0;
  // Small pictures only, so that a run stays quick.
  if (tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colourspace) != 0 ||
      width <= 0 || height <= 0 || std::size_t(width) * std::size_t(height) > (1u << 20)) {
    tjDestroy(h);
    return 0;
  }
  const std::size_t samples = std::size_t(width) * std::size_t(height) * 3;
  std::vector<std::uint16_t> banded(samples);
  if (halvorn::formats::picture_detail::decode_jpeg_bands(bytes, 3, banded.data(), false)) {
    std::vector<unsigned char> rgb(samples);
    const int rc = tjDecompress2(h, data, static_cast<unsigned long>(size), rgb.data(), width, 0,
                                 height, TJPF_RGB, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    halvorn::fuzz::require(rc == 0, "the bands decoded a picture the one-pass decode refuses");
    for (std::size_t i = 0; i < samples; ++i) {
      halvorn::fuzz::require(banded[i] == rgb[i] * 257u, "the bands differ from the one pass");
    }
  }
  tjDestroy(h);
  return 0;
}
