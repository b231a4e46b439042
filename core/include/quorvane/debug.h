// Process-wide diagnostics: a time-stamped line writer and the QUORVANE_DEBUG
// switch. Both are safe to call from any thread and never fail their caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// True when QUORVANE_DEBUG is set to valid UTF-8 (any value, empty included).
// Read once on first use; later environment changes have no effect.
bool debug_enabled();

// Writes "[YYYY-MM-DD HH:MM:SS.mmm] {message}\n" (local time) to stderr under
// the process-wide stderr lock, then appends the same line to the log file
// when one is set. Errors are ignored.
void log_always(std::string_view message);

// Writes `text` to stderr as one piece under the same lock as log_always, so
// lines from different threads never interleave.
void write_stderr(std::string_view text);

// Sets or clears the log file that log_always also appends to.
void set_log_file(std::optional<std::string> path);

}  // namespace quorvane
