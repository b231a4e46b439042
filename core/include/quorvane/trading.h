// Order logic shared by every front end: reading what the trader typed,
// the checks an order passes before it may be sent (limits, no-flip rule,
// borrow, repeat and price guards), its position effect, the preview text,
// the audit trail, sending it once, and recognising its acknowledgement on
// the broker's event stream. No terminal I/O: the front end shows the
// preview, asks for confirmation and prints the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/broker.h"
#include "quorvane/config.h"
#include "quorvane/order_request.h"
#include "quorvane/state.h"
#include "quorvane/types.h"

namespace quorvane::trading {

// Why an order was not sent. Usage: what was typed is malformed (exit 2 in
// the command line); Refused: a rule of the account or of this program said
// no (exit 1). `message` is the reason in words every front end shows; it
// holds no command syntax. A front end adds its own hint from `code` and
// `override_by` (a refusal of code Other is complete as it stands).
struct Refusal {
    enum class Kind { Usage, Refused };
    enum class Code {
        Other,          // complete as it stands (input, tick, fee checks)
        NotSupported,   // an order type the broker does not take
        Flip,           // would turn a position around
        NoLong,         // a sell without a long position to sell
        ShortOverLong,  // a short while the account is long
        Borrow,         // a short without borrow or locate
        Limit,          // above a [trading] limit
        ValueUnknown,   // max_order_value set and no price to value the order at
        PriceBand,      // a price too far from the quote
        Repeat,         // the same order went out moments ago
        NoPosition,     // nothing to close
        NoSuchOrder,    // a cancel naming no order of the account
        AuditTrail,     // the audit trail cannot take the intent: nothing is sent
    };
    // What lets the order through after all: nothing, the trader's insistence
    // (--force on the command line) or a short locate.
    enum class Override { None, Force, Locate };
    Kind kind = Kind::Refused;
    std::string message;
    Code code = Code::Other;
    Override override_by = Override::None;
    // Flip: the most the order could be and pass (never negative).
    double at_most = 0;
};
template <typename T>
using Checked = std::expected<T, Refusal>;

// ---- what the trader typed --------------------------------------------------

// Upper-cased (ASCII); refused when empty or holding blanks or control characters.
Checked<std::string> parse_symbol(std::string_view text);
// A positive whole number of shares (decimal digits, an optional "+").
Checked<std::int64_t> parse_quantity(std::string_view text);
// A positive finite decimal price; `what` names it in the message ("limit price").
Checked<double> parse_price(std::string_view text, std::string_view what);
// day | gtc | ioc in any case.
Checked<TimeInForce> parse_tif(std::string_view text);

// ---- prices on the tick ------------------------------------------------------

// The price step of an order at `price`: the instrument's increment when it
// gives a positive one, else 0.01 at or above $1 and 0.0001 below.
double tick_size(double price, std::optional<double> increment);
// The decimals a price on `tick` is written with (0.01 and 0.05: 2, 0.0001:
// 4, 0.25: 2, 1: 0); at most 10.
int tick_decimals(double tick);
// `price` on the tick: a buy rounds down and a sell up, so no order pays more
// (or takes less) than it was asked to. A price within a millionth of a tick
// of a step counts as on it (binary floating point), and the result is the
// double nearest the decimal step (187.43, never 187.43000000000001).
// Non-finite prices come back unchanged.
double round_to_tick(double price, OrderSide side, std::optional<double> increment);

// The highest price an order may carry: a price above it is a typing slip
// (or a broken quote), never an order.
constexpr double kMaxPrice = 1'000'000;
// A price as messages and the preview show it: its shortest exact decimal
// from 1e-6 to kMaxPrice, else six significant digits ("1e+308", "inf"), so
// no message carries an unbounded number.
std::string price_display(double price);
// A typed price checked against the tick of the order's instrument
// (`increment`, see tick_size): refused when not finite or not positive
// (Usage), above kMaxPrice, or off the tick (Refused, naming the tick and the
// two nearest prices on it). A typed price is never moved to the tick.
// `what` names it ("Limit price"), `symbol` the instrument.
Checked<double> check_price(double price, std::optional<double> increment, std::string_view what,
                            std::string_view symbol);

// ---- an order as intended ---------------------------------------------------

// buy opens or adds to a long or reduces a short; sell reduces a long and
// never flips it; short opens or adds to a short.
enum class Action { Buy, Sell, Short };

struct OrderIntent {
    Action action = Action::Buy;
    std::string symbol;  // already upper-cased
    std::int64_t quantity = 0;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    TimeInForce time_in_force = TimeInForce::Day;
    // Overrides the repeat guard, the price guard and the borrow check.
    bool force = false;
    // The command recorded in the audit trail ("buy", "sell", "short", "close").
    std::string command;
};

// Buy for buy, Sell for sell and short.
OrderSide side_of(Action action);
// Market, Limit (a limit), StopMarket (a stop), StopLimit (both).
OrderType order_type_of(const OrderIntent& intent);

// Who the order goes to, as the preview and the audit trail name it.
struct Venue {
    std::string broker;  // "dxtrade" / "ibkr"
    std::string account;
    bool paper = false;
    Capabilities caps;  // what the broker can do: the rules read this, never the name
};
// The venue of a connected session: its broker, its current account and
// whether that account says it is a paper account.
Venue venue_of(const BrokerHandle& handle, const AppState& state);

// The signed size of the symbol's position in the state (long > 0).
double position_of(const AppState& state, const std::string& symbol);
// Shares an order has still to fill: its (first leg's) quantity less what is
// filled, else the remaining quantity the broker reports.
double remaining_shares(const Order& order);
// Shares the symbol's working orders on `side` have still to fill. An order
// whose side is not known counts on both sides, so the rules that read this
// err towards refusing.
double working_shares(const AppState& state, const std::string& symbol, OrderSide side);
// The symbol's working orders that reduce a position of sign `position`
// (sells of a long, buys of a short): its exits.
std::vector<Order> working_exits(const AppState& state, const std::string& symbol, double position);
// The price an order of the symbol is valued at when it has no limit: the
// last trade, else the middle of bid and ask, else whichever side is known.
std::optional<double> reference_price(const AppState& state, const std::string& symbol);
// The borrow flag of an instrument's additional fields: true for easy to
// borrow, false for hard to borrow, none when it does not say.
std::optional<bool> easy_to_borrow(const Instrument& instrument);

// What makes two orders "the same" for the repeat guard. Exact: the whole
// signature (the trading commands). AnyPrice: symbol, side and quantity,
// whatever the type and prices (the screen, where a double press of a key
// must be caught although the quote moved between the presses).
enum class RepeatMatch { Exact, AnyPrice };

// Whether two signatures (see signature()) name the same order under `match`.
bool same_order(std::string_view a, std::string_view b, RepeatMatch match);

// The repeat guard's memory: when an order with the same signature was last
// sent on the venue. The audit trail implements it.
class RecentOrders {
public:
    virtual ~RecentOrders() = default;
    // Epoch milliseconds of the latest intent whose signature is the same
    // order as `signature` under `match` on this broker and account, if any.
    virtual std::optional<std::int64_t> last_sent(const Venue& venue, const std::string& signature,
                                                  RepeatMatch match = RepeatMatch::Exact) const = 0;
};

using Clock = std::function<std::int64_t()>;  // epoch milliseconds
std::int64_t system_now_ms();

constexpr std::int64_t kRepeatWindowMs = 10'000;
constexpr double kPriceBand = 0.10;

// An order that passed every check, with what the preview shows.
struct OrderPlan {
    OrderIntent intent;
    Venue venue;
    OrderRequest request;  // what place_order is given (position effect always set)
    double position = 0;   // the symbol's position before the order
    std::optional<double> reference;
    std::optional<double> estimated_value;
    // When it was planned (Market::now): the desk refuses it at sending when
    // the same order went out after this moment.
    std::int64_t planned_ms = 0;
};

// What the checks read besides the intent.
struct Market {
    const AppState& state;
    Venue venue;
    TradingConfig limits;
    // The symbol's instrument when the front end fetched it (borrow flag, id).
    std::optional<Instrument> instrument;
    const RecentOrders* recent = nullptr;  // none: no repeat guard
    Clock now = system_now_ms;
};

// Runs every check in this order: the limit and stop prices (check_price,
// with the tick of `market.instrument` when given), order type supported by
// the broker (Capabilities::stop_orders), the no-flip rule (a sell beyond the
// long, or a buy beyond the short, counting the working orders on the
// order's side as filled, is refused; a short while long too), the borrow
// check of short, the quantity and value limits (an order that only reduces
// the position is exempt from both), the price guard (the price the order
// can fill at, its limit else its stop, more than 10% from the reference
// price), the repeat guard (the same signature within 10 s).
// The order is valued at its limit, else its stop, else the reference price.
Checked<OrderPlan> plan_order(const OrderIntent& intent, const Market& market);

// The repeat guard's refusal: the same order went out `ago_ms` ago (and,
// `since_planned`, after this one was planned).
Refusal repeat_refusal(const OrderPlan& plan, std::int64_t ago_ms, bool since_planned);

// The text a command-line refusal prints: the reason and the hint naming
// the command or option that helps (`intent`: the order it refused).
std::string command_line_text(const Refusal& refusal, const OrderIntent& intent);

// The shares the symbol's accepted locates in the state cover.
std::int64_t located_shares(const AppState& state, const std::string& symbol);
// The shares of a short of `quantity` that still need a locate before the
// borrow check lets it through: 0 when the instrument is easy to borrow, on
// a broker without locates (IBKR), or when accepted locates cover it.
std::int64_t locate_shortfall(const std::string& symbol, std::int64_t quantity, const Market& market);

// symbol|side|quantity|type|limit|stop: what makes two orders "the same".
std::string signature(const OrderPlan& plan);

// How long ago (milliseconds) the same order (signature, under `match`) was
// last sent on the venue, when that was within kRepeatWindowMs; none without
// repeat memory.
std::optional<std::int64_t> repeat_age_ms(const OrderPlan& plan, const Market& market,
                                          RepeatMatch match = RepeatMatch::Exact);

// The preview, one "Label: value" line each: broker, account with Paper or
// Live, symbol, side, quantity, type, prices, time in force, position effect
// and the estimated value.
std::string preview(const OrderPlan& plan);

// ---- close ------------------------------------------------------------------

// How a close is carried out: the broker's own whole-position close
// (Capabilities::whole_position_close, whole position) or an opposite order.
struct ClosePlan {
    bool whole_position = false;  // through close_position
    std::string position_code;    // for close_position
    OrderPlan order;              // the opposite order (also describes a whole close)
    // A whole close: the working exits, cancelled first. The close goes out
    // only once none of them can still fill (CloseSequence), so an exit
    // filling late never adds to the close and turns the position around.
    std::vector<Order> cancels;
};
// `quantity` absent and `half` false: the whole position, its working exits
// to be cancelled first. A part, or half, is of what is not already working
// to close. Refused without a position, with a part above what is not
// working to close, or a half of less than one share.
Checked<ClosePlan> plan_close(const std::string& symbol, std::optional<std::int64_t> quantity, bool half,
                              const Market& market);

// A whole close whose exits are being cancelled: waits until none of them is
// working, then the close is planned again on the position of that moment.
// Gives up after kCloseWaitMs.
constexpr std::int64_t kCloseWaitMs = 10'000;
class CloseSequence {
public:
    CloseSequence(std::string symbol, const std::vector<Order>& cancels, std::int64_t now_ms,
                  std::int64_t wait_ms = kCloseWaitMs);
    enum class Step { Waiting, Ready, GaveUp };
    // Ready: none of the exits is working any more (plan the close now).
    // GaveUp: some still work at the deadline (`still_working()` of them).
    Step advance(const AppState& state, std::int64_t now_ms);
    std::size_t still_working() const { return waiting_.size(); }
    const std::string& symbol() const { return symbol_; }
    std::int64_t wait_ms() const { return wait_ms_; }

private:
    std::string symbol_;
    std::set<std::string> waiting_;  // order ids
    std::int64_t deadline_ms_ = 0;
    std::int64_t wait_ms_ = 0;
};

// ---- cancel -----------------------------------------------------------------

bool is_final_status(const std::optional<std::string>& status);
bool is_cancelled_status(const std::optional<std::string>& status);
// Still working: neither flagged final by the broker nor in a final status.
bool is_working(const Order& order);
// Acknowledged and resting: working and waiting on the book (WORKING or
// partly filled) or, a stop order, for its trigger (IBKR shows an untriggered
// stop as PENDING). A market order never rests: it fills or ends.
bool is_resting(const Order& order);
// The working orders the arguments name (an order id or, on DXtrade, a
// chain id), or with `all` every working order, of `symbol` when given.
// An id that names no working order is refused.
Checked<std::vector<Order>> cancel_targets(const AppState& state, const std::vector<std::string>& ids, bool all,
                                           const std::optional<std::string>& symbol);
// The id the broker's cancel takes: the chain id where the broker cancels
// by it (Capabilities::cancel_by_chain_id), else the order id.
std::string cancel_id(const Capabilities& caps, const Order& order);

// ---- short locates ----------------------------------------------------------

// Refused when the locate's quoted total cost is above `max_fee`, unknown, or
// the locate is not in the state.
Checked<double> check_locate_fee(const AppState& state, const std::string& locate_id, double max_fee);

// ---- audit trail ------------------------------------------------------------

// $XDG_STATE_HOME/quorvane/audit.jsonl, else ~/.local/state/quorvane/audit.jsonl.
Result<std::string> default_audit_path();
// The configured trail's path when one is given, else default_audit_path().
Result<std::string> audit_path(const std::optional<std::string>& configured);

// Append-only JSON lines, file mode 0600: an intent line before anything is
// sent and an outcome line after. Each line is one write(2) on an O_APPEND
// descriptor under an exclusive flock, followed by fsync, so concurrent
// programs never interleave and a line written is on disk; a write or flush
// that fails cuts the file back to its size before, so it never holds a torn
// line. The file is never opened through a symbolic link (refused: nothing is
// sent) and only a file the trail created has its mode set. Holds no secret:
// only order fields and ids.
class AuditTrail final : public RecentOrders {
public:
    AuditTrail(std::string path, Clock now = system_now_ms);

    const std::string& path() const { return path_; }

    // Writes the intent line: time, broker, account, Paper/Live, command and
    // `fields`; returns the intent id the outcome line refers to. A failure
    // means the action must not be sent.
    // `guard`, when given, runs under the trail's lock just before the line
    // is written (so no other program writes meanwhile): a text it returns
    // refuses the intent, which then fails with cause Invalid and that text.
    Result<std::string> intent(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                               const std::function<std::optional<std::string>()>& guard = {});
    // outcome: "acknowledged", "rejected", "failed", "unknown", "cancelled",
    // "closed", "accepted", "declined"; `details` adds ids, statuses, reasons.
    Result<void> outcome(const std::string& intent_id, const Venue& venue, const std::string& outcome,
                         const nlohmann::ordered_json& details);

    // Reads the newest kRecentTailBytes of the trail, which hold far more
    // than the repeat window, so a trail of months costs no more than a fresh one.
    // A line that does not parse is skipped, and a line glued onto it without
    // a line break is still read.
    std::optional<std::int64_t> last_sent(const Venue& venue, const std::string& signature,
                                          RepeatMatch match = RepeatMatch::Exact) const override;
    static constexpr std::streamoff kRecentTailBytes = 256 * 1024;

private:
    Result<void> append(const nlohmann::ordered_json& line,
                        const std::function<std::optional<std::string>()>& guard = {});

    std::string path_;
    Clock now_;
};

// The audit fields of an order plan (symbol, side, quantity, type, prices,
// time in force, position effect, estimated value, signature).
nlohmann::ordered_json audit_fields(const OrderPlan& plan);
// audit_fields of the close's order and whether it closes the whole position.
nlohmann::ordered_json close_audit_fields(const ClosePlan& plan);
// The audit fields of a cancel of `order` (order id, chain id, symbol, side, quantity).
nlohmann::ordered_json cancel_audit_fields(const Order& order);

// ---- sending and following ---------------------------------------------------

// The result of sending once. Sent: the broker took it (reply = the DXtrade
// body or the IBKR confirmation). Rejected: the broker refused it (reason).
// Failed: it was not sent (a check of the adapter, no connection). Unknown:
// the request may have reached the broker but no answer came (transport
// failure, time-out); never to be retried.
struct SendResult {
    enum class Kind { Sent, Rejected, Failed, Unknown };
    Kind kind = Kind::Unknown;
    std::string text;  // reply, reason or error
    // Sent: the id the broker gave the order, when its answer names one.
    std::optional<std::string> order_id;
    // The call's error when it failed (none when the wait ran out first).
    std::optional<Error> error;
};

// The outcome a failed call that may have reached the broker had, by the
// error's cause: Rejected is the broker's refusal; Invalid, Unsupported and
// Refused (and the live-account guard) mean nothing was sent (Failed); Timeout,
// Disconnected and an unknown cause leave it Unknown.
SendResult::Kind outcome_of(const Error& error);
// The audit trail's word for a failed outcome: "rejected", "failed", "unknown".
const char* audit_outcome(SendResult::Kind kind);

// A finished call's result as a send reports it: the broker's answer (an
// order's confirmation and the id it names; with `names_order`, the id a
// reply body names) or the error classified by outcome_of.
SendResult result_of(const Result<OrderAck>& ack);
SendResult result_of(const Result<std::string>& reply, bool names_order);
SendResult result_of(const Result<void>& done);

// What is done with the result of a send that came after its wait ran out;
// runs on the send's own thread.
using LateAnswer = std::function<void(const SendResult&)>;

// Calls `send` once on its own thread and waits at most `wait` for it; a
// call still running then is reported Unknown and left to finish alone,
// never retried; `late`, when given, then gets its result. A failure is
// classified by outcome_of.
SendResult send_once(std::function<Result<std::string>()> send, std::chrono::milliseconds wait,
                     LateAnswer late = {});

// How one desk send is bounded: the caller waits `wait` from now, and an
// answer after that is recorded as `record` says (none: not recorded). A
// handle that hands calls on (BrokerHandle::bind) is given the deadline and
// the record, so nothing starts after the deadline and a late answer is
// written down even when this process is gone; the wait then also covers the
// time it takes to say what became of the call (BoundHandle::settles_within).
// Otherwise `late` gets a result that comes after the wait.
struct SendTerms {
    std::chrono::milliseconds wait{0};
    std::optional<CallTerms::Record> record;
    LateAnswer late;
};
SendResult send_order(std::shared_ptr<BrokerHandle> handle, const OrderPlan& plan, const SendTerms& terms);
SendResult send_close(std::shared_ptr<BrokerHandle> handle, const ClosePlan& plan, const SendTerms& terms);
SendResult send_cancel(std::shared_ptr<BrokerHandle> handle, const std::string& account, const std::string& id,
                       const SendTerms& terms);
SendResult send_locate_answer(std::shared_ptr<BrokerHandle> handle, const std::string& locate_id, bool accept,
                              const SendTerms& terms);

// The order id a broker's answer to an order names: DXtrade's reply member
// orderId, IBKR's "Order {id} submitted" (OrderAck::confirmation); none
// when it names none.
std::optional<std::string> order_id_from_reply(std::string_view reply);

// What is known of our order on the stream.
struct OrderView {
    Order order;          // the latest record
    bool rejected = false;
    std::string reason;   // the rejection reason once known
};

// Recognises our order among the broker's order updates: by the order id the
// broker echoed when there is one, else as the first order of our symbol and
// side that was not in the account before sending.
class AckMatcher {
public:
    AckMatcher(std::string symbol, OrderSide side, const std::vector<Order>& before);
    void expect_id(std::string order_id);
    // Feeds one event; returns our order's view when the event concerns it.
    std::optional<OrderView> observe(const BrokerEvent& event);
    bool found() const { return view_.has_value(); }

private:
    bool ours(const Order& order) const;

    std::string symbol_;
    std::string side_;
    std::set<std::string> before_;
    std::optional<std::string> id_;
    std::optional<OrderView> view_;
    std::optional<std::string> pending_reason_;  // a rejection notice seen before the order
};

// ---- the desk ----------------------------------------------------------------

// The audit outcome details of a send's result: the reply (cut at 500 bytes
// on a character boundary) and order id, the reason or the error.
nlohmann::ordered_json result_details(const SendResult& result);

// Writes the answer that came after its caller stopped waiting (and reported
// the outcome unknown) as a later outcome line of the intent: outcome "late",
// "result" the word the answer would have had ("acknowledged", "rejected",
// "failed", or the record's word for a success) and the result's details.
// An answer that is itself unknown adds nothing and is not written.
Result<void> record_late(AuditTrail& trail, const CallTerms::Record& record, const SendResult& result);


// Every order, close, cancel and locate answer of every front end goes out
// through a Desk: the audit intent line first (nothing is sent when it cannot
// be written), one send within its wait, then the outcome line. An order not
// forced is refused at that moment, under the audit trail's lock that every
// program of the user shares, when the same order (under the desk's repeat
// match) went out after it was planned: another run or screen sent it while
// this one waited for its confirmation.
class Desk {
public:
    // Record::Now writes the outcome line as soon as the send returns (the
    // screen); Record::Later leaves a sent action's line to the caller, who
    // follows the acknowledgement first and then calls record() (the command
    // line). A refused, failed or unknown send is always recorded at once.
    enum class Record { Now, Later };
    struct Sent {
        std::string intent_id;
        Venue venue;
        SendResult result;
    };
    using Sending = std::expected<Sent, Refusal>;

    explicit Desk(std::shared_ptr<AuditTrail> audit, RepeatMatch match = RepeatMatch::Exact);
    const AuditTrail& audit() const { return *audit_; }
    std::shared_ptr<AuditTrail> trail() const { return audit_; }
    RepeatMatch repeat_match() const { return match_; }

    // `command` is what the audit trail records ("buy", "hotkey limit_buy").
    Sending send_order(const std::shared_ptr<BrokerHandle>& handle, const OrderPlan& plan,
                       std::chrono::milliseconds wait, Record record = Record::Now);
    Sending send_close(const std::shared_ptr<BrokerHandle>& handle, const ClosePlan& plan,
                       std::chrono::milliseconds wait, Record record = Record::Now);
    // `extra`: fields added to the cancel's audit fields (why it was sent).
    Sending send_cancel(const std::shared_ptr<BrokerHandle>& handle, const Venue& venue, const Order& order,
                        const nlohmann::ordered_json& extra, std::chrono::milliseconds wait,
                        Record record = Record::Now);
    Sending answer_locate(const std::shared_ptr<BrokerHandle>& handle, const Venue& venue,
                          const std::string& locate_id, bool accept, const nlohmann::ordered_json& fields,
                          std::chrono::milliseconds wait);
    // An action dropped after it was handed over and before it went out
    // (its connection ended, its deadline passed): an intent line and a
    // "failed" outcome line with `why`.
    Result<void> dropped(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                         const std::string& why);
    // The outcome line of a sent action (see Record::Later).
    Result<void> record(const Sent& sent, const std::string& outcome, const nlohmann::ordered_json& details);

private:
    using Call = std::function<SendResult(SendTerms)>;
    using Details = std::function<nlohmann::ordered_json(const SendResult&)>;
    Sending audited(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                    const std::function<std::optional<std::string>()>& guard, const Call& call,
                    const char* sent_outcome, Record record, const Details& details = result_details);

    std::shared_ptr<AuditTrail> audit_;
    RepeatMatch match_;
};

// The dry-run text of an order, cancel or close: the exact request where the
// broker has one (DXtrade), else a description of what would be sent.
std::string describe_order(const BrokerHandle& handle, const OrderPlan& plan);
std::string describe_close(const BrokerHandle& handle, const ClosePlan& plan);
std::string describe_cancel(const BrokerHandle& handle, const std::string& account, const Order& order);

}  // namespace quorvane::trading
