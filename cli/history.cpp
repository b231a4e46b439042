/*
 * Requests past orders from the broker and prints them as a table, CSV or JSON. The orders do not
 * come back from the request itself but as events on the push stream, so both commands start the
 * stream and drain it before they send the request, then collect events for a fixed window.
 * run_order_history keeps the lists as they arrive, sorts pointers into them and writes the text
 * to a sink in pieces. run_probe_history instead prints each event as it comes in. The date checks
 * are shared with the fills command.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "csv.h"
#include "exit_status.h"
#include "json_reports.h"
#include "quorvane/format.h"
#include "quorvane/time_zone.h"
#include "quorvane/trading.h"
#include "quorvane/utf8.h"
#include "wait_loop.h"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;
// The event handlers below keep asking to continue, so a wait is not cut short when orders arrive:
// later events may bring more of them.
constexpr auto kHistoryWindow = 15s;
// The probe's "within 10s" message repeats this number in its text; change both together.
constexpr auto kProbeWindow = 10s;

}  // namespace

// Takes the calendar date of the computer's own zone and returns the start of that date in US
// Eastern time. In Los Angeles at 22:00 on May 1 it is already May 2 in New York, yet the result
// is the start of May 1. In Tokyo at 08:00 on May 2 the Eastern May 2 has not begun, so the
// Eastern day of `now`, May 1, is used.
std::int64_t today_start(std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so May 2024 arrives as 124 and 4.
    const auto local = eastern_day_start(
        {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)});
    if (local && *local <= now) return *local;
    return eastern_day_start_at(now).value_or(now);
}

namespace {

std::string opt_fixed(const OptF64& v, int precision) { return v ? fmtx::fixed(*v, precision) : ""; }


// The transaction time comes before the issue time. An order with neither gives an empty text,
// which sorts ahead of the dated ones. The view points into the order and must not outlive it.
std::string_view history_time(const Order& o) {
    if (o.transaction_time) return *o.transaction_time;
    if (o.issue_time) return *o.issue_time;
    return {};
}

}  // namespace

// Writes milliseconds just when they are not zero: 0 gives "1970-01-01 00:00:00 UTC" and 1500
// gives "1970-01-01 00:00:01.500 UTC".
std::string render_utc_instant(std::int64_t epoch_ms) {
    const auto tp = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(epoch_ms));
    // floor, not a cast, so that an instant before 1970 falls on the right day and the time of day
    // is never negative: -1 ms is 23:59:59.999 on 1969-12-31.
    const auto day = std::chrono::floor<std::chrono::days>(tp);
    const std::chrono::year_month_day ymd{day};
    // An instant outside the years -9999 to 9999 gives an empty text.
    if (!ymd.ok() || int(ymd.year()) < -9999 || int(ymd.year()) > 9999) return "";
    const std::chrono::hh_mm_ss<std::chrono::milliseconds> tod{tp - day};
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                  tod.seconds().count());
    if (tod.subseconds().count() != 0) out += fmt::format(".{:03}", tod.subseconds().count());
    return out + " UTC";
}

// Returns pointers into `batches`, which must stay alive and unchanged while the result is used.
// Times are compared as text, which is time order as long as they share one year-first layout and
// one zone. Orders with equal times keep their order of arrival.
std::vector<const Order*> history_sequence(const std::vector<std::vector<Order>>& batches) {
    std::size_t total = 0;
    for (const auto& batch : batches) total += batch.size();
    std::vector<const Order*> sequence;
    sequence.reserve(total);
    for (const auto& batch : batches)
        for (const auto& order : batch) sequence.push_back(&order);
    // Pointers, not orders, are sorted: a stable sort borrows a buffer of up to
    // as many elements again, which for orders would double a large history.
    std::stable_sort(sequence.begin(), sequence.end(),
                     [](const Order* a, const Order* b) { return history_time(*a) < history_time(*b); });
    return sequence;
}

// Swaps the orders into a single batch, so `orders` is empty when it is refilled. Each pointer's
// distance from the start of the batch is the index of the order to move. Moving an order out
// leaves its slot in place, so the remaining pointers stay valid, and each index comes up once.
void sort_history(std::vector<Order>& orders) {
    std::vector<std::vector<Order>> batches(1);
    batches[0].swap(orders);
    const auto sequence = history_sequence(batches);
    orders.reserve(sequence.size());
    for (const Order* order : sequence) orders.push_back(std::move(batches[0][order - batches[0].data()]));
}

namespace {

std::vector<const Order*> pointers_to(const std::vector<Order>& orders) {
    std::vector<const Order*> out;
    out.reserve(orders.size());
    for (const auto& o : orders) out.push_back(&o);
    return out;
}

}  // namespace

// These overloads keep the order given: sorting is the caller's step, with sort_history or
// history_sequence.
std::string render_history_json(const std::vector<Order>& orders) { return render_history_json(pointers_to(orders)); }
std::string render_history_csv(const std::vector<Order>& orders) { return render_history_csv(pointers_to(orders)); }
std::string render_history_table(const std::vector<Order>& orders) {
    return render_history_table(pointers_to(orders));
}

namespace {

// Eleven columns, in the order in which append_csv_row writes its fields.
constexpr std::string_view kCsvHeader =
    "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";

std::string table_header() {
    // The rule is as wide as the columns with their gaps, 96 characters.
    return fmt::format("{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n", "Time", "Symbol", "Side",
                       "Type", "Qty", "Limit", "Fill", "Filled", "Status") +
           std::string(96, '-') + "\n";
}

void append_csv_row(std::string& out, const Order& o) {
    // `tif` wins when both fields are present; time_in_force is the fallback.
    const std::string tif = o.tif ? *o.tif : o.time_in_force.value_or("");
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(history_time(o)),
                   csv_field(o.instrument.value_or("")), csv_field(o.side.value_or("")),
                   csv_field(o.order_type.value_or("")), csv_field(o.status.value_or("")), opt_fixed(o.quantity, 1),
                   opt_fixed(o.limit_price, 4), opt_fixed(o.average_price, 4), opt_fixed(o.filled_quantity, 1),
                   csv_field(tif), csv_field(o.order_chain_id.value_or("")));
}

void append_table_row(std::string& out, const Order& o) {
    // Keeps the first 19 characters, enough for date and time to the second:
    // "2024-05-01T09:31:02.123Z" becomes "2024-05-01T09:31:02".
    const std::string time =
        o.transaction_time || o.issue_time ? std::string(utf8::prefix(history_time(o), 19)) : std::string("--");
    const auto or_dashes = [](const OptF64& v, int p) { return v ? fmtx::fixed(*v, p) : std::string("--"); };
    // A missing quantity prints as 0.0, while missing prices and a missing filled quantity print
    // as "--" and missing texts as "?".
    fmt::format_to(std::back_inserter(out), "{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n", time,
                   o.instrument.value_or("?"), o.side.value_or("?"), o.order_type.value_or("?"),
                   fmtx::fixed(o.quantity.value_or(0), 1), or_dashes(o.limit_price, 2), or_dashes(o.average_price, 2),
                   or_dashes(o.filled_quantity, 1), o.status.value_or("?"));
}

// One element of the pretty-printed array: the order's own two-space dump,
// indented one level. JSON strings hold no raw line breaks, so every "\n" in
// the dump is a line of the layout.
void append_json_element(std::string& out, const Order& o, bool first) {
    // The separator goes before each element but the first, so no comma is left after the last
    // one.
    out += first ? "  " : ",\n  ";
    // The `replace` handler puts U+FFFD in place of invalid UTF-8 in the broker's texts; the
    // default handler would throw and end the output midway.
    for (char c : order_to_json(o).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {
        out += c;
        if (c == '\n') out += "  ";
    }
}

// The rendering in `output`'s format, handed to `sink` in pieces of about
// 64 KiB so that the text of a large history never exists whole.
void write_history(const std::vector<const Order*>& orders, std::string_view output,
                   const std::function<void(std::string_view)>& sink) {
    // The size is tested after a whole order has been added, so a piece can run past this by up to
    // one order, and an order is never split between two pieces.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out;
    const bool json = output == "json";
    const bool csv = output == "csv";
    // No orders give "[]" and a line break; otherwise the bracket opens a line of its own and is
    // closed after the loop. Any format other than json and csv is drawn as the table.
    if (json) out = orders.empty() ? "[]" : "[\n";
    else if (csv) out = kCsvHeader;
    else out = table_header();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (json) append_json_element(out, *orders[i], i == 0);
        else if (csv) append_csv_row(out, *orders[i]);
        else append_table_row(out, *orders[i]);
        if (out.size() >= kPiece) {
            // The sink gets a view of `out`, which is cleared right after, so it must use or copy
            // the text before it returns.
            sink(out);
            out.clear();
        }
    }
    if (json) out += orders.empty() ? "\n" : "\n]\n";
    // Hands over what is left. For CSV and the table this can be an empty piece, when the last
    // order has just filled one.
    sink(out);
}

std::string render_whole(const std::vector<const Order*>& orders, std::string_view output) {
    std::string text;
    write_history(orders, output, [&](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace

std::string render_history_json(const std::vector<const Order*>& orders) { return render_whole(orders, "json"); }
std::string render_history_csv(const std::vector<const Order*>& orders) { return render_whole(orders, "csv"); }
std::string render_history_table(const std::vector<const Order*>& orders) { return render_whole(orders, "table"); }

namespace {

// The order-history document, written in pieces like the other formats: the
// head's members, then "orders" holding each order in its JSON form.
void write_history_document(json::Value head, const std::vector<const Order*>& orders,
                            const std::function<void(std::string_view)>& sink) {
    constexpr std::size_t kPiece = 64 * 1024;
    // The head must be an object with at least one member, because a comma follows it. A line
    // {"a":1} loses its closing brace and goes on as {"a":1,"orders":[ until the end is written
    // below.
    std::string out = json::line(head);
    out.resize(out.size() - 2);  // the closing "}\n"; the orders follow as the last member
    out += ",\"orders\":[";
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (i) out += ',';
        out += json::order_json(*orders[i]).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (out.size() >= kPiece) {
            sink(out);
            out.clear();
        }
    }
    out += "]}\n";
    sink(out);
}

}  // namespace

std::expected<HistoryRange, std::string> check_history_args(const HistoryArgs& args) {
    if (args.output != "table" && args.output != "csv" && args.output != "json")
        return std::unexpected(
            fmt::format("Unknown output format '{}' (expected: table, csv, json)\n", args.output));
    // The same reading of the clock gives the default start and the default end, so the start is
    // not later than the end.
    const std::int64_t now = trading::system_now_ms();
    return check_dates(args.from, args.to, today_start(now), now);
}

// `day_start` is used when `from` is missing, and `now` stands for the end when `to` is missing.
// The messages end in a line break and are ready to print.
std::expected<HistoryRange, std::string> check_dates(const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to, std::int64_t day_start,
                                                     std::int64_t now) {
    HistoryRange range;
    if (!from) {
        range.from = day_start;
    } else {
        const auto date = parse_date(*from);
        if (!date)
            return std::unexpected(fmt::format("Invalid date '{}': {} (expected YYYY-MM-DD)\n", *from, date.error()));
        const auto midnight = eastern_day_start(*date);
        if (!midnight) return std::unexpected(fmt::format("Failed to convert date '{}' to ET\n", *from));
        range.from = *midnight;
    }
    if (to) {
        const auto date = parse_date(*to);
        if (!date) return std::unexpected(fmt::format("Invalid date '{}': {}\n", *to, date.error()));
        // The range runs to the end of the day named, so the same date for both ends covers that
        // one day.
        range.to = eastern_day_end(*date);
    }
    const std::int64_t end = range.to.value_or(now);
    // A start date of tomorrow without an end date is refused here as well, since the range would
    // end now. With neither date given the caller's defaults are taken unchecked.
    if ((from || to) && end < range.from)
        return std::unexpected(fmt::format("Invalid date range: it ends at {}, before it starts at {}\n",
                                           render_utc_instant(end), render_utc_instant(range.from)));
    return range;
}

int run_order_history(BrokerSession& session, const HistoryArgs& args, const Output& out) {
    const auto range = check_history_args(args);
    if (!range) return out.fail(ErrorKind::Usage, range.error(), kExitUsage);
    // The account is switched before the stream is started and the request sent, and a failed
    // switch ends the run, so another account's history is not shown in its place.
    if (args.account) {
        if (auto r = session.handle->switch_account(*args.account); !r)
            return out.fail(request_failure_kind(r.error()), fmt::format("Failed to switch to account {}: {}\n",
                                                                         *args.account, r.error().display()));
        out.progress(fmt::format("Switched to account {}\n", *args.account));
    }
    const std::int64_t from = range->from;
    const std::int64_t to = range->to.value_or(trading::system_now_ms());

    out.progress(fmt::format("Requesting order history: {} to {} (ET)\n", render_utc_instant(from),
                             render_utc_instant(to)));

    auto stream = start_stream(session, out);
    if (!stream) return kExitFailure;
    // Throws away events already waiting, so that the collecting below starts with what arrives
    // from here on.
    drain(stream->events, [](BrokerEvent&) {});
    // Success means that the request was taken; the orders follow on the stream.
    if (auto r = session.handle->request_order_history(from, to); !r)
        return out.fail(request_failure_kind(r.error()), fmt::format("Request failed: {}\n", r.error().display()));
    // Each event's list is kept as it came and the output walks a sorted list
    // of pointers into them: no order is copied or moved, so a large history
    // costs its orders once. The stream also pushes the account's current
    // orders: an order whose time lies outside the range is left out.
    std::vector<std::vector<Order>> batches;
    std::size_t outside = 0;
    const WaitEnd end = wait_for_events(stream->events, kHistoryWindow, [&](BrokerEvent& event) {
        if (auto* orders = std::get_if<ev::Orders>(&event)) {
            // Both ends are inclusive. An order whose time is missing or cannot be read is kept,
            // since it cannot be shown to lie outside the range.
            outside += std::erase_if(orders->orders, [&](const Order& o) {
                const auto at = parse_instant_ms(history_time(o));
                return at && (*at < from || *at > to);
            });
            // Lists left empty by the filter are not stored.
            if (!orders->orders.empty()) batches.push_back(std::move(orders->orders));
        }
        return Step::Continue;
    });
    // Built after the wait has ended: from here on `batches` must not change, as `collected`
    // points into it.
    const std::vector<const Order*> collected = history_sequence(batches);
    if (outside > 0) out.progress(fmt::format("{} orders outside the requested range left out.\n", outside));

    if (collected.empty()) out.notice("No orders found for the specified date range.\n");
    else out.progress(fmt::format("{} orders found.\n", collected.size()));
    // JSON mode writes its document even without orders, with an empty "orders" list; the other
    // forms print just the notice then. waitEnd tells a script how the collecting ended.
    if (out.json()) {
        json::Value head = json::document("order-history");
        head["from"] = json::utc_time(from);
        head["to"] = json::utc_time(to);
        head["waitEnd"] = wait_end_name(end);
        write_history_document(std::move(head), collected, [&](std::string_view piece) { out.document_piece(piece); });
    } else if (!collected.empty()) {
        // The table is plain text for a terminal; CSV and JSON are data formats
        // whose consumers get the broker's text as it came.
        const bool data = args.output == "csv" || args.output == "json";
        write_history(collected, args.output, [&](std::string_view piece) {
            if (data) out.data(piece);
            else out.result(piece);
        });
    }
    return kExitDone;
}

int run_probe_history(BrokerSession& session, const Output& out) {
    const auto& known = session.state.orders;
    out.progress(fmt::format("Orders from WS handshake: {}\n", known.size()));
    for (const auto& o : known)
        out.progress(fmt::format("  [handshake] {} {} chain={}\n", o.instrument.value_or("?"), o.status.value_or("?"),
                                 o.order_chain_id.value_or("?")));

    auto stream = start_stream(session, out);
    if (!stream) return kExitFailure;
    // Events that came before the request are reported apart from the answer and do not enter the
    // total.
    drain(stream->events, [&](BrokerEvent& event) {
        if (auto* orders = std::get_if<ev::Orders>(&event))
            out.progress(fmt::format("[pre-POST ws] got {} orders\n", orders->orders.size()));
    });

    const std::int64_t to = trading::system_now_ms();
    const std::int64_t from = today_start(to);

    // The UTC text stays when the Eastern zone is not available; otherwise it is replaced by
    // Eastern time with the zone's abbreviation.
    std::string from_text = render_utc_instant(from);
    if (const auto* zone = eastern_zone()) {
        const std::int64_t at = from / 1000;
        from_text = fmtx::date_time(zone->to_local(at)) + " " + std::string(zone->at(at).abbreviation);
    }
    const std::time_t now_t = static_cast<std::time_t>(to / 1000);
    std::tm local_tm{};
    localtime_r(&now_t, &local_tm);
    char local_buf[64];
    std::strftime(local_buf, sizeof local_buf, "%Y-%m-%d %H:%M:%S", &local_tm);
    // Seconds east of UTC, negative to the west. The sign is written on its own and the digits
    // come from the absolute value: -12600 gives "-03:30", and an offset of less than an hour,
    // such as -1800, keeps its minus as "-00:30".
    const long offset = local_tm.tm_gmtoff;
    const std::string now_text = fmt::format("{}.{:03} {}{:02}:{:02}", local_buf, to % 1000, offset < 0 ? '-' : '+',
                                             std::labs(offset) / 3600, (std::labs(offset) % 3600) / 60);
    out.progress(fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})\n", from, to, from_text,
                             now_text));

    if (auto r = session.handle->request_order_history(from, to); !r)
        return out.fail(request_failure_kind(r.error()), fmt::format("POST failed: {}\n", r.error().display()));
    out.progress("POST sent, listening for WS response...\n");
    std::size_t total = 0;
    json::Value events = json::Value::array();
    const auto end = wait_for_events(stream->events, kProbeWindow, [&](BrokerEvent& event) {
        if (auto* orders = std::get_if<ev::Orders>(&event)) {
            // Counts orders, not events, and does not filter by time or remove repeats, so an
            // order pushed twice counts twice.
            total += orders->orders.size();
            out.result(fmt::format("=== ORDERS event: account={} count={} ===\n", orders->account_id,
                                   orders->orders.size()));
            for (const auto& o : orders->orders)
                out.data(order_to_json(o).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                         "\n");
            // The events are kept for the document in JSON mode alone; otherwise each is printed
            // and dropped.
            if (out.json()) events.push_back({{"accountId", orders->account_id}, {"orders", json::orders_json(orders->orders)}});
        } else {
            // The number is the position of the event's type in the BrokerEvent variant, so it
            // shifts when types are added or reordered there.
            out.progress(fmt::format("[ws] other event: Discriminant({})\n", event.index()));
        }
        return Step::Continue;
    });
    // A closed stream is told apart from a window that ran out, because a missing answer then has
    // another cause.
    if (end == WaitEnd::Closed) out.notice("[ws] disconnected\n");
    if (total == 0) out.result("No ORDERS events received within 10s after POST.\n");
    else out.result(fmt::format("Total orders received: {}\n", total));

    json::Value doc = json::document("probe-history");
    doc["from"] = json::utc_time(from);
    doc["to"] = json::utc_time(to);
    doc["waitEnd"] = wait_end_name(end);
    doc["orderCount"] = total;
    doc["events"] = std::move(events);
    out.document(doc);
    return kExitDone;
}

}  // namespace quorvane::cli
