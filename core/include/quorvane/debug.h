// Process-wide diagnostics: the levels of diagnostic lines, the sink every
// diagnostic line of the core goes to, the time-stamped line writer, the
// optional log file and the QUORVANE_DEBUG switch. All are safe to call from any thread and never fail
// their caller. Nothing in the core writes to standard error except through
// the installed sink.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Where diagnostic lines go. A front end installs one (set_diagnostic_sink);
// until then, and after installing nullptr, StderrSink is used.
class DiagnosticSink {
public:
    enum class Line {
        Log,    // a log_always line: "[time] message\n"
        Plain,  // a to_diagnostics text: written as it is, no time stamp
    };
    virtual ~DiagnosticSink() = default;
    // Receives one finished text (a Log line ends with "\n"). Called from any
    // thread, possibly concurrently; must not fail or throw.
    virtual void write(Line kind, std::string_view text) = 0;
};

// The default sink: every text to standard error as one piece under the
// process-wide stderr lock (stdio's stderr flushed first), and Log lines then
// appended to the log file when one is set.
class StderrSink final : public DiagnosticSink {
public:
    void write(Line kind, std::string_view text) override;
};

// Installs `sink` for every later line; nullptr restores StderrSink. Lines
// being written while the sink changes go to the old or the new sink, whole.
void set_diagnostic_sink(std::shared_ptr<DiagnosticSink> sink);

// How detailed a diagnostic line is, the most detailed first.
enum class Level {
    Wire,    // the traffic itself: "[wire/...]" lines of every request, answer and frame
    Debug,   // tracing asked for with QUORVANE_DEBUG: "[state]" lines, skipped TWS messages
    Always,  // progress, notices and failures: "[connect]", "[ws/diag]", "[ibkr]", "[order]", ...
};

// True when QUORVANE_DEBUG is set to valid UTF-8 (any value, empty included).
// Read once on first use; later environment changes have no effect.
bool debug_enabled();

// Whether lines of `level` are written: Debug lines only when debug_enabled();
// Wire and Always lines in every run (the wire log is what a failed run is
// diagnosed from, so it is not opt-in).
bool diagnostic_enabled(Level level);

// Hands "[YYYY-MM-DD HH:MM:SS.mmm] {message}\n" (local time) to the sink as a
// Log line when `level` is enabled.
void log_line(Level level, std::string_view message);

// log_line(Level::Always, message).
void log_always(std::string_view message);

// Hands `text` to the sink as a Plain text when `level` is enabled (one
// piece: lines from different threads never interleave with the default sink).
void to_diagnostics(Level level, std::string_view text);

// to_diagnostics(Level::Always, text).
void to_diagnostics(std::string_view text);

// Sets or clears the log file that StderrSink appends Log lines to.
void set_log_file(std::optional<std::string> path);

// Opens `path` for appending as a private log (a front end's debug log): a
// new file is created 0600, and an existing regular file this user owns is
// made 0600 too, so a log of diagnostics is nobody else's to read. Never
// opens through a symbolic link. Returns the descriptor (close-on-exec; the
// caller owns it), or -1 with errno set.
int open_private_log(const std::string& path);

// Appends `line` to the log file when one is set (opened and closed for the
// call, created 0666 before the umask); failures are ignored. For sinks that
// keep the log file but not the terminal.
void append_to_log_file(std::string_view line);

}  // namespace quorvane
