// Flatten: every working order cancelled, then every position closed, the
// closes planned by plan_close once none of the cancelled orders can fill.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quorvane/ascii.h"
#include "quorvane/trading.h"

namespace quorvane::trading {
namespace {

// Builds a flatten from one market snapshot, then keeps its record while a caller carries it out.
// plan_flatten picks the orders to cancel and plans the closes; FlattenSequence holds that plan
// with one result line per cancel. The calls go in order: cancel_sent for the cancels,
// cancels_done to start the wait, then advance until it is ready or gives up. After that, closes
// plans afresh from the current market and close_result adds the outcomes, or gave_up reports the
// closes as not sent.
std::string symbol_of(const Position& p) {
    if (p.symbol) return *p.symbol;
    if (p.position_key && p.position_key->position_code) return *p.position_key->position_code;
    return "";
}

// An empty list means no filter: any symbol passes, even the missing one of an order without an
// instrument.
bool named(const std::vector<std::string>& symbols, const std::string& symbol) {
    return symbols.empty() || std::any_of(symbols.begin(), symbols.end(),
                                          [&](const std::string& s) { return ascii::iequals(s, symbol); });
}

// The symbols holding a position of at least one share, in the state's order, once each.
std::vector<std::string> held_symbols(const AppState& state, const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    for (const auto& p : state.positions) {
        const std::string s = symbol_of(p);
        if (s.empty() || !named(symbols, s) || std::find(out.begin(), out.end(), s) != out.end()) continue;
        // Records of one symbol are netted: +100 and -100 make 0 and the symbol is left out. Less
        // than one share is left out too, since plan_close refuses it and that would fail the
        // whole plan.
        if (std::abs(position_of(state, s)) >= 1) out.push_back(s);
    }
    return out;
}

}  // namespace

Checked<FlattenPlan> plan_flatten(const std::vector<std::string>& symbols, const Market& market) {
    FlattenPlan plan;
    plan.symbols = symbols;
    for (const auto& o : market.state.orders)
        if (is_working(o) && named(symbols, o.instrument.value_or(""))) plan.cancels.push_back(o);
    for (const auto& s : held_symbols(market.state, symbols)) {
        // No quantity and no half means a whole close, which does not count working exits against
        // itself; they are in plan.cancels already.
        auto close = plan_close(s, std::nullopt, false, market);
        if (!close) return std::unexpected(close.error());
        plan.closes.push_back(std::move(*close));
    }
    return plan;
}

// kinds_ is sized from plan_, not from the moved-from parameter, so plan_ must be declared before
// it in the class.
FlattenSequence::FlattenSequence(FlattenPlan plan, std::int64_t wait_ms)
    : plan_(std::move(plan)), wait_ms_(wait_ms), kinds_(plan_.cancels.size(), SendResult::Kind::Failed) {
    for (const auto& o : plan_.cancels) {
        cancel_lines_.push_back(lines_.size());
        lines_.push_back({fmt::format("cancel order {} ({} {})", o.order_id.value_or("?"), o.instrument.value_or("?"),
                                      o.side.value_or("?")),
                          Outcome::NotDone, "not sent"});
    }
}

void FlattenSequence::cancel_sent(std::size_t index, SendResult::Kind kind, const std::string& detail) {
    if (index >= plan_.cancels.size()) return;
    Line& line = lines_[cancel_lines_[index]];
    line.detail = detail;
    kinds_[index] = kind;
    switch (kind) {
    case SendResult::Kind::Sent: line.outcome = Outcome::Done; break;
    case SendResult::Kind::Unknown: line.outcome = Outcome::Unknown; break;
    // Both read as not done, but kinds_ keeps them apart: advance can settle a refusal, not a
    // cancel that never went out.
    case SendResult::Kind::Rejected:
    case SendResult::Kind::Failed: line.outcome = Outcome::NotDone; break;
    }
    // Whatever the broker said, the order may fill until it shows ended.
    if (kind != SendResult::Kind::Failed) waiting_on_.push_back(plan_.cancels[index]);
}

void FlattenSequence::cancels_done(std::int64_t now_ms) {
    // A cancel not sent leaves its order working: the wait below then gives up.
    for (std::size_t i = 0; i < plan_.cancels.size(); ++i)
        if (lines_[cancel_lines_[i]].outcome == Outcome::NotDone &&
            std::none_of(waiting_on_.begin(), waiting_on_.end(),
                         [&](const Order& o) { return o.order_id == plan_.cancels[i].order_id; }))
            waiting_on_.push_back(plan_.cancels[i]);
    // The clock starts once the cancels are out: at 10'000 with a wait of 5'000, advance gives up
    // from 15'000 on.
    wait_.emplace("", waiting_on_, now_ms, wait_ms_);
}

FlattenSequence::Step FlattenSequence::advance(const AppState& state, std::int64_t now_ms) {
    if (!wait_) return Step::Waiting;
    switch (wait_->advance(state, now_ms)) {
    case CloseSequence::Step::Ready: {
        // A cancel unanswered, or refused because the order had ended (filled,
        // or cancelled with its parent), is settled once the order shows ended.
        for (std::size_t i = 0; i < plan_.cancels.size(); ++i) {
            Line& line = lines_[cancel_lines_[i]];
            const bool refused = kinds_[i] == SendResult::Kind::Rejected;
            // Sent cancels are done already, and failed ones keep their text even if the order has
            // since ended.
            if (line.outcome != Outcome::Unknown && !refused) continue;
            line.outcome = Outcome::Done;
            line.detail = refused ? fmt::format("the order had ended already ({})", line.detail)
                                  : line.detail + "; the order shows ended";
        }
        return Step::Ready;
    }
    case CloseSequence::Step::GaveUp: return Step::GaveUp;
    case CloseSequence::Step::Waiting: break;
    }
    return Step::Waiting;
}

std::vector<std::pair<std::string, Checked<ClosePlan>>> FlattenSequence::closes(const Market& market) const {
    std::vector<std::pair<std::string, Checked<ClosePlan>>> out;
    // Holdings are read again, so fills during the wait count. A refusal stays paired with its
    // symbol and does not stop the others.
    for (const auto& s : held_symbols(market.state, plan_.symbols)) out.emplace_back(s, replan_close(s, market));
    return out;
}

void FlattenSequence::close_result(const std::string& symbol, Outcome outcome, const std::string& detail) {
    lines_.push_back({"close " + symbol, outcome, detail});
}

void FlattenSequence::gave_up() {
    // Nothing was planned afresh, so the names come from the first plan.
    for (const auto& c : plan_.closes)
        lines_.push_back({"close " + c.order.intent.symbol, Outcome::NotDone,
                          "not sent: orders that may still fill are working"});
}

bool FlattenSequence::any(Outcome outcome) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.outcome == outcome; });
}

}  // namespace quorvane::trading
