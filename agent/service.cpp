#include "service.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/state_codec.h"

namespace quorvane::agent {
namespace {

const Json* member(const Json& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const Json& args, const char* key) {
    const Json* v = member(args, key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<std::vector<std::string>> symbols_arg(const Json& args) {
    const Json* v = member(args, "symbols");
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : *v) {
        if (!s.is_string()) return std::nullopt;
        out.push_back(s.get<std::string>());
    }
    return out;
}

std::string value_answer(Json value) { return to_line(Json{{"ok", true}, {"value", std::move(value)}}); }

std::string failure_answer(const Error& error) {
    return to_line(Json{{"ok", false}, {"code", "broker-error"}, {"error", error.message()},
                        {"failure", error_to_json(error)}});
}

// A refusal of a call that was not sent to the broker.
Error not_sent(std::string_view why) {
    return Error::io(fmt::format("{}; nothing was sent", why)).with_cause(Error::Cause::Refused);
}

template <class T>
std::string result_answer(const Result<T>& result) {
    if (!result) return failure_answer(result.error());
    if constexpr (std::is_void_v<T>) return value_answer(nullptr);
    else if constexpr (std::is_same_v<T, std::string>) return value_answer(*result);
    else return value_answer(codec::to_json(*result));
}

constexpr const char* kBadArgs = "the call's arguments are missing or mistyped";
constexpr const char* kConnectionGone = "the agent's broker connection changed or is down";
constexpr const char* kStopping = "the agent is stopping";
// The agent's subscriptions only grow while it runs (front ends share them),
// so each feed is bounded.
constexpr std::size_t kMaxSymbols = 1000;

// One broker operation on the handle, on the session's operations thread.
// Arguments were checked before it was queued, so reading them cannot fail.
std::string perform(BrokerHandle& handle, const std::string& method, const Json& args) {
    const auto text = [&](const char* key) { return text_arg(args, key).value_or(""); };
    if (method == "place_order") {
        auto request = codec::from_json<OrderRequest>(args.at("request"));
        return request ? result_answer(handle.place_order(*request)) : error_answer("malformed", kBadArgs);
    }
    if (method == "cancel_order") return result_answer(handle.cancel_order(text("account_id"), text("order_id")));
    if (method == "close_position") return result_answer(handle.close_position(text("position_code"), text("symbol")));
    if (method == "search_symbol") return result_answer(handle.search_symbol(text("query")));
    if (method == "get_instrument_info") return result_answer(handle.get_instrument_info(text("symbol")));
    if (method == "get_positions") return result_answer(handle.get_positions());
    if (method == "get_orders") return result_answer(handle.get_orders());
    if (method == "request_short_locate")
        return result_answer(
            handle.request_short_locate(text("symbol"), args.at("quantity").get<std::int64_t>(), text("destination")));
    if (method == "accept_short_locate") return result_answer(handle.accept_short_locate(text("locate_id")));
    if (method == "decline_short_locate") return result_answer(handle.decline_short_locate(text("locate_id")));
    return error_answer("unknown-method", "unknown method");
}

// The arguments each queued operation reads, checked before it is queued.
bool valid_args(const std::string& method, const Json& args) {
    const auto texts = [&](std::initializer_list<const char*> keys) {
        return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return text_arg(args, k).has_value(); });
    };
    if (method == "place_order") return member(args, "request") != nullptr;
    if (method == "cancel_order") return texts({"account_id", "order_id"});
    if (method == "close_position") return texts({"position_code", "symbol"});
    if (method == "search_symbol") return texts({"query"});
    if (method == "get_instrument_info") return texts({"symbol"});
    if (method == "get_positions" || method == "get_orders") return true;
    if (method == "request_short_locate") {
        const Json* q = member(args, "quantity");
        return texts({"symbol", "destination"}) && q && q->is_number_integer();
    }
    if (method == "accept_short_locate" || method == "decline_short_locate") return texts({"locate_id"});
    return false;
}

}  // namespace

Service::Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
                 std::function<std::int64_t()> clock, Server* server)
    : session_(session), identity_(std::move(identity)), started_ms_(started_ms), clock_(std::move(clock)),
      server_(server) {
    session_.set_observer([this](const BrokerEvent& event, const AppState&) { broadcast(event); });
    observe();
}

Service::~Service() {
    session_.set_observer({});
    finish();
}

void Service::finish() {
    finished_ = true;
    for (const auto& [connection, fate] : calls_) {
        auto queued = Fate::Queued;
        if (fate->compare_exchange_strong(queued, Fate::GivenUp) && server_)
            server_->reply(connection, failure_answer(not_sent(kStopping)));
    }
    calls_.clear();
}

void Service::observe() {
    if (session_.link() == live::Link::Connected) {
        down_since_ms_.reset();
        if (auto handle = session_.handle()) caps_ = handle->capabilities();
    } else if (!down_since_ms_) {
        down_since_ms_ = clock_();
    }
    if (!server_) return;
    std::erase_if(calls_, [&](const auto& call) {
        if (server_->connected(call.first)) return false;
        auto queued = Fate::Queued;
        call.second->compare_exchange_strong(queued, Fate::GivenUp);
        return true;
    });
    // A stream belongs to the connection its state came from: once that is
    // gone, its subscribers are told and let go; they attach again.
    const bool up = session_.link() == live::Link::Connected;
    std::erase_if(subscribers_, [&](const Subscriber& s) {
        if (up && s.generation == session_.connections()) return false;
        const std::string reason = up ? "agent_reconnected" : session_.link_detail();
        server_->push(s.connection, to_line(Json{{"event", codec::to_json(BrokerEvent(ev::Disconnected{reason}))}}),
                      true);
        return true;
    });
    const auto replay = [&](auto& replays, const auto& event_of) {
        for (const auto& [connection, symbols] : replays)
            for (const auto& symbol : symbols)
                if (auto event = event_of(symbol))
                    server_->push(connection, to_line(Json{{"event", codec::to_json(BrokerEvent(*event))}}));
        replays.clear();
    };
    replay(quote_replays_, [&](const std::string& symbol) -> std::optional<ev::PriceUpdate> {
        const auto it = session_.state().quotes.find(symbol);
        if (it == session_.state().quotes.end()) return std::nullopt;
        return ev::PriceUpdate{it->second};
    });
    replay(depth_replays_, [&](const std::string& symbol) -> std::optional<ev::MarketDepth> {
        const live::Book* book = session_.book(symbol);
        if (!book || (book->bids.empty() && book->asks.empty())) return std::nullopt;
        return ev::MarketDepth{symbol, book->bids, book->asks};
    });
}

void Service::broadcast(const BrokerEvent& event) {
    if (subscribers_.empty() || std::holds_alternative<ev::Idle>(event)) return;
    const std::string line = to_line(Json{{"event", codec::to_json(event)}});
    std::erase_if(subscribers_, [&](const Subscriber& s) { return !server_->push(s.connection, line); });
}

Json Service::link_json() const {
    Json link{{"state", live::link_text(session_.link())}, {"connections", session_.connections()}};
    if (down_since_ms_) {
        link["downSince"] = epoch_ms_to_iso_ms(*down_since_ms_);
        link["downForMs"] = clock_() - *down_since_ms_;
        link["detail"] = session_.link_detail();
    }
    return link;
}

Answer Service::dispatch(ConnectionId connection, std::string_view request) {
    const Json req = Json::parse(request, nullptr, false);
    if (server_ && req.is_object()) {
        const Json* op = member(req, "op");
        if (op && *op == "attach") return attach(connection, req);
        if (op && *op == "call") return call(connection, req);
    }
    return Answer{answer(request)};
}

std::optional<std::string> Service::refusal_of_identity(const Json& req) const {
    const Json* wanted = member(req, "identity");
    const auto identity = wanted ? identity_from_json(*wanted) : std::nullopt;
    if (!identity) return error_answer("malformed", "the request has no valid \"identity\"");
    if (!serves(identity_, *identity)) return error_answer("other-configuration", "the agent serves another configuration");
    return std::nullopt;
}

Answer Service::attach(ConnectionId connection, const Json& req) {
    if (auto refused = refusal_of_identity(req)) return Answer{std::move(*refused)};
    const Json* protocol = member(req, "protocol");
    if (!protocol || *protocol != kProtocol)
        return Answer{error_answer("protocol", "the agent speaks another protocol version")};
    if (!caps_) return Answer{error_answer("not-ready", "the agent has not connected yet")};
    const auto handle = session_.handle();
    if (session_.link() != live::Link::Connected || !handle)
        return Answer{error_answer("stream-down", "the agent's broker stream is down (" + session_.link_detail() + ")")};
    subscribers_.push_back({connection, session_.connections()});
    return Answer{to_line(Json{{"ok", true},
                               {"state", state_to_json(session_.state())},
                               {"capabilities", capabilities_to_json(*caps_)},
                               {"broker", handle->broker_name()},
                               {"quotesCarryClose", handle->quotes_carry_close()},
                               {"connection", session_.connections()},
                               {"stream", connection},
                               {"link", link_json()}}),
                  Answer::Mode::Stream};
}

void Service::subscribe(const std::string& method, const std::vector<std::string>& symbols, std::uint64_t stream) {
    const auto grow = [&](std::set<std::string>& wanted) {
        wanted.insert(symbols.begin(), symbols.end());
        return std::vector<std::string>(wanted.begin(), wanted.end());
    };
    if (method == "subscribe_quotes") {
        session_.set_quotes(grow(quotes_));
        quote_replays_.emplace_back(stream, symbols);
    } else if (method == "subscribe_depth") {
        session_.set_depth(grow(depth_));
        depth_replays_.emplace_back(stream, symbols);
    } else {
        session_.set_prints(grow(prints_));
    }
}

Answer Service::call(ConnectionId connection, const Json& req) {
    if (auto refused = refusal_of_identity(req)) return Answer{std::move(*refused)};
    const Json* method_json = member(req, "method");
    const Json* generation = member(req, "connection");
    const Json* stream = member(req, "stream");
    const Json* args_json = member(req, "args");
    if (!method_json || !method_json->is_string() || !generation || !generation->is_number_unsigned() || !stream ||
        !stream->is_number_unsigned() || !args_json || !args_json->is_object())
        return Answer{error_answer("malformed", "the call lacks its connection, method or arguments")};
    const std::string method = method_json->get<std::string>();
    const Json& args = *args_json;
    const auto handle = session_.handle();
    if (finished_) return Answer{failure_answer(not_sent(kStopping))};
    // Only on the connection the caller's state came from: after a
    // reconnect nothing is sent on what it saw before.
    if (!handle || session_.link() != live::Link::Connected || generation->get<std::uint64_t>() != session_.connections())
        return Answer{failure_answer(not_sent(kConnectionGone))};
    if (method == "subscribe_quotes" || method == "subscribe_depth" || method == "subscribe_timeandsale") {
        const auto symbols = symbols_arg(args);
        if (!symbols) return Answer{error_answer("malformed", kBadArgs)};
        const auto& wanted = method == "subscribe_quotes" ? quotes_ : method == "subscribe_depth" ? depth_ : prints_;
        if (wanted.size() + symbols->size() > kMaxSymbols)
            return Answer{failure_answer(Error::config(fmt::format("the agent keeps at most {} symbols per feed",
                                                                   kMaxSymbols))
                                             .with_cause(Error::Cause::Invalid))};
        subscribe(method, *symbols, stream->get<std::uint64_t>());
        return Answer{value_answer(nullptr)};
    }
    if (method == "describe_order") {
        auto request = member(args, "request") ? codec::from_json<OrderRequest>(args["request"])
                                               : Result<OrderRequest>(fail(Error::json(kBadArgs)));
        if (!request) return Answer{error_answer("malformed", kBadArgs)};
        const auto text = handle->describe_order(*request);
        return Answer{value_answer(text ? Json(*text) : Json())};
    }
    if (method == "describe_cancel" || method == "describe_close") {
        const bool cancel = method == "describe_cancel";
        const auto a = text_arg(args, cancel ? "account_id" : "position_code");
        const auto b = text_arg(args, cancel ? "order_id" : "symbol");
        if (!a || !b) return Answer{error_answer("malformed", kBadArgs)};
        const auto text = cancel ? handle->describe_cancel(*a, *b) : handle->describe_close(*a, *b);
        return Answer{value_answer(text ? Json(*text) : Json())};
    }
    if (!valid_args(method, args)) return Answer{error_answer("malformed", "an unknown method, or its arguments are missing or mistyped")};
    const std::uint64_t wanted_generation = generation->get<std::uint64_t>();
    auto fate = std::make_shared<std::atomic<Fate>>(Fate::Queued);
    calls_[connection] = fate;
    session_.run([this, connection, method, args, wanted_generation, fate](const live::Connection& c) -> live::Done {
        auto queued = Fate::Queued;
        std::string answer;
        if (!fate->compare_exchange_strong(queued, Fate::Running))
            answer = failure_answer(not_sent("the call was given up before it ran"));
        else if (!c.handle || c.generation != wanted_generation)  // the link dropped since it was queued
            answer = failure_answer(not_sent(kConnectionGone));
        else
            answer = perform(*c.handle, method, args);
        return [this, connection, fate, answer = std::move(answer)] {
            if (const auto it = calls_.find(connection); it != calls_.end() && it->second == fate) calls_.erase(it);
            server_->reply(connection, answer);
        };
    });
    return Answer{{}, Answer::Mode::Later};
}

std::string Service::answer(std::string_view request) {
    const Json req = Json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return error_answer("malformed", "the request is not a JSON object");
    const auto op = req.find("op");
    if (op == req.end() || !op->is_string()) return error_answer("malformed", "the request has no \"op\"");
    const std::string name = op->get<std::string>();
    if (name == "hello") {
        Json agent = identity_to_json(identity_);
        agent["pid"] = static_cast<std::int64_t>(::getpid());
        agent["since"] = epoch_ms_to_iso_ms(started_ms_);
        agent["link"] = link_json();
        return to_line(Json{{"ok", true}, {"agent", std::move(agent)}});
    }
    if (name == "state") {
        if (auto refused = refusal_of_identity(req)) return *refused;
        if (!caps_) return error_answer("not-ready", "the agent has not connected yet");
        return to_line(Json{{"ok", true},
                         {"state", state_to_json(session_.state())},
                         {"capabilities", capabilities_to_json(*caps_)},
                         {"link", link_json()}});
    }
    if (name == "stop") {
        stop_ = true;
        return to_line(Json{{"ok", true}});
    }
    return error_answer("unknown-op", "unknown op");
}

}  // namespace quorvane::agent
