// What the first order of a process pays for its audit intent beyond what
// every later one pays: the id draw's start-up (a random source opened, a
// library initialised) sits in front of the first send.
//
// `quorvane_audit_bench [DIR]` writes four intents to a fresh trail in DIR (a
// temporary directory by default) and prints one line:
//   first_us=... later_us=... extra_us=...
// first_us is the first intent, later_us the median of the next three, and
// extra_us their difference. Run it as fresh processes (bench/startup_bench.py
// does) so each sample starts cold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quorvane/trading.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path(ec);
    const fs::path path = dir / ("audit-bench-" + std::to_string(::getpid()) + ".jsonl");
    quorvane::trading::AuditTrail trail(path.string());
    const quorvane::trading::Venue venue{"dxtrade", "bench", true, {}};
    double took[4] = {};
    for (int i = 0; i < 4; ++i) {
        const nlohmann::ordered_json fields{{"symbol", "AMC"}, {"quantity", i + 1}};
        const auto start = std::chrono::steady_clock::now();
        const auto id = trail.intent(venue, "buy", fields);
        const auto end = std::chrono::steady_clock::now();
        if (!id) {
            std::fprintf(stderr, "intent failed: %s\n", id.error().display().c_str());
            return 1;
        }
        took[i] = std::chrono::duration<double, std::micro>(end - start).count();
    }
    fs::remove(path, ec);
    std::sort(took + 1, took + 4);
    std::printf("first_us=%.1f later_us=%.1f extra_us=%.1f\n", took[0], took[2], took[0] - took[2]);
    return 0;
}
