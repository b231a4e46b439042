// The command-line front end: parse, load configuration, connect, dispatch.
#pragma once

#include "console.h"

namespace quorvane::cli {

// Runs the whole program and returns its exit status: 0 after a command ran,
// 1 for a failure it reports itself, 2 for a usage error.
int run(int argc, char** argv, Console& console);

// Runs the program and ends the process with its exit status, without running
// static destructors (stream threads may still be running; they are never joined).
[[noreturn]] void run_and_exit(int argc, char** argv);

}  // namespace quorvane::cli
