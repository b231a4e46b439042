// What BrokerHandle answers for the operations a broker does not provide:
// "not supported" (cause Unsupported, nothing sent), never an empty success
// a caller would read as "no orders" or "subscribed".
#include <gtest/gtest.h>

#include "quorvane/broker.h"

namespace quorvane {
namespace {

// Provides only what every broker must.
class BareHandle final : public BrokerHandle {
public:
    // The "x" errors match none of the texts expected below, so they can't be mistaken for a
    // default answer.
    Result<OrderAck> place_order(const OrderRequest&) override { return fail(Error::config("x")); }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return fail(Error::config("x")); }
    Result<std::string> close_position(const std::string&, const std::string&) override {
        return fail(Error::config("x"));
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return fail(Error::config("x")); }
    Result<Instrument> get_instrument_info(const std::string&) override { return fail(Error::config("x")); }
    Result<void> switch_account(const std::string&) override { return {}; }
    // Every expected text in the test ends in this name, so the two must change together.
    const char* broker_name() const override { return "bare"; }
};

// Drops the value type, so that results of different types fit in one table; nullopt stands for
// success. The error is returned by value because the Result passed in is a temporary.
template <class T>
std::optional<Error> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

TEST(BrokerDefaults, OperationsABrokerLacksSayNotSupported) {
    BareHandle h;
    // All six calls run here, in order on the one handle, before the first check.
    const std::pair<std::optional<Error>, const char*> answers[] = {
        {error_of(h.get_orders()), "Listing orders is not supported by bare"},
        {error_of(h.get_positions()), "Listing positions is not supported by bare"},
        {error_of(h.request_order_history(0, 1)), "Asking for the order history is not supported by bare"},
        {error_of(h.subscribe_quotes({"AAPL"})), "Subscribing to quotes is not supported by bare"},
        {error_of(h.subscribe_depth({"AAPL"}, {})), "Subscribing to market depth is not supported by bare"},
        {error_of(h.subscribe_timeandsale({"AAPL"}, {})), "Subscribing to time and sales is not supported by bare"},
    };
    for (const auto& [error, text] : answers) {
        // ASSERT leaves the test at the first operation that succeeded, since the lines below
        // dereference the optional; later rows then go unchecked.
        ASSERT_TRUE(error) << text << ": succeeded with nothing";
        EXPECT_EQ(*error, Error::config(text));
        // Checked apart from the text, so a failure here names the operation.
        EXPECT_EQ(error->cause(), Error::Cause::Unsupported) << text;
    }
}

}  // namespace
}  // namespace quorvane
