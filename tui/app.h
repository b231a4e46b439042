// quorvane-tui start-up and its frame loop: parse the command line, load the
// configuration, connect, then draw and answer keys until `q` or a signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tui/keyboard.h"
#include "tui/terminal.h"

namespace quorvane::tui {

struct TuiArgs {
    std::optional<std::string> config;
    std::optional<std::string> broker;  // "dxtrade" or "ibkr"
    std::vector<std::string> symbols;   // upper-cased, in the order given
    bool no_agent = false;              // connect directly even when an agent serves this configuration
};

// The parsed arguments, or the exit status to leave with (0 after --help or
// --version, 2 for a usage error) with `out` / `err` holding what to print.
std::variant<TuiArgs, int> parse_args(int argc, char** argv, std::string& out, std::string& err);

// Draws and handles keys until the user quits (returns 0) or SIGINT/SIGTERM
// asks to stop (returns 130). A frame is drawn only when something changed
// or the clock moved on a second: at once after a key or a resize and, for a
// second after a key, for everything the source brings (the key's answers);
// otherwise what the source brings as it arrives, a few frames in a row, a
// steady stream held to one frame per `refresh` (FramePacer). Sleeps on the
// terminal and the source's wake_fd(), so nothing waits for a tick.
int run_screen(TerminalBackend& terminal, Keyboard& keyboard, ViewSource& source, std::chrono::milliseconds refresh);

using OpenTerminal = std::function<std::unique_ptr<TerminalBackend>(const Theme&)>;

// The whole program; returns its exit status (0, 1 for a failure it reports
// on stderr, 2 for a usage error).
int run(int argc, char** argv, const OpenTerminal& open_terminal);

}  // namespace quorvane::tui
