#include "app.h"

#include <cstdio>
#include <cstdlib>

namespace quorvane::cli {

int run_and_exit(int, char**) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace quorvane::cli
