// Fuzz entry for every reader of bytes that come from a pipe or a file:
// requests, answer payloads and both calibration files. The first byte
// picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.h"
#include "raw/proc/protocol.h"

namespace {

namespace proto = halvorn::raw::proc;

void read_requests(std::span<const std::uint8_t> data) {
  halvorn::fuzz::ByteStream stream(data);
  const proto::ReadExact read = [&](std::span<std::uint8_t> out) { return stream.read(out); };
  while (proto::read_request(read)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      read_requests(in);
      break;
    case 1:
      (void)proto::read_alive(in);
      break;
    case 2:
      (void)proto::read_probe(in, "fuzz");
      break;
    case 3:
      (void)proto::read_orientation(in);
      break;
    case 4:
      (void)proto::read_layout(in);
      break;
    case 5:
      (void)proto::read_mosaic(in);
      break;
    case 6:
      (void)proto::read_preview(in);
      break;
    case 7:
      (void)proto::read_decode(in);
      break;
    case 8:
      (void)proto::read_master_dark(in);
      break;
    case 9:
      (void)proto::read_hot_map(in);
      break;
  }
  return 0;
}
