// The floor of a RAW whole run: LibRaw opens and unpacks every file, one
// after another in one process, and nothing more. No stacker can skip this
// work; everything it does beyond it (scaling, demosaicing, colour, the
// fold) is its own cost.
//
//   raw_unpack_floor FILE...

#include <libraw/libraw.h>
#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: raw_unpack_floor FILE...\n");
    return 2;
  }
  // The allocator keeps freed blocks for the next file, as halvorn's
  // programs set it, so that the floor pays for unpacking and not for
  // faulting in fresh pages (HALVORN_FLOOR_FRESH_PAGES=1: glibc's defaults).
  if (const char* fresh = std::getenv("HALVORN_FLOOR_FRESH_PAGES"); !fresh || *fresh != '1') {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
  // One processor object for the whole run, as a program decoding a series
  // would keep it; recycle() frees each file's buffers.
  auto lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  unsigned long long checksum = 0;
  for (int i = 1; i < argc; ++i) {
    if (lr->open_file(argv[i]) != LIBRAW_SUCCESS || lr->unpack() != LIBRAW_SUCCESS) {
      std::fprintf(stderr, "raw_unpack_floor: cannot unpack %s\n", argv[i]);
      return 1;
    }
    // Read one sample so the unpack cannot be skipped as unused.
    if (lr->imgdata.rawdata.raw_image) checksum += lr->imgdata.rawdata.raw_image[0];
    lr->recycle();
  }
  std::printf("%llu\n", checksum);
  return 0;
}
