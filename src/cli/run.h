#pragma once

#include "cli/options.h"

namespace halvorn::cli {

// Runs one stacking job with checked options; returns the exit status.
int run(const RunOptions& options);

// Prints "halvorn: {message}\n" on standard error and returns status 2.
int fatal(std::string_view message);

}  // namespace halvorn::cli
