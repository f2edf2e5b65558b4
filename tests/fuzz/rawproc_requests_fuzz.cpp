// The RAW helper's serve loop on arbitrary standard input: its buffered
// reading, the request framing, the decode keys and the dispatch, with a
// stand-in for the RAW library.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <string>

#include "fuzz/fuzz_input.h"
#include "raw/proc/protocol.h"
#include "rawproc/app.h"
#include "rawproc/fake_backend.h"

namespace {

namespace proto = halvorn::raw::proc;

// Requests the stand-in cannot take: "crash-test" ends the process on
// purpose, and calibration keys name files to read, which would let the
// input open any path of this machine.
bool answerable(std::span<const std::uint8_t> data) {
  halvorn::fuzz::ByteStream stream(data);
  const proto::ReadExact read = [&](std::span<std::uint8_t> out) { return stream.read(out); };
  while (const auto request = proto::read_request(read)) {
    if (!request->empty() && (*request)[0] == "crash-test") return false;
    for (const std::string& item : *request) {
      if (item == "--master" || item == "--hot") return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvorn::fuzz::require;
  if (!answerable({data, size})) return 0;
#ifdef _WIN32
  // No memory files there: a temporary file the system removes on close.
  static const int sink = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  static const std::wstring scratch = std::filesystem::temp_directory_path() /
                                      ("halvorn-fuzz-requests-" + std::to_string(::_getpid()));
  const int in = ::_wopen(scratch.c_str(),
                          _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY,
                          _S_IREAD | _S_IWRITE);
#else
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int in = ::memfd_create("halvorn-fuzz-requests", MFD_CLOEXEC);
#endif
  require(in >= 0 && sink >= 0, "no descriptors for the helper's streams");
  require(size == 0 || ::write(in, data, size) == static_cast<ssize_t>(size),
          "could not fill the request stream");
  require(::lseek(in, 0, SEEK_SET) == 0, "could not rewind the request stream");
  halvorn::rawproc::testing::FakeBackend backend;
  const int status = halvorn::rawproc::serve(backend, {in, sink, sink});
  ::close(in);
  require(status == halvorn::rawproc::kExitOk, "serving ended with a failure");
  return 0;
}
