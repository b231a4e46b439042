// The client side of a session through the agent (quorvane/agent_broker.h).
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quorvane/agent.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/credentials.h"
#include "quorvane/state_codec.h"

namespace quorvane::agent {
namespace {

using std::chrono::milliseconds;

using Steady = std::chrono::steady_clock;

constexpr milliseconds kConnectWait{1'000};
constexpr milliseconds kAttachWait{10'000};
// The deadline of a call whose caller set none (a look-up, a subscription):
// longer than any broker operation's own time limit.
constexpr milliseconds kCallWait{60'000};
// After its deadline a call is withdrawn; the agent's word on what became of
// it comes within this.
constexpr milliseconds kSettle{1'000};
constexpr std::string_view kWithdraw = R"({"op":"withdraw"})";
// The longest a stream's reader sleeps: it wakes for a line or a stop.
constexpr milliseconds kStreamWait{60'000};
constexpr milliseconds kStopSlice{200};  // without a stop descriptor

// The Refused cause is the promise that nothing was handed over. Use it only where that is
// certain, or an order that may exist would look unsent.
Error not_sent(std::string message) { return Error::io(std::move(message)).with_cause(Error::Cause::Refused); }

struct Link {
    std::filesystem::path socket;
    Json identity;
    std::uint64_t connection = 0;
    std::uint64_t stream = 0;
    std::optional<CallTerms> terms;  // the desk's, for a handle bound to one call
};

std::uint64_t steady_ms(Steady::time_point t) {
    const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The agent runs in a directory of its own: the trail's path goes absolute
// (none when it cannot be made so: then no late answer is written).
std::optional<Json> record_json(const CallTerms::Record& r) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(r.audit_path, ec);
    if (ec) return std::nullopt;
    return Json{{"audit", absolute.string()}, {"intent", r.intent_id}, {"broker", r.broker},
                {"account", r.account},       {"paper", r.paper},      {"sentOutcome", r.sent_outcome}};
}

// One operation on its own connection to the agent, which starts it only
// before its deadline. Failing to reach the agent means nothing was handed
// over (Refused). At the deadline the call is withdrawn on the same
// connection and the agent says what became of it: not sent (Refused), its
// answer, or at the broker already (Timeout, outcome unknown). A failure
// after the request was written keeps the socket's cause (Disconnected,
// Timeout): the agent may have acted on it.
Result<Json> call(const Link& link, std::string_view method, Json args) {
    const auto deadline = link.terms ? link.terms->deadline : Steady::now() + kCallWait;
    const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Steady::now()); };
    if (left() <= milliseconds(0)) return fail(not_sent("its deadline passed before it reached the agent"));
    auto client = Client::connect(link.socket, std::min(kConnectWait, left()));
    if (!client) return fail(not_sent(fmt::format("the agent cannot be reached: {}", client.error().message())));
    Json request{{"op", "call"},         {"identity", link.identity}, {"connection", link.connection},
                 {"stream", link.stream}, {"method", method},          {"args", std::move(args)},
                 {"deadline", steady_ms(deadline)}};
    if (link.terms && link.terms->late)
        if (auto record = record_json(*link.terms->late)) request["late"] = std::move(*record);
    auto text = client->call(to_line(request), std::max(left(), milliseconds(0)), kWithdraw, kSettle);
    if (!text) return fail(text.error());
    Json answer = Json::parse(*text, nullptr, false);
    if (!answer.is_object()) return fail(Error::json("the agent's answer is not a JSON object"));
    if (answer.value("ok", false) == true) return answer.contains("value") ? answer["value"] : Json();
    if (const auto failure = answer.find("failure"); failure != answer.end()) return fail(error_from_json(*failure));
    // A refusal of the request itself (malformed, another configuration):
    // the agent ran nothing.
    const auto why = answer.find("error");
    return fail(not_sent(fmt::format("the agent refused the request: {}",
                                     why != answer.end() && why->is_string() ? why->get<std::string>() : "no reason")));
}

// A decoding error comes after the agent has answered ok, so it does not mean that the operation
// was not carried out.
template <class T>
Result<T> call_for(const Link& link, std::string_view method, Json args) {
    auto value = call(link, method, std::move(args));
    if (!value) return fail(value.error());
    return codec::from_json<T>(*value);
}

// Only success or failure counts; a value in the answer is ignored.
Result<void> call_void(const Link& link, std::string_view method, Json args) {
    auto value = call(link, method, std::move(args));
    if (!value) return fail(value.error());
    return {};
}

// An ok answer without a value arrives here as null and is reported as an error, unlike in
// `call_void`.
Result<std::string> call_text(const Link& link, std::string_view method, Json args) {
    auto value = call(link, method, std::move(args));
    if (!value) return fail(value.error());
    if (!value->is_string()) return fail(Error::json("the agent's answer is not a text"));
    return value->get<std::string>();
}

// Every failure, from an unreachable agent to a value that is no string, becomes nullopt, so a
// caller cannot tell a failed call from a missing description.
std::optional<std::string> call_description(const Link& link, std::string_view method, Json args) {
    auto value = call(link, method, std::move(args));
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

class RemoteHandle final : public BrokerHandle {
public:
    RemoteHandle(Link link, std::string name, Capabilities caps, bool quotes_carry_close)
        : link_(std::move(link)), name_(std::move(name)), caps_(std::move(caps)),
          quotes_carry_close_(quotes_carry_close) {}

    Result<OrderAck> place_order(const OrderRequest& request) override {
        return call_for<OrderAck>(link_, "place_order", Json{{"request", codec::to_json(request)}});
    }
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override {
        return call_text(link_, "cancel_order", Json{{"account_id", account_id}, {"order_id", order_id}});
    }
    Result<OrderAck> modify_order(const std::string& order_id, const OrderRequest& request) override {
        return call_for<OrderAck>(link_, "modify_order",
                                  Json{{"order_id", order_id}, {"request", codec::to_json(request)}});
    }
    Result<BracketAck> place_bracket(const BracketRequest& request) override {
        return call_for<BracketAck>(link_, "place_bracket", Json{{"request", codec::to_json(request)}});
    }
    // The agent places the entry and, once the broker took it, holds the
    // exits before it answers.
    Result<HeldBracketAck> place_held_bracket(const HeldBracketRequest& request) override {
        return call_for<HeldBracketAck>(link_, "place_held_bracket", Json{{"request", codec::to_json(request)}});
    }
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override {
        return call_text(link_, "close_position", Json{{"position_code", position_code}, {"symbol", symbol}});
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
        return call_for<std::vector<SymbolSuggest>>(link_, "search_symbol", Json{{"query", query}});
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        return call_for<Instrument>(link_, "get_instrument_info", Json{{"symbol", symbol}});
    }
    // The agent's account is every front end's: no command switches it.
    Result<void> switch_account(const std::string&) override {
        return fail(Error::config("the agent's account cannot be switched by a command; use --no-agent")
                        .with_cause(Error::Cause::Unsupported));
    }
    // What this front end asks for is counted as its own: the agent drops a
    // symbol once no attached front end wants it any more.
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        return call_void(link_, "subscribe_quotes", Json{{"symbols", symbols}});
    }
    Result<void> unsubscribe_quotes(const std::vector<std::string>& symbols) override {
        return call_void(link_, "unsubscribe_quotes", Json{{"symbols", symbols}});
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override {
        return call_void(link_, "subscribe_depth", Json{{"symbols", add}, {"remove", remove}});
    }
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
        return call_void(link_, "subscribe_timeandsale", Json{{"symbols", add}, {"remove", remove}});
    }
    Result<std::vector<Position>> get_positions() override {
        return call_for<std::vector<Position>>(link_, "get_positions", Json::object());
    }
    Result<std::vector<Order>> get_orders() override {
        return call_for<std::vector<Order>>(link_, "get_orders", Json::object());
    }
    const char* broker_name() const override { return name_.c_str(); }
    Capabilities capabilities() const override { return caps_; }
    bool quotes_carry_close() const override { return quotes_carry_close_; }
    Result<void> request_order_history(std::int64_t, std::int64_t) override {
        return fail(Error::config("order history is not served by the agent; use --no-agent")
                        .with_cause(Error::Cause::Unsupported));
    }
    // Answered from the fills the agent has seen where it can.
    Result<std::vector<Fill>> fetch_fills(std::int64_t from_ms, std::int64_t to_ms) override {
        return call_for<std::vector<Fill>>(link_, "fetch_fills", Json{{"from_ms", from_ms}, {"to_ms", to_ms}});
    }
    Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity,
                                      const std::string& destination) override {
        return call_void(link_, "request_short_locate",
                         Json{{"symbol", symbol}, {"quantity", quantity}, {"destination", destination}});
    }
    Result<void> accept_short_locate(const std::string& locate_id) override {
        return call_void(link_, "accept_short_locate", Json{{"locate_id", locate_id}});
    }
    Result<void> decline_short_locate(const std::string& locate_id) override {
        return call_void(link_, "decline_short_locate", Json{{"locate_id", locate_id}});
    }
    // The connection is the agent's: leaving it is all a command does.
    void disconnect() override {}
    // The agent starts a bound call only before the caller's deadline, says
    // at the deadline what became of it, and writes a later answer down.
    std::optional<BoundHandle> bind(const CallTerms& terms) const override {
        auto bound = std::make_shared<RemoteHandle>(*this);
        bound->link_.terms = terms;
        return BoundHandle{std::move(bound), kSettle};
    }
    std::optional<std::string> describe_order(const OrderRequest& request) const override {
        return call_description(link_, "describe_order", Json{{"request", codec::to_json(request)}});
    }
    std::optional<std::string> describe_cancel(const std::string& account_id,
                                               const std::string& order_id) const override {
        return call_description(link_, "describe_cancel", Json{{"account_id", account_id}, {"order_id", order_id}});
    }
    std::optional<std::string> describe_close(const std::string& position_code,
                                              const std::string& symbol) const override {
        return call_description(link_, "describe_close", Json{{"position_code", position_code}, {"symbol", symbol}});
    }

private:
    // Never changed after construction; operations only read it.
    Link link_;
    std::string name_;
    Capabilities caps_;
    bool quotes_carry_close_;
};

// The attach connection's event lines as a broker stream. It ends with a
// Disconnected event: the agent's own (its link dropped), or
// "agent_connection_lost" when the agent went away or sent what cannot be read.
class RemoteStreamer final : public BrokerStreamer {
public:
    // Shared ownership lets the reader thread keep the connection open even if the streamer is
    // destroyed first.
    explicit RemoteStreamer(Client client) : client_(std::make_shared<Client>(std::move(client))) {}

    Result<EventStream> start() override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        auto stop = std::make_shared<StopSignal>();
        std::thread reader([client = client_, tx = std::move(tx), stop]() mutable {
            for (;;) {
                if (stop->requested()) {
                    tx.send(ev::Disconnected{stop->reason()});
                    return;
                }
                // Sleeps until a line comes or the stop is asked for.
                auto line = client->next(stop->fd() >= 0 ? kStreamWait : kStopSlice, stop->fd());
                if (!line && line.error().cause() == Error::Cause::Timeout) continue;
                std::optional<BrokerEvent> event;
                if (line) {
                    const Json json = Json::parse(*line, nullptr, false);
                    if (json.is_object() && json.contains("event")) {
                        if (auto decoded = codec::from_json<BrokerEvent>(json["event"])) event = std::move(*decoded);
                    }
                }
                if (!event) {
                    tx.send(ev::Disconnected{"agent_connection_lost"});
                    return;
                }
                const bool last = std::holds_alternative<ev::Disconnected>(*event);
                if (!tx.send(std::move(*event)) || last) return;
            }
        });
        std::vector<std::thread> threads;
        threads.push_back(std::move(reader));
        return EventStream{std::move(rx), StreamThread(std::move(threads), std::move(stop))};
    }

private:
    std::shared_ptr<Client> client_;
};

AttachFailure failure(AttachFailure::Why why, std::string message) { return AttachFailure{why, std::move(message)}; }

}  // namespace

Result<Identity> identity_for(Client& client, const Config& config, std::chrono::milliseconds timeout) {
    Identity identity = identity_of(config);
    if (!has_login(config)) return identity;
    auto text = client.call(to_line(Json{{"op", "hello"}}), timeout);
    if (!text) return fail(text.error());
    const Json answer = Json::parse(*text, nullptr, false);
    if (answer.is_object() && answer.value("ok", true) == false) {
        // An agent that has not connected yet answers every request alike:
        // the request that follows gets that answer. The login is named but
        // matches none, so an agent that became ready meanwhile refuses it.
        identity.login = std::string();
        return identity;
    }
    const auto agent = answer.is_object() ? answer.find("agent") : answer.end();
    const auto served = agent != answer.end() ? identity_from_json(*agent) : std::nullopt;
    if (!served) return fail(Error::io("the agent's hello does not say what it serves"));
    return identity_under(*served, config);
}

Result<Identity> identity_under(const Identity& served, const Config& config) {
    Identity identity = identity_of(config);
    // Another configuration's agent refuses this one whoever logs in; one
    // that gives no login key (of a version before logins were compared) is
    // compared on the rest, as it always was.
    if (!has_login(config) || !serves(served, identity) || !served.login_key) return identity;
    auto name = load_login_name(config.broker.session_username, config.broker.session_password);
    if (!name) return fail(name.error());
    identity.login = login_digest(*served.login_key, *name);
    OPENSSL_cleanse(name->data(), name->size());
    if (!identity.login) return fail(Error::io("the agent's login key is malformed"));
    return identity;
}

std::expected<Attached, AttachFailure> attach(const Config& config) {
    const auto socket = socket_path();
    auto client = Client::connect(socket, kConnectWait);
    if (!client) {
        const bool none = client.error().cause() == Error::Cause::Refused;
        return std::unexpected(failure(none ? AttachFailure::Why::NoAgent : AttachFailure::Why::Unusable,
                                       client.error().message()));
    }
    auto ours = identity_for(*client, config, kAttachWait);
    if (!ours) {
        // A login that cannot be read is the direct connect's to report.
        return std::unexpected(failure(ours.error().kind() == Error::Kind::Config ? AttachFailure::Why::NotServing
                                                                                   : AttachFailure::Why::Unusable,
                                       ours.error().message()));
    }
    const Json identity = identity_to_json(*ours);
    auto text = client->call(to_line(Json{{"op", "attach"}, {"identity", identity}, {"protocol", kProtocol}}),
                             kAttachWait);
    if (!text) return std::unexpected(failure(AttachFailure::Why::Unusable, text.error().message()));
    Json answer = Json::parse(*text, nullptr, false);
    if (!answer.is_object())
        return std::unexpected(failure(AttachFailure::Why::Unusable, "the agent's answer is not a JSON object"));
    if (answer.value("ok", false) != true) {
        const std::string code = answer.value("code", "");
        const std::string why = answer.value("error", "no reason given");
        if (code == "stream-down") return std::unexpected(failure(AttachFailure::Why::StreamDown, why));
        if (code == "other-configuration" || code == "not-ready" || code == "protocol")
            return std::unexpected(failure(AttachFailure::Why::NotServing, why));
        return std::unexpected(failure(AttachFailure::Why::Unusable, why));
    }
    const auto found = answer.find("state");
    auto state = found == answer.end() ? Result<AppState>(fail(Error::json("the answer has no state")))
                                       : state_from_json(*found);
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto it = answer.find(key);
        if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto connection = number("connection");
    const auto stream = number("stream");
    if (!state || !connection || !stream || !answer.contains("broker") || !answer["broker"].is_string())
        return std::unexpected(failure(AttachFailure::Why::Unusable,
                                       state ? "the agent's answer lacks its connection"
                                             : fmt::format("its state is unreadable ({})", state.error().message())));
    Link link{socket, identity, *connection, *stream};
    auto handle = std::make_shared<RemoteHandle>(std::move(link), answer["broker"].get<std::string>(),
                                                 capabilities_from_json(answer.value("capabilities", Json::object())),
                                                 answer.value("quotesCarryClose", false));
    const pid_t pid = client->peer_pid();
    BrokerSession session{std::move(*state), std::move(handle), std::make_unique<RemoteStreamer>(std::move(*client))};
    return Attached{std::move(session), pid, socket};
}

}  // namespace quorvane::agent
