#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/texts.h"
#include "platform/platform.h"

namespace {

void write_all(std::FILE* stream, const char* text) { halvorn::platform::write_text(stream, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace halvorn::cli;
  halvorn::platform::keep_freed_memory_for_reuse();
  halvorn::platform::use_binary_standard_streams();
  std::vector<std::string> args = halvorn::platform::utf8_arguments(argc, argv);
  ParseOutcome outcome = parse_command_line(args);

  if (std::holds_alternative<ShowHelp>(outcome)) {
    write_all(stdout, texts::help_body);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(outcome)) {
    write_all(stdout, texts::version_line);
    return 0;
  }
  if (std::holds_alternative<HelpForMissingInput>(outcome)) {
    write_all(stderr, texts::help_body);
    return 2;
  }
  if (auto* f = std::get_if<Fatal>(&outcome)) return fatal(f->message);
  return run(std::get<RunOptions>(outcome));
}
