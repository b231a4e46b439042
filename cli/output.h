// How a command speaks. Plain text is written exactly as the commands always
// wrote it, except that outside text cannot steer the terminal: every plain
// line passes through one PlainConsole. Documents and data formats (JSON, CSV)
// are written as rendered. With JSON, stdout carries only the command's one document and a
// failure becomes one error object on stderr; with quiet, progress lines are
// dropped and only outcomes and failures reach stderr. Borrows the console;
// not thread-safe (the main thread writes the command's output).
#pragma once

#include <string_view>

#include "console.h"
#include "error_kind.h"
#include "json_output.h"

namespace quorvane::cli {

struct OutputMode {
    bool json = false;   // --json
    bool quiet = false;  // --quiet
};

class Output {
public:
    // Implicit from a console: the plain, talkative mode.
    Output(Console& console, OutputMode mode = {}) : raw_(console), plain_(console), mode_(mode) {}  // NOLINT

    bool json() const { return mode_.json; }
    // The streams for handlers that write plain text only (made printable).
    Console& console() const { return plain_; }

    // A plain result on stdout; nothing with JSON (the document carries it).
    void result(std::string_view text) const;
    // A data format's text (CSV, a JSON rendering) on stdout exactly as
    // rendered: its consumers get the broker's text unchanged (CSV quotes what
    // needs quoting, JSON escapes controls). Nothing with JSON output.
    void data(std::string_view text) const;
    // The command's one document on stdout, as one line; only with JSON. A
    // command that watches a stream calls it once per update (JSON Lines).
    void document(const json::Value& doc) const;
    // A piece of a document written in parts (a large history); only with JSON.
    void document_piece(std::string_view text) const;
    // Progress and diagnostics of the front end ("Connecting to ...") on stderr; not with quiet.
    void progress(std::string_view text) const;
    // An outcome the plain run reports on stderr (a time-out, nothing found, one
    // symbol of several failed): always written.
    void notice(std::string_view text) const;
    // A failure that ends the command: the plain line on stderr, or with JSON the
    // error object whose message is that text without its final line feeds. Returns
    // `status` (exit_status.h: 1, 2 for usage, 3 for an order of unknown outcome).
    int fail(ErrorKind kind, std::string_view line, int status = 1) const;

private:
    Console& raw_;
    mutable PlainConsole plain_;
    OutputMode mode_;
};

}  // namespace quorvane::cli
