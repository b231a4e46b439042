/*
 * Supplies the fallback answers for BrokerHandle and the thread ownership of StreamThread. An
 * operation that a broker lacks fails with an error whose cause is Unsupported, so callers can
 * test the cause rather than the wording; optional descriptions and bindings come back as nullopt
 * instead. StreamThread owns worker threads plus an optional shared stop signal: stop() signals
 * and then joins, while release() lets the threads go on detached.
 */
#include "quorvane/broker.h"

#include <fmt/format.h>

namespace quorvane {
namespace {

// Shared by the three locate calls. This is an http error, unlike the config errors used for the
// other operations here, so the Unsupported cause is what they have in common.
Error unsupported_locate() { return Error::http("Short locate not supported").with_cause(Error::Cause::Unsupported); }

// What a broker without the operation answers: it says so, and nothing was
// sent. Never an empty success, which a caller would take for "none".
Error unsupported(const BrokerHandle& handle, const char* what) {
    return Error::config(fmt::format("{} is not supported by {}", what, handle.capabilities().display_name))
        .with_cause(Error::Cause::Unsupported);
}

}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) {
    return fail(unsupported(*this, "Subscribing to quotes"));
}
Result<void> BrokerHandle::unsubscribe_quotes(const std::vector<std::string>&) {
    return fail(unsupported(*this, "Unsubscribing from quotes"));
}
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) {
    return fail(unsupported(*this, "Subscribing to market depth"));
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) {
    return fail(unsupported(*this, "Subscribing to time and sales"));
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return fail(unsupported(*this, "Listing positions")); }
Result<std::vector<Order>> BrokerHandle::get_orders() { return fail(unsupported(*this, "Listing orders")); }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) {
    return fail(unsupported(*this, "Asking for the order history"));
}
Result<std::vector<Fill>> BrokerHandle::fetch_fills(std::int64_t, std::int64_t) {
    return fail(Error::config("Fills are not supported by this broker").with_cause(Error::Cause::Unsupported));
}
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) {
    return fail(unsupported_locate());
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) {
    return fail(unsupported_locate());
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) {
    return fail(unsupported_locate());
}
void BrokerHandle::disconnect() {}
std::optional<BoundHandle> BrokerHandle::bind(const CallTerms&) const { return std::nullopt; }

Result<OrderAck> BrokerHandle::modify_order(const std::string&, const OrderRequest&) {
    return fail(Error::config(fmt::format("{} does not modify orders in place", broker_name()))
                    .with_cause(Error::Cause::Unsupported));
}
Result<BracketAck> BrokerHandle::place_bracket(const BracketRequest&) {
    return fail(Error::config(fmt::format("{} takes no linked bracket orders", broker_name()))
                    .with_cause(Error::Cause::Unsupported));
}
Result<HeldBracketAck> BrokerHandle::place_held_bracket(const HeldBracketRequest&) {
    return fail(Error::config(fmt::format("{} holds no brackets: that takes a running agent", broker_name()))
                    .with_cause(Error::Cause::Unsupported));
}

// Sets the display name alone and leaves the other fields at their defaults. unsupported() reads
// this name, so its messages can name a broker that declares nothing else.
Capabilities BrokerHandle::capabilities() const {
    Capabilities c;
    c.display_name = broker_name();
    return c;
}
std::optional<std::string> BrokerHandle::describe_order(const OrderRequest&) const { return std::nullopt; }
std::optional<std::string> BrokerHandle::describe_cancel(const std::string&, const std::string&) const {
    return std::nullopt;
}
std::optional<std::string> BrokerHandle::describe_close(const std::string&, const std::string&) const {
    return std::nullopt;
}

// Without a stop signal, request_stop() does nothing and stop() waits until the thread ends by
// itself.
StreamThread::StreamThread(std::thread thread) { threads_.push_back(std::move(thread)); }

StreamThread::StreamThread(std::vector<std::thread> threads, std::shared_ptr<StopSignal> stop)
    : threads_(std::move(threads)), stop_(std::move(stop)) {}

// Overwriting a std::thread that is still joinable terminates the program, so the current threads
// are detached before the new ones move in.
StreamThread& StreamThread::operator=(StreamThread&& other) noexcept {
    release();
    threads_ = std::move(other.threads_);
    stop_ = std::move(other.stop_);
    return *this;
}

void StreamThread::request_stop() {
    if (stop_) stop_->request();
}

void StreamThread::stop() {
    // The signal must come before the joins: a thread that loops until told to stop would
    // otherwise keep join() waiting forever.
    request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

bool StreamThread::running() const {
    // A thread stays joinable after its function returns, so this reports true until stop() has
    // joined it or release() has detached it.
    for (const auto& t : threads_)
        if (t.joinable()) return true;
    return false;
}

void StreamThread::release() {
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
}

}  // namespace quorvane
