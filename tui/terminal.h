// The terminal the screen runs on. TerminalBackend is the seam the run loop
// uses; NcursesTerminal is the real one. Opening it installs handlers that
// restore the terminal on SIGINT/SIGTERM (a clean stop of the loop), on a
// crash signal (raw restore sequences written with async-signal-safe calls,
// then the default action) and at exit.
#pragma once

#include <memory>
#include <optional>

#include "tui/grid.h"
#include "tui/theme.h"

namespace quorvane::tui {

class TerminalBackend {
public:
    virtual ~TerminalBackend() = default;
    // Current size in columns and rows.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Copies a whole frame to the screen with one refresh.
    virtual void draw(const Grid& grid) = 0;
    // Waits up to `timeout_ms` for one input value: a code point, a byte, or
    // a keycode:: value (keycode::kResize after a size change). Empty on
    // time-out, and as soon as `wake_fd` (a descriptor of the data's, -1 for
    // none) is readable, so new data is taken in the moment it exists. The
    // descriptor is only waited on, never read.
    virtual std::optional<int> read(int timeout_ms, int wake_fd) = 0;
    // True once SIGINT or SIGTERM asked the program to stop.
    virtual bool stop_requested() const = 0;
};

// Opens the terminal in full-screen mode; null when stdin/stdout is no
// terminal or curses cannot start. Closing (destruction) restores it.
std::unique_ptr<TerminalBackend> open_ncurses_terminal(const Theme& theme);

}  // namespace quorvane::tui
