// The fakes the screen's tests share: a Controller that records every call
// the keyboard makes on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tui/keyboard.h"

namespace quorvane::tui {

// Records every call as one line; prepare(), prepare_modify() and
// prepare_flatten() build a ticket unless told to refuse (prepare() may ask
// for a second press).
class FakeController final : public Controller {
public:
    // Holds the calls in the order they came, refused ones included, because a method that can
    // refuse records the call first. Tests compare the whole list, so one call too many or out of
    // place fails them.
    std::vector<std::string> calls;
    // While set, prepare() returns this text as its error. It stays in force until the test resets
    // it, and a refused call takes no ticket id.
    std::optional<std::string> refuse;
    std::optional<std::string> refuse_send;
    // Goes into each ticket prepare() builds. Tickets from prepare_modify() and prepare_flatten()
    // carry false whatever this says.
    bool repeat = false;

    void look_up(const std::string& s) override { calls.push_back("look_up " + s); }
    void watch(const std::string& s) override { calls.push_back("watch " + s); }
    void unwatch(const std::string& s) override { calls.push_back("unwatch " + s); }
    void focus(const std::string& s) override { calls.push_back("focus " + s); }
    std::expected<OrderTicket, std::string> prepare(const HotkeyRequest& r) override {
        // A missing quantity or offset is written as -, so a test can tell "none given" from a
        // number: limit_buy of 1 share without an offset gives qty=1 offset=-.
        calls.push_back(fmt::format("prepare {} {} qty={} offset={} armed={}", action_name(r.action), r.symbol,
                                    r.quantity ? fmt::format("{}", *r.quantity) : "-",
                                    r.price_offset ? fmt::format("{}", *r.price_offset) : "-", r.armed));
        if (refuse) return std::unexpected(*refuse);
        // Counted up before use, so the first ticket is #1. prepare_modify() and prepare_flatten()
        // draw on the same counter, so ids stay unique across the three kinds of ticket.
        ++next_;
        return OrderTicket{next_, fmt::format("#{} {} {}", next_, action_name(r.action), r.symbol), repeat};
    }
    std::expected<void, std::string> send(const OrderTicket& t) override {
        calls.push_back(fmt::format("send #{}", t.id));
        if (refuse_send) return std::unexpected(*refuse_send);
        return {};
    }
    void drop(const OrderTicket& t) override { calls.push_back(fmt::format("drop #{}", t.id)); }
    std::expected<OrderTicket, std::string> prepare_modify(const ModifyRequest& r) override {
        std::string change;
        switch (r.change) {
        case ModifyRequest::Change::TickToward: change = "tick_toward"; break;
        case ModifyRequest::Change::TickAway: change = "tick_away"; break;
        // A price change that came without a price is recorded as price -1, which makes the gap
        // visible in the test's output.
        case ModifyRequest::Change::Price: change = fmt::format("price {}", r.price.value_or(-1)); break;
        case ModifyRequest::Change::Quantity: change = fmt::format("quantity {}", r.quantity.value_or(-1)); break;
        }
        calls.push_back(fmt::format("modify {} {}", r.order_id, change));
        if (refuse_modify) return std::unexpected(*refuse_modify);
        ++next_;
        return OrderTicket{next_, fmt::format("#{} modify {}", next_, r.order_id), false};
    }
    std::expected<OrderTicket, std::string> prepare_flatten() override {
        calls.push_back("flatten");
        if (refuse_flatten) return std::unexpected(*refuse_flatten);
        ++next_;
        // The list at the end is fixed text, whatever orders and positions the test's view holds.
        return OrderTicket{next_, fmt::format("#{} FLATTEN", next_), false, {"cancel order 9001", "close TSLA"}};
    }
    std::optional<std::string> refuse_modify;
    std::optional<std::string> refuse_flatten;
    std::optional<std::string> busy;  // what under_way() says
    std::optional<std::string> under_way() const override { return busy; }
    void cancel_order(const std::string& id) override { calls.push_back("cancel " + id); }
    void request_locate(const std::string& s, std::int64_t quantity) override {
        calls.push_back(fmt::format("locate {} {}", s, quantity));
    }
    void answer_locate(const std::string& id, bool accept) override {
        calls.push_back(fmt::format("{} {}", accept ? "accept" : "decline", id));
    }
    void acknowledge(std::uint64_t id) override { calls.push_back(fmt::format("ack {}", id)); }
    void armed_changed(bool armed) override { calls.push_back(armed ? "armed" : "unarmed"); }
    void not_acted(MessageKind kind, const std::string& why) override {
        // Kept apart from calls, so tests of the call order need not list refusals. The kind comes
        // first, as in ERROR or INFO.
        kept.push_back(fmt::format("{} {}", message_kind_text(kind), why));
    }
    std::vector<std::string> kept;  // what not_acted asked the message log to keep

private:
    std::uint64_t next_ = 0;
};

}  // namespace quorvane::tui
