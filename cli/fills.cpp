/*
 * Fetches a broker's executions for a date range, works out the realized P&L and prints the result
 * as a table, CSV or a JSON document. run_fills checks the arguments, starts the push stream,
 * fetches the fills and hands them with the present positions to make_fills_report. The renderers
 * read that one report, so the output forms show the same figures. Realized amounts are matched to
 * fills by index, so the fills are sorted before day_record runs and must keep that order
 * afterwards.
 */
#include "fills.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "csv.h"
#include "exit_status.h"
#include "quorvane/format.h"
#include "quorvane/time_zone.h"
#include "quorvane/record_rules.h"
#include "quorvane/trading.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

// "2024-05-01 09:31:02" in US Eastern time (UTC when the zone is unknown).
std::string eastern_text(std::int64_t ms) {
    // Rounds down to whole seconds for instants before 1970 too. Division truncates toward zero,
    // so -500 ms would give second 0; the extra 1 gives -1, which is 23:59:59 of the day before.
    const std::int64_t at = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    if (const auto* zone = eastern_zone()) return fmtx::date_time(zone->to_local(at));
    return fmtx::date_time(at);
}

// The caller picks the text for a missing amount: the table shows "--" for an unknown realized P&L
// but leaves a missing commission blank.
std::string money(const std::optional<double>& v, const char* absent) {
    return v ? fmtx::fixed(*v, 2) : std::string(absent);
}

std::string shares(double q) { return fmtx::display_f64(q); }

// Wraps a plain figure in an optional so that it passes through the same json::number as the
// figures that may be missing.
json::Value num(double v) { return json::number(std::optional<double>(v)); }

const char* side_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }

// Why the realized P&L is what it is: the method, and what was held at the
// start of each traded symbol at which cost.
std::string method_lines(const FillsReport& r) {
    std::string out = "Realized P&L: FIFO over these fills, the position held at the start closed first.\n";
    // A symbol that was flat at the start gets no line. The others fall into three cases, tested
    // in this order: start cost known; cost unknown and no realized P&L; cost unknown although a
    // realized P&L exists, which means the held shares were not touched by a close.
    for (const auto& d : r.record.symbols) {
        if (d.start_quantity == 0) continue;
        if (d.start_cost)
            out += fmt::format("  {}: {} held at the start at {} (the broker's cost basis).\n", d.symbol,
                               shares(d.start_quantity), fmtx::fixed(*d.start_cost, 4));
        else if (!d.realized_pl)
            out += fmt::format("  {}: {} held at the start at a cost not known here (the position was added to, "
                               "turned or closed since): its realized P&L is not shown.\n",
                               d.symbol, shares(d.start_quantity));
        else
            out += fmt::format("  {}: {} held at the start at a cost not known here; none of it was closed.\n",
                               d.symbol, shares(d.start_quantity));
    }
    if (r.broker_day_realized)
        out += fmt::format("The broker's own realized P&L for the day: {}.\n", fmtx::fixed(*r.broker_day_realized, 2));
    return out;
}

}  // namespace

// The starting position is wound back from the present one with all of `fetched`, before any
// filter. With 100 held now, 30 bought inside the range and 20 bought after `to`, the start is 50;
// working from the range's fills alone would give 70 and a wrong FIFO result.
FillsReport make_fills_report(std::int64_t from, std::int64_t to, const std::vector<Fill>& fetched,
                              const std::vector<Position>& now, const std::vector<std::string>& symbols,
                              const Capabilities& caps) {
    FillsReport r;
    r.from = from;
    r.to = to;
    r.commissions = caps.commissions;
    r.whole_orders = caps.fills_in_orders;
    std::vector<std::string> wanted;
    for (const auto& s : symbols) wanted.push_back(to_upper(s));
    r.start = start_positions(now, fetched);
    for (const auto& f : fetched) {
        // Both ends of the range are inclusive.
        if (f.time_ms < from || f.time_ms > to) continue;
        // An empty `wanted` lets every symbol through. The comparison is exact, against the fill's
        // symbol as the broker wrote it.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), f.symbol) == wanted.end()) continue;
        r.fills.push_back(f);
    }
    // Stable, so fills of the same millisecond keep the order they were fetched in. FIFO depends
    // on that order, and day_record returns fill_realized in the order of the list it is given, so
    // the sort has to come first.
    std::stable_sort(r.fills.begin(), r.fills.end(), [](const Fill& a, const Fill& b) { return a.time_ms < b.time_ms; });
    r.record = day_record(r.fills, r.start);
    return r;
}

std::string render_fills_table(const FillsReport& r) {
    std::string out = fmt::format("{:<19}  {:<8} {:<4} {:>10} {:>12}  {:<12} {:>10} {:>12}\n", "Time (ET)", "Symbol",
                                  "Side", "Qty", "Price", "Order", "Commission", "Realized");
    // The sum of the column widths and gaps above: 96 here and 80 for the second table. Change the
    // rule together with the format strings.
    out += std::string(96, '-') + "\n";
    // Walks by index because fill_realized runs parallel to `fills`.
    for (std::size_t i = 0; i < r.fills.size(); ++i) {
        const Fill& f = r.fills[i];
        fmt::format_to(std::back_inserter(out), "{:<19}  {:<8} {:<4} {:>10} {:>12}  {:<12} {:>10} {:>12}\n",
                       f.time_unknown ? std::string("--") : eastern_text(f.time_ms), f.symbol, side_text(f.side), shares(f.quantity),
                       fmtx::fixed(f.price, 4), f.order_id.value_or("--"), money(f.commission, ""),
                       money(r.record.fill_realized[i], "--"));
    }
    out += "\n";
    out += fmt::format("{:<8} {:>10} {:>10} {:>10} {:>10} {:>14} {:>12}\n", "Symbol", "Start", "Bought", "Sold",
                       "End", "Realized P&L", "Commission");
    out += std::string(80, '-') + "\n";
    for (const auto& d : r.record.symbols)
        fmt::format_to(std::back_inserter(out), "{:<8} {:>10} {:>10} {:>10} {:>10} {:>14} {:>12}\n", d.symbol,
                       shares(d.start_quantity), shares(d.bought), shares(d.sold), shares(d.end_quantity),
                       money(d.realized_pl, "--"), money(d.commissions, ""));
    // Start and End stay blank in the total row. The sums come ready from the record and are not
    // added up again here.
    fmt::format_to(std::back_inserter(out), "{:<8} {:>10} {:>10} {:>10} {:>10} {:>14} {:>12}\n", "Total", "",
                   shares(r.record.bought), shares(r.record.sold), "", money(r.record.realized_pl, "--"),
                   money(r.record.commissions, ""));
    out += "\n" + method_lines(r);
    return out;
}

// Columns must stay in step with the header line. A missing number or an unknown time becomes an
// empty field, not the table's "--". The broker's texts go through csv_field; the side needs no
// quoting, being BUY or SELL.
std::string render_fills_csv(const FillsReport& r) {
    std::string out = "time,symbol,side,quantity,price,order_id,commission,realized_pl,fill_id\n";
    const auto number = [](const std::optional<double>& v) { return v ? fmtx::display_f64(*v) : std::string(); };
    for (std::size_t i = 0; i < r.fills.size(); ++i) {
        const Fill& f = r.fills[i];
        fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{}\n",
                       f.time_unknown ? std::string() : epoch_ms_to_iso_ms(f.time_ms),
                       csv_field(f.symbol), side_text(f.side), fmtx::display_f64(f.quantity),
                       fmtx::display_f64(f.price), csv_field(f.order_id.value_or("")), number(f.commission),
                       number(r.record.fill_realized[i]), csv_field(f.id));
    }
    return out;
}

// Quantities and prices are given as numbers, not as the rounded texts of the table. An unknown
// time is passed on as an empty optional, so the fill's time_ms is not shown as if it were real.
json::Value fills_document(const FillsReport& r) {
    json::Value doc = json::document("fills");
    doc["from"] = json::utc_time(r.from);
    doc["to"] = json::utc_time(r.to);
    doc["commissions"] = r.commissions;
    doc["perOrder"] = r.whole_orders;
    json::Value fills = json::Value::array();
    for (std::size_t i = 0; i < r.fills.size(); ++i) {
        const Fill& f = r.fills[i];
        fills.push_back(json::Value{{"id", f.id},
                         {"time", json::utc_time(f.time_unknown ? std::nullopt : std::optional(f.time_ms))},
                         {"symbol", f.symbol},
                         {"side", side_text(f.side)},
                         {"quantity", num(f.quantity)},
                         {"price", num(f.price)},
                         {"orderId", json::text(f.order_id)},
                         {"commission", json::number(f.commission)},
                         {"realizedPl", json::number(r.record.fill_realized[i])},
                         {"brokerRealizedPl", json::number(f.broker_realized_pl)},
                         {"wholeOrder", f.whole_order}});
    }
    doc["fills"] = std::move(fills);
    json::Value symbols = json::Value::array();
    for (const auto& d : r.record.symbols)
        symbols.push_back(json::Value{{"symbol", d.symbol},
                           {"startQuantity", num(d.start_quantity)},
                           {"startCost", json::number(d.start_cost)},
                           {"bought", num(d.bought)},
                           {"sold", num(d.sold)},
                           {"endQuantity", num(d.end_quantity)},
                           {"closedFromStart", num(d.closed_from_start)},
                           {"realizedPl", json::number(d.realized_pl)},
                           {"commissions", json::number(d.commissions)},
                           {"fills", d.fills}});
    doc["symbols"] = std::move(symbols);
    doc["total"] = {{"bought", num(r.record.bought)},
                    {"sold", num(r.record.sold)},
                    {"realizedPl", json::number(r.record.realized_pl)},
                    {"commissions", json::number(r.record.commissions)},
                    {"fills", r.record.fills},
                    {"leftOut", r.record.left_out}};
    doc["brokerDayRealizedPl"] = json::number(r.broker_day_realized);
    return doc;
}

// "json" is not a value of --output here: JSON is chosen through out.json(), which run_fills tests
// first. If the start of the Eastern day cannot be found, the default range starts at `now`
// itself.
std::expected<HistoryRange, std::string> check_fills_args(const FillsArgs& args, std::int64_t now) {
    if (args.output != "table" && args.output != "csv")
        return std::unexpected(fmt::format("Unknown output format '{}' (expected: table, csv)\n", args.output));
    return check_dates(args.from, args.to, eastern_day_start_at(now).value_or(now), now);
}

int run_fills(BrokerSession& session, const FillsArgs& args, const Output& out) {
    // One reading of the clock serves the default start, the default end and the fetch, so they
    // cannot disagree around midnight.
    const std::int64_t now = trading::system_now_ms();
    const auto range = check_fills_args(args, now);
    if (!range) return out.fail(ErrorKind::Usage, range.error(), kExitUsage);
    // Without --to the range ends now. The fetch below still runs to the later of `now` and `to`:
    // for a range that ended yesterday, today's fills are needed to wind the present positions
    // back, and make_fills_report then drops them from the list.
    const std::int64_t to = range->to.value_or(now);
    out.progress(fmt::format("Fills from {} to {} (ET)\n", eastern_text(range->from), eastern_text(to)));
    // Some brokers answer on the push stream (DXtrade's history): it runs
    // while the request waits; its other events are not needed here.
    auto stream = start_stream(session, out);
    if (!stream) return kExitFailure;
    drain(stream->events, [](BrokerEvent&) {});
    // Every fill since the range began, so the position held then is known.
    auto fetched = session.handle->fetch_fills(range->from, std::max(now, to));
    if (!fetched)
        return out.fail(request_failure_kind(fetched.error()),
                        fmt::format("Fills request failed: {}\n", fetched.error().display()));
    const Capabilities caps = session.handle->capabilities();
    FillsReport report = make_fills_report(range->from, to, *fetched, session.state.positions, args.symbols, caps);
    // The broker's figure is for the current day, so it is taken just when neither date was given.
    // Without metrics it stays empty and method_lines leaves its line out.
    if (!args.from && !args.to && session.state.metrics) report.broker_day_realized = session.state.metrics->day_closed_pl;

    if (report.fills.empty()) out.notice("No fills for the specified date range.\n");
    else out.progress(fmt::format("{} fills found.\n", report.fills.size()));
    if (!report.fills.empty() && !caps.commissions)
        out.notice(fmt::format("{} reports no commissions: the commission column is empty.\n", caps.display_name));
    const auto untimed = static_cast<std::size_t>(
        std::count_if(report.fills.begin(), report.fills.end(), [](const Fill& f) { return f.time_unknown; }));
    // Says nothing for a count of zero.
    const auto said = [&](std::size_t n, std::string_view why) {
        if (n > 0)
            out.notice(fmt::format("{} {} left out of the realized P&L and the totals: {}.\n", n,
                                   n == 1 ? "fill is" : "fills are", why));
    };
    said(untimed, "the broker's time of it cannot be read here (its time shows as --)");
    // left_out counts the untimed fills as well, so they are subtracted to avoid reporting them
    // twice: with 3 left out and 1 untimed, this notice says 2. The difference is unsigned and
    // relies on day_record leaving out each fill whose time is unknown.
    said(report.record.left_out - untimed,
         "the broker gave a price, quantity or commission that is not a usable number");
    if (!report.fills.empty() && caps.fills_in_orders)
        out.progress(fmt::format("{} tells fills per order: each row is one order's filled quantity at its "
                                 "average price, at its last fill.\n",
                                 caps.display_name));
    // JSON mode wins over --output. The JSON document and the CSV header are written even when
    // there are no fills, so a script gets well-formed output; an empty table is not printed.
    if (out.json()) out.document(fills_document(report));
    else if (args.output == "csv") out.data(render_fills_csv(report));
    else if (!report.fills.empty()) out.result(render_fills_table(report));
    return kExitDone;
}

}  // namespace quorvane::cli
