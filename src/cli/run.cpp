#include "cli/run.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/texts.h"

namespace halvorn::cli {

int fatal(std::string_view message) {
  fmt::print(stderr, "halvorn: {}\n", message);
  std::fflush(stderr);
  return 2;
}

int run(const RunOptions& /*options*/) {
  // The stages are wired in one by one; until then a valid command line
  // must not look as if it had worked.
  return fatal(texts::stacking_unavailable);
}

}  // namespace halvorn::cli
