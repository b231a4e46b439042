#include "service.h"

#include <unistd.h>

#include "quorvane/state_codec.h"

namespace quorvane::agent {
Service::Service(live::LiveSession& session, Identity identity, std::int64_t started_ms,
                 std::function<std::int64_t()> clock)
    : session_(session), identity_(std::move(identity)), started_ms_(started_ms), clock_(std::move(clock)) {
    observe();
}

void Service::observe() {
    if (session_.link() == live::Link::Connected) {
        down_since_ms_.reset();
        if (auto handle = session_.handle()) caps_ = handle->capabilities();
    } else if (!down_since_ms_) {
        down_since_ms_ = clock_();
    }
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
        const auto wanted = req.find("identity");
        const auto identity = wanted == req.end() ? std::nullopt : identity_from_json(*wanted);
        if (!identity) return error_answer("malformed", "the request has no valid \"identity\"");
        if (*identity != identity_)
            return error_answer("other-configuration", "the agent serves another configuration");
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
