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
#include <map>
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
        NoHolder,       // a bracket the broker does not link needs a holder (the agent), and none runs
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

// Upper-cased as every symbol is (to_upper: full Unicode, "straße" is
// STRASSE); refused when empty or holding blanks or control characters.
Checked<std::string> parse_symbol(std::string_view text);
// A positive whole number of shares (decimal digits, an optional "+").
Checked<std::int64_t> parse_quantity(std::string_view text);
// A positive finite decimal price; `what` names it in the message ("limit price").
Checked<double> parse_price(std::string_view text, std::string_view what);
// day | gtc | ioc in any case.
Checked<TimeInForce> parse_tif(std::string_view text);

// A trailing stop's trail: an amount of money, or a percent of the price.
struct Trail {
    double value = 0;
    bool percent = false;
    friend bool operator==(const Trail&, const Trail&) = default;
};
// "AMOUNT" (a positive price) or "PCT%" (above 0 and below 100).
Checked<Trail> parse_trail(std::string_view text);
// "0.5" or "1.5%".
std::string trail_display(const Trail& trail);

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
// (`increment`, see tick_size): refused when out of range (check_price_range)
// or off the tick (Refused, naming the tick and the two nearest prices on
// it). A typed price is never moved to the tick.
// `what` names it ("Limit price"), `symbol` the instrument.
Checked<double> check_price(double price, std::optional<double> increment, std::string_view what,
                            std::string_view symbol);
// The part of check_price that needs no instrument: refused when not finite
// or not positive (Usage) or above kMaxPrice (Refused).
Checked<double> check_price_range(double price, std::string_view what);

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
    // A trailing stop (neither limit nor stop with it): it only protects a
    // position, so it sells a long or buys back a short.
    std::optional<Trail> trail;
    TimeInForce time_in_force = TimeInForce::Day;
    // Overrides the repeat guard, the price guard and the borrow check.
    bool force = false;
    // The command recorded in the audit trail ("buy", "sell", "short", "close").
    std::string command;
};

// Buy for buy, Sell for sell and short.
OrderSide side_of(Action action);
// Market, Limit (a limit), StopMarket (a stop), StopLimit (both),
// TrailingStop (a trail).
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
    // Where the audit trail stands now, taken before last_sent reads it: the
    // desk's check at sending looks at what was written after it. None for
    // a memory that is not the trail itself.
    virtual std::optional<std::uint64_t> mark() const { return std::nullopt; }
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
    // When it was planned (Market::now).
    std::int64_t planned_ms = 0;
    // Where the audit trail stood when the plan's repeat check read it
    // (RecentOrders::mark): the desk refuses the order at sending when the
    // same order was written into the trail after this mark, within the
    // repeat window. A plan made without repeat memory has none; the desk
    // then refuses the same order stamped after planned_ms.
    std::optional<std::uint64_t> trail_mark;
};

// The working orders of the brackets a holder keeps (held_orders): a change
// of one by cancel-then-new would end its bracket, and what fills next would
// have no exits.
struct HeldOrders {
    // Order id -> the id of the active held bracket it is the entry or an exit of.
    std::map<std::string, std::string> bracket_of;
    // Why the holder's file could not be read; empty when it was.
    std::string unreadable;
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
    // What a change of a working order must leave alone (plan_modify).
    HeldOrders held;
};

// The checks of plan_order that need nothing of the broker (no instrument,
// quote, position or trail): the limit and stop prices in range
// (check_price_range). A front end may run them before it connects; plan_order
// runs them first too.
std::optional<Refusal> check_without_broker(const OrderIntent& intent);

// Runs every check in this order: the limit and stop prices (check_price,
// with the tick of `market.instrument` when given) or the trail, order type
// supported by the broker (Capabilities::stop_orders, trailing_stops), a
// trailing buy only against a short, the no-flip rule (a sell beyond the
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
// The located shares of the symbol already used while the account is not
// long: the short position, and the shares its working sells (shorts to be)
// have still to fill. 0 while it is long.
std::int64_t located_in_use(const AppState& state, const std::string& symbol);
// The shares of a short of `quantity` that still need a locate before the
// borrow check lets it through: 0 when the instrument is easy to borrow, on
// a broker without locates (IBKR), or when the accepted locates' shares not
// already in use (located_in_use) cover it.
std::int64_t borrow_shortfall(const std::string& symbol, std::int64_t quantity, const Market& market);
// As borrow_shortfall, against the accepted locates alone (what is in use
// not subtracted).
std::int64_t locate_shortfall(const std::string& symbol, std::int64_t quantity, const Market& market);
// The located shares the short position and the working shorts use
// (located_in_use) beyond what the accepted locates cover: what a locate must
// still cover for them, under borrow_shortfall's accounting (0 where a short
// needs no locate).
std::int64_t uncovered_in_use(const std::string& symbol, const Market& market);

// symbol|side|quantity|type|limit|stop (and |trail for a trailing stop):
// what makes two orders "the same".
std::string signature(const OrderPlan& plan);

// How long ago (milliseconds) the same order (signature, under `match`) was
// last sent on the venue, when that was within kRepeatWindowMs; none without
// repeat memory.
std::optional<std::int64_t> repeat_age_ms(const OrderPlan& plan, const Market& market,
                                          RepeatMatch match = RepeatMatch::Exact);

// The preview, one "Label: value" line each: broker, account with Paper or
// Live, symbol, side, quantity, type, prices (and the trail of a trailing
// stop), time in force, position effect and the estimated value.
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
// working to close, or a half of less than one share. With `trail` the
// close is a trailing stop (never the broker's whole-position close).
Checked<ClosePlan> plan_close(const std::string& symbol, std::optional<std::int64_t> quantity, bool half,
                              const Market& market, std::optional<Trail> trail = std::nullopt);

// A whole close planned again once the orders cancelled before it show
// ended (CloseSequence Ready, flatten's wait over): plan_close of the whole
// position of now. Refused when working orders that reduce the position
// appeared meanwhile (a replacement, another front end's order): they could
// still fill after the close and turn the position around, so no close goes
// out.
Checked<ClosePlan> replan_close(const std::string& symbol, const Market& market,
                                std::optional<Trail> trail = std::nullopt);

// A whole close whose exits are being cancelled: waits until none of them is
// working, then the close is planned again on the position of that moment
// (replan_close).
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
// partly filled) or, a stop or trailing stop, for its trigger (IBKR shows an
// untriggered stop as PENDING). A market order never rests: it fills or ends.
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
    // The line's time is taken under the trail's lock, so the trail's lines
    // are in time order. `guard`, when given, runs under the same lock just
    // before the line is written (so no other program writes meanwhile), with
    // that time: a text it returns refuses the intent, which then fails with
    // cause Invalid and that text. Checking and writing are one step.
    using Guard = std::function<std::optional<std::string>(std::int64_t now_ms)>;
    Result<std::string> intent(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                               const Guard& guard = {});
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
    // The trail's size, read under a shared lock so no append is halfway
    // (0 while there is no trail).
    std::optional<std::uint64_t> mark() const override;
    // As last_sent, of the intents written after `mark` only. A trail that
    // is shorter than the mark was replaced: its newest part is read whole.
    // Meant for a guard, which runs under the trail's lock.
    std::optional<std::int64_t> sent_since(std::uint64_t mark, const Venue& venue, const std::string& signature,
                                           RepeatMatch match = RepeatMatch::Exact) const;

private:
    Result<void> append(const std::function<nlohmann::ordered_json(std::int64_t now_ms)>& line,
                        const Guard& guard = {});
    std::optional<std::int64_t> latest_intent(std::streamoff from, const Venue& venue, const std::string& signature,
                                              RepeatMatch match) const;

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
    // A bracket sent as one: its exits' ids (stop-loss, take-profit).
    std::vector<std::string> child_ids;
    // The call's error when it failed (none when the wait ran out first).
    std::optional<Error> error;
    // A held bracket's entry that went out: whether its holder keeps the
    // exits from now on, and why not.
    struct Holding {
        bool held = false;
        std::string not_held;
    };
    std::optional<Holding> holding;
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
// A bracket sent as one: the entry's id and its exits' (child_ids).
SendResult result_of(const Result<BracketAck>& ack);
// A held bracket's entry: as its order's, with what the holder said (holding).
SendResult result_of(const Result<HeldBracketAck>& ack);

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
    // Feeds one event; returns our order's view when the event concerns it
    // and moves it on. A record that shows less than the latest one (less
    // filled, an earlier stage: a broker's message repeated a step behind)
    // is stale: it is not taken, and none is returned.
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

// ---- change a working order ---------------------------------------------------

// What the trader asks to change: the order (its id or, DXtrade, chain id)
// and any of its limit, its stop and its whole quantity (filled shares
// included).
struct ModifyIntent {
    std::string order_id;
    std::optional<double> limit_price;
    std::optional<double> stop_price;
    std::optional<std::int64_t> quantity;
    bool force = false;  // overrides the repeat and price guards for the new values
};

// A change that passed every check. `changed` is the order with its new
// values, planned as an order of what is left to fill (the changed order
// counted as replaced, not as another working order); its request is what
// goes out: in place (Capabilities::native_modify) the whole new quantity
// under the same id, otherwise the new order placed once the old one is
// cancelled (see ReplaceSequence).
struct ModifyPlan {
    Order order;  // the working order as it was when planned
    bool in_place = false;
    std::string target_id;  // the id the broker's modify or cancel takes
    OrderPlan changed;
    std::int64_t old_quantity = 0;
    std::int64_t new_quantity = 0;  // the whole order's
    double filled = 0;              // filled when planned
};

// Refused when the order is not a working order of the account, it is the
// entry or an exit of a held bracket (Market::held; and, for a change by
// cancel-then-new, when the holder's file could not be read), nothing
// would change, a price is given that its type has none of (a trailing
// stop changes only its quantity), the new quantity is not above what is
// filled, or the new values fail a rule of plan_order (prices, no-flip with
// the order counted as replaced, limits, price and repeat guards). A change
// in place that adds no shares (its new rest not above the order's
// remaining) is exempt from the no-flip rule's count of working orders.
Checked<ModifyPlan> plan_modify(const ModifyIntent& change, const Market& market);
// The order's price moved one tick (tick_size at that price, the smaller
// tick where the move crosses to one) towards the market: a buy's limit up, a
// sell's down, a stop the other way, nearer the price it waits for; a
// stop-limit's stop and limit move together. `toward` false moves away from
// the market. A price off the tick lands on the next tick in the move's
// direction. Refused for an order without a price (market, trailing stop).
Checked<ModifyIntent> tick_change(const Order& order, bool toward, std::optional<double> increment);
// "This price" of the order as a trader types it: its limit where it has
// one, else its stop.
ModifyIntent price_change(const Order& order, double price);
// Broker, account, the order as it is, how the change is carried out (in
// place; or cancelled and placed anew, its place in the queue lost), and
// each value as it is and as it will be.
std::string modify_preview(const ModifyPlan& plan);
// What a change changes, each value that differs as "was -> now" joined by
// ", " ("quantity 40 -> 60, limit 10.5 -> 10.51"); `price` writes the prices
// (each front end writes them its own way).
std::string change_text(const ModifyPlan& plan, const std::function<std::string(std::optional<double>)>& price);
// The audit fields of a change in place: the new order's fields, the order
// it modifies and its values before.
nlohmann::ordered_json modify_audit_fields(const ModifyPlan& plan);
// Whether the broker's record of the order shows the change (same order,
// its quantity and prices the new ones).
bool shows_change(const Order& order, const ModifyPlan& plan);
// Sends the change in place once (modify_order with the plan's target id).
SendResult send_modify(std::shared_ptr<BrokerHandle> handle, const ModifyPlan& plan, const SendTerms& terms);

// A change carried out as cancel-then-new, for a broker that has no
// modification: the order is cancelled; once the broker shows it ended (the
// fills it had settled in its final record) the unfilled rest is placed
// with the new values. Stops at any unknown outcome and then places nothing.
// Not thread-safe; driven by one front end's loop.
class ReplaceSequence {
public:
    enum class Step {
        Cancel,   // send the cancel (Desk::send_cancel) and report it to cancel_sent
        Waiting,  // the cancel went out; feed order events and call advance
        Place,    // the old order ended: place replacement() (its intent refers to the cancel)
        Filled,   // it filled before the cancel took: nothing is placed
        Unknown,  // the cancel's outcome is unknown, or the order still works at the deadline: nothing is placed
        Refused,  // the broker refused the cancel (or it was not sent) and the order works on: nothing is placed
    };
    ReplaceSequence(ModifyPlan plan, std::int64_t wait_ms = kCloseWaitMs);
    Step step() const { return step_; }
    // The cancel's result. Sent: waits for the order to end; a refusal also
    // waits a moment (the order may just have filled); Unknown stops here.
    Step cancel_sent(SendResult::Kind kind, std::int64_t now_ms);
    // Takes the latest record of the order from an order event (before the
    // state drops it once it is final); a record that shows less than the one
    // taken (a broker's message repeated a step behind) is stale, not taken.
    void observe(const BrokerEvent& event);
    // Reads the order's latest record (observed, else in `state`).
    Step advance(const AppState& state, std::int64_t now_ms);
    // Place: the new order of what is left, planned on the state of now.
    Checked<OrderPlan> replacement(const Market& market) const;
    // The audit fields added to the cancel's intent (why it goes out, the new
    // values) and to the new order's (the order and the cancel it replaces).
    nlohmann::ordered_json cancel_audit() const;
    nlohmann::ordered_json replacement_audit(const std::string& cancel_intent_id) const;
    const ModifyPlan& plan() const { return plan_; }
    double filled() const { return filled_; }
    std::int64_t rest() const { return rest_; }

private:
    ModifyPlan plan_;
    Step step_ = Step::Cancel;
    std::int64_t wait_ms_;
    std::int64_t deadline_ms_ = 0;
    bool cancel_refused_ = false;
    std::optional<Order> latest_;
    double filled_ = 0;
    std::int64_t rest_ = 0;
};

// ---- brackets -----------------------------------------------------------------

// An entry with a stop-loss and a take-profit that protect what it fills,
// one cancelling the other. The exits are planned as the orders that will
// be placed (each of the entry's quantity, on the other side, the entry's
// time in force but day for an immediate-or-cancel entry) and carry force:
// their holder (the broker, or the agent) places each once.
struct BracketPlan {
    OrderPlan entry;
    OrderPlan stop_loss;    // StopMarket at the stop-loss price
    OrderPlan take_profit;  // Limit at the take-profit price
    bool native = false;    // Capabilities::native_brackets: the broker links the three
};
// Runs plan_order on the entry (a market or limit order), then checks the
// exit prices: on the tick, and for a buy the stop-loss below and the
// take-profit above the entry's price (its limit, else the reference
// price), the other way round for a sell or short. A broker without native
// brackets needs `held` (a holder keeps the bracket): else NoHolder.
Checked<BracketPlan> plan_bracket(const OrderIntent& entry, double stop_loss, double take_profit,
                                  const Market& market, bool held = false);
BracketRequest bracket_request(const BracketPlan& plan);
// Sends the linked bracket once (place_bracket): the entry's id, the exits' in child_ids.
SendResult send_bracket(std::shared_ptr<BrokerHandle> handle, const BracketPlan& plan, const SendTerms& terms);
// What a holder is handed for a bracket the broker does not link, named `id`.
HeldBracketRequest held_bracket_request(const BracketPlan& plan, std::string id);
// Sends a held bracket's entry once (place_held_bracket): the entry's id,
// and in `holding` whether the holder took the exits.
SendResult send_held_bracket(std::shared_ptr<BrokerHandle> handle, const BracketPlan& plan, std::string id,
                             const SendTerms& terms);
// The plan a holder keeps, from what it was handed and the venue it serves:
// the exits as the front end planned them (on the entry's symbol, the other
// side, the entry's quantity; a stop-loss stop and a take-profit limit),
// forced, since the holder places each once. An Invalid error when the
// request is not such a bracket.
Result<BracketPlan> held_bracket_plan(const HeldBracketRequest& request, const Venue& venue);
// The entry's preview and the two exits.
std::string bracket_preview(const BracketPlan& plan);
// The entry's audit fields with the exits' under "bracket".
nlohmann::ordered_json bracket_audit_fields(const BracketPlan& plan);
// An exit of the plan sized to `quantity` shares.
OrderPlan sized(const OrderPlan& exit, std::int64_t quantity);

struct BracketListing;

// A bracket held for a broker without native brackets: its entry, and for
// each part of the entry that filled a one-cancels-the-other pair of exits
// sized to that part. The holder feeds it every order record it sees
// (observe), carries out what next_actions() hands out through the desk
// (each action once) and reports each result (placed, cancelled). When an
// exit fills, the other exit of its pair is cancelled (whole fill) or cut
// to what is left (partial fill: cancelled, then placed again for the rest
// once the cancel shows). Any unknown outcome, refusal or exit ended by
// someone else stops it: it then hands out nothing more and says why; what
// still works is the trader's. A record of an exit that arrives before its
// placement is reported (the broker may push it before its reply) is not
// matched: after each placed() the holder feeds the current records again.
// Serialises to JSON (to_json/from_json) so a restarted holder goes on where
// it stood; a placement handed out but not reported before the restart
// stops it (its outcome is unknown), and a cancel handed out is handed out
// again (it may never have reached the broker). Not thread-safe.
class HeldBracket {
public:
    enum class Leg { StopLoss, TakeProfit };
    struct Action {
        enum class Kind { Place, Cancel };
        Kind kind = Kind::Place;
        std::size_t pair = 0;
        Leg leg = Leg::StopLoss;
        OrderPlan order;  // Place: the exit, sized
        Order target;     // Cancel: the exit to cancel
        // Fields for the action's audit intent: which bracket, pair and leg.
        nlohmann::ordered_json audit;
    };
    enum class State { Active, Done, Stopped };

    // `entry_order_id`: the id the entry went out under.
    HeldBracket(std::string id, const BracketPlan& plan, std::string entry_order_id);

    void observe(const Order& order);
    std::vector<Action> next_actions();
    void placed(std::size_t pair, Leg leg, const SendResult& result);
    void cancelled(std::size_t pair, Leg leg, const SendResult& result);

    // Stops it (the holder cannot keep it: its file cannot be written, an
    // action cannot be audited): nothing more is handed out.
    void halt(std::string why) { stop(std::move(why)); }
    // An action handed out was not carried out and nothing was sent (the
    // holder had no connection): it is handed out again.
    void withheld(const Action& action);

    State state() const { return state_; }
    const std::string& id() const { return id_; }
    // The venue its exits go to (broker, account).
    const Venue& venue() const { return stop_loss_.venue; }
    const std::string& entry_order_id() const { return entry_id_; }
    const std::string& symbol() const { return stop_loss_.intent.symbol; }
    // Why it stopped (State::Stopped).
    const std::string& stop_reason() const { return stop_reason_; }
    // Shares of the entry filled so far, and covered by exit pairs.
    double entry_filled() const { return entry_filled_; }
    std::size_t pairs() const { return pairs_.size(); }

    nlohmann::json to_json() const;
    static Result<HeldBracket> from_json(const nlohmann::json& json);
    // What its holder shows of it.
    BracketListing listing() const;

private:
    enum class Phase { ToPlace, Placing, Working, Cancelling, Ended };
    struct Exit {
        Phase phase = Phase::ToPlace;
        std::optional<std::string> order_id;
        std::optional<std::string> chain_id;  // as its records name it (DXtrade cancels by it)
        std::int64_t quantity = 0;   // what the current order of this leg was placed for
        double filled = 0;           // filled by its current order
        double filled_before = 0;    // filled by the orders of this leg before it (cut ones)
        bool ours = false;           // its cancel is ours (Cancelling)
        double total() const { return filled_before + filled; }
    };
    struct Pair {
        std::int64_t quantity = 0;
        Exit stop_loss, take_profit;
    };
    HeldBracket() = default;
    Exit& exit_of(Pair& pair, Leg leg) { return leg == Leg::StopLoss ? pair.stop_loss : pair.take_profit; }
    void stop(std::string why);
    void settle();

    std::string id_;
    std::string entry_id_;
    OrderPlan stop_loss_, take_profit_;  // the exits of the plan (prices, side, time in force)
    double entry_filled_ = 0;
    bool entry_ended_ = false;
    std::vector<Pair> pairs_;
    State state_ = State::Active;
    std::string stop_reason_;
};

// A held bracket as its holder lists it (orders, agent status).
struct BracketListing {
    struct Exit {
        std::optional<std::string> order_id;
        std::int64_t quantity = 0;
        double filled = 0;  // by this leg's orders, cut ones included
        std::string phase;  // "to_place", "placing", "working", "cancelling", "ended"
    };
    struct Pair {
        std::int64_t quantity = 0;
        Exit stop_loss, take_profit;
    };
    std::string id;
    std::string account;
    std::string symbol;
    std::string side;  // the exits' ("SELL" for a buy's)
    double stop_loss_price = 0;
    double take_profit_price = 0;
    std::string entry_order_id;
    double entry_filled = 0;
    std::string state;        // "active", "done", "stopped"
    std::string stop_reason;  // stopped: why
    std::vector<Pair> pairs;
};
// The listing's JSON form (docs/JSON.md, heldBrackets) and back; none when
// a member is missing or mistyped.
nlohmann::ordered_json listing_to_json(const BracketListing& listing);
std::optional<BracketListing> listing_from_json(const nlohmann::json& json);

// The held brackets' file: brackets.json beside the audit trail.
std::string bracket_file_path(const std::string& audit_path);
// Writes every bracket (a temporary file renamed over the old, mode 0600,
// never through a symbolic link); a failure leaves the old file as it was.
Result<void> save_brackets(const std::string& path, const std::vector<HeldBracket>& brackets);
// No file: no brackets. A file that does not read is an error (a holder must
// not start as if it held nothing).
Result<std::vector<HeldBracket>> load_brackets(const std::string& path);
// The orders of the active brackets of `venue`'s broker and account that
// the holder's file beside the audit trail at `audit_path` lists (the file
// is written before the holder sends anything, so it knows every order of
// its brackets a front end can see).
HeldOrders held_orders(const std::string& audit_path, const Venue& venue);

// ---- flatten ----------------------------------------------------------------

// Everything flatten will do: cancel every working order (of the symbols;
// all when none are named) and then close every position (of the symbols).
struct FlattenPlan {
    std::vector<std::string> symbols;  // as asked; empty: every symbol
    std::vector<Order> cancels;
    std::vector<ClosePlan> closes;  // as planned now, their exits counted among the cancels
};
// Refused when a close is (the repeat guard; --force lifts it): nothing is sent.
Checked<FlattenPlan> plan_flatten(const std::vector<std::string>& symbols, const Market& market);

// Flatten carried out: the cancels first, then, once none of the orders can
// still fill (CloseSequence), the closes planned on the positions of that
// moment. Records what was done, what was not and what is unknown.
// Not thread-safe; driven by one front end's loop.
class FlattenSequence {
public:
    enum class Outcome { Done, NotDone, Unknown };
    struct Line {
        std::string what;  // "cancel order 7", "close AAPL"
        Outcome outcome = Outcome::NotDone;
        std::string detail;
    };
    enum class Step { Waiting, Ready, GaveUp };

    FlattenSequence(FlattenPlan plan, std::int64_t wait_ms = kCloseWaitMs);
    const std::vector<Order>& cancels() const { return plan_.cancels; }
    // The result of the cancel of cancels()[index].
    void cancel_sent(std::size_t index, SendResult::Kind kind, const std::string& detail);
    // Call once every cancel was sent (or stopped): starts the wait.
    void cancels_done(std::int64_t now_ms);
    // Ready: none of the orders still works (a cancel refused or unanswered
    // whose order shows ended then counts as done). GaveUp: some still do at
    // the deadline (a cancel not sent leaves its order working); no close may
    // go out.
    Step advance(const AppState& state, std::int64_t now_ms);
    // Ready: the closes of the positions of now (of the plan's symbols, or
    // of every symbol), each planned by replan_close.
    std::vector<std::pair<std::string, Checked<ClosePlan>>> closes(const Market& market) const;
    void close_result(const std::string& symbol, Outcome outcome, const std::string& detail);
    void gave_up();

    const std::vector<Line>& report() const { return lines_; }
    bool any(Outcome outcome) const;

private:
    FlattenPlan plan_;
    std::int64_t wait_ms_;
    std::vector<Order> waiting_on_;  // cancels that may have gone out
    std::optional<CloseSequence> wait_;
    std::vector<Line> lines_;
    std::vector<std::size_t> cancel_lines_;
    std::vector<SendResult::Kind> kinds_;  // of each cancel, as sent (Failed: not sent)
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
// program of the user shares and in the same step as its intent line, when
// the same order (under the desk's repeat match) was written into the trail
// after it was planned (OrderPlan::trail_mark) within the repeat window:
// another run or screen sent it while this one waited for its confirmation.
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
    // `extra`: fields added to the order's audit fields (what it replaces,
    // which bracket it protects).
    Sending send_order(const std::shared_ptr<BrokerHandle>& handle, const OrderPlan& plan,
                       std::chrono::milliseconds wait, Record record = Record::Now,
                       const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
    // A change in place (BrokerHandle::modify_order), its outcome "modified".
    Sending send_modify(const std::shared_ptr<BrokerHandle>& handle, const ModifyPlan& plan,
                        std::chrono::milliseconds wait, Record record = Record::Now);
    // A bracket the broker links (BrokerHandle::place_bracket): one intent
    // with the exits' fields, one send of all three.
    Sending send_bracket(const std::shared_ptr<BrokerHandle>& handle, const BracketPlan& plan,
                         std::chrono::milliseconds wait, Record record = Record::Now);
    // A bracket a holder keeps (BrokerHandle::place_held_bracket): one intent
    // with the exits' fields, one send of the entry; the bracket is named
    // after the intent, so the holder's audit lines of its exits name it.
    Sending send_held_bracket(const std::shared_ptr<BrokerHandle>& handle, const BracketPlan& plan,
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
    // The outcome line of a sent action (see Record::Later). Nothing for a
    // send that was not Sent: its outcome line was written at once, and an
    // intent has one (a later "late" line aside).
    Result<void> record(const Sent& sent, const std::string& outcome, const nlohmann::ordered_json& details);

private:
    using Call = std::function<SendResult(const SendTerms&)>;
    using Details = std::function<nlohmann::ordered_json(const SendResult&)>;
    // The intent line, then `call` once with `wait` and where a late answer
    // goes, then (see Record) the outcome line.
    Sending audited(const Venue& venue, const std::string& command, const nlohmann::ordered_json& fields,
                    const AuditTrail::Guard& guard, const Call& call, std::chrono::milliseconds wait,
                    const char* sent_outcome, Record record, const Details& details = result_details);

    std::shared_ptr<AuditTrail> audit_;
    RepeatMatch match_;
};

// The dry-run text of an order, cancel or close: the exact request where the
// broker has one (DXtrade), else a description of what would be sent.
std::string describe_order(const BrokerHandle& handle, const OrderPlan& plan);
std::string describe_close(const BrokerHandle& handle, const ClosePlan& plan);
std::string describe_cancel(const BrokerHandle& handle, const std::string& account, const Order& order);
// In place: what modify_order sends; otherwise the cancel, then the new order.
std::string describe_modify(const BrokerHandle& handle, const ModifyPlan& plan);
std::string describe_bracket(const BrokerHandle& handle, const BracketPlan& plan);

}  // namespace quorvane::trading
