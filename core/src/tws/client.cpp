/*
 * Connects to TWS over a socket, then writes framed requests from the callers' threads while one
 * reader thread decodes the answers. A request registers a route, holding the sending end of a
 * channel, before its bytes go out; the reader passes messages to the routes whose kind, and id
 * where one applies, match. Callers read the other end through a Subscription or use methods that
 * collect answers up to a deadline. Routes and connection state share one mutex, socket writes use
 * another. When the socket ends, the reader clears the routes, which releases waiting receivers.
 */
#include "tws/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quorvane/debug.h"

namespace quorvane::tws {

namespace detail {

// The kind decides how dispatch finds a route. Request, CancelOrder, OrderWatch and Executions are
// also matched by id; the rest match on kind alone, so two routes of such a kind receive the same
// messages.
enum class RouteKind : int {
    Request, Positions, OpenOrders, OrderStream, ManagedAccounts, CancelOrder, MarketFeed, OrderWatch,
    Executions,       // one executions request: its executions and end, and every commission report
    CompletedOrders,  // the completed-orders request
};

// OrderWatch also keeps an order id here, and Executions a request id. The route owns the sender:
// erasing it is how a receiver learns that nothing more will come.
struct Route {
    RouteKind kind;
    std::int64_t id;  // request id, order id (CancelOrder) or -1
    Sender<Incoming> sender;
};

// State shared by the client, its reader thread and its subscriptions.
struct Core {
    // The descriptor and the server version are set in connect() before the reader starts and not
    // changed afterwards, which is why they are read without a lock. ~TwsClient closes the
    // descriptor.
    int fd = -1;
    int server_version = 0;
    // The next order id to use: the larger of TWS's next-valid-id and one
    // above every order id seen on this connection (our own open orders at
    // connect, every open order and status since), so a stale next-valid-id
    // never makes an order reuse the id of one that exists.
    std::atomic<std::int64_t> next_order_id{0};
    // Request ids start far above the order ids TWS hands out, so the id of
    // an error names either a request or an order, never both.
    static constexpr std::int64_t kFirstRequestId = 1'500'000'000;
    std::atomic<std::int64_t> next_req_id{kFirstRequestId};

    // Raises next_order_id to at least `floor`; never lowers it.
    void raise_next_order_id(std::int64_t floor) {
        std::int64_t cur = next_order_id.load();
        // A failed exchange reloads `cur`, so the loop ends as soon as another thread has raised
        // the value far enough. With 10 stored, a floor of 15 gives 15, and a floor of 8 changes
        // nothing.
        while (floor > cur && !next_order_id.compare_exchange_weak(cur, floor)) {}
    }
    // An order id seen in an order record. Ids in the request-id range (such
    // as TWS's unset 2147483647) are no order of ours to step over.
    void order_id_seen(std::int64_t id) {
        // Order 41 raises the next id to 42. The bound is one below the first request id so that
        // even id + 1 stays out of the request range; negative ids are ignored.
        if (id >= 0 && id < kFirstRequestId - 1) raise_next_order_id(id + 1);
    }

    std::mutex write_mutex;  // serialises whole frames on the socket

    // Never held together with write_mutex in this code, so a slow socket write does not stop the
    // reader from delivering messages.
    std::mutex mutex;
    // connect() waits on this for the next valid id or the loss of the connection.
    std::condition_variable changed;
    std::map<std::uint64_t, Route> routes;  // guarded by mutex
    // Keys are not reused, so removing a route that dispatch has already erased cannot hit a newer
    // one.
    std::uint64_t next_route = 1;           // guarded by mutex
    bool connected = true;                  // guarded by mutex
    std::string close_reason;               // guarded by mutex
    bool got_next_valid_id = false;         // guarded by mutex
    // Kept so that a failed connect() can report what TWS said instead of a bare timeout or reset.
    std::optional<ServerError> startup_error;  // guarded by mutex
    // Lets dispatch recognise an error as belonging to market data, whose requests have no route
    // of their own.
    std::set<std::int64_t> market_ids;         // live market-data request ids; guarded by mutex

    std::thread reader;

    std::uint64_t add_route(RouteKind kind, std::int64_t id, Sender<Incoming> sender) {
        std::lock_guard g(mutex);
        const std::uint64_t key = next_route++;
        routes.emplace(key, Route{kind, id, std::move(sender)});
        return key;
    }
    void remove_route(std::uint64_t key) {
        std::lock_guard g(mutex);
        routes.erase(key);
    }
};

}  // namespace detail

namespace {

using detail::Core;
using detail::RouteKind;

ClientError io_error(int err) {
    return {ClientError::Kind::Io, fmt::format("{} (os error {})", std::strerror(err), err)};
}

ClientError reset_error(std::string_view detail) {
    return {ClientError::Kind::ConnectionReset, fmt::format("connection reset: {}", detail)};
}

// The code goes into the text and also into its own field, so callers can test it without parsing
// the message.
ClientError server_error(const ServerError& e) {
    return {ClientError::Kind::Server, fmt::format("TWS error {}: {}", e.code, e.message), e.code};
}

// Codes that inform without failing the request they name.
bool is_informational(std::int64_t code) {
    // The range runs from 2100 to 2199; 2200 already counts as a failure. Codes accepted here
    // leave the route open and keep the collecting methods waiting for their real answer.
    return code == 202 || code == 399 || (code >= 2100 && code < 2200) || code == 10167;
}

// send() may take only part of the bytes, so the loop drops what was written and goes on. On
// false, errno still holds the cause, and callers read it straight away.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Delivers `msg` to every route that matches; a route whose receiver is gone
// is dropped, and so is one for which `ends` says the request is over.
template <typename Match, typename Ends>
bool deliver(Core& core, const Incoming& msg, Match match, Ends ends) {
    bool any = false;
    for (auto it = core.routes.begin(); it != core.routes.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        any = true;
        const bool alive = it->second.sender.send(msg);
        // erase() returns the next element, which is why the iterator is advanced only in the
        // other branch.
        if (!alive || ends(it->second)) it = core.routes.erase(it);
        else ++it;
    }
    return any;
}

auto kind_is(RouteKind k) {
    return [k](const detail::Route& r) { return r.kind == k; };
}
auto request_is(std::int64_t id) {
    return [id](const detail::Route& r) { return r.kind == RouteKind::Request && r.id == id; };
}
auto order_watch_is(std::int64_t order_id) {
    return [order_id](const detail::Route& r) { return r.kind == RouteKind::OrderWatch && r.id == order_id; };
}

auto executions_for(std::int64_t id) {
    return [id](const detail::Route& r) { return r.kind == RouteKind::Executions && r.id == id; };
}
const auto keep = [](const detail::Route&) { return false; };
const auto end_route = [](const detail::Route&) { return true; };

// Runs on the reader thread and holds the mutex for the whole message, so routes cannot be added
// or removed halfway through a delivery.
void dispatch(Core& core, Incoming msg) {
    std::lock_guard g(core.mutex);
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ManagedAccounts>) {
                deliver(core, msg, kind_is(RouteKind::ManagedAccounts), end_route);
            } else if constexpr (std::is_same_v<T, NextValidId>) {
                // Raised rather than assigned, so an id from TWS that is lower than one already
                // seen does not pull the counter back.
                core.raise_next_order_id(m.order_id);
                core.got_next_valid_id = true;
                core.changed.notify_all();
            } else if constexpr (std::is_same_v<T, ServerError>) {
                // Only an error that names no request, arrives before the first valid id and has a
                // code below 2100 can explain a failed start. If several come, the last is kept.
                if (!core.got_next_valid_id && m.id == -1 && m.code < 2100) core.startup_error = m;
                const bool fails = !is_informational(m.code);
                bool routed = false;
                // Errors of market-data requests go to all market feeds. A failing one also ends
                // the request, so its id is forgotten; an informational one leaves it registered.
                if (auto it = core.market_ids.find(m.id); m.id != -1 && it != core.market_ids.end()) {
                    routed = deliver(core, msg, kind_is(RouteKind::MarketFeed), keep);
                    if (fails) core.market_ids.erase(it);
                } else if (m.id != -1) {
                    // The id may belong to any of these kinds, so all are tried; |= does not
                    // short-circuit, unlike ||. A failure closes the request, executions and
                    // cancel routes, while an order watch stays open to see what follows.
                    routed |= deliver(core, msg, request_is(m.id), [&](const detail::Route&) { return fails; });
                    routed |= deliver(core, msg, executions_for(m.id), [&](const detail::Route&) { return fails; });
                    routed |= deliver(
                        core, msg,
                        [&](const detail::Route& r) { return r.kind == RouteKind::CancelOrder && r.id == m.id; },
                        [&](const detail::Route&) { return fails; });
                    routed |= deliver(core, msg, order_watch_is(m.id), keep);
                }
                // An error nobody claimed, including one with id -1, ends up on the order streams
                // rather than being lost.
                if (!routed) deliver(core, msg, kind_is(RouteKind::OrderStream), keep);
                core.changed.notify_all();
            } else if constexpr (std::is_same_v<T, AccountSummaryRow> || std::is_same_v<T, AccountSummaryEnd> ||
                                 std::is_same_v<T, PnlUpdate>) {
                // The end of an account summary does not close the route, since the subscription
                // goes on receiving rows until its owner drops it.
                deliver(core, msg, request_is(m.req_id), keep);
            } else if constexpr (std::is_same_v<T, ContractDetails>) {
                deliver(core, msg, request_is(m.req_id), keep);
            } else if constexpr (std::is_same_v<T, ContractDetailsEnd> || std::is_same_v<T, SymbolSamples>) {
                // These complete their request, so the route is erased after delivery; the message
                // itself still reaches the receiver.
                deliver(core, msg, request_is(m.req_id), end_route);
            } else if constexpr (std::is_same_v<T, PositionRow>) {
                deliver(core, msg, kind_is(RouteKind::Positions), keep);
            } else if constexpr (std::is_same_v<T, PositionEnd>) {
                // Positions carry no request id here, so one end message closes every open
                // Positions route.
                deliver(core, msg, kind_is(RouteKind::Positions), end_route);
            } else if constexpr (std::is_same_v<T, OpenOrder>) {
                // Done before delivery, so whoever reacts to this message already gets a next
                // order id above it.
                core.order_id_seen(m.order_id);
                deliver(core, msg, kind_is(RouteKind::OpenOrders), keep);
                deliver(core, msg, kind_is(RouteKind::OrderStream), keep);
                deliver(core, msg, order_watch_is(m.order_id), keep);
            } else if constexpr (std::is_same_v<T, OrderStatus>) {
                core.order_id_seen(m.order_id);
                deliver(core, msg, kind_is(RouteKind::OpenOrders), keep);
                deliver(core, msg, kind_is(RouteKind::OrderStream), keep);
                deliver(core, msg, order_watch_is(m.order_id), keep);
                // Other statuses reach the cancel route too but leave it open, so a caller can see
                // that an order was, for example, filled instead of cancelled.
                const bool cancelled = m.status == "Cancelled" || m.status == "ApiCancelled";
                deliver(
                    core, msg,
                    [&](const detail::Route& r) { return r.kind == RouteKind::CancelOrder && r.id == m.order_id; },
                    [&](const detail::Route&) { return cancelled; });
            } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
                deliver(core, msg, kind_is(RouteKind::OpenOrders), end_route);
            } else if constexpr (std::is_same_v<T, TickPrice> || std::is_same_v<T, TickSize> ||
                                 std::is_same_v<T, TickGeneric> || std::is_same_v<T, TickString> ||
                                 std::is_same_v<T, DepthRow> || std::is_same_v<T, TickByTickTrade>) {
                // Ticks are not sorted by request: each feed sees those of all market-data
                // requests on this client, and its reader has to tell them apart.
                deliver(core, msg, kind_is(RouteKind::MarketFeed), keep);
            } else if constexpr (std::is_same_v<T, Execution> || std::is_same_v<T, ExecutionEnd>) {
                // A requested execution goes to its request only; a live one (id -1) to the order stream.
                if (m.req_id == -1) deliver(core, msg, kind_is(RouteKind::OrderStream), keep);
                else deliver(core, msg, executions_for(m.req_id), keep);
            } else if constexpr (std::is_same_v<T, CommissionReport>) {
                // It names only the execution: every executions request may be waiting for it.
                deliver(core, msg, kind_is(RouteKind::OrderStream), keep);
                deliver(core, msg, kind_is(RouteKind::Executions), keep);
            } else if constexpr (std::is_same_v<T, CompletedOrder>) {
                deliver(core, msg, kind_is(RouteKind::CompletedOrders), keep);
            } else if constexpr (std::is_same_v<T, CompletedOrdersEnd>) {
                deliver(core, msg, kind_is(RouteKind::CompletedOrders), end_route);
            } else {
                // The condition depends on T, so it fails only if this branch is instantiated.
                // Adding a type to Incoming without a branch above therefore stops the build.
                static_assert(sizeof(T) == 0, "an incoming message without a route");
            }
        },
        msg);
}

// The decoder is taken over from the handshake because it may already hold bytes that arrived
// behind the handshake reply.
void reader_loop(std::shared_ptr<Core> core, FrameDecoder decoder) {
    std::string reason;
    char buf[65536];
    for (;;) {
        bool stop = false;
        // All buffered frames are handled before the next recv. Otherwise a complete message could
        // sit in the decoder until TWS happened to send more.
        for (;;) {
            auto body = decoder.next();
            // A framing error ends the connection, since the start of the next frame can no longer
            // be found.
            if (!body) {
                reason = "protocol error: " + body.error().message;
                stop = true;
                break;
            }
            // An empty result means that no complete frame is buffered yet.
            if (!*body) break;
            auto msg = decode_message(core->server_version, **body);
            if (!msg) {
                // One unreadable message is skipped; the framing is still intact.
                if (diagnostic_enabled(Level::Debug))
                    to_diagnostics(Level::Debug,
                                   fmt::format("[ibkr] skipped an unreadable TWS message: {}\n", msg.error().message));
                continue;
            }
            if (*msg) dispatch(*core, std::move(**msg));
        }
        if (stop) break;
        // Blocks without a timeout; the shutdown in ~TwsClient is what makes it return when the
        // client goes away.
        const ssize_t n = ::recv(core->fd, buf, sizeof buf, 0);
        if (n > 0) {
            decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        reason = n == 0 ? "server closed the connection" : std::strerror(errno);
        break;
    }
    // State and reason are set under the same lock that clears the routes. A receiver that sees
    // Disconnected and then takes the mutex therefore finds close_reason filled in.
    std::lock_guard g(core->mutex);
    core->connected = false;
    core->close_reason = reason;
    core->routes.clear();  // every subscription now sees Disconnected
    core->changed.notify_all();
}

// Reads until one complete frame is buffered, or the deadline passes.
ClientResult<std::string> read_frame(int fd, FrameDecoder& decoder, std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        auto body = decoder.next();
        if (!body) return std::unexpected(ClientError{ClientError::Kind::Protocol, body.error().message});
        // Bytes beyond this frame stay in the decoder, which is why connect() later hands the same
        // decoder to the reader.
        if (*body) return std::move(**body);
        // Recomputed on each pass, so interruptions and partial reads do not extend the deadline.
        // The cast drops fractions: 0.4 ms left becomes 0 and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for the server's handshake reply"});
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno != EINTR) return std::unexpected(io_error(errno));
        // Both an expired poll and an interrupted one go back to the top, where the deadline check
        // decides.
        if (pr <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return std::unexpected(reset_error("server closed the connection during the handshake"));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return std::unexpected(reset_error("during the handshake"));
            return std::unexpected(io_error(errno));
        }
        decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Tries the resolved addresses in turn, IPv4 or IPv6, and returns the first that connects. The
// caller owns the descriptor; on failure the error of the last attempt is reported.
ClientResult<int> open_socket(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
        return std::unexpected(ClientError{ClientError::Kind::Io, fmt::format("cannot resolve {}: {}", host, gai_strerror(rc))});
    int last_errno = ECONNREFUSED;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(res);
            return fd;
        }
        // Saved before the close, which may overwrite errno.
        last_errno = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return std::unexpected(io_error(last_errno));
}

}  // namespace

// The core is held weakly, as the lock() in release() shows, so a forgotten subscription does not
// keep the connection state alive.
Subscription::Subscription(std::shared_ptr<detail::Core> core, std::uint64_t route, std::int64_t id,
                           Receiver<Incoming> receiver)
    : core_(core), route_(route), id_(id), receiver_(std::move(receiver)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Its own route goes first; otherwise it would stay registered under a key nobody
        // remembers. Moving core_ out of `other` leaves that one empty, so a later release there
        // does nothing.
        release();
        core_ = std::move(other.core_);
        route_ = other.route_;
        id_ = other.id_;
        receiver_ = std::move(other.receiver_);
    }
    return *this;
}

// Removes only the local route and sends nothing to TWS; ending a running request takes the
// matching cancel call. Calling it twice is harmless, because core_ is empty after the first time.
void Subscription::release() noexcept {
    if (auto core = core_.lock()) core->remove_route(route_);
    core_.reset();
}

// Opens the socket, agrees on a version, starts the API and waits until TWS supplies an order id.
// Each failure carries a kind of its own where the cause is known.
ClientResult<std::shared_ptr<TwsClient>> TwsClient::connect(const std::string& host, int port, std::int64_t client_id,
                                                            std::chrono::milliseconds timeout) {
    auto fd = open_socket(host, port);
    if (!fd) return std::unexpected(fd.error());
    auto core = std::make_shared<Core>();
    core->fd = *fd;
    std::shared_ptr<TwsClient> client(new TwsClient());
    client->client_id_ = client_id;
    client->core_ = core;  // from here the destructor closes the socket

    // The timeout counts from here, after the TCP connection stands, and covers both the handshake
    // reply and the wait for the order id.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!write_all(core->fd, handshake_prefix(server_version::kMin, server_version::kMax)))
        return std::unexpected(reset_error(std::strerror(errno)));
    FrameDecoder decoder;
    auto reply = read_frame(core->fd, decoder, deadline);
    if (!reply) return std::unexpected(reply.error());
    auto fields = split_fields(*reply);
    std::optional<std::int64_t> version;
    if (fields && !fields->empty()) version = parse_int(fields->front());
    if (!version) return std::unexpected(ClientError{ClientError::Kind::Protocol, "unreadable handshake reply"});
    // The prefix offered this range, but the answer is checked all the same, since the encoders
    // depend on the version.
    if (*version < server_version::kMin || *version > server_version::kMax)
        return std::unexpected(ClientError{ClientError::Kind::ServerVersion,
                                           fmt::format("server version {} is outside {}..{}", *version,
                                                       server_version::kMin, server_version::kMax)});
    core->server_version = static_cast<int>(*version);
    if (fields->size() > 1) client->connection_time_ = (*fields)[1];

    // Sent before the reader exists; the answers simply wait in the socket until it starts.
    if (auto s = client->send(encode_start_api(client_id)); !s) return std::unexpected(s.error());
    // From here on only the reader receives from the socket. server_version was set above, so the
    // new thread sees it without a lock.
    core->reader = std::thread(reader_loop, core, std::move(decoder));

    // Declared after `client`, so on an error return the lock is released before the client is
    // destroyed. The other way round, the destructor would wait for a reader that itself needs
    // this mutex.
    std::unique_lock g(core->mutex);
    core->changed.wait_until(g, deadline, [&] { return core->got_next_valid_id || !core->connected; });
    // Checked first, so a valid id counts as success even if an error was recorded before it.
    if (core->got_next_valid_id) return client;
    // The most telling cause comes first: TWS's own error, reported as a reset if the connection
    // also closed, then the plain reset, and last the timeout.
    if (core->startup_error) {
        const auto& e = *core->startup_error;
        if (!core->connected)
            return std::unexpected(reset_error(fmt::format("{} (error {})", e.message, e.code)));
        return std::unexpected(server_error(e));
    }
    if (!core->connected) return std::unexpected(reset_error(core->close_reason));
    return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for the next valid order id"});
}

// The order is shutdown, join, close. Closing first could let the descriptor number be reused
// while the reader is still receiving on it.
TwsClient::~TwsClient() {
    if (!core_) return;
    ::shutdown(core_->fd, SHUT_RDWR);  // unblocks the reader's recv
    // Not joinable if connect() failed before starting the reader.
    if (core_->reader.joinable()) {
        // A thread cannot join itself, so if the last reference is dropped on the reader thread it
        // is detached instead.
        if (core_->reader.get_id() == std::this_thread::get_id()) core_->reader.detach();
        else core_->reader.join();
    }
    ::close(core_->fd);
    // Repeats the reader's clean-up for the cases where the reader never ran or has not finished.
    std::lock_guard g(core_->mutex);
    core_->connected = false;
    core_->routes.clear();
}

int TwsClient::server_version() const { return core_->server_version; }

// Only a snapshot: the connection may drop right after the return, so send() makes its own check.
bool TwsClient::is_connected() const {
    std::lock_guard g(core_->mutex);
    return core_->connected;
}

// Succeeds once the socket has accepted the whole frame; whether TWS accepts the request shows
// only in later messages.
ClientResult<void> TwsClient::send(const std::string& body) {
    auto framed = frame(body);
    if (!framed) return std::unexpected(ClientError{ClientError::Kind::Protocol, framed.error().message});
    {
        std::lock_guard g(core_->mutex);
        // Gives the stored reason for the loss, which says more than the errno of a failed write
        // would.
        if (!core_->connected) return std::unexpected(reset_error(core_->close_reason));
    }
    // Held for the entire frame, because a partial write followed by another thread's frame would
    // garble the stream.
    std::lock_guard w(core_->write_mutex);
    if (!write_all(core_->fd, *framed)) return std::unexpected(reset_error(std::strerror(errno)));
    return {};
}

// Called before a request is encoded and sent, so a server too old for a feature never receives
// it. A server at exactly `min_version` passes.
ClientResult<void> TwsClient::require(int min_version, std::string_view feature) const {
    if (core_->server_version >= min_version) return {};
    return std::unexpected(ClientError{ClientError::Kind::ServerVersion,
                                       fmt::format("server version {} does not support {} (needs {})",
                                                   core_->server_version, feature, min_version)});
}

ClientResult<std::string> TwsClient::managed_accounts(std::chrono::milliseconds timeout) {
    auto sub = request(RouteKind::ManagedAccounts, -1, encode_req_managed_accounts());
    if (!sub) return std::unexpected(sub.error());
    auto r = sub->recv_timeout(timeout);
    // The std::get cannot fail, since dispatch puts nothing but ManagedAccounts on a route of this
    // kind.
    if (r.status == RecvStatus::Ok) return std::get<ManagedAccounts>(*r.value).accounts;
    if (r.status == RecvStatus::Timeout)
        return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for managed accounts"});
    std::lock_guard g(core_->mutex);
    return std::unexpected(reset_error(core_->close_reason));
}

ClientResult<Subscription> TwsClient::request(RouteKind kind, std::int64_t id, const std::string& body) {
    auto [tx, rx] = make_channel<Incoming>();
    // Registered before sending, so even an immediate answer finds its route. It also closes a
    // gap: if the connection drops after this, either the reader clears the route or send() sees
    // the loss, and no caller is left waiting.
    const auto key = core_->add_route(kind, id, std::move(tx));
    Subscription sub(core_, key, id, std::move(rx));
    if (auto s = send(body); !s) return std::unexpected(s.error());
    return sub;
}

// The request id is kept in the Subscription; the owner needs it for cancel_account_summary, since
// dropping the route does not stop TWS from sending.
ClientResult<Subscription> TwsClient::account_summary(std::string_view group, std::string_view tags) {
    const std::int64_t id = core_->next_req_id++;
    return request(RouteKind::Request, id, encode_req_account_summary(id, group, tags));
}

ClientResult<void> TwsClient::cancel_account_summary(std::int64_t req_id) {
    return send(encode_cancel_account_summary(req_id));
}

ClientResult<Subscription> TwsClient::positions() { return request(RouteKind::Positions, -1, encode_req_positions()); }

ClientResult<void> TwsClient::cancel_positions() { return send(encode_cancel_positions()); }

ClientResult<Subscription> TwsClient::all_open_orders() {
    return request(RouteKind::OpenOrders, -1, encode_req_all_open_orders());
}

// Only listens and sends nothing, so the connection check that send() would otherwise make is done
// here.
ClientResult<Subscription> TwsClient::open_stream(RouteKind kind) {
    {
        std::lock_guard g(core_->mutex);
        if (!core_->connected) return std::unexpected(reset_error(core_->close_reason));
    }
    auto [tx, rx] = make_channel<Incoming>();
    const auto key = core_->add_route(kind, -1, std::move(tx));
    return Subscription(core_, key, -1, std::move(rx));
}

// Besides order records, this stream carries live executions, commission reports and the errors no
// other route claimed.
ClientResult<Subscription> TwsClient::order_updates() { return open_stream(RouteKind::OrderStream); }

// Open the feed before making market-data requests: ticks that arrive while no feed exists are
// dropped.
ClientResult<Subscription> TwsClient::market_feed() { return open_stream(RouteKind::MarketFeed); }

ClientResult<std::int64_t> TwsClient::market_request(std::int64_t id, const std::string& body) {
    {
        std::lock_guard g(core_->mutex);
        // Registered before sending, so a quick error reply is already recognised as market data.
        // If the send fails, the entry is taken back.
        core_->market_ids.insert(id);
    }
    if (auto s = send(body); !s) {
        std::lock_guard g(core_->mutex);
        core_->market_ids.erase(id);
        return std::unexpected(s.error());
    }
    return id;
}

ClientResult<void> TwsClient::market_cancel(std::int64_t id, const std::string& body) {
    {
        std::lock_guard g(core_->mutex);
        // Ticks still on their way reach the feed all the same, since those are routed by kind and
        // not by this set.
        core_->market_ids.erase(id);
    }
    return send(body);
}

ClientResult<std::int64_t> TwsClient::req_market_data(const Contract& contract, std::string_view generic_ticks) {
    // The returned id is what the matching cancel call needs; no Subscription is created for it.
    const std::int64_t id = core_->next_req_id++;
    return market_request(id, encode_req_mkt_data(core_->server_version, id, contract, generic_ticks));
}

ClientResult<void> TwsClient::cancel_market_data(std::int64_t req_id) {
    return market_cancel(req_id, encode_cancel_mkt_data(req_id));
}

ClientResult<std::int64_t> TwsClient::req_market_depth(const Contract& contract, int rows) {
    const std::int64_t id = core_->next_req_id++;
    return market_request(id, encode_req_mkt_depth(core_->server_version, id, contract, rows));
}

ClientResult<void> TwsClient::cancel_market_depth(std::int64_t req_id) {
    return market_cancel(req_id, encode_cancel_mkt_depth(core_->server_version, req_id));
}

ClientResult<std::int64_t> TwsClient::req_tick_by_tick(const Contract& contract, std::string_view tick_type) {
    // Checked first, so an unsupported request uses up no id and leaves no entry in market_ids.
    if (auto r = require(server_version::kTickByTick, "tick-by-tick data"); !r) return std::unexpected(r.error());
    const std::int64_t id = core_->next_req_id++;
    return market_request(id, encode_req_tick_by_tick(core_->server_version, id, contract, tick_type));
}

ClientResult<void> TwsClient::cancel_tick_by_tick(std::int64_t req_id) {
    if (auto r = require(server_version::kTickByTick, "tick-by-tick data"); !r) return std::unexpected(r.error());
    return market_cancel(req_id, encode_cancel_tick_by_tick(req_id));
}

// Updates keep coming on the returned subscription until cancel_pnl is called with its id; no
// message closes the route by itself, apart from a failing error.
ClientResult<Subscription> TwsClient::pnl(std::string_view account, std::string_view model_code) {
    if (auto r = require(server_version::kPnl, "P&L requests"); !r) return std::unexpected(r.error());
    const std::int64_t id = core_->next_req_id++;
    return request(RouteKind::Request, id, encode_req_pnl(id, account, model_code));
}

ClientResult<void> TwsClient::cancel_pnl(std::int64_t req_id) { return send(encode_cancel_pnl(req_id)); }

// An atomic fetch and increment, so two threads never get the same id. A number is used up even if
// its order is never sent, and ids from separate calls need not be consecutive.
std::int64_t TwsClient::next_order_id() { return core_->next_order_id++; }

// Opens no route: success means only that the bytes were written, and what becomes of the order
// shows on order_updates().
ClientResult<void> TwsClient::place_order(std::int64_t order_id, const Contract& contract, const OrderFields& order) {
    return send(encode_place_order(core_->server_version, order_id, contract, order));
}

// The watch is in place before the order goes out, so its first status or error is not missed.
// Neither an error nor a final status closes it; the owner decides when it has seen enough.
ClientResult<Subscription> TwsClient::place_order_watched(std::int64_t order_id, const Contract& contract,
                                                          const OrderFields& order) {
    return request(RouteKind::OrderWatch, order_id, encode_place_order(core_->server_version, order_id, contract, order));
}

// The route closes after a "Cancelled" or "ApiCancelled" status or a failing error. Other statuses
// and informational errors are delivered and leave it open.
ClientResult<Subscription> TwsClient::cancel_order(std::int64_t order_id) {
    return request(RouteKind::CancelOrder, order_id, encode_cancel_order(core_->server_version, order_id));
}

ClientResult<std::vector<ContractDetails>> TwsClient::contract_details(const Contract& contract,
                                                                       std::chrono::milliseconds timeout) {
    const std::int64_t id = core_->next_req_id++;
    auto sub = request(RouteKind::Request, id, encode_req_contract_details(core_->server_version, id, contract));
    if (!sub) return std::unexpected(sub.error());
    std::vector<ContractDetails> out;
    // One deadline for the entire answer, so a slow trickle of rows cannot stretch the call beyond
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = sub->recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status == RecvStatus::Timeout)
            return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for contract details"});
        if (r.status != RecvStatus::Ok) {
            std::lock_guard g(core_->mutex);
            return std::unexpected(reset_error(core_->close_reason));
        }
        // An end without rows gives an empty vector, not an error. Informational errors match no
        // branch and the loop simply goes on.
        if (auto* d = std::get_if<ContractDetails>(&*r.value)) out.push_back(std::move(*d));
        else if (std::holds_alternative<ContractDetailsEnd>(*r.value)) return out;
        else if (auto* e = std::get_if<ServerError>(&*r.value); e && !is_informational(e->code))
            return std::unexpected(server_error(*e));
    }
}

// Works in two phases: executions are collected until the end message, then the commission reports
// still missing get a short grace period. Only a timeout in the first phase is an error.
ClientResult<Executions> TwsClient::executions(const ExecutionFilter& filter, std::chrono::milliseconds timeout,
                                               std::chrono::milliseconds commission_grace) {
    const std::int64_t id = core_->next_req_id++;
    auto sub = request(RouteKind::Executions, id, encode_req_executions(id, filter));
    if (!sub) return std::unexpected(sub.error());
    Executions out;
    // Execution ids that already have a commission report. A report may come before its execution
    // has been read, so arrival order does not matter.
    std::set<std::string> reported;
    const auto missing = [&] {
        return std::any_of(out.executions.begin(), out.executions.end(),
                           [&](const Execution& e) { return !reported.contains(e.exec_id); });
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        // Checked before each wait, so an answer without executions, or with all reports already
        // in, returns at once and does not sit out the grace period.
        if (ended && !missing()) return out;
        auto r = sub->recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status == RecvStatus::Timeout) {
            if (ended) return out;  // the reports that did not come within the grace are left out
            return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for executions"});
        }
        if (r.status != RecvStatus::Ok) {
            std::lock_guard g(core_->mutex);
            return std::unexpected(reset_error(core_->close_reason));
        }
        if (auto* e = std::get_if<Execution>(&*r.value)) {
            out.executions.push_back(std::move(*e));
        } else if (auto* c = std::get_if<CommissionReport>(&*r.value)) {
            // Reports go to every executions route, so out.commissions can also contain some for
            // executions that are not in this answer.
            reported.insert(c->exec_id);
            out.commissions.push_back(std::move(*c));
        } else if (std::holds_alternative<ExecutionEnd>(*r.value)) {
            ended = true;
            // The grace may shorten the deadline but never extend it. With a timeout of 10 s and a
            // grace of 2 s, an end after 3 s moves it to 5 s, while an end after 9 s leaves it at
            // 10 s.
            deadline = std::min(deadline, std::chrono::steady_clock::now() + commission_grace);
        } else if (auto* err = std::get_if<ServerError>(&*r.value); err && !is_informational(err->code)) {
            return std::unexpected(server_error(*err));
        }
    }
}

ClientResult<std::vector<CompletedOrder>> TwsClient::completed_orders(bool api_only,
                                                                       std::chrono::milliseconds timeout) {
    if (auto r = require(server_version::kCompletedOrders, "completed orders"); !r)
        return std::unexpected(r.error());
    // Carries no request id, so the route is matched by kind alone. Dispatch puts no ServerError
    // on it, which is why the loop has no branch for one.
    auto sub = request(RouteKind::CompletedOrders, -1, encode_req_completed_orders(api_only));
    if (!sub) return std::unexpected(sub.error());
    std::vector<CompletedOrder> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = sub->recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status == RecvStatus::Timeout)
            return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for completed orders"});
        if (r.status != RecvStatus::Ok) {
            std::lock_guard g(core_->mutex);
            return std::unexpected(reset_error(core_->close_reason));
        }
        // Rows gathered before a timeout or disconnect are discarded; the list is returned only
        // once the end message confirms that it is complete.
        if (auto* o = std::get_if<CompletedOrder>(&*r.value)) out.push_back(std::move(*o));
        else if (std::holds_alternative<CompletedOrdersEnd>(*r.value)) return out;
    }
}

ClientResult<std::vector<ContractDescription>> TwsClient::matching_symbols(std::string_view pattern,
                                                                           std::chrono::milliseconds timeout) {
    if (auto r = require(server_version::kMatchingSymbols, "matching symbols"); !r) return std::unexpected(r.error());
    const std::int64_t id = core_->next_req_id++;
    auto sub = request(RouteKind::Request, id, encode_req_matching_symbols(id, pattern));
    if (!sub) return std::unexpected(sub.error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // One SymbolSamples message is the whole answer; the loop exists only to step past
    // informational errors that arrive before it.
    for (;;) {
        auto r = sub->recv_timeout(deadline - std::chrono::steady_clock::now());
        if (r.status == RecvStatus::Timeout)
            return std::unexpected(ClientError{ClientError::Kind::Timeout, "timed out waiting for matching symbols"});
        if (r.status != RecvStatus::Ok) {
            std::lock_guard g(core_->mutex);
            return std::unexpected(reset_error(core_->close_reason));
        }
        if (auto* s = std::get_if<SymbolSamples>(&*r.value)) return std::move(s->descriptions);
        if (auto* e = std::get_if<ServerError>(&*r.value); e && !is_informational(e->code))
            return std::unexpected(server_error(*e));
    }
}

}  // namespace quorvane::tws
