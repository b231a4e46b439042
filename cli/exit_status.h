// The program's exit statuses, decided here once. The table below is the one
// --help prints; the README and the manual page show the same rows.
#pragma once

namespace quorvane::cli {

enum ExitStatus : int {
    kExitDone = 0,            // the command ran (also a reported time-out or an empty result)
    kExitFailure = 1,         // a failure the program reports itself
    kExitUsage = 2,           // the command line is wrong
    kExitUnknownOutcome = 3,  // an order was sent and its outcome is unknown
};

inline constexpr const char* kExitStatusTable =
    "Exit status:\n"
    "  0  done (also a reported time-out or an empty result)\n"
    "  1  failure reported by the program\n"
    "  2  usage error\n"
    "  3  order sent, outcome unknown\n";

}  // namespace quorvane::cli
