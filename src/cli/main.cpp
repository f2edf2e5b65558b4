#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/texts.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// Whether the whole text reached the stream: help and version asked for on a
// full device must not report success.
bool write_all(std::FILE* stream, const char* text) {
  return halvorn::platform::write_text(stream, text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvorn::cli;
  halvorn::platform::keep_freed_memory_for_reuse();
  halvorn::platform::use_binary_standard_streams();
  // A reader that goes away (`| head`) makes writes fail instead of ending the
  // job before its picture is written.
  halvorn::platform::ignore_broken_pipe_signal();
  std::vector<std::string> args = halvorn::platform::utf8_arguments(argc, argv);
  ParseOutcome outcome = parse_command_line(args);

  if (std::holds_alternative<ShowHelp>(outcome)) {
    return write_all(stdout, texts::help_body) ? 0 : 2;
  }
  if (std::holds_alternative<ShowVersion>(outcome)) {
    return write_all(stdout, texts::version_line) ? 0 : 2;
  }
  if (std::holds_alternative<HelpForMissingInput>(outcome)) {
    (void)write_all(stderr, texts::help_body);
    return 2;
  }
  if (auto* f = std::get_if<Fatal>(&outcome)) return fatal(f->message);
  return run(std::get<RunOptions>(outcome));
}
