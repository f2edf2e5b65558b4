#include "cli/run.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/texts.h"

namespace halvorn::cli {

int fatal(std::string_view message) {
  write_stderr(fmt::format("halvorn: {}\n", message));
  return 2;
}

int run(const RunOptions& o) {
  auto list = build_input_list(o.inputs);
  if (!list) return fatal(list.error());
  auto probed = probe_all(*list, o.use_helper());
  if (!probed) return fatal(probed.error());
  // The later stages are wired in one by one; until then a valid command
  // line must not look as if it had worked.
  return fatal(texts::stacking_unavailable);
}

}  // namespace halvorn::cli
