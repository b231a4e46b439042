#include "console.h"

#include <cstdio>
#include <memory>

#include "quorvane/debug.h"
#include "quorvane/utf8.h"

namespace quorvane::cli {
namespace {

// The --quiet sink: time-stamped lines still reach the log file, if one is
// set; nothing reaches the terminal.
class QuietSink final : public DiagnosticSink {
public:
    void write(Line kind, std::string_view text) override {
        if (kind == Line::Log) append_to_log_file(text);
    }
};

}  // namespace

void StdConsole::out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Straight to stderr (under the lock the core's lines take), whichever sink the
// core's diagnostics go to.
void StdConsole::err(std::string_view text) { StderrSink().write(DiagnosticSink::Line::Plain, text); }

void StdConsole::silence_diagnostics() { set_diagnostic_sink(std::make_shared<QuietSink>()); }

void StdConsole::flush() { std::fflush(stdout); }

void PlainConsole::out(std::string_view text) { raw_.out(utf8::printable_lines(text)); }
void PlainConsole::err(std::string_view text) { raw_.err(utf8::printable_lines(text)); }

}  // namespace quorvane::cli
