// Frame text to broker events on the frames written by make_frames.py.
// QUORVANE_BENCH_FRAMES names the directory holding orders_frame.txt and
// quotes_frame.txt (bench/run_p1.sh generates them into a temporary directory).
//
// `quorvane_decode_bench --serve` is the paired mode bench/paired_p1.py drives:
// it reads commands on stdin and answers each on one stdout line,
//   load NAME PATH      -> "ok BYTES"     keeps the file's text as frame NAME
//   run NAME SECONDS    -> "CPU_BPS WALL_BPS REPS"
// where `run` decodes frame NAME again and again for at least SECONDS of
// process CPU time and reports bytes per second of CPU and of wall time.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "dxtrade/decode.h"
#include "dxtrade/events.h"

namespace {

std::string read_frame(const char* name) {
    const char* dir = std::getenv("QUORVANE_BENCH_FRAMES");
    if (dir == nullptr) return {};
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Frame text to broker events; returns the number of events.
std::size_t decode_frame(const std::string& text) {
    auto frame = quorvane::dxtrade::parse_atmosphere_frame(text);
    std::size_t events = 0;
    for (auto& message : frame.messages) {
        auto converted = quorvane::dxtrade::into_broker_events(std::move(message));
        events += converted.size();
        benchmark::DoNotOptimize(converted.data());
    }
    return events;
}

// One ORDERS message of `count` orders shaped like make_frames.py's (paired_p1.py
// writes the same frames for its scaling run).
std::string orders_frame(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += R"({"account":null,"orderId":)" + std::to_string(100000 + i) + R"(,"orderCode":"OC)" +
                std::to_string(i) + R"(","version":3,"type":"LIMIT","status":"WORKING","finalStatus":false,)" +
                R"("tif":"DAY","legs":[{"instrument":"AAPL","price":187.25,"legRatio":1,"quantity":100}],)" +
                R"("instruments":{"AAPL":{"id":12345}},"orderChainId":)" + std::to_string(900000 + i) +
                R"(,"quantity":-100,"limitPrice":187.25,"averagePrice":null,"createdTime":1714572187123})";
    }
    const std::string json = R"({"type":"ORDERS","accountId":"ACC1","body":[)" + body + "]}";
    return std::to_string(json.size()) + "|" + json + "|";
}

void frame_to_events(benchmark::State& state, const char* name) {
    const std::string text = read_frame(name);
    if (text.empty()) {
        state.SkipWithError("set QUORVANE_BENCH_FRAMES to a directory written by make_frames.py");
        return;
    }
    std::size_t events = 0;
    for (auto _ : state) events = decode_frame(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["events"] = static_cast<double>(events);
}

void BM_OrdersFrame(benchmark::State& state) { frame_to_events(state, "orders_frame.txt"); }

// One ORDERS message of state.range(0) orders, for the cost-per-size curve
// (expected: linear).
void BM_OrdersScaling(benchmark::State& state) {
    const std::string text = orders_frame(static_cast<int>(state.range(0)));
    for (auto _ : state) decode_frame(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
void BM_QuotesFrame(benchmark::State& state) { frame_to_events(state, "quotes_frame.txt"); }

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int serve() {
    std::map<std::string, std::string> frames;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string name;
        words >> command >> name;
        if (command == "load") {
            std::string path;
            words >> path;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream buffer;
            buffer << in.rdbuf();
            frames[name] = buffer.str();
            std::cout << "ok " << frames[name].size() << std::endl;
        } else if (command == "run" && frames.count(name) != 0) {
            double seconds = 0;
            words >> seconds;
            const std::string& text = frames[name];
            const double cpu0 = cpu_seconds();
            const auto wall0 = std::chrono::steady_clock::now();
            std::size_t reps = 0;
            double cpu = 0;
            do {
                decode_frame(text);
                ++reps;
                cpu = cpu_seconds() - cpu0;
            } while (cpu < seconds);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            const double bytes = static_cast<double>(text.size()) * static_cast<double>(reps);
            std::cout << bytes / cpu << ' ' << bytes / wall << ' ' << reps << std::endl;
        } else {
            std::cout << "error " << line << std::endl;
        }
    }
    return 0;
}

}  // namespace

BENCHMARK(BM_OrdersFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuotesFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrdersScaling)->RangeMultiplier(4)->Range(250, 64000)->Unit(benchmark::kMillisecond)->Complexity();
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--serve") return serve();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
