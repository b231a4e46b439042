#include <cstdlib>
#include <string_view>

#include "quorvane/agent_protocol.h"

namespace quorvane::agent {

Identity identity_of(const Config& config) {
    Identity id;
    id.broker = config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
    id.server = config.broker.broker_type == BrokerType::Ibkr ? config.broker.gateway_address.value_or("127.0.0.1:4002")
                                                              : config.broker.base_url;
    id.account = config.account.id;
    id.allow_live = config.account.allow_live;
    return id;
}

Json identity_to_json(const Identity& identity) {
    return Json{{"broker", identity.broker},
                {"server", identity.server},
                {"account", identity.account ? Json(*identity.account) : Json(nullptr)},
                {"allowLive", identity.allow_live}};
}

std::optional<Identity> identity_from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const Json* {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* broker = text("broker");
    const auto* server = text("server");
    const auto live = json.find("allowLive");
    const auto account = json.find("account");
    if (!broker || !server || live == json.end() || !live->is_boolean() || account == json.end() ||
        !(account->is_string() || account->is_null()))
        return std::nullopt;
    Identity id{broker->get<std::string>(), server->get<std::string>(), std::nullopt, live->get<bool>()};
    if (account->is_string()) id.account = account->get<std::string>();
    return id;
}

Json capabilities_to_json(const Capabilities& caps) {
    return Json{{"stopOrders", caps.stop_orders},
                {"cancelByChainId", caps.cancel_by_chain_id},
                {"wholePositionClose", caps.whole_position_close},
                {"locates", caps.locates},
                {"cancelConfirmedOnReturn", caps.cancel_confirmed_on_return},
                {"displayName", caps.display_name}};
}

Capabilities capabilities_from_json(const Json& json) {
    Capabilities caps;
    if (!json.is_object()) return caps;
    const auto flag = [&](const char* key, bool& field) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_boolean()) field = it->get<bool>();
    };
    flag("stopOrders", caps.stop_orders);
    flag("cancelByChainId", caps.cancel_by_chain_id);
    flag("wholePositionClose", caps.whole_position_close);
    flag("locates", caps.locates);
    flag("cancelConfirmedOnReturn", caps.cancel_confirmed_on_return);
    if (const auto it = json.find("displayName"); it != json.end() && it->is_string())
        caps.display_name = it->get<std::string>();
    return caps;
}

std::string to_line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string error_answer(std::string_view code, std::string_view message) {
    return to_line(Json{{"ok", false}, {"error", message}, {"code", code}});
}

bool allowed_by_environment() {
    const char* value = std::getenv("QUORVANE_NO_AGENT");
    return value == nullptr || *value == '\0' || std::string_view(value) == "0";
}

}  // namespace quorvane::agent
