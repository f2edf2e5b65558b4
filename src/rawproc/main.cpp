// halvorn-rawproc: decodes RAW files for the stacker in a process of its
// own, so that a file that crashes the decoder library costs one request.

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "rawproc/app.h"

int main(int argc, char** argv) {
  // A closed pipe must show as a failed write (exit 3), not end us silently.
  halvorn::platform::ignore_broken_pipe_signal();
  // A serving helper decodes frame after frame of the same size: keep the
  // freed buffers for the next one instead of faulting fresh pages in.
  halvorn::platform::keep_freed_memory_for_reuse();
  // Requests and answers are binary.
  halvorn::platform::use_binary_standard_streams();
  std::vector<std::string> args = halvorn::platform::utf8_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return halvorn::rawproc::run(args, halvorn::rawproc::library_backend());
}
