/*
 * Gathers the distinct symbols held, subscribes their quotes and applies events to the session
 * state until each has a last price or the window ends, then renders that state once as text or as
 * a document.
 */
#include "positions.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exit_status.h"
#include "json_reports.h"
#include "reports.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

// As long as `quote` waits for its symbols.
constexpr auto kQuoteWindow = std::chrono::seconds(5);

}  // namespace

int run_positions_long(BrokerSession& session, const Output& out) {
    AppState& state = session.state;
    std::set<std::string> wanted;
    for (const auto& p : state.positions)
        if (const std::string symbol = position_symbol(p); symbol != "?") wanted.insert(symbol);
    // With no position that can be named, no stream is started and the report is written at once.
    if (!wanted.empty()) {
        auto stream = start_stream(session, out);
        if (!stream) return kExitFailure;
        drain(stream->events, [&](BrokerEvent& e) { state.apply(std::move(e)); });
        const std::vector<std::string> symbols(wanted.begin(), wanted.end());
        if (auto r = session.handle->subscribe_quotes(symbols); !r)
            return out.fail(request_failure_kind(r.error()),
                            fmt::format("Quote subscription failed: {}\n", r.error().display()));
        // A position shown as "?" was not subscribed, so waiting for its price would run the
        // window to its end.
        const auto all_quoted = [&] {
            for (const auto& p : state.positions)
                if (position_symbol(p) != "?" && !last_price(state, p)) return false;
            return true;
        };
        if (!all_quoted()) {
            // The positions stay as connect found them: only quotes are taken in.
            wait_for_events(stream->events, kQuoteWindow, [&](BrokerEvent& e) {
                // Other events are dropped here, unlike those already queued when the stream
                // started, which were applied whole.
                if (std::holds_alternative<ev::PriceUpdate>(e)) state.apply(std::move(e));
                return all_quoted() ? Step::Finish : Step::Continue;
            });
        }
    }
    if (out.json()) out.document(json::positions_long_document(state));
    else out.result(render_positions_long(state));
    return kExitDone;
}

}  // namespace quorvane::cli
