// The trading commands: buy, sell, short, close, cancel, quote, and the
// guarded locate answers. They parse, confirm and print; the order logic is
// the core's (quorvane/trading.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "exit_status.h"
#include "output.h"
#include "quorvane/config.h"
#include "quorvane/state.h"
#include "quorvane/trading.h"

namespace quorvane::cli {


// Asks "Send? [y/N]" (after discarding what was typed before it) and answers
// whether the user said y or yes; none when
// nobody can be asked (standard input is not a terminal).
using Confirm = std::function<std::optional<bool>(Console&)>;
std::optional<bool> confirm_on_terminal(Console& console);
// Whether confirm_on_terminal can ask anyone: standard input is a terminal.
bool terminal_can_confirm();

// The options every command that changes the account takes.
struct TradeOptions {
    bool dry_run = false;
    bool yes = false;
    bool force = false;
    // Without --wait an order is followed until it rests on the book or ends
    // (a market order until it fills or ends), at most 10 s; with --wait it is
    // followed, fills and all, until it ends or the wait runs out.
    std::chrono::milliseconds wait{10'000};
    bool wait_given = false;
    Confirm confirm = confirm_on_terminal;
    // Whether `confirm` can ask anyone, known before connecting.
    std::function<bool()> can_confirm = terminal_can_confirm;
    // The audit file; none: the default path.
    std::optional<std::string> audit_path;
};

struct OrderArgs {
    trading::Action action = trading::Action::Buy;
    std::string symbol;
    std::int64_t quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    TimeInForce time_in_force = TimeInForce::Day;
    std::optional<trading::Trail> trail;
    // Both or neither: a bracket's exits.
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
};

struct ModifyArgs {
    std::string order_id;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::optional<std::int64_t> quantity;
};

// What a trading command (buy, sell, short: `order`; close, cancel) refuses
// before it connects, with the text and status it gives after connecting: a
// limit or stop price above trading::kMaxPrice, then a confirmation nobody can
// give (neither --yes nor --dry-run, and standard input not a terminal). The
// exit status when it refused (reported); none: go on and connect.
std::optional<int> refuse_before_connecting(const OrderArgs* order, const TradeOptions& options, const Output& out);

// With JSON (out.json()) the preview and diagnostics stay on stderr and stdout
// carries one document: the order sent (or, with --dry-run, that would be) and
// its outcome; quote --watch writes one document per line (JSON Lines).
int run_order(BrokerSession& session, const TradingConfig& limits, const OrderArgs& args, const TradeOptions& options,
              const Output& out);
// `trail`: the close is a trailing stop.
int run_close(BrokerSession& session, const TradingConfig& limits, const std::string& symbol,
              std::optional<std::int64_t> quantity, bool half, const TradeOptions& options, const Output& out,
              std::optional<trading::Trail> trail = std::nullopt);
// Changes a working order: in place where the broker modifies (acknowledged
// once it reports the new values), else cancel-then-new (the rest placed
// once the cancel shows, nothing placed after an unknown outcome: exit 3).
int run_modify(BrokerSession& session, const TradingConfig& limits, const ModifyArgs& args,
               const TradeOptions& options, const Output& out);
// Cancels every working order (of `symbols`; all when empty), waits until none
// can fill, then closes every position; one preview, one confirmation; a
// report of what was done and what not; exit 3 when any outcome is unknown.
int run_flatten(BrokerSession& session, const TradingConfig& limits, const std::vector<std::string>& symbols,
                const TradeOptions& options, const Output& out);
int run_cancel(BrokerSession& session, const std::vector<std::string>& ids, bool all,
               const std::optional<std::string>& symbol, const TradeOptions& options, const Output& out);
// `watch`: one line per change until SIGINT (then status 0).
int run_quote(BrokerSession& session, const std::vector<std::string>& symbols, bool watch, const Output& out);
// locate accept / decline with the audit trail, --dry-run and (accept) --max-fee.
int run_locate_answer(BrokerSession& session, const std::string& locate_id, bool accept,
                      std::optional<double> max_fee, const TradeOptions& options, const Output& out);

}  // namespace quorvane::cli
