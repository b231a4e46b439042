#include "console.h"

#include <cstdio>

#include "quorvane/debug.h"

namespace quorvane::cli {

void StdConsole::out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void StdConsole::err(std::string_view text) { write_stderr(text); }

void StdConsole::flush() { std::fflush(stdout); }

}  // namespace quorvane::cli
