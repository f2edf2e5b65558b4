#pragma once

// The two ways the program runs: one command from the command line, or a
// loop answering framed requests until its input ends.

#include <span>
#include <string>

#include "rawproc/backend.h"

namespace halvorn::rawproc {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitMessage = 1;
inline constexpr int kExitOutputFailed = 3;

// Standard streams of a run; tests give their own.
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Everything after the program name.
int run(std::span<const std::string> args, Backend& backend, Streams streams = {});

// Answers requests from `streams.in` until it ends (0) or an answer cannot
// be written (3).
int serve(Backend& backend, Streams streams);

}  // namespace halvorn::rawproc
