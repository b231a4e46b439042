// Where the front end writes: results to standard output, progress and errors
// to standard error. Handlers write only through a Console so tests can
// capture both streams.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
    // Pushes buffered results out now (streaming output such as quote --watch).
    virtual void flush() {}
    // From now on the core's diagnostic lines no longer reach the terminal
    // (a log file still receives its lines); what is written through err()
    // still reaches stderr.
    virtual void silence_diagnostics() {}
};

// The process's own streams. stdout is flushed when the program ends;
// stderr lines go out whole under the process-wide stderr lock.
class StdConsole final : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    void flush() override;
    // Installs the core's diagnostic sink that keeps only the log file.
    void silence_diagnostics() override;
};

// Plain text that may hold outside text (symbols, statuses, reasons from the
// broker): passes it on with every control character, bidirectional mark and
// invalid byte made '?' (utf8::printable_lines), line feeds kept, so a
// broker's text can neither steer the terminal nor reorder a line. Text
// without such characters passes unchanged.
class PlainConsole final : public Console {
public:
    explicit PlainConsole(Console& raw) : raw_(raw) {}
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    void flush() override { raw_.flush(); }
    void silence_diagnostics() override { raw_.silence_diagnostics(); }

private:
    Console& raw_;
};

// Collects both streams (tests).
class CapturingConsole final : public Console {
public:
    void out(std::string_view text) override { stdout_text += text; }
    void err(std::string_view text) override { stderr_text += text; }
    std::string stdout_text;
    std::string stderr_text;
};

}  // namespace quorvane::cli
