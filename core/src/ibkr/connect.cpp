/*
 * Builds an IBKR session: it connects the TWS client, chooses the current account, applies the
 * live-account guard, loads the first snapshots into the session state and opens the order and P&L
 * subscriptions. Missing snapshots are tolerated, while a failure in connecting, listing accounts,
 * the guard or a subscription returns an error. The handle takes over the client and the streamer
 * the subscriptions, and both share one stop signal. No stream thread runs until the streamer is
 * started.
 */
#include <fmt/format.h>

#include "ibkr/adapter.h"
#include "ibkr/convert.h"
#include "quorvane/debug.h"
#include "quorvane/ibkr.h"

namespace quorvane::ibkr {

// fetch_add returns the old value, so the first connect uses the configured id unchanged and the
// next one that id plus one. A failed connect uses up its number too; same_client_id leaves the
// counter alone.
std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

constexpr int kManagedAccountsAttempts = 4;

// "host:port" (the port after the last colon).
tws::ClientResult<std::pair<std::string, int>> split_address(const std::string& address) {
    // Searching from the end keeps the colons of an IPv6 host: "[::1]:4002" splits into "[::1]"
    // and 4002, and the brackets come off below.
    const auto colon = address.rfind(':');
    std::optional<std::int64_t> port;
    if (colon != std::string::npos) port = tws::parse_int(std::string_view(address).substr(colon + 1));
    // An address without a colon leaves port empty and is refused here, so the substr below never
    // works with npos.
    if (!port || *port <= 0 || *port > 65535)
        return std::unexpected(tws::ClientError{tws::ClientError::Kind::Io, fmt::format("invalid address {:?}", address)});
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, static_cast<int>(*port)};
}

}  // namespace

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
    const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
    // Wrapping addition: a configured id near the top of the range must not overflow.
    const std::int32_t offset = options.same_client_id ? 0 : CLIENT_ID_OFFSET.fetch_add(1);
    const auto client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(config.broker.client_id.value_or(kDefaultClientId)) +
                                                     static_cast<std::uint32_t>(offset));
    to_diagnostics(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, client_id));

    // A failed split is carried on as a connect error, so both failures leave through the one
    // branch below, where target still tells them apart.
    auto target = split_address(address);
    auto connected = target ? tws::TwsClient::connect(target->first, target->second, client_id)
                            : tws::ClientResult<Client>(std::unexpected(target.error()));
    if (!connected) {
        const std::string text = connected.error().text();
        // An unreadable address is our own refusal; anything else is the connection's.
        const auto cause = target ? cause_of(connected.error()) : Error::Cause::Invalid;
        return fail(Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                                              client_id, text, connect_hint(text)))
                        .with_cause(cause));
    }
    Client client = std::move(*connected);
    to_diagnostics(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));

    tws::ClientResult<std::string> reply = std::unexpected(tws::ClientError{tws::ClientError::Kind::Io, ""});
    for (int attempt = 0; attempt < kManagedAccountsAttempts; ++attempt) {
        reply = client->managed_accounts();
        // Only a reset connection is worth another attempt; a reply or a different error ends the
        // loop at once.
        if (reply || reply.error().kind != tws::ClientError::Kind::ConnectionReset) break;
    }
    if (!reply) return fail(config_error(fmt::format("Failed to get managed accounts: {}", reply.error().text()), reply.error()));
    const auto codes = split_accounts(*reply);
    if (codes.empty()) return fail(Error::config("No managed accounts returned by TWS").with_cause(Error::Cause::Rejected));

    std::string current = codes.front();
    // The configured account counts only when TWS lists it; otherwise the first listed code stays
    // current.
    if (config.account.id && std::find(codes.begin(), codes.end(), *config.account.id) != codes.end())
        current = *config.account.id;

    BrokerSession session;
    ev::Accounts accounts;
    for (const auto& code : codes) accounts.accounts.push_back(account_from_ibkr(code));
    accounts.current = account_from_ibkr(current);
    // Must precede the guard, which reads current_account from the state.
    session.state.apply(std::move(accounts));

    // An account whose paper flag is unknown counts as live and is refused unless allow_live is
    // set.
    if (!config.account.allow_live && session.state.current_account &&
        !session.state.current_account->paper.value_or(false))
        return fail(Error::live_account_guard(current, false));

    // The fetch also returns an empty list on failure, so a failed snapshot leaves the state as it
    // was and does not end the connect.
    if (auto positions = fetch_positions(*client, current); !positions.empty())
        session.state.apply(ev::Positions{current, std::move(positions)});
    if (auto orders = fetch_open_orders(*client); !orders.empty())
        session.state.apply(ev::Orders{current, std::move(orders)});
    if (auto metrics = fetch_account_summary(*client, current))
        session.state.apply(ev::AccountMetrics{*metrics, current});

    auto updates = client->order_updates();
    if (!updates)
        return fail(config_error(fmt::format("Failed to start order update stream: {}", updates.error().text()),
                                 updates.error()));
    auto pnl = client->pnl(current, "");
    if (!pnl) return fail(config_error(fmt::format("Failed to start P&L stream: {}", pnl.error().text()), pnl.error()));

    auto shutdown = std::make_shared<StopSignal>();
    // The client is moved into the handle, so direct requests on it have to come before this line.
    auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), current);
    session.handle = handle;
    session.streamer = std::make_unique<IbkrStreamer>(std::move(*updates), std::move(*pnl), handle, shutdown);
    return session;
}

}  // namespace quorvane::ibkr
