// A child program for the process tests on Windows, where there is no
// /bin/sh: each first argument is one behaviour the tests need.
//   cat                 copies standard input to standard output until it ends
//   flood N             N bytes 'e' on standard error, "abc" on standard output, then cat
//   die TEXT CODE       TEXT and a line feed on standard error, exit status CODE
//   sleep MS            waits MS milliseconds, prints nothing
//   args ...            each further argument on its own line on standard output

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

// Passes on each piece as it comes (fread would wait for a full buffer).
void cat() {
  char buf[4096];
  int n;
  while ((n = _read(0, buf, sizeof buf)) > 0) {
    std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  halvorn::platform::use_binary_standard_streams();
  const auto args = halvorn::platform::utf8_arguments(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& what = args[1];
  if (what == "cat") {
    cat();
  } else if (what == "flood" && args.size() >= 3) {
    const std::string flood(std::stoul(args[2]), 'e');
    std::fwrite(flood.data(), 1, flood.size(), stderr);
    std::fflush(stderr);
    std::fputs("abc", stdout);
    std::fflush(stdout);
    cat();
  } else if (what == "die" && args.size() >= 4) {
    std::fprintf(stderr, "%s\n", args[2].c_str());
    std::fflush(stderr);
    return std::atoi(args[3].c_str());
  } else if (what == "sleep" && args.size() >= 3) {
    Sleep(static_cast<DWORD>(std::stoul(args[2])));
  } else if (what == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
  } else {
    return 2;
  }
  return 0;
}
