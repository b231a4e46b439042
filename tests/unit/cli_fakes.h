// A scripted broker for front-end tests: a handle that records calls and
// answers from fields, and a streamer whose thread sends a scripted list of
// events (optionally after the handle's request has been made).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvane/state.h"

namespace quorvane::testing_fakes {

// Tests script the answers by filling the public fields. Apart from the atomic `requested`, the
// members have no lock, so they must not be changed while another thread uses the handle.
class FakeHandle : public BrokerHandle {
public:
    Result<OrderAck> place_order(const OrderRequest&) override { return OrderAck{OrderAck::ReplyBody{"ok"}}; }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return std::string("ok"); }
    Result<std::string> close_position(const std::string&, const std::string&) override { return std::string("ok"); }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& q) override {
        calls.push_back("search " + q);
        // A scripted failure wins over suggestions for the same query; a query found in neither
        // map succeeds with an empty list.
        if (auto it = search_failures.find(q); it != search_failures.end()) return fail(it->second);
        if (auto it = suggestions.find(q); it != suggestions.end()) return it->second;
        return std::vector<SymbolSuggest>{};
    }
    Result<Instrument> get_instrument_info(const std::string& s) override {
        calls.push_back("info " + s);
        if (auto it = instruments.find(s); it != instruments.end()) return it->second;
        return fail(Error::http("get_instrument_info HTTP 404 nope"));
    }
    Result<void> switch_account(const std::string& id) override {
        calls.push_back("switch " + id);
        if (switch_error) return fail(*switch_error);
        return {};
    }
    const char* broker_name() const override { return "fake"; }
    Result<void> request_order_history(std::int64_t from, std::int64_t to) override {
        calls.push_back("history");
        history_range = {from, to};
        // Set before request_error is looked at, so a FakeStreamer sharing this handle sends its
        // second batch even when the request itself fails.
        requested = true;
        if (request_error) return fail(*request_error);
        return {};
    }
    Result<void> request_short_locate(const std::string& symbol, std::int64_t qty, const std::string& dest) override {
        calls.push_back("locate " + symbol + " " + std::to_string(qty) + " " + dest);
        requested = true;
        if (request_error) return fail(*request_error);
        return {};
    }
    // Leaves `requested` alone, so accepting a locate does not release a streamer that is still
    // waiting.
    Result<void> accept_short_locate(const std::string& id) override {
        calls.push_back("accept " + id);
        if (request_error) return fail(*request_error);
        return {};
    }

    std::map<std::string, std::vector<SymbolSuggest>> suggestions;
    std::map<std::string, Error> search_failures;
    std::map<std::string, Instrument> instruments;
    std::optional<Error> switch_error;
    std::optional<Error> request_error;
    std::vector<std::string> calls;
    std::pair<std::int64_t, std::int64_t> history_range{};
    // Polled by FakeStreamer's thread while another thread makes the request, hence atomic. No
    // method clears it, so one request opens the gate for good.
    std::atomic<bool> requested{false};
};

// Sends `queued` at once, then `after_request` once the handle saw its
// request; ends (closing the channel) when `close_at_end`, else keeps the
// channel open until the receiver is gone.
class FakeStreamer : public BrokerStreamer {
public:
    FakeStreamer(std::shared_ptr<FakeHandle> handle, std::vector<BrokerEvent> queued,
                 std::vector<BrokerEvent> after_request, bool close_at_end)
        : handle_(std::move(handle)), queued_(std::move(queued)), after_(std::move(after_request)),
          close_at_end_(close_at_end) {}

    // Moves the scripted events out of the object, so the script plays once. With start_error set,
    // it returns before a channel or thread exists.
    Result<EventStream> start() override {
        if (start_error) return fail(*start_error);
        auto [tx, rx] = make_channel<BrokerEvent>();
        // Sent before the thread starts, so these events come ahead of those in `after`.
        for (auto& e : queued_) tx.send(std::move(e));
        // The thread takes over the only sender and shares ownership of the handle, so it does not
        // depend on this object staying alive. It waits for `requested` even if `after` is empty,
        // so close_at_end also takes effect only after a request.
        std::thread t([tx = std::move(tx), handle = handle_, after = std::move(after_), close = close_at_end_]() mutable {
            while (!handle->requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (auto& e : after) tx.send(std::move(e));
            // Ending the thread destroys the last sender, which closes the channel. Otherwise the
            // Idle events double as a probe: send returns false once the receiver is gone, and the
            // loop stops.
            if (close) return;
            while (tx.send(ev::Idle{})) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        return EventStream{std::move(rx), StreamThread(std::move(t))};
    }

    std::optional<Error> start_error;

private:
    std::shared_ptr<FakeHandle> handle_;
    std::vector<BrokerEvent> queued_;
    std::vector<BrokerEvent> after_;
    bool close_at_end_;
};

}  // namespace quorvane::testing_fakes
