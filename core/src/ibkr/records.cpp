/*
 * Turns TWS executions, commission reports and completed orders into the program's fills and
 * orders. For a request's answer, latest_executions() first reduces corrected executions to their
 * newest version; fills_from_executions() then attaches commissions and filters by account and
 * time, while orders_from_history() sums executions by permanent id and joins them to the
 * completed orders. LiveFills does the same job for messages that arrive one at a time and
 * remembers recent fills until their commission comes. All paths build a fill through
 * fill_from_execution() and read times through parse_tws_time().
 */
#include "ibkr/records.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>

#include "ibkr/convert.h"
#include "quorvane/record_rules.h"
#include "quorvane/time_zone.h"

namespace quorvane::ibkr {
namespace {

// False for empty text, so a missing field is not taken for zero.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that digits() has accepted. It has no overflow check; the callers pass at most four
// characters.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// The zones TWS names by abbreviation; everything else is looked up by name.
const tz::Zone* zone_named(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kAbbreviations[] = {
        {"EST", "America/New_York"}, {"EDT", "America/New_York"}, {"ET", "America/New_York"},
        {"CST", "America/Chicago"},  {"CDT", "America/Chicago"},  {"MST", "America/Denver"},
        {"MDT", "America/Denver"},   {"PST", "America/Los_Angeles"}, {"PDT", "America/Los_Angeles"},
        {"UTC", "Etc/UTC"},          {"GMT", "Etc/UTC"},
    };
    std::string full(name);
    for (const auto& [abbreviation, zone] : kAbbreviations)
        if (abbreviation == name) full = zone;
    // May yield null for an unknown name, which parse_tws_time() reports as an unreadable time.
    return tz::locate(full);
}

// The machine's zone, looked up once: every execution without a zone asks.
const tz::Zone* local_zone() {
    static const tz::Zone* const zone = tz::current();
    return zone ? zone : eastern_zone();
}

// The executions of an answer, one per key: a correction replaces what it corrects.
std::vector<const tws::Execution*> latest_executions(const tws::Executions& answer) {
    std::map<std::string, const tws::Execution*> by_key;
    std::vector<std::string> order;
    for (const auto& e : answer.executions) {
        const std::string key = execution_key(e.exec_id);
        auto [it, fresh] = by_key.try_emplace(key, &e);
        // The order vector keeps the sequence of first appearance, which the map, sorted by key,
        // would lose.
        if (fresh) order.push_back(key);
        else if (e.exec_id > it->second->exec_id) it->second = &e;
    }
    std::vector<const tws::Execution*> out;
    for (const auto& key : order) out.push_back(by_key[key]);
    return out;
}

// Running totals of one order's executions. The value is the sum of shares times price, from which
// apply_fills() derives the average.
struct Filled {
    double quantity = 0;
    double value = 0;
    std::optional<std::int64_t> last_ms;
    std::int64_t order_id = 0;
};

void add(Filled& f, const tws::Execution& e) {
    const double shares = e.shares.value_or(0);
    f.quantity += shares;
    f.value += shares * e.price;
    // Keeps the latest readable time, whatever order the executions come in; an unreadable one
    // still counts towards quantity and value.
    if (const auto at = parse_tws_time(e.time); at && (!f.last_ms || *at > *f.last_ms)) f.last_ms = at;
    if (e.order_id > 0) f.order_id = e.order_id;
}

void apply_fills(Order& o, const Filled& f) {
    // Weighted average rounded to six decimals: 100 at 10.00 and 200 at 10.01 give 3002 / 300,
    // stored as 10.006667. The check also avoids dividing by zero.
    if (f.quantity > 0) o.average_price = std::round(f.value / f.quantity * 1e6) / 1e6;
    if (f.last_ms) {
        o.last_fill_time = f.last_ms;
        o.transaction_time = epoch_ms_to_iso_ms(*f.last_ms);
    }
}

// A blank account on either side matches, so records are dropped only when both are known and
// differ.
bool of_account(const std::string& order_account, const std::string& account) {
    return account.empty() || order_account.empty() || order_account == account;
}

}  // namespace

std::optional<std::int64_t> parse_tws_time(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Seventeen characters are the shortest full form: eight for the date, one separator, eight
    // for the time.
    if (text.size() < 17 || !digits(text.substr(0, 8))) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year{number(text.substr(0, 4))},
                                          std::chrono::month{static_cast<unsigned>(number(text.substr(4, 2)))},
                                          std::chrono::day{static_cast<unsigned>(number(text.substr(6, 2)))}};
    // Rejects dates the calendar lacks, such as 20230229.
    if (!day.ok()) return std::nullopt;
    const char separator = text[8];
    std::string_view rest = text.substr(9);
    if (separator == ' ')
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    else if (separator != '-')
        return std::nullopt;
    if (rest.size() < 8 || rest[2] != ':' || rest[5] != ':' || !digits(rest.substr(0, 2)) ||
        !digits(rest.substr(3, 2)) || !digits(rest.substr(6, 2)))
        return std::nullopt;
    const int h = number(rest.substr(0, 2)), m = number(rest.substr(3, 2)), s = number(rest.substr(6, 2));
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (h > 23 || m > 59 || s > 60) return std::nullopt;
    // Seconds since the epoch as if the clock time were UTC; the zone is applied further down.
    const std::int64_t local = std::int64_t{std::chrono::sys_days(day).time_since_epoch().count()} * 86400 +
                               h * 3600 + m * 60 + s;
    std::string_view zone_text = rest.substr(8);
    if (separator == '-') {
        if (!zone_text.empty()) return std::nullopt;
        // The dash form is UTC and takes no zone: "20240102-15:04:05" is day 19724 plus 54245
        // seconds, giving 1704207845000.
        return local * 1000;
    }
    if (!zone_text.empty() && zone_text.front() != ' ') return std::nullopt;
    while (!zone_text.empty() && zone_text.front() == ' ') zone_text.remove_prefix(1);
    const tz::Zone* zone = zone_text.empty() ? local_zone() : zone_named(zone_text);
    if (!zone) return std::nullopt;
    // An ambiguous time is the earlier instant; one that does not exist, the transition's.
    return zone->to_utc_earliest(local) * 1000;
}

// Cuts the last dotted part, which numbers the revisions of an execution: "a.b.01" and "a.b.02"
// share the key "a.b". An id without a dot is its own key.
std::string execution_key(std::string_view exec_id) {
    const auto dot = exec_id.rfind('.');
    return std::string(dot == std::string_view::npos ? exec_id : exec_id.substr(0, dot));
}

std::optional<Fill> fill_from_execution(const tws::Execution& e, const tws::CommissionReport* report) {
    // Only bought or sold executions with a positive share count become fills.
    if ((e.side != "BOT" && e.side != "SLD") || !e.shares || !(*e.shares > 0)) return std::nullopt;
    const auto at = parse_tws_time(e.time);
    Fill f;
    f.id = execution_key(e.exec_id);
    f.account = e.account;
    f.symbol = e.contract.symbol;
    f.side = e.side == "BOT" ? OrderSide::Buy : OrderSide::Sell;
    f.quantity = *e.shares;
    f.price = e.price;
    f.time_ms = at.value_or(0);
    // The zero stored in time_ms is not a real time; callers check this flag and put in a time of
    // their own.
    f.time_unknown = !at;
    if (e.order_id > 0) f.order_id = std::to_string(e.order_id);
    if (report) {
        f.commission = report->commission;
        f.broker_realized_pl = report->realized_pnl;
    }
    return f;
}

std::vector<Fill> fills_from_executions(const tws::Executions& answer, const std::string& account,
                                        std::int64_t from_ms, std::int64_t to_ms) {
    std::map<std::string, const tws::CommissionReport*> reports;
    // Reports are matched by full execution id, revision included, so a corrected execution gets
    // its own commission and not that of the version it replaced.
    for (const auto& c : answer.commissions) reports[c.exec_id] = &c;
    std::vector<Fill> out;
    for (const tws::Execution* e : latest_executions(answer)) {
        if (!of_account(e->account, account)) continue;
        const auto report = reports.find(e->exec_id);
        auto f = fill_from_execution(*e, report == reports.end() ? nullptr : report->second);
        // A fill of unknown time is placed at the start of the range, so the filter below keeps it
        // rather than losing the trade.
        if (f && f->time_unknown) f->time_ms = from_ms;
        if (f && f->time_ms >= from_ms && f->time_ms <= to_ms) out.push_back(std::move(*f));
    }
    // Stable, so fills of the same millisecond keep the order of the answer.
    std::stable_sort(out.begin(), out.end(), [](const Fill& a, const Fill& b) { return a.time_ms < b.time_ms; });
    return out;
}

std::vector<Order> orders_from_history(const std::vector<tws::CompletedOrder>& completed,
                                       const tws::Executions& executions, const std::string& account) {
    std::map<std::int64_t, Filled> by_perm;
    std::vector<std::int64_t> perm_order;
    for (const tws::Execution* e : latest_executions(executions)) {
        // The trial conversion applies the same tests as the fills do, so orders and fills count
        // the same executions.
        if (!of_account(e->account, account) || !fill_from_execution(*e, nullptr)) continue;
        auto [it, fresh] = by_perm.try_emplace(e->perm_id);
        if (fresh) perm_order.push_back(e->perm_id);
        add(it->second, *e);
    }
    // Permanent ids already reported from the completed orders; the second loop skips them so that
    // no order appears twice.
    std::set<std::int64_t> told;
    std::vector<Order> out;
    for (const auto& c : completed) {
        if (!of_account(c.order.account, account)) continue;
        Order o;
        o.account = c.order.account;
        o.order_code = std::to_string(c.order.perm_id);
        o.order_type = order_type_from_ibkr(c.order.order_type);
        o.instrument = c.contract.symbol;
        o.status = normalize_order_status(c.status);
        o.final_status = true;
        o.side = c.order.action == "BUY" ? "BUY" : "SELL";
        o.tif = tif_from_ibkr(c.order.tif);
        o.time_in_force = o.tif;
        o.quantity = c.order.total_quantity;
        const auto& type = c.order.order_type;
        if (type == "LMT" || type == "STP LMT") o.limit_price = c.order.lmt_price;
        if (type == "STP" || type == "STP LMT") o.stop_price = c.order.aux_price;
        o.filled_quantity = c.filled_quantity;
        o.remaining_quantity = 0.0;
        if (const auto it = by_perm.find(c.order.perm_id); it != by_perm.end()) {
            if (it->second.order_id > 0) o.order_id = o.order_chain_id = std::to_string(it->second.order_id);
            // The order's own filled quantity wins; the executions' sum only fills a gap.
            if (!o.filled_quantity) o.filled_quantity = it->second.quantity;
            apply_fills(o, it->second);
            told.insert(c.order.perm_id);
        }
        // The completion time is a fallback for orders whose executions gave no time.
        if (!o.transaction_time)
            if (const auto at = parse_tws_time(c.completed_time)) o.transaction_time = epoch_ms_to_iso_ms(*at);
        out.push_back(std::move(o));
    }
    // Orders known only from their executions, for example when the server is too old to list
    // completed ones. Limit, type and status are not in an execution and stay unset.
    for (const auto perm : perm_order) {
        if (told.contains(perm)) continue;
        const Filled& f = by_perm[perm];
        const tws::Execution* first = nullptr;
        // Finds a match for each id here, because perm_order was filled from these same
        // executions.
        for (const auto& e : executions.executions)
            if (e.perm_id == perm) {
                first = &e;
                break;
            }
        Order o;
        o.account = first->account;
        o.order_code = std::to_string(perm);
        if (f.order_id > 0) o.order_id = o.order_chain_id = std::to_string(f.order_id);
        o.instrument = first->contract.symbol;
        o.side = first->side == "BOT" ? "BUY" : "SELL";
        o.filled_quantity = f.quantity;
        apply_fills(o, f);
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<Fill> LiveFills::on_execution(const tws::Execution& e) {
    auto f = fill_from_execution(e, nullptr);
    if (!f) return std::nullopt;
    // A live execution has just arrived, so the current time stands in for an unreadable one.
    if (f->time_unknown)
        f->time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A repeated id replaces the stored fill without being queued again, so order_ holds each id
    // once and evicting the oldest keeps both containers in step.
    if (by_exec_id_.insert_or_assign(e.exec_id, *f).second) {
        order_.push_back(e.exec_id);
        if (order_.size() > kKept) {
            by_exec_id_.erase(order_.front());
            order_.pop_front();
        }
    }
    return f;
}

std::optional<Fill> LiveFills::on_commission(const tws::CommissionReport& report) {
    const auto it = by_exec_id_.find(report.exec_id);
    // No fill is known for this report: its execution was not accepted, has been evicted or has
    // not arrived yet. The report is not kept for later.
    if (it == by_exec_id_.end()) return std::nullopt;
    it->second.commission = report.commission;
    it->second.broker_realized_pl = report.realized_pnl;
    // Returns the whole fill again, now with its commission, under the same id as the one
    // on_execution() gave, so the receiver can replace it.
    return it->second;
}

}  // namespace quorvane::ibkr
