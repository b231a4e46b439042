// The ncurses backend. Curses owns the terminal between open and close; the
// signal handlers below only set a flag (SIGINT/SIGTERM) or, on a crash,
// write the restore sequences captured at open with write(2) and reset the
// saved terminal modes with tcsetattr, both async-signal-safe, before the
// default action runs.
#include "tui/terminal.h"

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <curses.h>
#include <poll.h>
#include <termios.h>
#include <term.h>
#include <unistd.h>

#include "tui/key.h"

namespace quorvane::tui {
namespace {

// Set by on_stop and polled through stop_requested. Nothing here clears it, so a terminal opened
// after a stop request reports that request at once.
volatile std::sig_atomic_t g_stop = 0;
// Nonzero while curses holds the screen. Each restore path tests it and clears it before acting,
// so the path that gets there first does the work and later ones return.
volatile std::sig_atomic_t g_curses_active = 0;
struct termios g_saved_modes;
bool g_have_modes = false;
char g_restore[256];  // rmcup, cnorm and sgr0 of this terminal, captured at open
std::size_t g_restore_len = 0;

// Restores without calling curses, because this runs inside signal handlers. The flag drops first,
// so a second signal arriving midway does not write the sequences again.
void raw_restore() {
    if (!g_curses_active) return;
    g_curses_active = 0;
    if (g_restore_len) {
        const ssize_t n = ::write(STDOUT_FILENO, g_restore, g_restore_len);
        (void)n;
    }
    // TCSAFLUSH also discards unread input, so keys meant for the screen do not reach the shell.
    if (g_have_modes) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_modes);
}

// The first signal leaves the shutdown to the loop. Any second one, even of another kind, exits
// here: SIGINT (2) gives status 130. _exit skips the atexit handlers, which call curses.
void on_stop(int sig) {
    if (g_stop) {
        // Asked twice: the loop is not answering, so restore and leave now.
        raw_restore();
        ::_exit(128 + sig);
    }
    g_stop = 1;
}

// The signal is blocked while its handler runs, so the raised copy stays pending and takes the
// default action once this returns.
void on_crash(int sig) {
    raw_restore();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void at_exit() {
    if (g_curses_active) {
        g_curses_active = 0;
        endwin();
    }
}

// Appends one terminfo string to g_restore. Needs initscr to have loaded the terminal's
// description. An absent capability (null), a name that is no string capability (-1) or a string
// that does not fit is skipped whole, since half an escape sequence would garble the terminal.
void capture(const char* capname) {
    const char* s = tigetstr(const_cast<char*>(capname));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
    const std::size_t n = std::strlen(s);
    if (g_restore_len + n >= sizeof g_restore) return;
    std::memcpy(g_restore + g_restore_len, s, n);
    g_restore_len += n;
}

// -1 means the terminal's own colour, which init_pair accepts only after use_default_colors.
short colour_number(Colour c) {
    switch (c) {
    case Colour::Default: return -1;
    case Colour::Black: return COLOR_BLACK;
    case Colour::Red: return COLOR_RED;
    case Colour::Green: return COLOR_GREEN;
    case Colour::Yellow: return COLOR_YELLOW;
    case Colour::Blue: return COLOR_BLUE;
    case Colour::Magenta: return COLOR_MAGENTA;
    case Colour::Cyan: return COLOR_CYAN;
    case Colour::White: return COLOR_WHITE;
    }
    return -1;
}

// Returns 0 for a key with no keycode:: value, which read reports as no input. Function keys are
// consecutive from KEY_F0, so KEY_F(5) becomes keycode::f(5).
int map_keycode(int k) {
    if (k >= KEY_F(1) && k <= KEY_F(12)) return keycode::f(k - KEY_F0);
    switch (k) {
    case KEY_UP: return keycode::kUp;
    case KEY_DOWN: return keycode::kDown;
    case KEY_LEFT: return keycode::kLeft;
    case KEY_RIGHT: return keycode::kRight;
    case KEY_BTAB: return keycode::kBackTab;
    case KEY_ENTER: return keycode::kEnter;
    case KEY_BACKSPACE: return keycode::kBackspace;
    case KEY_RESIZE: return keycode::kResize;
    case KEY_PPAGE: return keycode::kPageUp;
    case KEY_NPAGE: return keycode::kPageDown;
    case KEY_HOME: return keycode::kHome;
    case KEY_END: return keycode::kEnd;
    case KEY_DC: return keycode::kDelete;
    default: return 0;
    }
}

class NcursesTerminal final : public TerminalBackend {
public:
    // Must run after initscr, since has_colors and start_color need it. Attributes are set for
    // every role, even without colour.
    explicit NcursesTerminal(const Theme& theme) {
        use_colour_ = theme.colour && has_colors();
        if (use_colour_) {
            start_color();
            use_default_colors();
        }
        for (int r = 0; r < kRoleCount; ++r) {
            const Style& s = theme.styles[static_cast<std::size_t>(r)];
            attr_t a = A_NORMAL;
            if (s.bold) a |= A_BOLD;
            if (s.reverse) a |= A_REVERSE;
            if (s.underline) a |= A_UNDERLINE;
            if (s.dim) a |= A_DIM;
            attrs_[static_cast<std::size_t>(r)] = a;
            // Pair 0 is reserved by curses for the default colours, so role r uses pair r + 1:
            // role 3 gets pair 4. draw relies on the same offset.
            if (use_colour_ && r + 1 < COLOR_PAIRS) init_pair(static_cast<short>(r + 1), colour_number(s.fg), colour_number(s.bg));
        }
    }
    ~NcursesTerminal() override {
        if (g_curses_active) {
            g_curses_active = 0;
            endwin();
        }
    }

    int width() const override { return COLS; }
    int height() const override { return LINES; }

    void draw(const Grid& grid) override {
        // Clipped to the smaller of grid and screen, so a frame built before a resize does not
        // write outside the window.
        for (int y = 0; y < grid.height() && y < LINES; ++y) {
            for (int x = 0; x < grid.width() && x < COLS; ++x) {
                const Cell& c = grid.at(y, x);
                const auto role = static_cast<std::size_t>(c.role);
                const wchar_t text[2] = {static_cast<wchar_t>(c.ch), L'\0'};
                cchar_t cc;
                setcchar(&cc, text, attrs_[role], use_colour_ ? static_cast<short>(role + 1) : 0, nullptr);
                mvwadd_wch(stdscr, y, x, &cc);  // the bottom-right cell reports ERR but is drawn
            }
        }
        wnoutrefresh(stdscr);
        doupdate();
    }

    // One poll(2) on the terminal and the wake descriptor; curses then takes
    // the input without waiting. What curses holds already (bytes it read
    // ahead, a resize it noticed) is taken first, since no poll would see it.
    // A signal ends the poll too: a resize then arrives as its key, a stop
    // request is seen by the loop.
    std::optional<int> read(int timeout_ms, int wake_fd) override {
        if (const auto held = take()) return held;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (n == 0) return std::nullopt;
        return take();
    }

    bool stop_requested() const override { return g_stop != 0; }

private:
    // One input value curses has or can read now, without waiting (an ESC
    // sequence's own delay aside).
    static std::optional<int> take() {
        wtimeout(stdscr, 0);
        wint_t ch = 0;
        const int r = wget_wch(stdscr, &ch);
        if (r == ERR) return std::nullopt;
        if (r == KEY_CODE_YES) {
            const int k = map_keycode(static_cast<int>(ch));
            if (k == 0) return std::nullopt;
            return k;
        }
        return static_cast<int>(ch);
    }

    bool use_colour_ = false;
    attr_t attrs_[kRoleCount] = {};
};

}  // namespace

std::unique_ptr<TerminalBackend> open_ncurses_terminal(const Theme& theme) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return nullptr;
    // Before initscr, so that curses handles wide characters by the user's locale.
    std::setlocale(LC_ALL, "");
    // Saved before initscr changes the modes; raw_restore puts these back.
    g_have_modes = ::tcgetattr(STDIN_FILENO, &g_saved_modes) == 0;

    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    // Installed before initscr because ncurses sets its own handlers for SIGINT and SIGTERM where
    // the default action is still in place.
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    struct sigaction crash {};
    crash.sa_handler = on_crash;
    sigemptyset(&crash.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &crash, nullptr);
    // Opening again must not register at_exit a second time.
    static bool registered = false;
    if (!registered) {
        std::atexit(at_exit);
        registered = true;
    }

    set_escdelay(25);  // keypad sequences arrive together; a lone ESC waits no longer
    if (initscr() == nullptr) return nullptr;
    g_curses_active = 1;
    // Starts afresh, so a reopened terminal does not append to the earlier sequences. They are
    // replayed in capture order: attributes off, cursor shown, then the alternate screen left.
    g_restore_len = 0;
    capture("sgr0");
    capture("cnorm");
    capture("rmcup");
    // Keys arrive without waiting for a newline, yet Ctrl-C still raises SIGINT, which on_stop
    // depends on.
    cbreak();
    noecho();
    // Enter is then read as carriage return (13), not translated to newline (10).
    nonl();
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    curs_set(0);
    return std::make_unique<NcursesTerminal>(theme);
}

}  // namespace quorvane::tui
