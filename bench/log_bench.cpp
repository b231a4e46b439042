// Cost of logging a 50 MB body: render_payload (text and hex forms) and the
// full receive path http_consume_logged (csrf scrape, masking, the log line).
// The wire log writes to stderr; run with 2>/dev/null.
//
// `quorvane_log_bench --paired [PAIRS]` measures each against the floor, one
// plain pass over the same bytes (memchr from line break to line break),
// alternating floor and path within this process so both see the same machine
// load, and prints the median per-pair ratio with its spread for the ASCII,
// accented and invalid UTF-8 bodies. A second, stricter floor is printed
// beside it: one memchr over the whole body for a byte it does not hold (a bare
// read of memory, without the per-line calls).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The floor: every line break found with memchr, nothing else.
std::size_t count_line_breaks(const std::string& body) {
    std::size_t count = 0;
    const char* p = body.data();
    const char* const end = p + body.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
        ++count;
        ++p;
    }
    return count;
}

// The stricter floor: one memchr call over the whole body.
std::size_t bare_read(const std::string& body) {
    return std::memchr(body.data(), '\x01', body.size()) == nullptr ? 0 : 1;
}

template <typename F>
double timed(F&& f) {
    const double start = cpu_seconds();
    f();
    return cpu_seconds() - start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(const char* what, std::vector<double> ratios, const std::vector<double>& strict) {
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double q) {
        return ratios[static_cast<std::size_t>(q * static_cast<double>(ratios.size() - 1) + 0.5)];
    };
    std::printf("%-26s ratio to the floor: median %.2fx (IQR %.2f-%.2f, min %.2f, max %.2f; %zu pairs); "
                "to a bare read: median %.2fx\n",
                what, at(0.5), at(0.25), at(0.75), ratios.front(), ratios.back(), ratios.size(), median(strict));
}

int paired(int pairs) {
    struct Case {
        const char* name;
        std::string body;
    };
    std::vector<Case> cases{{"ASCII", text_body()}, {"accented", text_body(true)}, {"invalid UTF-8", text_body()}};
    cases[2].body[cases[2].body.size() / 2] = '\xFF';
    for (const auto& c : cases) {
        std::vector<double> render;
        std::vector<double> receive;
        std::vector<double> render_strict;
        std::vector<double> receive_strict;
        std::size_t sink = 0;
        for (int i = 0; i < pairs; ++i) {
            const double floor_render = timed([&] { sink += count_line_breaks(c.body); });
            const double bare_render = timed([&] { sink += bare_read(c.body); });
            const double t_render = timed([&] {
                auto line = quorvane::dxtrade::render_payload(c.body);
                sink += line.size();
            });
            render.push_back(t_render / floor_render);
            render_strict.push_back(t_render / bare_render);
            quorvane::dxtrade::RawResponse response{200, {{"content-type", "text/html"}}, c.body};
            const double floor_receive = timed([&] { sink += count_line_breaks(c.body); });
            const double bare_receive = timed([&] { sink += bare_read(c.body); });
            // The body handed back belongs to the caller: freeing it (unmapping
            // 50 MB) happens after the clock stops. A body the call drops
            // (invalid UTF-8) is freed inside it, and counted.
            quorvane::dxtrade::Consumed consumed;
            const double t_receive = timed([&] {
                consumed = quorvane::dxtrade::http_consume_logged(std::move(response), "hunter2");
                sink += consumed.body.size();
            });
            receive.push_back(t_receive / floor_receive);
            receive_strict.push_back(t_receive / bare_receive);
        }
        benchmark::DoNotOptimize(sink);
        report((std::string(c.name) + " render").c_str(), render, render_strict);
        report((std::string(c.name) + " receive path").c_str(), receive, receive_strict);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--paired") return paired(argc >= 3 ? std::atoi(argv[2]) : 31);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
