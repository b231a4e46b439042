#include <cstdio>
#include <cstdlib>

#include "tui/app.h"

int main(int argc, char** argv) {
    const int status = quorvane::tui::run(argc, argv, quorvane::tui::open_ncurses_terminal);
    std::fflush(stdout);
    std::fflush(stderr);
    // The session's threads are joined by now, but a send whose outcome is
    // unknown is left to finish on its own thread: skip static destructors
    // so nothing it may still use is torn down under it.
    std::_Exit(status);
}
