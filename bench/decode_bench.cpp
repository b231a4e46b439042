// Frame text to broker events on the frames written by make_frames.py.
// QUORVANE_BENCH_FRAMES names the directory holding orders_frame.txt and
// quotes_frame.txt (bench/run_p1.sh generates them into a temporary directory).
#include <cstdlib>
#include <fstream>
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

void frame_to_events(benchmark::State& state, const char* name) {
    const std::string text = read_frame(name);
    if (text.empty()) {
        state.SkipWithError("set QUORVANE_BENCH_FRAMES to a directory written by make_frames.py");
        return;
    }
    std::size_t events = 0;
    for (auto _ : state) {
        auto frame = quorvane::dxtrade::parse_atmosphere_frame(text);
        events = 0;
        for (auto& message : frame.messages) {
            auto converted = quorvane::dxtrade::into_broker_events(std::move(message));
            events += converted.size();
            benchmark::DoNotOptimize(converted.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["events"] = static_cast<double>(events);
}

void BM_OrdersFrame(benchmark::State& state) { frame_to_events(state, "orders_frame.txt"); }

// One ORDERS message of state.range(0) orders shaped like make_frames.py's,
// for the cost-per-size curve (expected: linear).
void BM_OrdersScaling(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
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
    const std::string text = std::to_string(json.size()) + "|" + json + "|";
    for (auto _ : state) {
        auto frame = quorvane::dxtrade::parse_atmosphere_frame(text);
        for (auto& message : frame.messages) {
            auto converted = quorvane::dxtrade::into_broker_events(std::move(message));
            benchmark::DoNotOptimize(converted.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
void BM_QuotesFrame(benchmark::State& state) { frame_to_events(state, "quotes_frame.txt"); }

}  // namespace

BENCHMARK(BM_OrdersFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuotesFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrdersScaling)->RangeMultiplier(4)->Range(250, 64000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK_MAIN();
