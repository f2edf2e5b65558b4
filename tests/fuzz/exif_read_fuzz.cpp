// EXIF reading through the EXIF library: the camera tags carried into the
// output (any container, sniffed by content) and the capture metadata of
// JPEG and TIFF pictures. The first byte picks the container's name.
#include "core/frame/frame_info.h"
#include "formats/exif/camera_tags.h"
#include "formats/exif/picture_meta.h"
#include "fuzz/fuzz_input.h"

namespace {

using halvorn::core::InputKind;

struct Container {
  const char* extension;
  InputKind kind;
};
constexpr Container kContainers[] = {
    {".jpg", InputKind::jpeg}, {".tif", InputKind::tiff}, {".png", InputKind::png}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvorn::fuzz::ScratchFile;
  static ScratchFile files[] = {ScratchFile(kContainers[0].extension),
                                ScratchFile(kContainers[1].extension),
                                ScratchFile(kContainers[2].extension)};
  if (size == 0) return 0;
  const std::size_t pick = data[0] % std::size(kContainers);
  const auto written = files[pick].write({data + 1, size - 1});
  const auto& path = written.path();
  (void)halvorn::formats::read_camera_tags(path);
  const auto meta = halvorn::formats::read_picture_meta(path, kContainers[pick].kind);
  halvorn::fuzz::require(meta.orientation >= 1 && meta.orientation <= 8,
                         "orientation outside 1..8");
  if (meta.capture_time) {
    halvorn::fuzz::require(!meta.capture_time->empty() && (*meta.capture_time)[0] >= '0' &&
                               (*meta.capture_time)[0] <= '9',
                           "a capture time kept that does not start with a digit");
  }
  return 0;
}
