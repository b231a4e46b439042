#include <cstdio>
#include <cstdlib>

#include "tui/app.h"

int main(int argc, char** argv) {
    const int status = quorvane::tui::run(argc, argv, quorvane::tui::open_ncurses_terminal);
    std::fflush(stdout);
    std::fflush(stderr);
    // Broker stream threads are detached, never joined: skip static
    // destructors so nothing they use is torn down under them.
    std::_Exit(status);
}
