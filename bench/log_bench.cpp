// Cost of logging a 50 MB body: render_payload (text and hex forms) and the
// full receive path http_consume_logged (csrf scrape, masking, the log line).
// log_always writes to stderr; run with 2>/dev/null.
#include <string>

#include <benchmark/benchmark.h>

#include "dxtrade/http.h"

namespace {

constexpr std::size_t kBody = 50u * 1024u * 1024u;

// 50 MB of JSON lines of 68 bytes each; with `accented` every line holds a
// two-byte character (the worst case for the ASCII fast path), otherwise the
// body is all ASCII.
std::string text_body(bool accented = false) {
    std::string s;
    s.reserve(kBody);
    while (s.size() < kBody) {
        s += R"({"symbol":"EURUSD","bid":1.08421,"ask":1.08423,"note":"caf)";
        s += accented ? "\xC3\xA9" : "e!";
        s += "\"}\n";
    }
    s.resize(kBody - 1);
    s += '\n';
    return s;
}

void render_text_body(benchmark::State& state) {
    const std::string body = text_body();
    for (auto _ : state) {
        auto line = quorvane::dxtrade::render_payload(body);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(render_text_body)->Unit(benchmark::kMillisecond);

void render_accented_body(benchmark::State& state) {
    const std::string body = text_body(true);
    for (auto _ : state) {
        auto line = quorvane::dxtrade::render_payload(body);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(render_accented_body)->Unit(benchmark::kMillisecond);

void render_binary_body(benchmark::State& state) {
    std::string body = text_body();
    body[body.size() / 2] = '\xFF';  // invalid in the middle: rendered as hex
    for (auto _ : state) {
        auto line = quorvane::dxtrade::render_payload(body);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(render_binary_body)->Unit(benchmark::kMillisecond);

void consume_logged_body(benchmark::State& state) {
    const std::string body = text_body();
    for (auto _ : state) {
        state.PauseTiming();
        quorvane::dxtrade::RawResponse response{200, {{"content-type", "text/html"}}, body};
        state.ResumeTiming();
        auto consumed = quorvane::dxtrade::http_consume_logged(std::move(response), "hunter2");
        benchmark::DoNotOptimize(consumed.body.data());
    }
}
BENCHMARK(consume_logged_body)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
