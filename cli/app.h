// The command-line front end: parse, load configuration, connect, dispatch.
#pragma once

namespace quorvane::cli {

// Runs the program and ends the process with its exit status, without running
// static destructors (stream threads may still be running; they are never joined).
[[noreturn]] int run_and_exit(int argc, char** argv);

}  // namespace quorvane::cli
